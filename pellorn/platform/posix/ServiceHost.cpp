// The agent as a systemd service: the unit is the installation, the notify protocol
// carries the status reports, SIGTERM is the stop control.
#include "platform/ServiceHost.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AgentLog.h"
#include "AgentQuit.h"
#include "AgentSettings.h"
#include "common/AgentPath.h"
#include "platform/posix/ServiceNotify.h"
#include "platform/posix/ServiceUnit.h"
#include "utilif/FileSys.h"
#include "utilif/Helper.h"
#include "utilif/Process.h"

using namespace halden_orvane;

namespace {

constexpr const char* kSvcUnit = "pellorn.service";

enum SvcState : int {
    SVC_STOPPED = 1,
    SVC_START_PENDING = 2,
    SVC_STOP_PENDING = 3,
    SVC_RUNNING = 4,
};

// Set once by SvcRun before its body starts any thread; the reports are no-ops without it.
std::atomic<bool> g_SvcActive{false};
std::atomic<int> g_SvcState{SVC_STOPPED};
std::atomic<unsigned> g_SvcExitCode{0};

// Runs systemctl with args (an argument vector, no shell) and waits for it: its exit
// status, or -1 when it could not be run at all (no systemctl, no service manager).
int Systemctl(std::initializer_list<const char*> args) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.nullStdin = true;
    RunResult result;
    if (!RunProcess(argv, options, result)) {
        // Runs before any logger is open (--install): the reason goes to standard error.
        fprintf(stderr, "systemctl: cannot run: %s\n", strerror(result.error));
        return -1;
    }
    return result.exited ? result.code : -1;
}

std::string SelfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

// The unit replaces its file whole, so that systemd never reads a half-written unit.
bool WriteUnit(const std::string& path, const std::string& text) {
    ReplaceOptions options;
    options.mode = 0644;
    options.exactMode = true;
    return AtomicReplace(path, text, options);
}

// Records the state and reports it; a non-zero code is the service's own exit code.
void SetServiceStatus(int state, unsigned code) {
    g_SvcState.exchange(state);
    g_SvcExitCode.exchange(code);
    switch (state) {
        case SVC_START_PENDING:
            SvcNotify("STATUS=starting");
            break;
        case SVC_RUNNING:
            SvcNotify("READY=1\nSTATUS=running");
            break;
        case SVC_STOP_PENDING:
            SvcNotify("STOPPING=1\nSTATUS=stopping");
            break;
        default:
            // A process exit status holds 8 bits; the status text keeps the full code.
            SvcNotify(Helper::Format("STATUS=stopped, exit code: %u\nEXIT_STATUS=%u", code,
                                     code & 0xffu));
    }
}

// The boot logger is destroyed by AppExit; the last line of the service run goes to
// the boot log through a logger of its own then.
void BootLogAfterExit(int level, const char* fmt, unsigned value) {
    if (g_bootLogger) {
        ORV_LOG(g_bootLogger, level, fmt, value);
        return;
    }
    Logger* lg = log_create();
    int threshold = g_LogLevel < LOG_INFO ? LOG_INFO : g_LogLevel;
    if (log_open(lg, AgentBootlogFile().c_str(), threshold, 10485760, 0) == 0) {
        log_setformat(lg, "{time} {loglevel} [{pid}:{tid}] {context}: ", "\n");
        ORV_LOG(lg, level, fmt, value);
    }
    log_destroy(lg);
}

}  // namespace

bool SvcIsInstalled() {
    return access(SvcUnitFile().c_str(), F_OK) == 0;
}

bool SvcInstall(bool autoStart) {
    if (SvcIsInstalled())
        return true;
    std::string text;
    std::string exe = SelfExe();
    if (!SvcUnitText(exe, text)) {
        fprintf(stderr, "%s: path not usable in a systemd unit\n", exe.c_str());
        return false;
    }
    std::string unit = SvcUnitFile();
    if (!WriteUnit(unit, text))
        return false;
    int reload = Systemctl({"daemon-reload"});
    if (reload == 0 && (!autoStart || Systemctl({"enable", kSvcUnit}) == 0))
        return true;
    // Without a working service manager the unit must not stay behind: a later install
    // would take it for a finished one.
    unlink(unit.c_str());
    if (reload == 0)
        Systemctl({"daemon-reload"});
    return false;
}

bool SvcUninstall() {
    if (!SvcIsInstalled())
        return true;
    // Like the service manager's stop control, this does not wait for the stop.
    if (Systemctl({"--no-block", "stop", kSvcUnit}) < 0)
        return false;
    if (Systemctl({"disable", kSvcUnit}) != 0)
        return false;
    bool removed = unlink(SvcUnitFile().c_str()) == 0;
    Systemctl({"daemon-reload"});
    return removed;
}

int SvcRun(int (*body)()) {
    LOG_BOOT(LOG_INFO, "try run as service");
    g_SvcState.exchange(SVC_STOPPED);
    g_SvcExitCode.exchange(0);
    if (int err = SvcNotifyCheck()) {
        LOG_BOOT(LOG_ERROR, "run as service failed, error: %u", static_cast<unsigned>(err));
        return err;
    }
    g_SvcActive.store(true);
    SetServiceStatus(SVC_START_PENDING, 0);
    unsigned code = static_cast<unsigned>(body());
    SetServiceStatus(SVC_STOPPED, code);
    BootLogAfterExit(LOG_INFO, "Service stopped, exit code: %u", code);
    g_SvcActive.store(false);
    return static_cast<int>(code);
}

void SvcReportRunning() {
    if (g_SvcActive.load())
        SetServiceStatus(SVC_RUNNING, 0);
}

void SvcReportStopPending() {
    if (g_SvcActive.load())
        SetServiceStatus(SVC_STOP_PENDING, 0);
}

void SvcOnStopRequest() {
    LOG_BOOT(LOG_INFO, "Notify service stop");
    AppNotifyQuit();
}
