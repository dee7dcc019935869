#include "common/TermMode.h"

#include <signal.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

const int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// One mode change at a time: the console reads from one thread. The handler reads these,
// so they are set before the handlers are installed and cleared after they are removed.
termios g_saved;
struct sigaction g_previous[kSignalCount];

void RestoreSaved() {
    termios t = g_saved;
    t.c_lflag |= ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

// Async-signal-safe: tcsetattr, sigaction and raise only.
void OnSignal(int sig) {
    RestoreSaved();
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig)
            sigaction(sig, &g_previous[i], nullptr);
    raise(sig);
}

}  // namespace

TermMode::TermMode(bool raw) {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0)
        return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        sigaddset(&sa.sa_mask, sig);
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &sa, &g_previous[i]);

    termios t = g_saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (raw) {
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    if (!active_)
        for (int i = 0; i < kSignalCount; ++i)
            sigaction(kSignals[i], &g_previous[i], nullptr);
}

TermMode::~TermMode() {
    if (!active_)
        return;
    RestoreSaved();
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
}

void TermMode::DiscardInput() {
    tcflush(STDIN_FILENO, TCIFLUSH);
    __fpurge(stdin);
}
