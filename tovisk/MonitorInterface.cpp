#include "MonitorInterface.h"

#include "Console.h"
#include "Language.h"
#include "ServiceControl.h"
#include "common/AgentRept.h"
#include "func.h"
#include "utilif/HostId.h"
#include "utilif/HttpForm.h"
#include "utilif/JDocument.h"
#include "utilif/JsonBuilder.h"

using halden_orvane::HttpForm;
using halden_orvane::JDocument;
using halden_orvane::JNode;
using halden_orvane::JsonBuilder;
using halden_orvane::LOG_ERROR;

namespace {

constexpr size_t kWidth = 70;
// Column where each field of a row starts; "|" separates them.
constexpr size_t kColNumber = 1, kColName = 5, kColAddress = 24, kColStatus = 64;
constexpr size_t kBars[] = {0, 4, 23, 63};
constexpr size_t kNameWidth = 18;

// Writes text over line from col; a text running past the end makes the line longer.
void Put(std::string& line, size_t col, const std::string& text) {
    if (line.size() < col + text.size())
        line.resize(col + text.size(), ' ');
    line.replace(col, text.size(), text);
}

// Names longer than the column keep their first 5 and last 10 bytes around "...".
std::string ShortName(const std::string& name) {
    if (name.size() <= kNameWidth)
        return name;
    return name.substr(0, 5) + "..." + name.substr(name.size() - 10);
}

// Posts action with data to the configured data center; the answer, or "" (logged with
// the caller's texts) when no request could be made or the answer was empty.
std::string Ask(const char* action, const std::string& data, const char* noUrlLog,
                const char* emptyLog) {
    HttpForm form;
    std::string url;
    if (!ProductRequest(form, url, action, data)) {
        LOG_CON(LOG_ERROR, "%s", noUrlLog);
        return std::string();
    }
    std::string answer =
        AgentRept::requestURL(url, form, kAgentConnectTimeoutMs, kAgentRequestTimeoutMs);
    if (answer.empty())
        LOG_CON(LOG_ERROR, "%s", emptyLog);
    return answer;
}

// Sends the switch of one interface; false, logged, when it was not accepted.
bool SubmitMonitor(const std::string& name, bool status) {
    JsonBuilder b;
    b.StartObject()
        .String("interface", name)
        .Bool("status", status)
        .String("ssid", halden_orvane::GetSsid())
        .EndObject();
    const std::string answer =
        Ask("set_monitor", b.ToString(), "product submit monitor url failed.",
            "send submit monitor url failed.");
    if (answer.empty())
        return false;
    JDocument doc;
    if (!doc.Parse(answer) || doc.ValueI32("errcode", 0) == -1) {
        LOG_CON(LOG_ERROR, "Parse monitor interface response failed.");
        return false;
    }
    // -2 is the request layer's own answer when none came from the data center.
    if (doc.ValueI32("errcode", 0) == -2) {
        LOG_CON(LOG_ERROR, "send submit monitor url failed: %s", doc.Value("errmsg").c_str());
        return false;
    }
    return true;
}

}  // namespace

bool GetMonitInfo(std::vector<INTERFACE_INFORMATION>& list) {
    if (!list.empty())
        return true;
    const std::string answer =
        Ask("get_monitor", halden_orvane::GetSsid(), "product monitor interface get url failed.",
            "send monitor interface url failed.");
    if (answer.empty())
        return false;
    JDocument doc;
    if (!doc.Parse(answer) || doc.ValueI32("errcode", 0) == 1) {
        LOG_CON(LOG_ERROR, "Parse monitor interface response failed, response:%s", answer.c_str());
        return false;
    }
    const std::string value = doc.Value("recod_val");
    JDocument rec;
    if (value.empty() || !rec.Parse(value)) {
        LOG_CON(LOG_ERROR, "parser request value failed, ret_val:%s", value.c_str());
        return true;
    }
    for (JNode::Iterator it(rec); it.Next();) {
        INTERFACE_INFORMATION info;
        info.id = it->Value("id");
        info.name = it->Value("name");
        info.status = it->ValueBool("status", false);
        for (JNode::Iterator ip((*it)["ip"]); ip.Next();)
            info.addresses.push_back(ip->AsString());
        list.push_back(std::move(info));
    }
    return true;
}

void ProductMonitInfo(_DISPLAY& screen, const std::vector<INTERFACE_INFORMATION>& list) {
    const std::string rule(kWidth, '-');
    for (const char* piece :
         {"\n", rule.c_str(), "\n", "|", "No.|", "Name              |",
          "Ip                                     |", "Status", "\n", rule.c_str(), "\n"})
        screen.items.push_back(piece);
    for (const INTERFACE_INFORMATION& intf : list) {
        const size_t n = intf.addresses.size();
        const size_t middle = (n + 1) / 2 - 1;  // ceil(n/2) - 1
        for (size_t i = 0; i < n; ++i) {
            std::string line(kWidth, ' ');
            for (size_t bar : kBars)
                line[bar] = '|';
            Put(line, kColAddress, intf.addresses[i]);
            if (i == middle) {
                Put(line, kColNumber, intf.id);
                line[kBars[1]] = '|';
                Put(line, kColName, ShortName(intf.name));
                Put(line, kColStatus,
                    LGG->GetValue(intf.status ? "Monitor_interface_status_on"
                                              : "Monitor_interface_status_off"));
            }
            screen.items.push_back(line + "\n");
        }
        screen.items.push_back(rule + "\n");
    }
    screen.items.push_back(LGG->GetValue("Monitor_interface_edit_head"));
}

void MonitorInterfaceList() {
    _DISPLAY screen;
    if (!IsRegister()) {
        screen.mode = DISPLAY_PAUSE;
        screen.items = {LGG->GetValue("GetMainFunc_unregister"), "\n"};
        Display(screen, encod, LGG);
        return;
    }
    std::vector<INTERFACE_INFORMATION> list;
    GetMonitInfo(list);
    screen.mode = DISPLAY_READ;
    ProductMonitInfo(screen, list);
    for (;;) {
        Display(screen, encod, LGG);
        const std::string& word = screen.input;
        if (word == "Q" || word == "q" || word == "quit")
            return;
        const INTERFACE_INFORMATION* chosen = nullptr;
        for (const INTERFACE_INFORMATION& intf : list)
            if (intf.id == word)
                chosen = &intf;  // with equal ids the last one wins
        if (!chosen || chosen->name.empty() || !SubmitMonitor(chosen->name, !chosen->status)) {
            if (chosen && !chosen->name.empty())
                LOG_CON(LOG_ERROR, "submit monitor intf information failed.");
            break;
        }
        screen.input.clear();
        screen.items.clear();
        list.clear();
        GetMonitInfo(list);
        ProductMonitInfo(screen, list);
    }
    LOG_CON(LOG_ERROR, "set monitor interface change failed.");
    screen.items.clear();
    screen.mode = DISPLAY_PRINT;
    screen.items.push_back(LGG->GetValue("Monitor_interface_set_failed_warn"));
    Display(screen, encod, LGG);
}
