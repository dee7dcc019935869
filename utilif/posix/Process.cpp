#include "utilif/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "utilif/FdIo.h"

extern char** environ;

namespace halden_orvane {

bool RunProcess(const std::vector<std::string>& argv, const RunOptions& options,
                RunResult& result) {
    result = RunResult();
    if (argv.empty()) {
        result.error = EINVAL;
        return false;
    }
    const bool capture = options.capture != RunOptions::Output::Inherit;
    int fds[2] = {-1, -1};
    if (capture && ::pipe2(fds, O_CLOEXEC) != 0) {
        result.error = errno;
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.nullStdin)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (options.capture == RunOptions::Output::StdoutAndStderr)
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    }
    // Callers block signals (the agent its quit signals in every thread); the program
    // starts with none blocked, so it can still be stopped the usual way.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports a failed exec (missing or not executable program) itself.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (capture)
        ::close(fds[1]);
    if (rc != 0) {
        if (capture)
            ::close(fds[0]);
        result.error = rc;
        return false;
    }
    if (capture) {
        ReadToEnd(fds[0], result.output);
        ::close(fds[0]);
    }
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid) {
        result.exited = WIFEXITED(status);
        result.code = result.exited ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return true;
}

}  // namespace halden_orvane
