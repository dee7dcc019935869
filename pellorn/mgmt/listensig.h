// The agent's end of the control channel: executes the console's commands one by one.
#pragma once

#include <memory>

#include "common/AgentSig.h"
#include "utilif/TaskManager.h"

class ListenSig : public halden_orvane::Task {
  public:
    ListenSig(const char* name, int kind, bool fatal, halden_orvane::TaskManager* manager);
    ~ListenSig() override;

    bool Init() override;
    // Waits for commands on the channel until stopped: 2 ends the agent, 3 and 4 switch
    // capture on and off, 5 records the run state.
    void Run() override;
    void Term() override {}
    // Also ends a wait on the channel, so stopping never waits for a command.
    void Stop() override;
    // Code 0 stops the task; other codes are ignored.
    void OnEvent(unsigned int code, long long a, long long b) override;

  private:
    // Executes one received command; false when the loop must end.
    bool Execute(int code);

    std::unique_ptr<AgentSig> sig_;
};
