// The data center's answers as the policy synchronizer takes them: one policy round
// ("getrule" and the configuration sections it fetches) and one command round ("getcmd",
// the commands it runs and the answers it posts), every answer from the input. The files
// the rounds write are checked afterwards: pellorn.cfg holds only the agent's own sections
// and keys (no value can add a line), every JSON file it saved parses, and no temporary
// file is left behind.
#include <dirent.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../mgmt/fake_capture.h"
#include "FuzzSupport.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "mgmt/synpolicy.h"
#include "utilif/HttpClient.h"
#include "utilif/JDocument.h"

namespace {

// The data center of this run: the input's turns, one per request, in request order.
std::vector<std::string_view> g_answers;
size_t g_next = 0;

const char* const kBaseConfig =
    "[UPPER_NODE]\nHOST=127.0.0.1\nSSID=center-ssid\nREGISTERED=1\n"
    "[LOCAL_NODE]\nID=3\nNAME=db-host\n"
    "[ENGINE_NODE]\nHOST=127.0.0.2\nDATA_PORT=43779\nID=7\n"
    "[SERVICES]\nPELLORN=1\n";

bool KeyAllowed(std::string_view section, std::string_view key) {
    static const std::set<std::string> fixed = {"UPPER_NODE/HOST",
                                                "UPPER_NODE/SSID",
                                                "UPPER_NODE/REGISTERED",
                                                "LOCAL_NODE/ID",
                                                "LOCAL_NODE/NAME",
                                                "ENGINE_NODE/HOST",
                                                "ENGINE_NODE/PORT",
                                                "ENGINE_NODE/DATA_PORT",
                                                "ENGINE_NODE/ID",
                                                "ENGINE_NODE/SSID",
                                                "ENGINE_NODE/NAME",
                                                "SERVICES/PELLORN",
                                                "SERVICES/IP_EXCEPTION",
                                                "RUNTIME/PELLORN",
                                                "RUNTIME/START_TIME",
                                                "MONIT_IF/COUNT",
                                                "STATE_MONIT_CONF/PAUSE_ON_HEAVY",
                                                "STATE_MONIT_CONF/PAUSE_THRESHOLD",
                                                "STATE_MONIT_CONF/PAUSE_DURATION",
                                                "STATE_MONIT_CONF/PAUSE_ON_LIGHT",
                                                "STATE_MONIT_CONF/LIGHT_THRESHOLD",
                                                "STATE_MONIT_CONF/LIGHT_DURATION"};
    const std::string full = std::string(section) + "/" + std::string(key);
    if (fixed.count(full))
        return true;
    if (section != cfg::kMonitIf || key.size() < 7 || key.substr(0, 2) != "IF")
        return false;
    size_t i = 2;
    while (i < key.size() && key[i] >= '0' && key[i] <= '9')
        ++i;
    const std::string_view rest = key.substr(i);
    return i > 2 && (rest == "_KEY" || rest == "_TYPE" || rest == "_ATTR");
}

void CheckConfig(const std::string& text) {
    std::string_view rest(text), section;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || !KeyAllowed(section, line.substr(0, eq)))
            orvfuzz::Fail("pellorn.cfg holds a line the agent never writes",
                          std::string(line) + "\nfile:\n" + text);
    }
}

void CheckEtc(const std::string& etc) {
    DIR* d = opendir(etc.c_str());
    if (!d)
        orvfuzz::Fail("etc directory gone", etc);
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        if (n == "." || n == ".." || n == "pellorn.cfg" || n == "pellorn.cfg.lock")
            continue;
        if (n.size() < 5 || n.compare(n.size() - 5, 5, ".json") != 0)
            orvfuzz::Fail("a file other than the configuration and its sections", n);
        halden_orvane::JDocument doc;
        const std::string text = orvfuzz::ReadFile(etc + "/" + n);
        if (!doc.Parse(text))
            orvfuzz::Fail("a saved section is no JSON", n + ":\n" + text);
    }
}

void RemoveJson(const std::string& etc) {
    if (DIR* d = opendir(etc.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            names.emplace_back(e->d_name);
        closedir(d);
        for (const std::string& n : names)
            if (n != "." && n != ".." && n != "pellorn.cfg" && n != "pellorn.cfg.lock")
                unlink((etc + "/" + n).c_str());
    }
}

}  // namespace

// The data center: each request takes the next turn of the input; a turn starting with
// '!' is an HTTP failure, and once the turns run out the center is unreachable.
bool halden_orvane::HttpClient::Post(const HttpForm*, std::string* body) {
    error_.clear();
    status_ = 0;
    if (g_next >= g_answers.size()) {
        error_ = "Couldn't connect to server";
        return false;
    }
    const std::string_view a = g_answers[g_next++];
    if (!a.empty() && a.front() == '!') {
        status_ = 500;
        error_ = "HTTP status 500";
        return false;
    }
    status_ = 200;
    if (body)
        body->assign(a);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string etc = AgentEtcPath();
    static const std::string cfgFile = AgentConfigFile();
    fakecap::Reset();
    RemoveJson(etc);
    orvfuzz::WriteFile(cfgFile, kBaseConfig);
    g_answers = orvfuzz::Turns(data, size);
    g_next = 0;

    SynPolicy sync("SynPolicy", 0, false, nullptr);
    if (!sync.Init())
        orvfuzz::Fail("SynPolicy::Init", orvfuzz::ReadFile(cfgFile));
    sync.SynRule();
    sync.PollCommands();

    CheckConfig(orvfuzz::ReadFile(cfgFile));
    CheckEtc(etc);
    return 0;
}
