#include "Registration.h"

#include <algorithm>
#include <set>
#include <vector>

#include "Console.h"
#include "Display.h"
#include "Language.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "common/AgentRept.h"
#include "common/AgentSysInfo.h"
#include "func.h"
#include "utilif/ConfigStore.h"
#include "utilif/FileSys.h"
#include "utilif/HostId.h"
#include "utilif/HttpClient.h"
#include "utilif/HttpForm.h"
#include "utilif/JDocument.h"
#include "utilif/JsonBuilder.h"

using halden_orvane::HttpClient;
using halden_orvane::HttpForm;
using halden_orvane::IpEndPoint;
using halden_orvane::JDocument;
using halden_orvane::JNode;
using halden_orvane::JsonBuilder;
using halden_orvane::LOG_DEBUG;
using halden_orvane::LOG_ERROR;

namespace {

// The "regstagent" data object; the log copy carries "***" for the password.
std::string RegisterData(const std::string& ssid, const std::string& name, const std::string& user,
                         const std::string& pwd, const std::string& center) {
    JsonBuilder b;
    b.StartObject()
        .String("ssid", ssid)
        .String("agent_name", name)
        .String("user", user)
        .String("pwd", pwd)
        .String("engine_ip", center)
        .EndObject();
    return b.ToString();
}

struct CfgWrite {
    const char* section;
    const char* key;
    std::string value;
};

// The store refuses values with a line break or NUL; an answer holding one is refused
// before anything is written.
bool Storable(const std::vector<CfgWrite>& writes) {
    return std::none_of(writes.begin(), writes.end(), [](const CfgWrite& w) {
        return w.value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    });
}

// Writes the keys in order. When one cannot be written, those already written get their
// earlier values back, so the file never holds half a registration.
bool WriteAll(const std::vector<CfgWrite>& writes) {
    const std::string file = AgentConfigFile();
    std::vector<std::string> before;
    for (const CfgWrite& w : writes)
        before.push_back(usap_get_value(file.c_str(), w.section, w.key, ""));
    for (size_t i = 0; i < writes.size(); ++i) {
        if (AgentCfgSet(writes[i].section, writes[i].key, writes[i].value) == 0)
            continue;
        LOG_CON(LOG_ERROR, "write %s/%s failed", writes[i].section, writes[i].key);
        while (i-- > 0)
            AgentCfgSet(writes[i].section, writes[i].key, before[i]);
        return false;
    }
    return true;
}

// The first element of an array or object; an invalid node when there is none.
JNode FirstElement(const JNode& list) {
    JNode::Iterator it(list);
    return it.Next() ? *it : JNode();
}

std::string Text(const char* key) {
    return std::string(LGG->GetValue(key)) + "\n";
}

// errcode 0: the node identities of recod_val written, then the service installed and
// started. Returns the text to show.
std::string Enrol(const JDocument& answer, const std::string& name, const std::string& center,
                  const std::string& ssid) {
    JDocument rec;
    if (!rec.Parse(answer.Value("recod_val"))) {
        LOG_CON(LOG_ERROR, "recod_val jsonReader error");
        return Text("Registing_regested_false_bad_formate");
    }
    const JNode first = FirstElement(rec);
    const std::string centSsid = first.Value("cent_ssid");
    const int bindEnging = first.ValueI32("bindEnging", 0);
    const std::string port = first.Value("defaultPort");
    const std::string engineSsid = first.Value("defaultSsid");
    const std::string agentId = first.Value("agentId");
    const std::string engineId = first.Value("defaultId");
    const std::string engineName = first.Value("defaultName");
    LOG_CON(LOG_DEBUG, "bindEnging:%d", bindEnging);
    LOG_CON(LOG_DEBUG, "agentId:%s", agentId.c_str());
    LOG_CON(LOG_DEBUG, "engingId:%s", engineId.c_str());
    LOG_CON(LOG_DEBUG, "engingName:%s", engineName.c_str());
    if (agentId.empty()) {
        LOG_CON(LOG_ERROR, "regest error agentid empty");
        return Text("Registing_regested_false_bad_formate");
    }
    const std::vector<CfgWrite> writes = {
        {cfg::kLocalNode, cfg::LocalName.key, name},
        {cfg::kLocalNode, cfg::LocalId.key, agentId},
        {cfg::kLocalNode, cfg::LocalSsid.key, ssid},
        {cfg::kUpperNode, cfg::UpperRegistered.key, "1"},
        {cfg::kUpperNode, cfg::UpperHost.key, center},
        {cfg::kUpperNode, cfg::UpperSsid.key, centSsid},
        {cfg::kEngineNode, cfg::EngineHost.key, bindEnging ? center : ""},
        {cfg::kEngineNode, cfg::EnginePort.key, port},
        {cfg::kEngineNode, cfg::EngineSsid.key, engineSsid},
        {cfg::kEngineNode, cfg::EngineId.key, engineId},
        {cfg::kEngineNode, cfg::EngineName.key, engineName},
        {cfg::kServices, cfg::ServicesPellorn.key, "1"},
    };
    if (!Storable(writes)) {
        LOG_CON(LOG_ERROR, "registration answer holds a line break, nothing written");
        return Text("Registing_regested_false_bad_formate");
    }
    if (!WriteAll(writes))
        return Text("Registing_regested_false_bad_formate");

    std::string output;
    if (!InstallServ(output)) {
        LOG_CON(LOG_ERROR, "InstallServ failse:%s", output.c_str());
        return Text("Registing_regested_success_regi_servi_fail");
    }
    if (!RunServ(output)) {
        LOG_CON(LOG_ERROR, "InstallServ failse:%s", output.c_str());
        return Text("Registing_regested_success_run_servi_fail");
    }
    LOG_CON(LOG_DEBUG, "regist successed.");
    return Text("Registing_regested_success");
}

}  // namespace

