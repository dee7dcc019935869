#include "mgmt/statemonit.h"

#include <chrono>
#include <ctime>

#include "AgentLog.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "common/AgentRept.h"
#include "common/AgentSysInfo.h"
#include "common/AgentVersion.h"
#include "mgmt/dataexch.h"
#include "platform/MonIf.h"
#include "utilif/Digest.h"
#include "utilif/HttpClient.h"
#include "utilif/HttpForm.h"
#include "utilif/HttpQuery.h"
#include "utilif/IpEndPoint.h"
#include "utilif/JDocument.h"
#include "utilif/JsonBuilder.h"

using halden_orvane::LOG_DEBUG;
using halden_orvane::LOG_ERROR;
using halden_orvane::LOG_INFO;
using halden_orvane::LOG_WARN;

namespace {

constexpr int kCycleMs = LoadRule::kCycleSeconds * 1000;

bool AnswerOk(const std::string& response) {
    halden_orvane::JDocument doc;
    return doc.Parse(response) && doc.ValueI32("errcode", -1) == 0;
}

}  // namespace

StateMonit::StateMonit(const char* name, int kind, bool fatal, halden_orvane::TaskManager* manager)
    : Task(name, kind, fatal, manager) {}

StateMonit::~StateMonit() = default;

bool StateMonit::Init() {
    UpdateConf();
    const std::string host = AgentCfgGet(cfg::UpperHost);
    if (host.empty()) {
        LOG_BOOT(LOG_ERROR, "reportStat get centIp fail.");
        return false;
    }
    url_ =
        AgentRept::buildURL(halden_orvane::IpEndPoint(host, kAgentCenterPort), "/agent.cgi", true);
    if (url_.empty()) {
        LOG_BOOT(LOG_ERROR, "Init url fail.");
        return false;
    }
    rule_.Reset();
    LOG_BOOT(LOG_INFO, "StateMonit init successed.");
    return true;
}

void StateMonit::Run() {
    halden_orvane::HttpClient::CancelScope cancel(&stop_);
    using Clock = std::chrono::steady_clock;
    _AGENT_STATE state;
    auto next = Clock::now();  // the first cycle runs at once
    while (!IsStopped()) {
        if (Clock::now() >= next) {
            GetState(state);
            CheckRule(state);
            CheckPktState(state);
            ReportStat(state);
            ReportInfo();
            next = Clock::now() + std::chrono::milliseconds(kCycleMs);
        }
        HandleEvents();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        // An event queued meanwhile has woken the sleep already.
        if (left.count() > 0)
            Sleep(static_cast<long>(left.count()));
    }
}

void StateMonit::OnEvent(unsigned int code, long long value, long long) {
    if (code == halden_orvane::TEV_STOP) {
        LOG_BOOT(LOG_INFO, "StateMonit stop...\n");
        Stop();
        return;
    }
    if (code != TEV_STATE_MONIT || value < 0 || value > 2)
        return;
    {
        std::lock_guard<std::mutex> lk(eventMtx_);
        // The same request twice in a row is one piece of work.
        if (events_.empty() || events_.back() != static_cast<int>(value))
            events_.push_back(static_cast<int>(value));
    }
    Wakeup();
}

void StateMonit::HandleEvents() {
    for (;;) {
        int value;
        {
            std::lock_guard<std::mutex> lk(eventMtx_);
            if (events_.empty() || IsStopped())
                return;
            value = events_.front();
            events_.erase(events_.begin());
        }
        _AGENT_STATE state;
        switch (value) {
            case 0:
                LOG_BOOT(LOG_INFO, "StateMonit reload conf...\n");
                UpdateConf();
                GetState(state);
                CheckPktState(state);
                break;
            case 1:
                LOG_BOOT(LOG_INFO, "StateMonit report info...\n");
                GetState(state);
                ReportStat(state);
                break;
            default:
                LOG_BOOT(LOG_INFO, "StateMonit syn info...\n");
                UpdateConf();
                GetState(state);
                CheckPktState(state);
                ReportStat(state);
                break;
        }
        // Someone switched capture on: whatever the load rule paused is no longer its own.
        if (value != 1 && Wanted())
            paused_ = false;
    }
}

