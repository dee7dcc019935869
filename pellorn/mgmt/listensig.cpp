#include "mgmt/listensig.h"

#include <cerrno>
#include <cstring>

#include "AgentLog.h"
#include "AgentQuit.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "mgmt/dataexch.h"
#include "utilif/HttpClient.h"
#include "utilif/TaskManager.h"

using halden_orvane::LOG_INFO;
using halden_orvane::LOG_WARN;

ListenSig::ListenSig(const char* name, int kind, bool fatal, halden_orvane::TaskManager* manager)
    : Task(name, kind, fatal, manager), sig_(std::make_unique<AgentSig>(AgentDbmgmtFifoName())) {}

ListenSig::~ListenSig() = default;

bool ListenSig::Init() {
    LOG_BOOT(LOG_INFO, "ListenSig init successed.");
    return true;
}

void ListenSig::Stop() {
    Task::Stop();
    sig_->Wakeup();
}

void ListenSig::OnEvent(unsigned int code, long long, long long) {
    if (code == halden_orvane::TEV_STOP)
        Stop();
}

void ListenSig::Run() {
    if (!manager_)
        return;
    // The state monitor's event handler runs its requests on this thread.
    halden_orvane::HttpClient::CancelScope cancel(&stop_);
    while (!IsStopped()) {
        LOG_MAIN(LOG_INFO, "waiting for command...");
        const int code = sig_->Receive();
        const int err = errno;
        if (IsStopped())
            break;
        // Codes below 2 are no commands: 0 is a failed wait, 1 and negative values are
        // treated as one.
        if (code < AgentSig::AGENT_SIG_EXIT) {
            char buf[128];
            LOG_MAIN(LOG_WARN, "wait command failed, errno: %d, errmsg: %s", err,
                     strerror_r(err, buf, sizeof(buf)));
            Sleep(2000);
            continue;
        }
        LOG_MAIN(LOG_INFO, "command received: %d", code);
        if (!Execute(code))
            break;
    }
}

bool ListenSig::Execute(int code) {
    switch (code) {
        case AgentSig::AGENT_SIG_EXIT:
            LOG_MAIN(LOG_INFO, "notify agent service to exit");
            AgentCfgSet(cfg::RuntimePellorn, 0);
            // A requested end: the agent exits with 0, which the service manager does not
            // take for a failure to restart after.
            AppNotifyQuit();
            manager_->SendEvent(nullptr, halden_orvane::TEV_STOP, 0, 0);
            return false;
        case AgentSig::AGENT_SIG_START:
            LOG_MAIN(LOG_INFO, "starting packet capture service...");
            PktServerSwitch(true);
            manager_->SendEvent("AgentStateMonit", TEV_STATE_MONIT, 2, 0);
            return true;
        case AgentSig::AGENT_SIG_STOP:
            LOG_MAIN(LOG_INFO, "stopping packet capture service...");
            PktServerSwitch(false);
            manager_->SendEvent("AgentStateMonit", TEV_STATE_MONIT, 2, 0);
            return true;
        case AgentSig::AGENT_SIG_STATUS: {
            const bool running = PktStatusRunning(PktServerCapture().Status());
            AgentCfgSet(cfg::RuntimePellorn, running ? 1 : 0);
            LOG_MAIN(LOG_INFO, "check packet capture service state...(%s)",
                     running ? "running" : "stopped");
            return true;
        }
        default:
            return true;
    }
}
