#include "common/AgentRept.h"

#include <algorithm>

#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "utilif/ConfigStore.h"
#include "utilif/Helper.h"
#include "utilif/HostId.h"
#include "utilif/HttpClient.h"
#include "utilif/HttpUtil.h"
#include "utilif/JsonBuilder.h"
#include "utilif/Logger.h"
#include "utilif/Process.h"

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

// Appends the output in the pieces a 512-byte fgets reads (up to a line end, at most 511
// bytes), each followed by "\n" (so a full line is followed by an empty one): the form the
// callers show and log. As with fgets, a piece ends at a NUL byte in it.
void AppendPieces(const std::string& text, std::string& output) {
    constexpr size_t kPiece = 511;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        end = std::min(end, at + kPiece);
        const size_t nul = text.find('\0', at);
        output.append(text, at, (nul < end ? nul : end) - at);
        output += '\n';
        at = end;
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

// Runs argv, collecting what capture names in pieces; false, with the failure text as
// output, when it cannot be started.
bool RunCollecting(const std::vector<std::string>& argv, const std::string& text,
                   halden_orvane::RunOptions::Output capture, std::string& output,
                   int* exitStatus) {
    output.clear();
    if (exitStatus)
        *exitStatus = -1;
    halden_orvane::RunOptions options;
    options.capture = capture;
    halden_orvane::RunResult result;
    if (!halden_orvane::RunProcess(argv, options, result)) {
        output = FailureText(text);
        return false;
    }
    AppendPieces(result.output, output);
    if (exitStatus)
        *exitStatus = result.Status();
    return true;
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
    // The record's texts come from outside (host id, command times, messages): the
    // builder escapes them, so a quote or backslash cannot break the JSON. The two numbers
    // go as texts. A null time is "".
    JsonBuilder data;
    data.StartObject()
        .String("nod_ssid", halden_orvane::GetSsid())
        .String("log_type", std::to_string(log_type))
        .String("log_level", std::to_string(log_level))
        .String("time", time)
        .String("content", content)
        .EndObject();
    HttpForm form;
    form.Add("action", "log");
    form.Add("data", data.ToString());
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
    return RunCollecting({"/bin/sh", "-c", command}, command,
                         halden_orvane::RunOptions::Output::Stdout, output, nullptr);
}

bool MyPopen(const std::vector<std::string>& argv, std::string& output, int* exitStatus) {
    return RunCollecting(argv, CommandText(argv),
                         halden_orvane::RunOptions::Output::StdoutAndStderr, output, exitStatus);
}
