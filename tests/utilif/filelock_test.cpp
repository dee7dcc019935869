#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "utilif/FileLock.h"

using halden_orvane::FileLock;
namespace fs = std::filesystem;

namespace {

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-lock-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/agent.lck";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A child process that takes the lock, reports through a pipe and holds it until killed.
    pid_t HoldInChild() {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            FileLock l(path_);
            char ok = l.try_lock() ? '1' : '0';
            (void)!write(p[1], &ok, 1);
            pause();
            _exit(0);
        }
        close(p[1]);
        char ok = 0;
        EXPECT_EQ(read(p[0], &ok, 1), 1);
        close(p[0]);
        EXPECT_EQ(ok, '1');
        return pid;
    }

    std::string dir_, path_;
};

TEST_F(FileLockTest, ProbeSeesHolderInAnotherProcessAndNothingOtherwise) {
    EXPECT_FALSE(FileLock::IsLocked(path_)) << "missing file";
    {
        FileLock l(path_);
        ASSERT_TRUE(l.try_lock());
    }
    EXPECT_FALSE(FileLock::IsLocked(path_)) << "file left behind, nobody holds it";

    pid_t pid = HoldInChild();
    EXPECT_TRUE(FileLock::IsLocked(path_));
    FileLock mine(path_);
    EXPECT_FALSE(mine.try_lock()) << "a second holder while the child holds it";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The lock dies with its holder.
    EXPECT_FALSE(FileLock::IsLocked(path_));
    EXPECT_TRUE(mine.try_lock());
}

TEST_F(FileLockTest, ProbeSeesHolderInThisProcessAndAnotherOpenerIsRefused) {
    FileLock a(path_), b(path_);
    ASSERT_TRUE(a.try_lock());
    EXPECT_TRUE(a.try_lock()) << "taking it again through the same object succeeds";
    EXPECT_FALSE(b.try_lock());
    EXPECT_TRUE(FileLock::IsLocked(path_));
    a.unlock();
    EXPECT_FALSE(FileLock::IsLocked(path_));
    EXPECT_TRUE(b.try_lock());
}

// "Is the agent running" is asked by the console at any time; the probe must never be what
// makes an agent's start fail.
TEST_F(FileLockTest, ProbingNeverMakesTakingTheLockFail) {
    {
        FileLock l(path_);
        ASSERT_TRUE(l.try_lock());
    }
    std::atomic<bool> stop{false};
    std::atomic<long> probes{0};
    std::thread prober([&] {
        while (!stop.load()) {
            (void)FileLock::IsLocked(path_);
            probes.fetch_add(1);
        }
    });
    // Let the prober get going so that the two loops overlap.
    while (probes.load() < 100)
        std::this_thread::yield();
    int failed = 0;
    for (int i = 0; i < 20000; ++i) {
        FileLock l(path_);
        if (!l.try_lock())
            ++failed;
    }
    stop = true;
    prober.join();
    EXPECT_EQ(failed, 0) << "of 20000 attempts, with " << probes.load() << " probes meanwhile";
}

// The console's instance wait: lock() returns once the other holder lets go, and holds.
TEST_F(FileLockTest, LockWaitsForTheHolder) {
    pid_t holder = HoldInChild();
    std::atomic<bool> taken{false};
    FileLock waiter(path_);
    std::thread t([&] {
        EXPECT_TRUE(waiter.lock());
        taken = true;
    });
    // Nothing can take it while the child holds it; a short look suffices to see a wrong
    // lock kind, which would be taken at once.
    for (int i = 0; i < 50 && !taken; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(taken.load()) << "lock() did not wait for the holder";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    t.join();
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(FileLock::IsLocked(path_));
    FileLock other(path_);
    EXPECT_FALSE(other.try_lock());
}

}  // namespace