void StateMonit::GetState(_AGENT_STATE& state) {
    AGENT_SYSINFO info{};
    if (AgentGetState(info)) {
        state.mem_total = info.mem_total;
        state.mem_used = info.mem_avail < info.mem_total ? info.mem_total - info.mem_avail : 0;
        state.cpu_usage = info.cpu_usage;
        state.cpu_cores = info.cpu_cores;
        LOG_MAIN(LOG_DEBUG, "cpu_usage: %d, cpu_cores: %d, mem_used: %llu, mem_total: %llu",
                 state.cpu_usage, state.cpu_cores, static_cast<unsigned long long>(state.mem_used),
                 static_cast<unsigned long long>(state.mem_total));
    }
    state.service_status = PktStatusRunning(PktServerCapture().Status());
    const PERF_TOTALS t = PktServerCapture().Totals();
    state.pkt_captured = t.captured;
    state.pkt_sent = t.sent;
    state.pkt_dropped_agent = t.droppedAgent;
    state.pkt_dropped_kernel = t.droppedKernel;
    state.pkt_spooled = t.spooled;
}

void StateMonit::CheckRule(_AGENT_STATE& state) {
    const int actions = rule_.Step(state.cpu_usage, CurrentConf());
    // A pause switches off a capture that is wanted; a resume switches on only what a
    // pause switched off, and never restarts a capture that runs.
    if ((actions & LoadRule::PAUSE) && ReloadWanted()) {
        StopPktSvr();
        paused_ = true;
    }
    if ((actions & LoadRule::RESUME) && paused_) {
        paused_ = false;
        if (!ReloadWanted())
            StartPktSvr();
    }
}

void StateMonit::CheckPktState(_AGENT_STATE& state) {
    // The sample may be stale by now: the switch re-reads the wanted state and the status
    // under its lock, and leaves a capture alone that another module has just switched.
    bool acted = false;
    state.service_status = PktServerEnsure(
        [&] { return ReloadWanted(); },
        [&](bool running) {
            acted = true;
            LOG_MAIN(LOG_ERROR, "monit pkt service state abnormal:%s", running ? "true" : "false");
        });
    if (acted)
        LOG_MAIN(LOG_WARN, "recover pkt service state :%s",
                 state.service_status ? "true" : "false");
}

void StateMonit::UpdateConf() {
    // One reload at a time: of two at once, the one that read the file earlier could
    // otherwise make its settings current after the later one.
    std::unique_lock<std::mutex> lk(confMtx_);
    MONIT_CONF c;
    c.pauseOnHeavy = AgentCfgGet(cfg::PauseOnHeavy);
    c.pauseThreshold = AgentCfgGet(cfg::PauseThreshold);
    c.pauseDuration = AgentCfgGet(cfg::PauseDuration);
    c.pauseOnLight = AgentCfgGet(cfg::PauseOnLight);
    c.lightThreshold = AgentCfgGet(cfg::LightThreshold);
    c.lightDuration = AgentCfgGet(cfg::LightDuration);
    LOG_BOOT(LOG_INFO, "pause_on_heavy:%d, heavy_threshold:%d, heavy_duration:%d", c.pauseOnHeavy,
             c.pauseThreshold, c.pauseDuration);
    LOG_BOOT(LOG_INFO, "resume_on_light:%d, light_threshold:%d, light_duration:%d", c.pauseOnLight,
             c.lightThreshold, c.lightDuration);
    const bool curA = bankA_.load(std::memory_order_acquire);
    Bank& b = banks_[curA ? 1 : 0];
    b.pauseDuration = c.pauseDuration;
    b.pauseThreshold = c.pauseThreshold;
    b.lightDuration = c.lightDuration;
    b.lightThreshold = c.lightThreshold;
    b.pauseOnHeavy = c.pauseOnHeavy;
    b.pauseOnLight = c.pauseOnLight;
    bankA_.store(!curA, std::memory_order_release);
    lk.unlock();

    LOG_BOOT(LOG_INFO, "PELLORN:%s", ReloadWanted() ? "true" : "false");
}

bool StateMonit::ReloadWanted() {
    std::lock_guard<std::mutex> lk(wantMtx_);
    const bool wanted = AgentCfgGet(cfg::ServicesPellorn) != 0;
    const bool wantA = wantedA_.load(std::memory_order_acquire);
    wanted_[wantA ? 1 : 0].store(wanted, std::memory_order_release);
    wantedA_.store(!wantA, std::memory_order_release);
    return wanted;
}

MONIT_CONF StateMonit::CurrentConf() const {
    const Bank& b = banks_[bankA_.load(std::memory_order_acquire) ? 0 : 1];
    MONIT_CONF c;
    c.pauseDuration = b.pauseDuration;
    c.pauseThreshold = b.pauseThreshold;
    c.lightDuration = b.lightDuration;
    c.lightThreshold = b.lightThreshold;
    c.pauseOnHeavy = b.pauseOnHeavy;
    c.pauseOnLight = b.pauseOnLight;
    return c;
}

