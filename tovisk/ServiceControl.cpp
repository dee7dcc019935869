#include "ServiceControl.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Console.h"
#include "Display.h"
#include "Language.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "common/AgentVersion.h"
#include "func.h"
#include "utilif/ConfigStore.h"
#include "utilif/FileLock.h"

using halden_orvane::LOG_DEBUG;
using halden_orvane::LOG_ERROR;
using halden_orvane::LOG_INFO;

namespace {

void WaitOneAttempt() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A menu action's closing screen: the outcome, then a pause.
void ShowOutcome(const char* key) {
    _DISPLAY screen;
    screen.mode = DISPLAY_PAUSE;
    screen.items = {"\n", std::string(LGG->GetValue(key)) + "\n"};
    Display(screen, encod, LGG);
}

void ShowText(const char* key) {
    _DISPLAY screen;
    screen.items = {LGG->GetValue(key)};
    Display(screen, encod, LGG);
}

}  // namespace

int send_command(const std::string& config, AgentSig::_AGENT_SIG code) {
    const char* file = config.c_str();
    const char* section = cfg::RuntimePellorn.section;
    const char* key = cfg::RuntimePellorn.key;
    // "2" marks the command as pending, so an older answer is not taken for this one.
    usap_set_param_value(file, section, key, "2");
    const std::string channel = AgentDbmgmtFifoName();
    int attempts = kSendCommandAttempts;
    while (!AgentSig::SendSig(channel, code)) {
        LOG_CON(LOG_DEBUG, "SendSig (filename:%s) false", channel.c_str());
        WaitOneAttempt();
        if (--attempts <= 0)
            return -1;
    }
    for (;;) {
        const int ret = usap_get_value_i32(file, section, key, cfg::RuntimePellorn.def);
        LOG_CON(LOG_DEBUG, "ret:%d", ret);
        if (ret != 2)
            return ret;
        if (--attempts < 0)
            return -1;
        WaitOneAttempt();
    }
}

int StartSvr() {
    AgentCfgSet(cfg::ServicesPellorn, 1);
    return send_command(AgentConfigFile(), AgentSig::AGENT_SIG_START) == 1 ? 0 : 1;
}

int StopSvr() {
    AgentCfgSet(cfg::ServicesPellorn, 0);
    return send_command(AgentConfigFile(), AgentSig::AGENT_SIG_STOP) == 0 ? 0 : 1;
}

int CheckSvr() {
    return send_command(AgentConfigFile(), AgentSig::AGENT_SIG_STATUS);
}

int StopMonitSVR() {
    return send_command(AgentConfigFile(), AgentSig::AGENT_SIG_EXIT) == 0 ? 0 : -1;
}

bool IsRunAgent() {
    if (halden_orvane::FileLock::IsLocked(AgentLockFile()))
        return true;
    LOG_CON(LOG_INFO, "pellorn not running!");
    return false;
}

bool CheckRegist() {
    return AgentCfgGet(cfg::UpperRegistered) != 0;
}

bool IsRegister() {
    return CheckRegist();
}

namespace {

// A start or stop from the menu: the progress text, the command, its outcome (logged and
// shown) and a pause.
struct ServiceAction {
    const char* progress;
    int (*command)();
    const char* doneKey;
    const char* failedKey;
    const char* doneLog;
    const char* failedLog;
};
const ServiceAction kStop = {.progress = "StopingService_stoping",
                             .command = StopSvr,
                             .doneKey = "StopingService_stop_suces",
                             .failedKey = "StopingService_stop_false",
                             .doneLog = "停止服务成功。",
                             .failedLog = "停止服务失败。"};
const ServiceAction kStart = {.progress = "RuningService_svr_starting",
                              .command = StartSvr,
                              .doneKey = "RuningService_svr_start_sucs",
                              .failedKey = "RuningService_svr_start_false",
                              .doneLog = "启动服务成功。",
                              .failedLog = "启动服务失败。"};

void Run(const ServiceAction& a) {
    ShowText(a.progress);
    const bool ok = a.command() == 0;
    if (ok)
        LOG_CON(LOG_DEBUG, "%s", a.doneLog);
    else
        LOG_CON(LOG_ERROR, "%s", a.failedLog);
    ShowOutcome(ok ? a.doneKey : a.failedKey);
}

}  // namespace

void StopingService() {
    Run(kStop);
}

void RuningService() {
    if (!CheckRegist()) {
        ShowText("RuningService_unregister");
        return;
    }
    Run(kStart);
}

void CheckState() {
    const std::string name = ConsoleCfgText(cfg::LocalName);
    std::string state;
    if (IsRunAgent() && CheckRegist()) {
        const int ret = CheckSvr();
        state = LGG->GetValue(ret < 0    ? "CheckState_false"
                              : ret == 1 ? "CheckState_runing"
                                         : "CheckState_stoped");
    } else {
        state = LGG->GetValue("CheckState_unruning");
    }
    state = state.substr(0, 127);
    const std::string center =
        IsRegister() ? ConsoleCfgText(cfg::UpperHost) : LGG->GetValue("CheckState_unregisted");
    std::string engine = ConsoleCfgText(cfg::EngineHost);
    if (engine.empty())
        engine = LGG->GetValue("CheckState_unregisted");
    const std::string version = std::string(kAgentVersion) + "." + std::to_string(kAgentBuild);
    const std::string built = std::string(g_BuildDate) + " " + g_BuildTime;

    _DISPLAY screen;
    screen.mode = DISPLAY_PAUSE;
    auto line = [&](const char* key, const std::string& value) {
        screen.items.insert(screen.items.end(), {LGG->GetValue(key), value, "\n"});
    };
    screen.items = {"\n"};
    line("CheckState_info_title", "");
    line("CheckState_agent_name", name);
    line("CheckState_agent_version", version);
    line("CheckState_compile_time", built);
    line("CheckState_ssid", AgentGetSsid());
    line("CheckState_state_title", "");
    line("CheckState_sysstate", state);
    line("CheckState_center", center);
    line("CheckState_enging", engine);
    Display(screen, encod, LGG);
}
