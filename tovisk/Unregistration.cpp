#include "Unregistration.h"

#include "Console.h"
#include "Display.h"
#include "Language.h"
#include "Registration.h"
#include "ServiceControl.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "common/AgentRept.h"
#include "common/AgentSysInfo.h"
#include "func.h"
#include "utilif/Helper.h"
#include "utilif/HttpForm.h"
#include "utilif/JDocument.h"
#include "utilif/JsonBuilder.h"

using halden_orvane::Helper;
using halden_orvane::HttpForm;
using halden_orvane::IpEndPoint;
using halden_orvane::JDocument;
using halden_orvane::LOG_DEBUG;
using halden_orvane::LOG_ERROR;

namespace {

// The node keys blanked, in this order; SSL_CLIENT_KEY keeps the certificate choice.
void ClearLocalState() {
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } writes[] = {
        {cfg::kLocalNode, cfg::LocalName.key, " "},
        {cfg::kLocalNode, cfg::LocalId.key, " "},
        {cfg::kLocalNode, cfg::LocalSsid.key, " "},
        {cfg::kUpperNode, cfg::UpperRegistered.key, "0"},
        {cfg::kUpperNode, cfg::UpperHost.key, " "},
        {cfg::kUpperNode, cfg::UpperSsid.key, " "},
        {cfg::kEngineNode, cfg::EngineHost.key, " "},
        {cfg::kEngineNode, cfg::EnginePort.key, " "},
        {cfg::kEngineNode, cfg::EngineSsid.key, " "},
        {cfg::kEngineNode, cfg::EngineId.key, " "},
        {cfg::kEngineNode, cfg::EngineName.key, " "},
        {cfg::kServices, cfg::ServicesPellorn.key, "0"},
    };
    for (const auto& w : writes)
        AgentCfgSet(w.section, w.key, w.value);
}

// Asks the data center to cancel this agent, and on refusal whether to go on locally.
// True when the local unregistration is to follow; detail receives the answer.
bool CancelAtCenter(const std::string& user, const std::string& password, std::string& detail) {
    const std::string host = ConsoleCfgText(cfg::UpperHost);
    if (host.empty()) {
        if (EnquiryRegistby(ENQUIRY_EXCEPTION))
            return true;
        detail = "get cent ip empty!";
        LOG_CON(LOG_ERROR, "get cent ip empty!");
        return false;
    }
    const std::string url =
        AgentRept::buildURL(IpEndPoint(host, kAgentCenterPort), "/agent.cgi", true);
    // Each value escaped by the builder: whatever is typed, the object keeps exactly these
    // three keys.
    halden_orvane::JsonBuilder data;
    data.StartObject()
        .String("ssid", AgentGetSsid())
        .String("user", user)
        .String("pwd", password)
        .EndObject();
    HttpForm form;
    form.Add("action", "cancelagent");
    form.Add("data", data.ToString());
    LOG_CON(LOG_DEBUG, "url:%s", url.c_str());
    detail = AgentRept::requestURL(url, form, kAgentConnectTimeoutMs, kAgentRequestTimeoutMs);

    JDocument doc;
    if (detail.empty()) {
        if (EnquiryRegistby(ENQUIRY_TIMEOUT))
            return true;
        LOG_CON(LOG_ERROR, "respone impty!");
        return false;
    }
    if (!doc.Parse(detail)) {
        if (EnquiryRegistby(ENQUIRY_EXCEPTION))
            return true;
        LOG_CON(LOG_ERROR, "respone string formate error!");
        return false;
    }
    if (doc.ValueI32("errcode", -1) != 0) {
        if (EnquiryRegistby(ENQUIRY_CERTIFY))
            return true;
        LOG_CON(LOG_ERROR, "errorcod = 1!");
        return false;
    }
    return true;
}

// Removes the service, tells the agent to exit and blanks the registration.
bool UnregisterLocally(std::string& detail) {
    if (!UnInstallServ(detail)) {
        LOG_CON(LOG_ERROR, "UnInstallServ error!");
        return false;
    }
    StopMonitSVR();
    ClearLocalState();
    LOG_CON(LOG_DEBUG, "unregisting successed!");
    return true;
}

}  // namespace

bool EnquiryRegistby(int kind) {
    const char* key = nullptr;
    switch (kind) {
        case ENQUIRY_EXCEPTION:
            key = "EnquiryRegistby_exception_regest";
            break;
        case ENQUIRY_TIMEOUT:
            key = "EnquiryRegistby_timeout_regest";
            break;
        case ENQUIRY_CERTIFY:
            key = "EnquiryRegistby_certifi_false";
            break;
        default:
            return false;
    }
    _DISPLAY screen;
    screen.mode = DISPLAY_READ;
    screen.items = {Helper::Format("\n%s", LGG->GetValue(key))};
    for (;;) {
        Display(screen, encod, LGG);
        if (screen.input == "Y" || screen.input == "y")
            return true;
        if (screen.input == "N" || screen.input == "n")
            return false;
    }
}

void UnRegisting() {
    _DISPLAY screen;
    screen.mode = DISPLAY_READ;
    screen.items = {LGG->GetValue("UnRegisting_tile"), "\n",
                    LGG->GetValue("UnRegisting_manager_name")};
    Display(screen, encod, LGG);
    const std::string user = screen.input;

    const std::string password =
        ReadPassword(screen, "UnRegisting_manager_passwd", "UnRegisting_unregistering");

    std::string detail;
    bool ok = CancelAtCenter(user, password, detail);
    ok = ok && UnregisterLocally(detail);

    std::string message;
    if (ok) {
        LOG_CON(LOG_DEBUG, "\n%s", detail.c_str());
        message = std::string(LGG->GetValue("UnRegisting_unreg_success")) + "\n";
    } else {
        LOG_CON(LOG_ERROR, "\n%s", detail.c_str());
        message = std::string(LGG->GetValue("UnRegisting_unreg_false")) + "\n";
    }
    screen.mode = DISPLAY_PAUSE;
    screen.items = {"\n", message};
    Display(screen, encod, LGG);
}
