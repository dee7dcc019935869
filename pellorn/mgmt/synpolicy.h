// Policy synchronizer: fetches the policy from the data center into pellorn.cfg and the
// saved endpoint file, then polls for data-center commands and executes them.
#pragma once

#include <functional>
#include <string>

#include "utilif/TaskManager.h"

namespace halden_orvane {
class HttpQuery;
class JNode;
}  // namespace halden_orvane

// Rewrites a monit_object section (objects with an "endpoint" array) in place as a
// monit_endpoint list; every endpoint with a port also gets ports 23 and 21. Text that
// is not JSON is left as it is.
void ConvertMonitObjectV1ToEndpoint(std::string& text);

class SynPolicy : public halden_orvane::Task {
  public:
    using Converter = std::function<void(std::string&)>;

    SynPolicy(const char* name, int kind, bool fatal, halden_orvane::TaskManager* manager);
    ~SynPolicy() override;

    // Builds the agent and config URLs; false when the agent has no data center.
    bool Init() override;
    // Synchronizes once, then polls for commands every 2 seconds until stopped.
    void Run() override;
    void Term() override {}
    // Code 0 stops the task.
    void OnEvent(unsigned int code, long long a, long long b) override;

    // One policy synchronization ("getrule"); true when a policy list was applied.
    bool SynRule();
    // Fetches configuration section name from "/config.cgi" and saves it as
    // <etc>/<saveName or name>.json, after convert when given; true on success.
    bool UpdateConfig(const char* name, const halden_orvane::HttpQuery& query, const char* saveName,
                      const Converter& convert);
    // Fetches the monitored endpoints, falling back to the older monit_object section.
    bool UpdateMonitEndpoint(const std::string& ssid);
    // Restarts capture when it is wanted, else stops it; returns 1.
    int ExecPolicy();
    // One "getcmd" round: asks for commands and executes them.
    void PollCommands();
    // Executes one data-center command when agentId and cmdType are both >= 0.
    void AnalisCmd(int agentId, int cmdType, const char* param, const char* reqTime);
    // Answers a command ("setcmdrsp"): ret 2 when failed is 0, else 3.
    void ResponCent(int agentId, int failed, const char* reqTime, const char* content);

    // Policy item handlers, each given one item of the policy list.
    void GetBindEnging(const halden_orvane::JNode& item);
    void GetLoadBalance(const halden_orvane::JNode& item);
    void GetMonitEth(const halden_orvane::JNode& item);
    void GetInfo(const halden_orvane::JNode& item);
    void GetIpException(const halden_orvane::JNode& item);

    const std::string& AgentUrl() const { return agentUrl_; }
    const std::string& ConfigUrl() const { return configUrl_; }

  private:
    // How fetching a configuration section ended: with its data, refused (or no answer),
    // or answered with data that is not of the section's shape.
    enum class Fetch { Ok, Failed, Malformed };
    // Fetches section name with query; on Ok, text holds its data (after convert).
    Fetch FetchConfig(const char* name, const halden_orvane::HttpQuery& query,
                      const Converter& convert, std::string& text);
    // Saves text as <etc>/<name>.json; false, logged, when it cannot be written.
    bool SaveConfig(const char* name, const std::string& text);
    // The monitored endpoints for the engine engineId, from the older section when the
    // current one fails.
    Fetch FetchMonitEndpoint(const std::string& ssid, const std::string& engineId,
                             std::string& text);
    // What capture reads from the policy (engine, exclusions, interfaces, endpoints)
    // as one text, to tell whether a synchronization changed it.
    std::string CaptureInputs() const;
    // Restarts capture once when it runs, so that it uses the policy just received.
    void RestartChangedCapture();
    // Posts action with data to the agent URL.
    std::string PostAgent(const char* action, const std::string& data);
    // Writes one policy value; a value the store refuses is logged with its key and skipped.
    void SetKey(const char* section, const char* key, const std::string& value);

    std::string agentUrl_;
    std::string configUrl_;
    std::string configFile_;
};
