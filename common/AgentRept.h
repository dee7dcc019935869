// Requests to the data center: HTTPS POSTs of a form (action, data) answered with
// a JSON object, sent with this node's client certificate and verified against
// the CA file. Also the runner of external commands used by the service helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utilif/HttpForm.h"
#include "utilif/IpEndPoint.h"

// The data center always listens on this port.
inline constexpr uint16_t kAgentCenterPort = 43777;
// The two time-outs every data-center request passes (connect, total), milliseconds.
inline constexpr int kAgentConnectTimeoutMs = 15000;
inline constexpr int kAgentRequestTimeoutMs = 30000;

class AgentRept {
  public:
    // URL for ep and path, scheme https or http; "" when ep has no address.
    static std::string buildURL(const halden_orvane::IpEndPoint& ep, const std::string& path,
                                bool https);
    // Posts form to url with the client certificate AgentPEMFile() and the CA file
    // AgentCAFile(); timeout1/timeout2 are the connect and total time-outs in ms.
    // Returns the answer body unchanged (possibly empty or not JSON), or, when no
    // answer came, {"errcode":-2,"errmsg":"<client error text>"}.
    static std::string requestURL(const std::string& url, const halden_orvane::HttpForm& form,
                                  int timeout1, int timeout2);
    // Sends one node-log record (action "log" to "/nodelog.cgi") with this host's
    // identifier; a null time is sent as "". False, with nothing sent, when content
    // is null or no data-center address is configured. The answer is discarded.
    static bool ReportNodLog(int log_type, const char* time, const char* content, int log_level);
    // An answer as it may be logged: the first kLogAnswerBytes bytes (never half a UTF-8
    // character), followed by "... (N bytes)" when it is longer.
    static std::string LogText(const std::string& answer);
    static constexpr size_t kLogAnswerBytes = 512;
};

// Prepares a request of action with data to "/agent.cgi" of the configured data
// center: fills url and appends action and data to form. False, with the form
// untouched, when no data-center address is configured (url untouched too) or
// the address forms no URL (url then "").
bool ProductRequest(halden_orvane::HttpForm& form, std::string& url, const std::string& action,
                    const std::string& data);

// Runs command through the shell and collects its standard output: each piece of
// at most 511 bytes (a line when shorter, line end kept) is appended followed by
// "\n". False, with output "执行命令失败[<command>]", when it cannot be started.
bool MyPopen(std::string command, std::string& output);
// The same for an argument vector run directly, without a shell, so no argument
// can change what runs; a program name without "/" is looked up in PATH. Standard
// error is collected with standard output. When exitStatus is given it receives
// the exit code (128 + signal when killed).
bool MyPopen(const std::vector<std::string>& argv, std::string& output, int* exitStatus = nullptr);