std::string ReadPassword(_DISPLAY& screen, const char* promptKey, const char* waitKey) {
    screen.mode = DISPLAY_HIDDEN;
    screen.items = {LGG->GetValue(promptKey)};
    Display(screen, encod, LGG);
    std::string password;
    password.swap(screen.input);  // the screen, used again, keeps no copy
    screen.mode = DISPLAY_PRINT;
    screen.items = {"\n", LGG->GetValue(waitKey)};
    Display(screen, encod, LGG);
    return password;
}

bool AgentNameValid(const std::string& name) {
    if (name.size() < 2 || name.size() > 20)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
               u == '-' || u == '_' || u == '@' || u >= 0x80;
    });
}

std::string ProbeClientCert(const std::string& center) {
    const std::string def = AgentExpand("{app}/etc/agent.pem");
    const size_t slash = def.rfind('/');
    const std::string dir = def.substr(0, slash), base = def.substr(slash + 1);
    std::set<std::string> files;  // byte order
    std::vector<std::string> names;
    halden_orvane::ListDir(dir, names);
    for (const std::string& n : names) {
        if (n.compare(0, base.size(), base) != 0)
            continue;
        const std::string path = dir + "/" + n;
        const halden_orvane::FileKind kind = halden_orvane::KindOf(path);
        if (kind != halden_orvane::FileKind::Missing && kind != halden_orvane::FileKind::Directory)
            files.insert(path);
    }
    const std::string url =
        AgentRept::buildURL(IpEndPoint(center, kAgentCenterPort), "/agent.cgi?action=test", true);
    if (url.empty())
        return std::string();
    const std::string ca = AgentCAFile();
    HttpClient client(url.c_str());
    client.SetTimeout(kAgentConnectTimeoutMs, kAgentRequestTimeoutMs);
    client.SetServerCert(ca.c_str(), true);
    for (const std::string& path : files) {
        client.SetClientCert(path.c_str(), path.c_str(), nullptr);
        std::string body;
        if (client.Get(&body)) {
            const std::string name = path.substr(dir.size() + 1);
            AgentSetPEMFile(name.c_str());
            LOG_CON(LOG_DEBUG, "client certificate %s accepted", name.c_str());
            return name;
        }
        LOG_CON(LOG_DEBUG, "client certificate %s refused: %s", path.c_str(),
                client.LastErrorMsg().c_str());
    }
    return std::string();
}