bool StateMonit::Wanted() const {
    return wanted_[wantedA_.load(std::memory_order_acquire) ? 0 : 1].load(
        std::memory_order_acquire);
}

std::string StateMonit::BuildStateReport(const _AGENT_STATE& state, const std::string& ssid,
                                         unsigned long long now, const std::string& startupTime) {
    halden_orvane::JsonBuilder b(true);
    b.StartObject()
        .String("ssid", ssid)
        .Int("cpu_usage", state.cpu_usage)
        .Int("cpu_cores", state.cpu_cores)
        .Uint64("mem_used", state.mem_used)
        .Uint64("mem_total", state.mem_total)
        .String("service_status", state.service_status ? "1" : "0")
        .String("system_time", std::to_string(now))
        .String("startup_time", startupTime)
        .Uint64("captured", state.pkt_captured)
        .Uint64("sent", state.pkt_sent)
        .Uint64("dropped_agent", state.pkt_dropped_agent)
        .Uint64("dropped_kernel", state.pkt_dropped_kernel)
        .Uint64("spooled", state.pkt_spooled)
        .EndObject();
    return b.ToString();
}

std::string StateMonit::Post(const char* action, const std::string& data) {
    halden_orvane::HttpForm form;
    form.Add("action", action);
    form.Add("data", data.c_str());
    return AgentRept::requestURL(url_, form, kAgentConnectTimeoutMs, kAgentRequestTimeoutMs);
}

void StateMonit::ReportStat(_AGENT_STATE& state) {
    const std::string body =
        BuildStateReport(state, AgentGetSsid(), static_cast<unsigned long long>(std::time(nullptr)),
                         AgentCfgGet(cfg::RuntimeStartTime));
    const std::string response = Post("rptstate", body);
    LOG_MAIN(LOG_DEBUG, "response:%s", AgentRept::LogText(response).c_str());
}

int StateMonit::StartPktSvr() {
    PktServerSwitch(true);
    UpdateConf();
    ReportInfo();
    return 1;
}

int StateMonit::StopPktSvr() {
    PktServerSwitch(false);
    UpdateConf();
    ReportInfo();
    return 1;
}

std::string StateMonit::BuildInfoReport(const std::string& ssid, const std::string& host,
                                        const std::string& operSystem,
                                        const std::string& plateSystem,
                                        const MonIfCollection& ifs) {
    halden_orvane::JsonBuilder b(true);
    b.StartObject()
        .String("ssid", ssid)
        .String("host", host)
        .String("version", std::string("v") + kAgentVersion)
        .String("oper_system", operSystem)
        .String("plate_system", plateSystem)
        .StartArray("if");
    for (const MonIf& i : ifs) {
        halden_orvane::HttpQuery attrs;
        for (const auto& [k, v] : i.attrs)
            attrs.Set(k, v);
        b.StartObject()
            .String("name", i.name)
            .Uint("type", static_cast<uint32_t>(i.type))
            .String("attributes", attrs.ToString("&", "=", true))
            .EndObject();
    }
    b.EndArray().EndObject();
    return b.ToString();
}

bool StateMonit::ReportInfo() {
    std::string host, os, arch;
    if (!AgentGetInfo(host, os, arch)) {
        LOG_MAIN(LOG_WARN, "get hostname error");
        return false;
    }
    MonIfCollection ifs;
    MonIf::GetAll(ifs);
    const std::string text = BuildInfoReport(AgentGetSsid(), host, os, arch, ifs);

    const auto digest = halden_orvane::Digest::Md5(text);
    if (reportDigest_ && *reportDigest_ == digest) {
        LOG_MAIN(LOG_DEBUG, "sysinfo no change.");
        return true;
    }
    LOG_MAIN(LOG_DEBUG, "report sysinfo....");
    LOG_MAIN(LOG_DEBUG, "data:%s", text.c_str());
    const std::string response = Post("rptinfo", text);
    if (!AnswerOk(response)) {
        LOG_MAIN(LOG_WARN, "report sysinfo failed, response:%s",
                 AgentRept::LogText(response).c_str());
        return false;
    }
    LOG_MAIN(LOG_DEBUG, "response:%s", AgentRept::LogText(response).c_str());
    reportDigest_ = digest;
    return true;
}
