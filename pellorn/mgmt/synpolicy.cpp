#include "mgmt/synpolicy.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "AgentLog.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "common/AgentRept.h"
#include "mgmt/dataexch.h"
#include "utilif/ConfigStore.h"
#include "utilif/FileSys.h"
#include "utilif/HttpClient.h"
#include "utilif/HttpForm.h"
#include "utilif/HttpQuery.h"
#include "utilif/JDocument.h"
#include "utilif/JsonBuilder.h"
#include "utilif/Path.h"
#include "utilif/TaskManager.h"

using halden_orvane::JDocument;
using halden_orvane::JNode;
using halden_orvane::LOG_DEBUG;
using halden_orvane::LOG_ERROR;
using halden_orvane::LOG_INFO;
using halden_orvane::LOG_WARN;

namespace {

constexpr long kPollMs = 2000;

// Message number of configuration requests, for the life of the process.
std::atomic<int32_t> g_msgid{0};

// A saved section replaces the old one whole, so a crash or a full disk leaves the previous
// file as it was. The policy names the engine and its keys: readable by root and its group
// only.
bool WriteFileAtomic(const std::string& path, const std::string& text) {
    halden_orvane::ReplaceOptions options;
    options.mode = 0640;
    options.exactMode = true;
    options.uniqueTemp = true;
    return halden_orvane::AtomicReplace(path, text, options);
}

// Why data is not a list of monitored endpoints (objects with a text "ip"), or null.
const char* EndpointListFault(const JNode& data) {
    if (!data.IsArray())
        return "not a list";
    for (JNode::Iterator it(data); it.Next();)
        if (!it->IsObject() || !(*it)["ip"].IsString())
            return "an element is not an endpoint";
    return nullptr;
}

// The same for the older section: a list of objects whose "endpoint" is such a list.
const char* MonitObjectListFault(const JNode& data) {
    if (!data.IsArray())
        return "not a list";
    for (JNode::Iterator it(data); it.Next();) {
        if (!it->IsObject())
            return "an element is not an object";
        const JNode endpoints = (*it)["endpoint"];
        if (endpoints.IsValid())
            if (const char* fault = EndpointListFault(endpoints))
                return fault;
    }
    return nullptr;
}

// The shape rule of a configuration section, null for sections without one.
const char* SectionFault(const char* name, const JNode& data) {
    if (std::strcmp(name, "monit_endpoint") == 0)
        return EndpointListFault(data);
    if (std::strcmp(name, "monit_object") == 0)
        return MonitObjectListFault(data);
    return nullptr;
}

std::string SsidData(const std::string& ssid) {
    halden_orvane::JsonBuilder b;
    b.StartObject().String("nod_ssid", ssid).EndObject();
    return b.ToString();
}

const char* ErrText(int err, char* buf, size_t size) {
    return strerror_r(err, buf, size);
}

// Texts of one center command: progress, success, failure, and the success/failure log lines.
struct CmdTexts {
    int code;
    const char* progress;
    const char* ok;
    const char* failed;
    const char* logOk;
    const char* logFailed;
};
constexpr CmdTexts kCmdTexts[] = {
    {1, "正在同步策略", "策略同步成功", "策略同步失败", "synrule successed", "synrule false"},
    {2, "正在启动抓包服务", "启动抓包服务成功", "启动抓包服务失败", "start pkp service successed",
     "start pkp service failed"},
    {4, "正在关闭抓包服务", "关闭抓包服务成功", "关闭抓包服务失败", "stop pkp service successed",
     "stop pkp service failed"},
    {8, "正在重启抓包服务", "重启抓包服务成功", "重启抓包服务失败", "restart pkp service successed",
     "restart pkp service failed"},
};

}  // namespace

void ConvertMonitObjectV1ToEndpoint(std::string& text) {
    JDocument doc;
    if (!doc.Parse(text))
        return;
    halden_orvane::JsonBuilder out;
    out.StartArray();
    for (JNode::Iterator obj(doc); obj.Next();) {
        for (JNode::Iterator ep((*obj)["endpoint"]); ep.Next();) {
            const std::string ip = ep->Value("ip", "");
            const int port = ep->ValueI32("port", 0);
            out.StartObject().String("ip", ip).Int("port", port).EndObject();
            if (port != 0) {
                out.StartObject().String("ip", ip).Int("port", 23).EndObject();
                out.StartObject().String("ip", ip).Int("port", 21).EndObject();
            }
        }
    }
    out.EndArray();
    text = out.ToString();
}

