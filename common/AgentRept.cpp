#include "common/AgentRept.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "common/JsonText.h"
#include "utilif/ConfigStore.h"
#include "utilif/Helper.h"
#include "utilif/HostId.h"
#include "utilif/HttpClient.h"
#include "utilif/HttpUtil.h"
#include "utilif/JsonBuilder.h"
#include "utilif/Logger.h"

extern char** environ;

using halden_orvane::Helper;
using halden_orvane::HttpClient;
using halden_orvane::HttpForm;
using halden_orvane::IpEndPoint;
using halden_orvane::JsonBuilder;

namespace {

// UPPER_NODE/HOST as the request layer reads it: at most 127 bytes.
std::string CenterHost() {
    char host[128] = {};
    usap_get_param_value(AgentConfigFile().c_str(), cfg::UpperHost.section, cfg::UpperHost.key,
                         host, sizeof host);
    return host;
}

// URL of path on the configured data center: false, url untouched, when none is
// configured; otherwise url is set and false when the address forms no URL.
bool CenterUrl(const char* path, std::string& url) {
    std::string host = CenterHost();
    if (host.empty())
        return false;
    url = AgentRept::buildURL(IpEndPoint(host, kAgentCenterPort), path, true);
    return !url.empty();
}

// Appends the output in fgets pieces, each followed by "\n" (so a full line
// is followed by an empty one): the form the callers show and log.
void ReadPieces(FILE* fp, std::string& output) {
    char buf[512];
    while (fgets(buf, sizeof buf, fp)) {
        output += buf;
        output += '\n';
    }
}

std::string FailureText(const std::string& command) {
    return Helper::Format("执行命令失败[%s]", command.c_str());
}

std::string CommandText(const std::vector<std::string>& argv) {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i)
            text += ' ';
        text += i == 0 ? "\"" + argv[i] + "\"" : argv[i];
    }
    return text;
}

}  // namespace

std::string AgentRept::buildURL(const IpEndPoint& ep, const std::string& path, bool https) {
    return halden_orvane::HttpUtil::MakeUrl(https ? "https" : "http", ep, path);
}

std::string AgentRept::requestURL(const std::string& url, const HttpForm& form, int timeout1,
                                  int timeout2) {
    std::string pem = AgentPEMFile();
    std::string ca = AgentCAFile();
    HttpClient client(nullptr);
    client.SetClientCert(pem.c_str(), pem.c_str(), nullptr);
    client.SetServerCert(ca.c_str(), true);
    client.SetTimeout(timeout1, timeout2);
    client.SetUrl(url);
    std::string body;
    if (client.Post(&form, &body))
        return body;
    ORV_CORE_LOG(halden_orvane::LOG_DEBUG, "request to %s failed: %s", url.c_str(),
                 client.LastErrorMsg().c_str());
    JsonBuilder b;
    b.StartObject(nullptr).Int("errcode", -2).String("errmsg", client.LastErrorMsg()).EndObject();
    return b.ToString();
}

std::string AgentRept::LogText(const std::string& answer) {
    if (answer.size() <= kLogAnswerBytes)
        return answer;
    size_t cut = kLogAnswerBytes;
    while (cut > 0 && (static_cast<unsigned char>(answer[cut]) & 0xC0) == 0x80)
        --cut;
    return answer.substr(0, cut) + "... (" + std::to_string(answer.size()) + " bytes)";
}

bool AgentRept::ReportNodLog(int log_type, const char* time, const char* content, int log_level) {
    if (!content)
        return false;
    std::string url;
    if (!CenterUrl("/nodelog.cgi", url))
        return false;
    // The record's texts come from outside (host id, command times, messages):
    // escaped so that a quote or backslash cannot break the JSON.
    std::string data = Helper::Format(
        "{\"nod_ssid\":\"%s\",\"log_type\":\"%d\",\"log_level\":\"%d\",\"time\":\"%s\","
        "\"content\":\"%s\"}",
        JsonText::Escape(halden_orvane::GetSsid()).c_str(), log_type, log_level,
        JsonText::Escape(time).c_str(), JsonText::Escape(content).c_str());
    HttpForm form;
    form.Add("action", "log");
    form.Add("data", data);
    requestURL(url, form, kAgentConnectTimeoutMs, kAgentRequestTimeoutMs);
    return true;
}

bool ProductRequest(HttpForm& form, std::string& url, const std::string& action,
                    const std::string& data) {
    if (!CenterUrl("/agent.cgi", url))
        return false;
    form.Add("action", action);
    form.Add("data", data);
    return true;
}

bool MyPopen(std::string command, std::string& output) {
    output.clear();
    FILE* fp = popen(command.c_str(), "r");
    if (!fp) {
        output = FailureText(command);
        return false;
    }
    ReadPieces(fp, output);
    pclose(fp);
    return true;
}

bool MyPopen(const std::vector<std::string>& argv, std::string& output, int* exitStatus) {
    output.clear();
    if (exitStatus)
        *exitStatus = -1;
    std::string text = CommandText(argv);
    if (argv.empty()) {
        output = FailureText(text);
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        output = FailureText(text);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The agent blocks its quit signals in every thread; the command starts with none
    // blocked, so it can still be stopped the usual way.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawnp reports a failed exec (missing or not executable program) itself.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        output = FailureText(text);
        return false;
    }
    FILE* fp = fdopen(fds[0], "r");
    if (fp) {
        ReadPieces(fp, output);
        fclose(fp);
    } else {
        close(fds[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exitStatus)
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}
