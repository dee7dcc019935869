#include "DcenterState.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "utilif/FileSys.h"
#include "utilif/JDocument.h"
#include "utilif/JsonBuilder.h"

using halden_orvane::JDocument;
using halden_orvane::JNode;
using halden_orvane::JsonBuilder;

DcenterFault DcenterState::Fault(const std::string& key) {
    DcenterFault f;
    JDocument doc;
    if (!doc.ParseFile(PathOf("faults.json")))
        return f;
    JNode n = doc[key.c_str()];
    if (!n.IsObject())
        return f;
    f.any = true;
    f.delayMs = n.ValueI32("delay_ms", 0);
    f.status = n.ValueI32("status", 0);
    f.empty = n.ValueBool("empty", false);
    f.hasBody = n.HasMember("body");
    f.body = n.Value("body");
    f.hasErrcode = n.HasMember("errcode");
    f.errcode = n.ValueI32("errcode", 0);
    f.errmsg = n.Value("errmsg", "simulated failure");
    f.bodyBytes = n.ValueI64("body_bytes", 0);
    f.resetAfter = n.ValueI64("reset_after", -1);
    return f;
}

bool DcenterState::CheckAccount(const std::string& user, const std::string& pwd) {
    JDocument doc;
    if (access(PathOf("accounts.json").c_str(), F_OK) != 0)
        return true;
    if (!doc.ParseFile(PathOf("accounts.json")))
        return false;
    JNode p = doc[user.c_str()];
    return p.IsString() && p.AsString() == pwd;
}

int DcenterState::Register(const std::string& ssid, const std::string& name,
                           const std::string& engineIp, std::string& agentId) {
    std::lock_guard<std::mutex> lock(mtx_);
    JDocument doc;
    doc.ParseFile(PathOf("agents.json"));
    int maxId = 0;
    std::string own;
    for (JNode::Iterator it(doc); it.Next();) {
        maxId = std::max(maxId, it->ValueI32("agentId", 0));
        if (it.Name() == ssid)
            own = it->Value("agentId");
        else if (it->Value("agent_name") == name)
            return 4;
    }
    agentId = own.empty() ? std::to_string(maxId + 1) : own;
    JsonBuilder b(true);
    b.StartObject();
    for (JNode::Iterator it(doc); it.Next();)
        if (it.Name() != ssid)
            b.Node(it.Name(), *it);
    b.StartObject(ssid.c_str())
        .String("agent_name", name)
        .String("agentId", agentId)
        .String("engine_ip", engineIp)
        .EndObject();
    b.EndObject();
    return WriteAtomic("agents.json", b.ToString()) ? 0 : 3;
}

void DcenterState::Cancel(const std::string& ssid) {
    std::lock_guard<std::mutex> lock(mtx_);
    JDocument doc;
    if (!doc.ParseFile(PathOf("agents.json")))
        return;
    JsonBuilder b(true);
    b.StartObject();
    for (JNode::Iterator it(doc); it.Next();)
        if (it.Name() != ssid)
            b.Node(it.Name(), *it);
    b.EndObject();
    WriteAtomic("agents.json", b.ToString());
}

std::string DcenterState::RegistrationRecord(const std::string& agentId) {
    JDocument doc;
    doc.ParseFile(PathOf("center.json"));
    JsonBuilder b;
    b.StartObject();
    b.String("cent_ssid", doc.Value("cent_ssid", "dcenter-sim-0001"));
    b.Int("bindEnging", doc.ValueI32("bindEnging", 0));
    for (const char* k : {"defaultPort", "defaultSsid", "defaultId", "defaultName"})
        b.String(k, doc.Value(k));
    b.String("agentId", agentId);
    b.EndObject();
    return b.ToString();
}

std::string DcenterState::JsonFileText(const std::string& name, const std::string& def) {
    JDocument doc;
    return doc.ParseFile(PathOf(name)) ? doc.ToString(false) : def;
}

int DcenterState::ConfigSection(const std::string& section, std::string& text) {
    // Section names become file names: letters, digits, '_' and '-' only.
    if (section.empty() || !std::all_of(section.begin(), section.end(), [](char c) {
            return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        }))
        return 1;
    std::string path = PathOf("config/" + section + ".json");
    if (access(path.c_str(), F_OK) != 0)
        return 1;
    JDocument doc;
    if (!doc.ParseFile(path))
        return 3;
    text = doc.ToString(false);
    return 0;
}

std::string DcenterState::TakeCommands() {
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<std::string> names;
    halden_orvane::ListDir(PathOf("commands"), names);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) {
                                   return n.size() <= 5 || n.compare(n.size() - 5, 5, ".json") != 0;
                               }),
                names.end());
    if (names.empty())
        return std::string();
    std::sort(names.begin(), names.end());
    JsonBuilder b;
    b.StartArray();
    for (const std::string& n : names) {
        std::string path = PathOf("commands/" + n);
        JDocument doc;
        bool ok = doc.ParseFile(path);
        halden_orvane::RemoveFile(path);
        if (!ok)
            continue;
        if (doc.IsArray()) {
            for (JNode::Iterator it(doc); it.Next();)
                b.Node(nullptr, *it);
        } else {
            b.Node(nullptr, doc);
        }
    }
    b.EndArray();
    return b.ToString();
}

bool DcenterState::SetMonitor(const std::string& name, bool status) {
    std::lock_guard<std::mutex> lock(mtx_);
    JDocument doc;
    if (!doc.ParseFile(PathOf("interfaces.json")) || !doc.IsArray())
        return false;
    bool found = false;
    JsonBuilder b(true);
    b.StartArray();
    for (JNode::Iterator it(doc); it.Next();) {
        if (it->Value("name") != name) {
            b.Node(nullptr, *it);
            continue;
        }
        found = true;
        b.StartObject();
        for (JNode::Iterator m(*it); m.Next();)
            if (std::string(m.Name()) != "status")
                b.Node(m.Name(), *m);
        b.Bool("status", status);
        b.EndObject();
    }
    b.EndArray();
    return found && WriteAtomic("interfaces.json", b.ToString());
}

bool DcenterState::WriteAtomic(const std::string& name, const std::string& text) {
    return halden_orvane::AtomicReplace(PathOf(name), text);
}
