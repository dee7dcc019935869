#include "pellorn.h"

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "AgentLog.h"
#include "AgentQuit.h"
#include "AgentSettings.h"
#include "PktcapControl.h"
#include "SegfaultException.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "common/AgentVersion.h"
#include "common/LogDefaults.h"
#include "mgmt/dataexch.h"
#include "mgmt/ssm_mgmt.h"
#include "platform/AppProcess.h"
#include "platform/PcapDiscovery.h"
#include "platform/ServiceHost.h"
#include "utilif/ConfigDir.h"
#include "utilif/ConfigStore.h"
#include "utilif/FileLock.h"
#include "utilif/HttpClient.h"
#include "utilif/MemCheck.h"
#include "utilif/OptionScan.h"
#include "utilif/Path.h"
#include "utilif/dpcap.h"

using namespace halden_orvane;

namespace {

FileLock* g_lock = nullptr;
// Held by the signal thread while it logs, and by AppExit while it retires the loggers.
std::mutex g_loggerMtx;
std::string g_appName = "pellorn";

void PrintUsage(const char* name) {
    printf("USAGE: %s [-options]\n", name);
    fputs(
        "Options:\n"
        "    -i <if>    Listen on interface <if>\n"
        "    -s         Get interfaces from configuration\n"
        "    -D         Run in daemon mode\n"
        "    -v         Get version information\n"
        "    -p <interval> Set interval between performance information updating\n"
        "               unit in seconds, 0 disable printing performance info\n"
        "    -l <level> Set log level, available levels:\n"
        "               DEBUG, INFO, WARN, ERROR, OFF\n"
        "    -r <file>  Set file as capture source(interface)\n"
        "               use '-' means set standard input as capture source\n"
        "    -d <interval>  Set interval between packets when replaying pcap files\n"
        "               unit in microsecond, valid range: 0 - 999999\n"
        "    -c <mode>  Switch to memory checking mode, valid modes:\n"
        "               1 tracking memory usage, kill SIGUSR2 to print\n"
        "               2 checking memory overflow, any overflow will cause segmentation "
        "fault\n"
        "    --install  Install pellorn as windows service\n"
        "    --uninstall  Uninstall pellorn service\n"
        "    -h, -?     Show this information\n"
        "BTW: Option '-s', '-i' and '-r' can not be used at the same time!\n"
        "Exit codes:\n"
        "    0 stopped on request, 2 start-up failed (pcap library, management modules)\n"
        "    5 another instance is running, 6 lock file cannot be opened\n"
        "    7 usage or version, 65535 management modules ended by themselves\n",
        stdout);
}

void PrintVersion() {
    fputs(AgentVersionBanner(__DATE__, __TIME__).c_str(), stdout);
}

// A number with atoi rules (leading blanks, a sign, leading digits; 0 when there are
// none), refused when it does not fit an int instead of wrapping into the valid range.
bool OptionNumber(int option, const char* text, int& out) {
    errno = 0;
    char* end = nullptr;
    const long long n = strtoll(text, &end, 10);
    if (end == text) {
        out = 0;
        return true;
    }
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX) {
        fprintf(stderr, "option -%c: value %s out of range\n", option, text);
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

// Opens logger on path; a file that cannot be opened is reported on standard error and
// in the system log, and the logger writes to standard error instead (the journal under
// a service manager), so the agent never runs without a log.
void OpenLog(Logger* logger, const std::string& path, int level) {
    if (log_open(logger, path.c_str(), level, kLogFileSize, 0) == 0)
        return;
    const int err = errno;
    fprintf(stderr, "%s: cannot open log file %s: %s, logging to standard error\n",
            g_appName.c_str(), path.c_str(), strerror(err));
    const std::string line = g_appName + ": cannot open log file " + path + ": " + strerror(err) +
                             ", logging to standard error";
    ProcSystemLogError(line.c_str());
    log_open(logger, "/dev/stderr", level, kLogFileSize, 0);
}

void SetSource(int source, const char* name) {
    g_CaptureSource = source;
    snprintf(g_CaptureSourceName, sizeof g_CaptureSourceName, "%s", name ? name : "");
}

// The crash handler's descriptor: the boot log's file, else standard error. Reads one
// pointer and one int, as a signal handler may.
int CrashLogFd() {
    Logger* boot = g_bootLogger;
    return boot ? boot->FileDescriptor() : -1;
}

// The handler logs (and so does AppNotifyQuit); holding the lock keeps a late signal
// from reaching a logger that AppExit is destroying.
void OnQuitSignal(int sig) {
    std::lock_guard<std::mutex> lk(g_loggerMtx);
    AppSignalHandler(sig);
}

}  // namespace

void AppSignalHandler(int sig) {
    LOG_BOOT(LOG_INFO, "signal %d received", sig);
    if (sig > 15) {
        if (sig == kSigUser2)
            usap_check();
        return;
    }
    if (sig == kSigHangUp || sig == kSigInterrupt || sig == kSigQuit) {
        AppNotifyQuit();
    } else if (sig == kSigTerminate) {
        if (g_Daemon)
            SvcOnStopRequest();
        else
            AppNotifyQuit();
    } else if (sig == kSigUser2) {
        usap_check();
    }
}

void AppRegisterSignal() {
    // Quit-type signals are blocked in every thread and taken by one ordinary thread,
    // which may log and lock; this must run before any other thread exists. That thread
    // starts once the settings and loggers it reads are in place (ProcStartSignalThread
    // in AppInit); a signal that comes earlier waits, blocked, until then.
    ProcBlockQuitSignals();
    ProcCatchCrashes(CrashLogFd);
}

const char* AppName() {
    return g_appName.c_str();
}

int AppInit(int argc, char** argv, char** /*envp*/) {
    AppRegisterSignal();
    ProcSetFileMask();
    if (argc > 0 && argv[0]) {
        const char* slash = strrchr(argv[0], '/');
        g_appName = slash ? slash + 1 : argv[0];
    }
    g_LogLevel = AgentCfgGet(cfg::LogLevel);

    // The leading '+' keeps POSIX rules: the scan ends at the first non-option instead of
    // permuting the arguments.
    OptionScan options(argc, argv, "+?hi:Dsvl:r:d:p:c:");
    int c;
    while ((c = options.Next()) != -1) {
        const char* arg = options.Argument();
        switch (c) {
            case 'i':
                SetSource(CAPTURE_SOURCE_INTERFACE, arg);
                break;
            case 's':
                SetSource(CAPTURE_SOURCE_CONFIG, "");
                break;
            case 'r':
                SetSource(CAPTURE_SOURCE_FILE, arg);
                break;
            case 'D':
                g_Daemon = true;
                break;
            case 'v':
                PrintVersion();
                return 7;
            case 'p': {
                int n = 0;
                if (!OptionNumber(c, arg, n) || n <= 0) {
                    fputs("Invalid performance update speed, must be greater than 0s", stdout);
                    PrintUsage(AppName());
                    return 7;
                }
                g_PerfUpdateSpeed = n;
                break;
            }
            case 'l':
                g_LogLevel = log_tolevel(arg, g_LogLevel);
                break;
            case 'd': {
                int n = 0;
                if (!OptionNumber(c, arg, n) || n < 0 || n > 999999) {
                    fputs("Invalid replay speed, must between 0 - 999999 us", stdout);
                    PrintUsage(AppName());
                    return 7;
                }
                g_FileReplaySpeed = n;
                break;
            }
            case 'c': {
                int n = 0;
                if (!OptionNumber(c, arg, n) || n < 0 || n > 2) {
                    printf("Invalid memory mode, must between 0 - %d", 2);
                    PrintUsage(AppName());
                    return 7;
                }
                usap_set_mode(n);
                break;
            }
            default:
                PrintUsage(AppName());
                return 7;
        }
    }
    if (g_CaptureSource == CAPTURE_SOURCE_NONE) {
        fputs("missing capture source, one of -i, -s or -r must be specified.\n", stdout);
        return 7;
    }
    fflush(stdout);

    // The run directory holds the lock and the control socket: writable by root only.
    Path::MakeDirs(AgentExpand("{app}/var/run"), 0755);
    Path::MakeDirs(AgentExpand("{app}/var/log"), 0777);

    std::string logPath = g_Daemon ? AgentLogFile() : "/dev/stderr";
    std::string bootPath = g_Daemon ? AgentBootlogFile() : "/dev/stderr";
    g_logger = log_create();
    OpenLog(g_logger, logPath, g_LogLevel);
    log_setformat(g_logger, kAgentLogPrefix, "\n");
    g_bootLogger = log_create();
    OpenLog(g_bootLogger, bootPath, g_LogLevel < LOG_INFO ? LOG_INFO : g_LogLevel);
    log_setformat(g_bootLogger, kAgentLogPrefix, "\n");
    OrvCoreSetLogger(g_bootLogger);
    // Everything the signal thread reads is written by now; its start orders those
    // writes before its reads.
    ProcStartSignalThread(OnQuitSignal);
    return 0;
}

int AppStart() {
    g_lock = new FileLock(AgentLockFile());
    if (!g_lock->try_lock()) {
        if (const int err = g_lock->open_errno()) {
            LOG_BOOT(LOG_ERROR, "cannot open lock file %s: %s (errno %d), exit",
                     AgentLockFile().c_str(), strerror(err), err);
            return 6;
        }
        LOG_BOOT(LOG_INFO, "previous instance is already exists, exit");
        return 5;
    }
    LOG_BOOT(LOG_ALWAYS, "%s v%s.%u(%s %s) starting%s...", AppName(), kAgentVersion, kAgentBuild,
             __DATE__, __TIME__, g_Daemon ? " as service" : "");
    HttpClient::GlobalInit();
    g_Cfg = new ConfigDir(AgentEtcPath());
    std::string pcap = AppGetPcapPath();
    if (pcap.empty() || !dpcap_init(pcap.c_str())) {
        LOG_BOOT(LOG_ERROR, "load pcap library failed, reinstall libpcap or npcap/winpcap");
        return 2;
    }
    // The management modules switch the capture modules.
    static PktcapControl capture;
    PktServerBind(&capture);
    return MgmtStart();
}

int AppRun() {
    for (;;) {
        if (MgmtStatus() == 2) {
            LOG_BOOT(LOG_ERROR, "all or fatal modules stopped, exit");
            return AppQuitRequested() ? 0 : 65535;
        }
        if (AppWaitQuit(std::chrono::seconds(5)))
            return 0;
    }
}

void AppExit() {
    // Requests in flight on any thread end now instead of at their time-outs.
    HttpClient::AbortAll();
    MgmtStop();
    delete g_Cfg;
    g_Cfg = nullptr;
    usap_check();
    dpcap_term();
    LOG_BOOT(LOG_ALWAYS, "%s stopped.", AppName());
    OrvCoreSetLogger(nullptr);
    {
        std::lock_guard<std::mutex> lk(g_loggerMtx);
        Logger* boot = g_bootLogger;
        Logger* main = g_logger;
        g_bootLogger = nullptr;
        g_logger = nullptr;
        log_destroy(boot);
        log_destroy(main);
    }
    HttpClient::GlobalCleanup();
    // The lock goes last, so a successor cannot start before this agent is down.
    delete g_lock;
    g_lock = nullptr;
}

int Run() {
    int rc = 0;
    bool inStart = true;
    // In service mode the boot log is a file: start-up errors go to standard error as
    // well, where the service manager's journal has them.
    if (g_Daemon && g_bootLogger)
        g_bootLogger->SetEcho(kStandardErrorFd, LOG_ERROR);
    try {
        rc = AppStart();
        inStart = false;
        if (g_bootLogger)
            g_bootLogger->SetEcho(-1, LOG_OFF);
        if (rc == 0) {
            SvcReportRunning();
            rc = AppRun();
        }
        if (g_Daemon)
            SvcReportStopPending();
        AppExit();
        return rc;
    } catch (const abi::__forced_unwind&) {
        LOG_BOOT(LOG_ERROR, "%s exited abnormally with pthread_cancel, aborted", AppName());
        throw;
    } catch (const std::exception& e) {
        LOG_BOOT(LOG_ERROR, "%s exited abnormally with exception: %s", AppName(), e.what());
    } catch (...) {
        LOG_BOOT(LOG_ERROR, "%s exited abnormally with unknown exception", AppName());
    }
    // A start that failed is a failure, whatever ended it.
    return inStart ? 2 : rc;
}
