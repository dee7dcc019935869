// A lock left by a dead holder passes on, and a live holder keeps it, whatever
// the process ids say: a reused id, or a holder in another pid namespace.
// Needs root (pid namespaces, choosing the next process id).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "IpcsTestSupport.h"
#include "Semaphore.h"
#include "tests/support/Prerequisite.h"

using IPCS::Semaphore;

namespace {

// Makes the next process of this pid namespace get the id `pid`.
bool NextPidIs(pid_t pid) {
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text = std::to_string(pid - 1);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Forks a process that takes the lock `name`, reports on `ready` and waits to
// be killed; returns its pid.
pid_t HoldInChild(const std::string& name, int ready) {
    pid_t pid = fork();
    if (pid == 0) {
        Semaphore lock(name.c_str(), 1);
        char c = lock.create() == 0 && lock.wait() == 0 ? 'y' : 'n';
        (void)!write(ready, &c, 1);
        pause();
        _exit(0);
    }
    return pid;
}

// Runs `body` as the first process of a new pid namespace; its exit status,
// 77 when no namespace can be made.
template <typename F>
int InNewPidNamespace(F body) {
    pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) {
            _exit(77);
        }
        pid_t init = fork();
        if (init == 0) {
            _exit(body());
        }
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    }
    int status = 0;
    waitpid(outer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

std::string LockName(const char* what) {
    return std::string("Global\\") + what + std::to_string(getpid());
}

}  // namespace

TEST(RobustLock, DeadHolderWhosePidWasReusedPassesOn) {
    const std::string name = LockName("reused");
    int rc = InNewPidNamespace([&] {
        int ready[2];
        if (pipe(ready) != 0) {
            return 10;
        }
        pid_t holder = HoldInChild(name, ready[1]);
        char c = 0;
        if (read(ready[0], &c, 1) != 1 || c != 'y') {
            return 11;
        }
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        // A live process now carries the dead holder's id.
        if (!NextPidIs(holder)) {
            return 77;
        }
        pid_t reuser = fork();
        if (reuser == 0) {
            pause();
            _exit(0);
        }
        int result = 0;
        if (reuser != holder) {
            result = 77;
        } else {
            Semaphore lock(name.c_str(), 1);
            result = lock.create() == 0 && lock.wait(5) == 0 ? 0 : 12;
        }
        kill(reuser, SIGKILL);
        waitpid(reuser, nullptr, 0);
        return result;
    });
    if (rc == 77) {
        ORV_SKIP_MISSING() << "no pid namespace or no choice of the next process id";
    }
    EXPECT_EQ(rc, 0) << "12: the lock stayed held for a dead holder";
}

TEST(RobustLock, LiveHolderInAnotherPidNamespaceKeepsIt) {
    const std::string name = LockName("nslive");
    // An id that no process of this namespace has: a check of the id here
    // would find the holder gone.
    pid_t free_pid = 30000;
    while (free_pid > 300 && !(kill(free_pid, 0) != 0 && errno == ESRCH)) {
        --free_pid;
    }
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t outer = fork();
    if (outer == 0) {
        close(done[1]);
        close(ready[0]);
        _exit(InNewPidNamespace([&] {
            if (!NextPidIs(free_pid)) {
                return 77;
            }
            pid_t holder = fork();
            if (holder == 0) {
                Semaphore lock(name.c_str(), 1);
                char c = lock.create() == 0 && lock.wait() == 0 ? 'y' : 'n';
                (void)!write(ready[1], &c, 1);
                char x;
                (void)!read(done[0], &x, 1);
                _exit(0);
            }
            waitpid(holder, nullptr, 0);
            return 0;
        }));
    }
    close(done[0]);
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) {
        close(done[1]);
        waitpid(outer, nullptr, 0);
        ORV_SKIP_MISSING() << "no pid namespace or no choice of the next process id";
    }
    ASSERT_EQ(c, 'y');
    Semaphore lock(name.c_str(), 1);
    ASSERT_EQ(lock.create(), 0);
    EXPECT_EQ(lock.wait_ms(300), -1) << "taken from a live holder";
    close(done[1]);
    int status = 0;
    waitpid(outer, &status, 0);
    EXPECT_EQ(lock.wait(5), 0) << "free once the holder has ended";
    close(ready[0]);
}
