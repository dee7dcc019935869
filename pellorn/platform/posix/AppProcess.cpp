// Signals by sigwait on one thread, the crash handler by sigaction, umask and syslog.
#include "platform/AppProcess.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "utilif/CallStack.h"

const int kSigHangUp = SIGHUP;
const int kSigInterrupt = SIGINT;
const int kSigQuit = SIGQUIT;
const int kSigTerminate = SIGTERM;
const int kSigUser2 = SIGUSR2;
const int kStandardErrorFd = STDERR_FILENO;

namespace {

constexpr int kStackFrames = 50;
const int kQuitSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2};

// Read by the crash handler; written once, before the handler is installed.
int (*g_crashFd)() = nullptr;

sigset_t QuitSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kQuitSignals)
        sigaddset(&set, sig);
    return set;
}

// The handler is reset on entry (SA_RESETHAND), so the raise ends the process.
void CrashHandler(int sig) {
    int fd = g_crashFd ? g_crashFd() : -1;
    if (fd < 0)
        fd = STDERR_FILENO;
    static const char head[] = "Segment fault, call stack:\n";
    ssize_t r = ::write(fd, head, sizeof head - 1);
    (void)r;
    halden_orvane::CallStack::WriteSignalSafe(fd, kStackFrames);
    raise(sig);
}

void SignalThread(sigset_t set, void (*handler)(int)) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        handler(sig);
    }
}

}  // namespace

void ProcBlockQuitSignals() {
    const sigset_t set = QuitSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ProcStartSignalThread(void (*handler)(int sig)) {
    static std::once_flag started;
    std::call_once(started, [handler] { std::thread(SignalThread, QuitSet(), handler).detach(); });
}

void ProcCatchCrashes(int (*logFd)()) {
    g_crashFd = logFd;
    // Loads the unwinder now, so that the crash handler need not.
    halden_orvane::CallStack::Capture(1, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = CrashHandler;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGFPE, &sa, nullptr);
}

void ProcSetFileMask() {
    umask(022);
}

void ProcSystemLogError(const char* text) {
    syslog(LOG_DAEMON | LOG_ERR, "%s", text);
}