SynPolicy::SynPolicy(const char* name, int kind, bool fatal, halden_orvane::TaskManager* manager)
    : Task(name, kind, fatal, manager) {}

SynPolicy::~SynPolicy() = default;

bool SynPolicy::Init() {
    const std::string host = AgentCfgGet(cfg::UpperHost);
    if (host.empty()) {
        LOG_BOOT(LOG_ERROR, "reportStat get centIp fail.");
        return false;
    }
    const halden_orvane::IpEndPoint center(host, kAgentCenterPort);
    agentUrl_ = AgentRept::buildURL(center, "/agent.cgi", true);
    if (agentUrl_.empty()) {
        LOG_BOOT(LOG_ERROR, "get url error.");
        return false;
    }
    LOG_BOOT(LOG_INFO, "url:%s", agentUrl_.c_str());
    configUrl_ = AgentRept::buildURL(center, "/config.cgi", true);
    if (configUrl_.empty()) {
        LOG_BOOT(LOG_ERROR, "get _url_web error.");
        return false;
    }
    configFile_ = AgentConfigFile();
    if (configFile_.empty()) {
        LOG_BOOT(LOG_ERROR, "get configfile path error.");
        return false;
    }
    LOG_BOOT(LOG_INFO, "SynPolicy init successed.");
    return true;
}

void SynPolicy::OnEvent(unsigned int code, long long, long long) {
    if (code == halden_orvane::TEV_STOP)
        Stop();
}

void SynPolicy::Run() {
    // Stopping the task also ends the request it waits on, including those made by the
    // state monitor's event handler on this thread.
    halden_orvane::HttpClient::CancelScope cancel(&stop_);
    const std::string before = CaptureInputs();
    if (!SynRule())
        LOG_MAIN(LOG_WARN,
                 "first policy synchronization failed, capture uses the policy saved "
                 "before");
    else if (!IsStopped() && CaptureInputs() != before)
        RestartChangedCapture();
    PktServerPolicyReady();
    if (manager_)
        manager_->SendEvent("AgentStateMonit", TEV_STATE_MONIT, 2, 0);
    while (Sleep(kPollMs))
        PollCommands();
}

std::string SynPolicy::CaptureInputs() const {
    std::string text = AgentCfgGet(cfg::ServicesIpException);
    for (const char* key : {cfg::EngineHost.key, cfg::EngineDataPort.key, cfg::EngineChan.key})
        text += '\n' + usap_get_value(configFile_.c_str(), cfg::kEngineNode, key, "");
    const int n = AgentCfgGet(cfg::MonitIfCount);
    text += '\n' + std::to_string(n);
    for (int i = 0; i < n; ++i) {
        char key[32];
        std::snprintf(key, sizeof(key), cfg::kMonitIfKeyFmt, static_cast<unsigned>(i));
        text += '\n' + usap_get_value(configFile_.c_str(), cfg::kMonitIf, key, "");
    }
    std::ifstream in(AgentEtcPath() + "/monit_endpoint.json", std::ios::binary);
    std::ostringstream endpoints;
    endpoints << in.rdbuf();
    return text + '\n' + endpoints.str();
}

void SynPolicy::RestartChangedCapture() {
    // Capture that started on the policy saved before (the state monitor's first round)
    // must not go on with it: one restart reads the new interfaces and endpoints.
    PktServerEnsureRestart(
        [] { LOG_MAIN(LOG_INFO, "the policy changed what capture monitors, restarting capture"); });
}

std::string SynPolicy::PostAgent(const char* action, const std::string& data) {
    halden_orvane::HttpForm form;
    form.Add("action", action);
    form.Add("data", data.c_str());
    return AgentRept::requestURL(agentUrl_, form, kAgentConnectTimeoutMs, kAgentRequestTimeoutMs);
}

