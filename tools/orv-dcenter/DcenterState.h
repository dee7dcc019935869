// The simulator's state directory. Every file is read afresh on each request, so
// a test changes the simulator's answers by writing files while it runs (write a
// temporary file and rename it into place). docs/dcenter.md lists the files.
#pragma once

#include <mutex>
#include <string>

// How one action is to misbehave (faults.json).
struct DcenterFault {
    bool any = false;
    int delayMs = 0;     // wait before answering
    int status = 0;      // HTTP status other than 200, empty body
    bool empty = false;  // 200 with an empty body
    bool hasBody = false;
    std::string body;  // 200 with exactly this body
    bool hasErrcode = false;
    int errcode = 0;  // {"errcode":N,"errmsg":...}
    std::string errmsg;
    long long bodyBytes = 0;    // 200 with a generated body of this many bytes
    long long resetAfter = -1;  // announce the whole answer, send this many bytes, drop
};

class DcenterState {
  public:
    explicit DcenterState(std::string dir) : dir_(std::move(dir)) {}

    const std::string& Dir() const { return dir_; }
    std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

    // The fault for key ("getcmd", "get:monit_endpoint", ...); any=false when none.
    DcenterFault Fault(const std::string& key);
    // True when accounts.json lists user with pwd, or when there is no accounts.json.
    bool CheckAccount(const std::string& user, const std::string& pwd);
    // Records the agent; 0 and its id on success, 4 when another agent has the name.
    int Register(const std::string& ssid, const std::string& name, const std::string& engineIp,
                 std::string& agentId);
    // Forgets the agent (no error when unknown).
    void Cancel(const std::string& ssid);
    // The first element of the registration answer: center.json with agentId added.
    std::string RegistrationRecord(const std::string& agentId);
    // Compact JSON text of name (policy.json, interfaces.json), or def when absent.
    std::string JsonFileText(const std::string& name, const std::string& def);
    // config/<section>.json as compact text; 0, or 1 unknown section, 3 unreadable.
    int ConfigSection(const std::string& section, std::string& text);
    // Removes and returns the queued commands (commands/*.json in name order) as a JSON
    // array text; "" when the queue is empty.
    std::string TakeCommands();
    // Sets "status" of the interface called name in interfaces.json; false when absent.
    bool SetMonitor(const std::string& name, bool status);

  private:
    bool WriteAtomic(const std::string& name, const std::string& text);

    std::string dir_;
    std::mutex mtx_;  // serializes read-modify-write of the state files
};
