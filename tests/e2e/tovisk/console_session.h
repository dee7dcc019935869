// A console run in a test root whose standard input the test writes step by step.
#pragma once

#include <string>
#include <vector>

#include "AgentRoot.h"
#include "TestUtil.h"

namespace orvtest {

// Standard output of a shell command.
std::string CommandOutput(const std::string& cmd);

class ConsoleSession {
  public:
    // Starts bin/tovisk of root with args; its standard input is a fifo of the root.
    ConsoleSession(const AgentRoot& root, const std::vector<std::string>& args);
    ~ConsoleSession();

    void Type(const std::string& text);
    // Ends the console's input.
    void CloseInput();
    // Waits until the output holds text at least n times.
    bool WaitFor(const std::string& text, int n = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
    int Count(const std::string& text);
    const std::string& Out() { return child_.OutSoFar(); }
    const std::string& Err() { return child_.ErrSoFar(); }
    Child& Proc() { return child_; }

  private:
    std::string fifo_;
    int fd_ = -1;
    Child child_;
};

}  // namespace orvtest
