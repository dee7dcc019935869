// Control channel: codes on the wire, failures, wake-up and peer credentials.
#include "common/AgentSig.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "tests/support/Prerequisite.h"
#include "utilif/Logger.h"

namespace fs = std::filesystem;

namespace {

class AgentSigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv_sig_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/var/run/orv_agent_dbmgmt_service.fifo";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Waits until the receiving end has bound its socket.
    void WaitBound() const {
        for (int i = 0; i < 2000 && !fs::is_socket(path_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(fs::is_socket(path_));
    }

    // Connects as a raw client and writes the given bytes.
    void SendRaw(const std::string& bytes) const;

    std::string dir_;
    std::string path_;
};

// The receiver's result; a receiver still waiting after a generous limit (a command that
// never arrived) is woken, so a failure ends the test instead of hanging it.
template <class T>
T Bounded(std::future<T>& f, AgentSig& end) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the receiver was still waiting";
        end.Wakeup();
    }
    return f.get();
}

}  // namespace

void AgentSigTest::SendRaw(const std::string& bytes) const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof(sa.sun_path));
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    if (!bytes.empty()) {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
}

TEST_F(AgentSigTest, CommandsArriveInOrderOneConnectionEach) {
    AgentSig end(path_);
    const AgentSig::_AGENT_SIG codes[] = {AgentSig::AGENT_SIG_START, AgentSig::AGENT_SIG_STOP,
                                          AgentSig::AGENT_SIG_STATUS, AgentSig::AGENT_SIG_EXIT,
                                          static_cast<AgentSig::_AGENT_SIG>(9)};
    auto received = std::async(std::launch::async, [&] {
        std::vector<int> got;
        for (size_t i = 0; i < std::size(codes); ++i)
            got.push_back(end.Receive());
        return got;
    });
    WaitBound();
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (auto c : codes)
        EXPECT_TRUE(AgentSig::SendSig(path_, c));
    const std::vector<int> got = Bounded(received, end);
    EXPECT_EQ(got, std::vector<int>(std::begin(codes), std::end(codes)));
}

TEST_F(AgentSigTest, CodeIsFourBytesLittleEndian) {
    AgentSig end(path_);
    auto received = std::async(std::launch::async, [&] { return end.Receive(); });
    WaitBound();
    SendRaw(std::string("\x05\x01\x00\x00", 4));
    EXPECT_EQ(Bounded(received, end), 0x105);
}

TEST_F(AgentSigTest, ShortOrEmptyMessageGivesZeroAndTheNextCommandStillArrives) {
    AgentSig end(path_);
    auto received = std::async(std::launch::async, [&] {
        std::vector<int> got;
        for (int i = 0; i < 3; ++i)
            got.push_back(end.Receive());
        return got;
    });
    WaitBound();
    SendRaw("");
    SendRaw(std::string("\x03\x00", 2));
    EXPECT_TRUE(AgentSig::SendSig(path_, AgentSig::AGENT_SIG_START));
    EXPECT_EQ(Bounded(received, end), (std::vector<int>{0, 0, 3}));
}

TEST_F(AgentSigTest, SendWithoutListenerFailsAtOnce) {
    EXPECT_FALSE(AgentSig::SendSig(path_, AgentSig::AGENT_SIG_STATUS));
    // A socket file left by an agent that is gone must not make the sender wait either.
    {
        AgentSig end(path_);
        auto r = std::async(std::launch::async, [&] { return end.Receive(); });
        WaitBound();
        end.Wakeup();
        EXPECT_EQ(r.get(), 0);
    }
    EXPECT_FALSE(fs::exists(path_)) << "the receiving end removes its socket";
    EXPECT_FALSE(AgentSig::SendSig(path_, AgentSig::AGENT_SIG_STATUS));
}

TEST_F(AgentSigTest, WakeupEndsAWaitAndEveryLaterOne) {
    AgentSig end(path_);
    auto r = std::async(std::launch::async, [&] { return end.Receive(); });
    WaitBound();
    end.Wakeup();
    EXPECT_EQ(r.get(), 0);
    EXPECT_TRUE(end.IsWoken());
    EXPECT_EQ(end.Receive(), 0);
}

