// A client process drives a running agent over the control channel the way the console
// does: write RUNTIME/PELLORN = 2, send the code, poll until the agent has answered.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "AgentRoot.h"
#include "common/AgentSig.h"
#include "tests/support/Prerequisite.h"
#include "utilif/ConfigStore.h"

using namespace std::chrono_literals;
using orvtest::AgentRoot;

namespace {

class ControlChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        // Registered with a data center that is not there; an engine whose data port
        // refuses: capture can start (no interface is monitored) and runs.
        root_.SetConfig("UPPER_NODE", "HOST", "127.0.0.254");
        root_.SetConfig("ENGINE_NODE", "HOST", "127.0.0.1");
        root_.SetConfig("ENGINE_NODE", "DATA_PORT", "1");
        agent_ = root_.Start("pellorn", {"-s", "-l", "INFO"});
        ASSERT_TRUE(orvtest::WaitUntil([&] { return Logged("waiting for command..."); }, 15s))
            << agent_.ErrSoFar();
    }
    bool Logged(const std::string& text) {
        return agent_.ErrSoFar().find(text) != std::string::npos;
    }
    std::string Runtime() {
        return usap_get_value(root_.ConfigFile().c_str(), "RUNTIME", "PELLORN", "");
    }
    std::string Wanted() {
        return usap_get_value(root_.ConfigFile().c_str(), "SERVICES", "PELLORN", "");
    }
    std::string Fifo() const { return root_.Path("var/run/orv_agent_dbmgmt_service.fifo"); }
    // The console's cycle; returns the run state the agent wrote back.
    std::string Command(AgentSig::_AGENT_SIG code) {
        root_.SetConfig("RUNTIME", "PELLORN", "2");
        EXPECT_TRUE(AgentSig::SendSig(Fifo(), code)) << code;
        EXPECT_TRUE(orvtest::WaitUntil([&] { return Runtime() != "2"; }, 10s)) << code << "\n"
                                                                               << agent_.ErrSoFar();
        return Runtime();
    }

    AgentRoot root_;
    orvtest::Child agent_;
};

TEST_F(ControlChannel, StartStopStatusAndExitFromAnotherProcess) {
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_START), "1");
    EXPECT_EQ(Wanted(), "1");
    EXPECT_TRUE(orvtest::WaitUntil([&] { return Logged("command received: 3"); }, 5s));
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_STATUS), "1");
    EXPECT_TRUE(orvtest::WaitUntil(
        [&] { return Logged("check packet capture service state...(running)"); }, 5s));

    EXPECT_EQ(Command(AgentSig::AGENT_SIG_STOP), "0");
    EXPECT_EQ(Wanted(), "0");
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_STATUS), "0");
    EXPECT_TRUE(orvtest::WaitUntil(
        [&] { return Logged("check packet capture service state...(stopped)"); }, 5s));

    // An unknown code is logged and ignored; a client that connects and closes without a
    // code is a failed wait; the listener goes on after both.
    EXPECT_TRUE(AgentSig::SendSig(Fifo(), static_cast<AgentSig::_AGENT_SIG>(9)));
    EXPECT_TRUE(orvtest::WaitUntil([&] { return Logged("command received: 9"); }, 5s));
    EXPECT_EQ(Runtime(), "0") << "code 9 writes no answer";
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, Fifo().c_str(), sizeof sa.sun_path - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        close(fd);
    }
    EXPECT_TRUE(orvtest::WaitUntil([&] { return Logged("wait command failed"); }, 5s));
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_STATUS), "0");

    // Exit: the run state is written first, then every module ends and so does the agent.
    root_.SetConfig("RUNTIME", "PELLORN", "2");
    ASSERT_TRUE(AgentSig::SendSig(Fifo(), AgentSig::AGENT_SIG_EXIT));
    orvtest::ProcResult r = agent_.Wait(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(Runtime(), "0");
    EXPECT_NE(r.err.find("notify agent service to exit"), std::string::npos);
    EXPECT_NE(r.err.find("notify application to quit"), std::string::npos);
    // A requested end, not a failure: the service manager's Restart=on-failure leaves it.
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(ControlChannel, SenderOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "needs root to send as another user";
    struct passwd* nobody = getpwnam("nobody");
    if (!nobody)
        ORV_SKIP_MISSING() << "no user nobody";
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(3);
        _exit(AgentSig::SendSig(Fifo(), AgentSig::AGENT_SIG_EXIT) ? 0 : 1);
    }
    int st = 0;
    waitpid(kid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1) << "the other user's exit command got through";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(agent_.Running());
    EXPECT_FALSE(Logged("notify agent service to exit"));

    // With the socket's mode opened up, the sender's credentials still refuse the command.
    for (const char* dir : {"", "/var", "/var/run"})
        chmod((root_.Dir() + dir).c_str(), 0755);
    chmod(Fifo().c_str(), 0666);
    kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(3);
        _exit(AgentSig::SendSig(Fifo(), AgentSig::AGENT_SIG_EXIT) ? 0 : 1);
    }
    waitpid(kid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the code was written";
    EXPECT_TRUE(
        orvtest::WaitUntil([&] { return Logged("refused from pid " + std::to_string(kid)); }, 5s))
        << agent_.ErrSoFar();
    EXPECT_TRUE(agent_.Running());
    EXPECT_FALSE(Logged("notify agent service to exit"));
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_STATUS), "0");
}

}  // namespace