void SynPolicy::PollCommands() {
    halden_orvane::HttpForm form;
    form.Add("action", "getcmd");
    form.Add("data", SsidData(AgentGetSsid()));
    const std::string response =
        AgentRept::requestURL(agentUrl_, form, kAgentConnectTimeoutMs, kAgentRequestTimeoutMs);
    if (response.empty()) {
        LOG_MAIN(LOG_WARN, "getcmd failed, no response, URL: %s\nformdata:\n%s", agentUrl_.c_str(),
                 form.ToString().c_str());
        return;
    }
    JDocument doc;
    if (!doc.Parse(response) || doc.ValueI32("errcode", -1) != 0) {
        LOG_MAIN(LOG_WARN, "getcmd failed, URL: %s\nformdata:\n%s\nresponse:\n%s",
                 agentUrl_.c_str(), form.ToString().c_str(), AgentRept::LogText(response).c_str());
        return;
    }
    const std::string recod = doc.Value("recod_val", "");
    JDocument list;
    if (recod.empty() || !list.Parse(recod)) {
        LOG_MAIN(LOG_DEBUG, "no new command request.");
        return;
    }
    for (JNode::Iterator it(list); it.Next() && !IsStopped();) {
        const int nodId = it->ValueI32("nod_id", -1);
        const int cmdType = it->ValueI32("cmd_type", -1);
        const std::string reqTime = it->Value("req_time", "");
        const std::string reqParam = it->Value("req_param", "");
        if (nodId >= 0 && cmdType >= 0)
            AnalisCmd(nodId, cmdType, reqParam.c_str(), reqTime.c_str());
    }
}

void SynPolicy::AnalisCmd(int agentId, int cmdType, const char*, const char* reqTime) {
    if (agentId < 0 || cmdType < 0)
        return;
    const CmdTexts* t = nullptr;
    for (const CmdTexts& c : kCmdTexts)
        if (c.code == cmdType)
            t = &c;
    if (!t) {
        LOG_MAIN(LOG_ERROR, "find a cmd no match!");
        return;
    }
    AgentRept::ReportNodLog(2, nullptr, t->progress, 6);
    bool ok;
    switch (cmdType) {
        case 1:
            ok = SynRule();
            break;
        case 4:
            ok = !PktServerSwitch(false);
            break;
        default:  // 2 start, 8 restart: a start always restarts a running capture
            ok = PktServerSwitch(true);
            break;
    }
    LOG_MAIN(LOG_WARN, "%s", ok ? t->logOk : t->logFailed);
    ResponCent(agentId, ok ? 0 : 1, reqTime, ok ? t->ok : t->failed);
    if (cmdType == 1 && ok)
        ExecPolicy();
    AgentRept::ReportNodLog(2, nullptr, ok ? t->ok : t->failed, 6);
    if (manager_)
        manager_->SendEvent("AgentStateMonit", TEV_STATE_MONIT, 2, 0);
}

void SynPolicy::ResponCent(int agentId, int failed, const char* reqTime, const char* content) {
    halden_orvane::JsonBuilder b;
    b.StartObject()
        .Int("agent_id", agentId)
        .Int("ret", failed == 0 ? 2 : 3)
        .String("datetime", reqTime)
        .String("rspcontent", content)
        .EndObject();
    const std::string body = b.ToString();
    LOG_MAIN(LOG_DEBUG, "return resault:%s", body.c_str());
    PostAgent("setcmdrsp", body);
}

int SynPolicy::ExecPolicy() {
    if (AgentCfgGet(cfg::ServicesPellorn) != 0)
        PktServerStart();
    else
        PktServerStop();
    return 1;
}