TEST_F(AgentSigTest, StaleSocketIsReplacedButOtherFilesAreKept) {
    fs::create_directories(fs::path(path_).parent_path());
    {
        // A socket file left behind by a crashed agent.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        close(fd);
    }
    {
        AgentSig end(path_);
        auto r = std::async(std::launch::async, [&] { return end.Receive(); });
        for (int i = 0; i < 100 && !AgentSig::SendSig(path_, AgentSig::AGENT_SIG_START); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(Bounded(r, end), AgentSig::AGENT_SIG_START);
    }
    // A regular file in the way is not ours to delete.
    std::ofstream(path_) << "x";
    AgentSig end(path_);
    EXPECT_EQ(end.Receive(), 0);
    EXPECT_TRUE(fs::is_regular_file(path_));
}

// The socket appears under its name already restricted to its owner: it is never
// created there with the process's default mode and narrowed afterwards. The directory
// events say how it got there; a private directory it was made in is gone again.
TEST_F(AgentSigTest, SocketAppearsWithItsFinalModeAndNothingIsLeftBehind) {
    const fs::path run = fs::path(path_).parent_path();
    fs::create_directories(run);
    const std::string name = fs::path(path_).filename();
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, run.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB), 0);
    const mode_t old = umask(0);  // the widest default a process can have
    AgentSig end(path_);
    auto r = std::async(std::launch::async, [&] { return end.Receive(); });
    WaitBound();
    umask(old);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> events;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len && name == e->name)
                events.push_back(e->mask & IN_CREATE     ? "create"
                                 : e->mask & IN_MOVED_TO ? "moved_to"
                                                         : "attrib");
            p += sizeof(inotify_event) + e->len;
        }
    close(in);
    EXPECT_EQ(events, std::vector<std::string>{"moved_to"});
    EXPECT_TRUE(AgentSig::SendSig(path_, AgentSig::AGENT_SIG_STATUS));
    EXPECT_EQ(Bounded(r, end), AgentSig::AGENT_SIG_STATUS);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(run))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{name});
}

TEST_F(AgentSigTest, DeepInstallationRootStillWorks) {
    std::string deep = dir_;
    while (deep.size() < 150)
        deep += "/a_rather_long_directory_name";
    path_ = deep + "/var/run/orv_agent_dbmgmt_service.fifo";
    AgentSig end(path_);
    auto r = std::async(std::launch::async, [&] { return end.Receive(); });
    WaitBound();
    EXPECT_TRUE(AgentSig::SendSig(path_, AgentSig::AGENT_SIG_STOP));
    EXPECT_EQ(Bounded(r, end), AgentSig::AGENT_SIG_STOP);
}

TEST_F(AgentSigTest, OneShotReceiveServesOneCommand) {
    auto r = std::async(std::launch::async, [&] { return AgentSig::ReceiveSig(path_); });
    WaitBound();
    EXPECT_TRUE(AgentSig::SendSig(path_, AgentSig::AGENT_SIG_EXIT));
    EXPECT_EQ(r.get(), AgentSig::AGENT_SIG_EXIT);
}

// Runs fn on a thread of its own whose effective uid is uid; the kernel call changes the
// calling thread only, and the saved uid lets it return to root.
template <class F>
static auto AsUser(uid_t uid, F fn) {
    return std::async(std::launch::async, [uid, fn] {
        syscall(SYS_setresuid, -1, uid, -1);
        auto result = fn();
        syscall(SYS_setresuid, -1, 0, -1);
        return result;
    });
}

TEST_F(AgentSigTest, SenderThatIsNeitherRootNorTheAgentsUserIsRefused) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "needs root to act as another user";
    const std::string logPath = dir_ + "/core.log";
    Logger log;
    ASSERT_TRUE(log.Open(logPath.c_str(), halden_orvane::LOG_DEBUG, 0, 0));
    OrvCoreSetLogger(&log);
    chmod(dir_.c_str(), 0755);

    AgentSig end(path_);
    auto r = std::async(std::launch::async, [&] { return end.Receive(); });
    WaitBound();
    // The socket's mode alone keeps other users out.
    EXPECT_FALSE(
        AsUser(65534, [&] { return AgentSig::SendSig(path_, AgentSig::AGENT_SIG_EXIT); }).get());
    // With the mode opened up, the credential check still refuses the command.
    fs::permissions(dir_ + "/var", fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_ + "/var/run", fs::perms::all, fs::perm_options::add);
    chmod(path_.c_str(), 0666);
    EXPECT_TRUE(
        AsUser(65534, [&] { return AgentSig::SendSig(path_, AgentSig::AGENT_SIG_EXIT); }).get());
    EXPECT_TRUE(AgentSig::SendSig(path_, AgentSig::AGENT_SIG_STATUS));
    EXPECT_EQ(Bounded(r, end), AgentSig::AGENT_SIG_STATUS)
        << "the refused code must not be executed";

    OrvCoreSetLogger(nullptr);
    log.Close();
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("refused from pid"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("uid 65534"), std::string::npos) << text.str();
}