void ExecRegist(const std::string& name, const std::string& center, const std::string& user,
                const std::string& password, std::string& result) {
    ProbeClientCert(center);

    const std::string ssid = halden_orvane::GetSsid();
    const std::string url =
        AgentRept::buildURL(IpEndPoint(center, kAgentCenterPort), "/agent.cgi", true);
    const std::string data = RegisterData(ssid, name, user, password, center);
    HttpForm form;
    form.Add("action", "regstagent");
    form.Add("data", data);
    {
        HttpForm shown;
        shown.Add("action", "regstagent");
        shown.Add("data", RegisterData(ssid, name, user, "***", center));
        LOG_CON(LOG_DEBUG, "send register request, url: %s\nformdata:%s", url.c_str(),
                shown.ToString().c_str());
    }
    const std::string answer =
        AgentRept::requestURL(url, form, kAgentConnectTimeoutMs, kAgentRequestTimeoutMs);
    LOG_CON(LOG_DEBUG, "recv response: %s", answer.c_str());

    JDocument doc;
    if (answer.empty() || !doc.Parse(answer)) {
        LOG_CON(LOG_ERROR, "bad response format, parse failed");
        result = Text("Registing_regested_false_bad_formate");
        return;
    }
    const int code = doc.ValueI32("errcode", -1);
    if (code == 0) {
        result = Enrol(doc, name, center, ssid);
        return;
    }
    if (code == -2) {
        LOG_CON(LOG_ERROR, "connect dcenter failed, errcode =  %d", code);
        result = std::string(LGG->GetValue("Registing_regested_false_net")) + "\n" +
                 doc.Value("errmsg") + "\n";
        return;
    }
    // The data center's refusals: the log line (its %d the code) and the text shown.
    static const struct {
        int code;
        const char* log;
        const char* text;
    } kRefusals[] = {
        {1, "bad request format, errcode == %d", "Registing_regested_false_bad_formate_req"},
        {2, "user or password is wrong, errcode == %d",
         "Registing_regested_false_user_certify_fail"},
        {3, "exec database query failed, errcode == %d",
         "Registing_regested_false_center_abnormal"},
        {4, "the agent name is already exist, errcode == %d",
         "Registing_regested_false_exit_agent_name"},
    };
    for (const auto& r : kRefusals)
        if (r.code == code) {
            LOG_CON(LOG_ERROR, r.log, code);
            result = Text(r.text);
            return;
        }
    LOG_CON(LOG_ERROR, "unknown error, errcode == %d", code);
    result = Text("Registing_regested_false_bad_formate");
}

void Registing() {
    _DISPLAY screen;
    screen.mode = DISPLAY_PRINT;
    screen.items = {LGG->GetValue("Registing_title"), "\n"};
    Display(screen, encod, LGG);

    screen.mode = DISPLAY_READ;
    screen.items = {LGG->GetValue("Registing_agent_name")};
    Display(screen, encod, LGG);
    while (!AgentNameValid(screen.input)) {
        screen.items = {LGG->GetValue("AgentNameAssign_usr_str")};
        Display(screen, encod, LGG);
    }
    const std::string name = screen.input;

    screen.items = {LGG->GetValue("Registing_center_name")};
    Display(screen, encod, LGG);
    const std::string center = screen.input;

    screen.items = {LGG->GetValue("Registing_manager_name")};
    Display(screen, encod, LGG);
    const std::string user = screen.input;

    const std::string password =
        ReadPassword(screen, "Registing_manager_passwd", "Registing_regesting");

    std::string result;
    ExecRegist(name, center, user, password, result);

    screen.mode = DISPLAY_PAUSE;
    screen.items = {"\n", result};
    Display(screen, encod, LGG);
}