bool SynPolicy::SynRule() {
    const std::string ssid = AgentGetSsid();
    const std::string response = PostAgent("getrule", SsidData(ssid));
    JDocument doc;
    if (response.empty() || !doc.Parse(response) || doc.ValueI32("errcode", -1) != 0) {
        LOG_MAIN(LOG_WARN, "response:%s", AgentRept::LogText(response).c_str());
        return false;
    }
    LOG_MAIN(LOG_INFO, "response:%s", AgentRept::LogText(response).c_str());
    const std::string recod = doc.Value("recod_val", "");
    JDocument list;
    if (recod.empty() || !list.Parse(recod)) {
        LOG_MAIN(LOG_WARN, "resault:%s", AgentRept::LogText(recod).c_str());
        return false;
    }
    // The endpoint section is asked for the engine this policy binds (the id that
    // GetBindEnging is about to write) before anything is written: a section of the
    // wrong shape fails the whole synchronization and leaves the last good policy.
    std::string engineId = AgentCfgGet(cfg::EngineIdText);
    for (JNode::Iterator it(list); it.Next();) {
        if (it->ValueI32("type", -1) != 0)
            continue;
        const std::string id = it->Value("nod_id");
        if (id.find_first_of(std::string("\r\n\0", 3)) == std::string::npos)
            engineId = id;
    }
    std::string endpoints;
    const Fetch got = FetchMonitEndpoint(ssid, engineId, endpoints);
    if (got == Fetch::Malformed) {
        LOG_MAIN(LOG_ERROR,
                 "policy synchronization failed: monitored endpoints of the wrong shape, the "
                 "last good policy is kept");
        return false;
    }
    for (JNode::Iterator it(list); it.Next();) {
        switch (it->ValueI32("type", -1)) {
            case 0:
                GetBindEnging(*it);
                break;
            case 2:
                GetLoadBalance(*it);
                break;
            case 4:
                GetMonitEth(*it);
                break;
            case 8:
                GetInfo(*it);
                break;
            case 16:
                GetIpException(*it);
                break;
            default:
                break;
        }
    }
    if (got == Fetch::Ok)
        SaveConfig("monit_endpoint", endpoints);
    return true;
}

void SynPolicy::SetKey(const char* section, const char* key, const std::string& value) {
    if (usap_set_value(configFile_.c_str(), section, key, value) != 0)
        LOG_MAIN(LOG_WARN, "policy value of %s/%s refused by the configuration store, skipped",
                 section, key);
}

void SynPolicy::GetBindEnging(const JNode& item) {
    const std::string id = item.Value("nod_id");
    const std::string name = item.Value("nod_name");
    std::string ip = item.Value("nod_ip");
    const std::string port = item.Value("nod_port");
    const std::string ssid = item.Value("nod_ssid");
    const bool builtin = item.ValueBool("is_builtin", false);
    // The data center's own engine is reached at the data center's address. An empty
    // identifier names no node, so an engine without one is never taken for the data
    // center's just because the data center's identifier is unknown too.
    if ((!ssid.empty() && ssid == AgentCfgGet(cfg::UpperSsid)) || builtin)
        ip = AgentCfgGet(cfg::UpperHost);
    SetKey(cfg::kEngineNode, cfg::EngineHost.key, ip);
    SetKey(cfg::kEngineNode, cfg::EnginePort.key, port);
    SetKey(cfg::kEngineNode, cfg::EngineId.key, id);
    SetKey(cfg::kEngineNode, cfg::EngineSsid.key, ssid);
    SetKey(cfg::kEngineNode, cfg::EngineName.key, name);
}

void SynPolicy::GetLoadBalance(const JNode& item) {
    SetKey(cfg::kStateMonitConf, cfg::PauseOnHeavy.key, item.Value("pause_on_heavy"));
    SetKey(cfg::kStateMonitConf, cfg::PauseThreshold.key, item.Value("heavy_threshold"));
    SetKey(cfg::kStateMonitConf, cfg::PauseDuration.key, item.Value("heavy_duration"));
    SetKey(cfg::kStateMonitConf, cfg::PauseOnLight.key, item.Value("resume_on_light"));
    SetKey(cfg::kStateMonitConf, cfg::LightThreshold.key, item.Value("light_threshold"));
    SetKey(cfg::kStateMonitConf, cfg::LightDuration.key, item.Value("light_duration"));
}

void SynPolicy::GetMonitEth(const JNode& item) {
    // The whole interface list in one write: a crash in the middle of a list written
    // entry by entry would leave the agent monitoring none or half of its interfaces.
    std::vector<std::pair<std::string, std::string>> entries;
    unsigned n = 0;
    for (JNode::Iterator it(item["t_sys_if"]); it.Next(); ++n) {
        char key[32];
        std::snprintf(key, sizeof(key), cfg::kMonitIfKeyFmt, n);
        entries.emplace_back(key, it->Value("if_key"));
        std::snprintf(key, sizeof(key), cfg::kMonitIfTypeFmt, n);
        entries.emplace_back(key, it->Value("if_type"));
        std::snprintf(key, sizeof(key), cfg::kMonitIfAttrFmt, n);
        entries.emplace_back(key, it->Value("if_attr"));
    }
    if (n > 0)
        entries.insert(entries.begin(), {cfg::MonitIfCount.key, std::to_string(n)});
    if (usap_set_section_entries(configFile_.c_str(), cfg::kMonitIf, entries) != 0)
        LOG_MAIN(LOG_WARN, "policy interface list refused by the configuration store, skipped");
}

void SynPolicy::GetInfo(const JNode& item) {
    const std::string name = item.Value("nod_name");
    if (!name.empty())
        SetKey(cfg::kLocalNode, cfg::LocalName.key, name);
}

void SynPolicy::GetIpException(const JNode& item) {
    SetKey(cfg::kServices, cfg::ServicesIpException.key, item.Value("ip_exception"));
}

bool SynPolicy::UpdateMonitEndpoint(const std::string& ssid) {
    std::string text;
    return FetchMonitEndpoint(ssid, AgentCfgGet(cfg::EngineIdText), text) == Fetch::Ok &&
           SaveConfig("monit_endpoint", text);
}

SynPolicy::Fetch SynPolicy::FetchMonitEndpoint(const std::string& ssid, const std::string& engineId,
                                               std::string& text) {
    halden_orvane::HttpQuery query;
    query.Set("ver", "1");
    query.Set("nod_ssid", ssid);
    query.Set("nod_id", engineId);
    const Fetch current = FetchConfig("monit_endpoint", query, nullptr, text);
    if (current == Fetch::Ok)
        return current;
    const Fetch older = FetchConfig("monit_object", query, ConvertMonitObjectV1ToEndpoint, text);
    if (older == Fetch::Ok)
        return older;
    return current == Fetch::Malformed || older == Fetch::Malformed ? Fetch::Malformed
                                                                    : Fetch::Failed;
}

bool SynPolicy::UpdateConfig(const char* name, const halden_orvane::HttpQuery& query,
                             const char* saveName, const Converter& convert) {
    std::string text;
    return FetchConfig(name, query, convert, text) == Fetch::Ok &&
           SaveConfig(saveName ? saveName : name, text);
}

SynPolicy::Fetch SynPolicy::FetchConfig(const char* name, const halden_orvane::HttpQuery& query,
                                        const Converter& convert, std::string& text) {
    halden_orvane::HttpForm form;
    if (!query.Has("ver"))
        form.Add("ver", "1");
    form.Add("msgid", std::to_string(static_cast<uint32_t>(++g_msgid)));
    form.Add("action", "get");
    form.Add("section", name);
    for (const auto& [k, v] : query)
        form.Add(k, v);
    const std::string response =
        AgentRept::requestURL(configUrl_, form, kAgentConnectTimeoutMs, kAgentRequestTimeoutMs);
    JDocument doc;
    // An answer without "data" would replace a good policy file with nothing.
    bool ok = doc.Parse(response) && doc.ValueI32("errcode", -1) == 0 && doc["data"].IsValid();
    const char* fault = ok ? SectionFault(name, doc["data"]) : nullptr;
    ok = ok && !fault;
    LOG_MAIN(ok ? LOG_DEBUG : LOG_ERROR,
             "get config %s,\nresult:\n{\n\tresponse: %s\n},\nurl: %s,\nformdata:\n%s",
             ok ? "succeeded" : "failed", AgentRept::LogText(response).c_str(), configUrl_.c_str(),
             form.ToString().c_str());
    if (fault) {
        LOG_MAIN(LOG_ERROR, "config section %s of the wrong shape (%s), ignored", name, fault);
        return Fetch::Malformed;
    }
    if (!ok)
        return Fetch::Failed;
    text = doc["data"].ToString(false);
    if (convert)
        convert(text);
    return Fetch::Ok;
}

bool SynPolicy::SaveConfig(const char* name, const std::string& text) {
    const std::string dir = AgentEtcPath();
    const std::string path = dir + "/" + name + ".json";
    if (!WriteFileAtomic(path, text) &&
        (!halden_orvane::Path::MakeDirs(dir, 0777) || !WriteFileAtomic(path, text))) {
        char buf[128];
        LOG_MAIN(LOG_ERROR, "save config section failed, section: %s, error: %s", path.c_str(),
                 ErrText(errno, buf, sizeof(buf)));
        return false;
    }
    return true;
}
