#include "tovisk.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "Console.h"
#include "Display.h"
#include "Language.h"
#include "ServiceControl.h"
#include "common/AgentPath.h"
#include "common/AgentSysInfo.h"
#include "common/AgentVersion.h"
#include "common/LogDefaults.h"
#include "func.h"
#include "utilif/ConfigStore.h"
#include "utilif/FileLock.h"
#include "utilif/Helper.h"
#include "utilif/HttpClient.h"
#include "utilif/MemCheck.h"
#include "utilif/OptionScan.h"
#include "utilif/Path.h"

using namespace halden_orvane;

namespace {

constexpr int kExitInfo = 7;      // -v, -i, usage
constexpr int kExitLanguage = 2;  // no language table

void PrintUsage() {
    printf("USAGE: %s [-options]\n", AppName().c_str());
    fputs(
        "Options:\n"
        "    -l <level> Set log level, available levels:\n"
        "               DEBUG, INFO, WARN, ERROR, OFF\n"
        "    -L <lang>  ui language, available values:\n"
        "               c: chinese, e: english(default)\n"
        "    -e         encod:eg -e zh_CN.UTF-8\n"
        "    -d         debug mode\n"
        "    -v         Show version information\n"
        "    -i         Show sys information\n"
        "    -h, -?     Show this information\n",
        stdout);
}

void PrintSysInfo() {
    std::string host, os, arch;
    if (AgentGetInfo(host, os, arch))
        printf("system:%s\nplateForm:%s\n", os.c_str(), arch.c_str());
    else
        printf("get sysinfo false!\n");
}

// A new table of the language, filled; null when it cannot be allocated.
template <typename T>
Language* NewLanguage() {
    Language* l = new (std::nothrow) T;
    if (l)
        l->Init();
    return l;
}

void ChooseLanguage(const char* lang) {
    Language* chosen = nullptr;
    if (halden_orvane::Helper::CompareNoCase(lang, "c") == 0)
        chosen = NewLanguage<Language_Chinese>();
    else if (halden_orvane::Helper::CompareNoCase(lang, "e") == 0)
        chosen = NewLanguage<Languege_English>();
    if (chosen) {
        delete LGG;
        LGG = chosen;
    }
}

// The options; -1 to go on, else the exit code.
int ParseOptions(int argc, char** argv) {
    halden_orvane::OptionScan options(argc, argv, "?hvdil:e:L:");
    int c;
    while ((c = options.Next()) != -1) {
        const char* arg = options.Argument();
        switch (c) {
            case 'l':
                g_LogLevel = log_tolevel(arg, g_LogLevel);
                break;
            case 'L':
                ChooseLanguage(arg);
                break;
            case 'e':
                encod = arg;
                g_encod_specify = true;
                break;
            case 'd':
                debug_flag = true;
                break;
            case 'v':
                fputs(AgentVersionBanner(g_BuildDate, g_BuildTime).c_str(), stdout);
                return kExitInfo;
            case 'i':
                PrintSysInfo();
                return kExitInfo;
            default:
                PrintUsage();
                return kExitInfo;
        }
    }
    return -1;
}

void OpenLog() {
    g_logger = log_create();
    log_open(g_logger, debug_flag ? "/dev/stderr" : ConfigLogFile().c_str(), g_LogLevel,
             kLogFileSize, 0, 1);
    log_setformat(g_logger, kConsoleLogPrefix, "\n");
    OrvCoreSetLogger(g_logger);
}

// The order of the end: language table, logger, HTTP library.
void AppCleanup() {
    delete LGG;
    LGG = nullptr;
    usap_check();
    LOG_CON(LOG_ALWAYS, "%s stopped.", AppName().c_str());
    OrvCoreSetLogger(nullptr);
    log_destroy(g_logger);
    g_logger = nullptr;
    HttpClient::GlobalCleanup();
    fflush(stdout);
}

void Show(int mode, std::vector<std::string> items) {
    _DISPLAY screen;
    screen.mode = mode;
    screen.items = std::move(items);
    Display(screen, encod, LGG);
}

void ShowNotRegistered() {
    Show(DISPLAY_PAUSE, {LGG->GetValue("AppMain_unregister"), "\n"});
}

void ShowState() {
    PromptInformation();
    CheckState();
}

// What each menu code does; codes without an entry just draw the menu again.
struct MenuAction {
    int code;
    void (*run)();
};
const MenuAction kMenuActions[] = {
    {FUNC_UNREGISTER, UnRegisting},
    {FUNC_REGISTER, Registing},
    {FUNC_STOP_SERVER, StopingService},
    {FUNC_START_SERVER, RuningService},
    {FUNC_NORUN_SERVER, ShowNotRegistered},
    {FUNC_STATE_SERVER, ShowState},
    {FUNC_EDIT_MONITOR_INTERFACE, MonitorInterfaceList},
    {FUNC_SHOW_MONITOR_INTERFACE, MonitorInterfaceList},
};

void Dispatch(int code) {
    for (const MenuAction& a : kMenuActions)
        if (a.code == code) {
            a.run();
            return;
        }
}

}  // namespace

const std::string& AppName() {
    static const std::string name = [] {
        char buf[261];
        return Path::GetAppName(buf, sizeof buf, true) ? std::string(buf) : std::string();
    }();
    return name;
}

void PromptInformation() {
    Show(DISPLAY_PRINT,
         {"\n", ConsoleCfgText(cfg::VendorSname), " ", LGG->GetValue("GetMainFunc_title"), "\n",
          LGG->GetValue("division"), "\n", LGG->GetValue("PromptInformation_title")});
}

int MenuChoice(const std::string& answer, const int (&itemCodes)[4]) {
    if (answer == "q" || answer == "Q")
        return FUNC_EXIT;
    const long n = strtol(answer.c_str(), nullptr, 10);
    return n >= 1 && n <= 4 ? itemCodes[n - 1] : FUNC_INVALID;
}

int GetMainFunc() {
    int codes[4];
    _DISPLAY screen;
    screen.mode = DISPLAY_READ;
    auto add = [&](std::initializer_list<std::string> items) {
        screen.items.insert(screen.items.end(), items);
    };
    auto text = [](const char* key) { return std::string(LGG->GetValue(key)); };

    add({"\n", ConsoleCfgText(cfg::VendorSname), " ", text("GetMainFunc_title"), "\n",
         text("division"), "\n"});

    codes[0] = IsRegister() ? FUNC_UNREGISTER : FUNC_REGISTER;
    add({text("mark_one"),
         text(codes[0] == FUNC_UNREGISTER ? "GetMainFunc_unregister" : "GetMainFunc_register"),
         "\n"});

    const char* item2;
    if (IsRunAgent() && CheckRegist()) {
        const int ret = CheckSvr();
        codes[1] = ret < 0 ? FUNC_CHECK_FALSE : ret > 0 ? FUNC_STOP_SERVER : FUNC_START_SERVER;
        item2 = ret < 0   ? "GetMainFunc_check_false"
                : ret > 0 ? "GetMainFunc_stop_server"
                          : "GetMainFunc_start_server";
    } else {
        codes[1] = FUNC_NORUN_SERVER;
        item2 = "GetMainFunc_norun_server";
    }
    add({text("mark_two"), text(item2), "\n"});

    codes[2] = FUNC_STATE_SERVER;
    add({text("mark_three"), text("GetMainFunc_state_server"), "\n"});

    codes[3] = IsRegister() ? FUNC_EDIT_MONITOR_INTERFACE : FUNC_SHOW_MONITOR_INTERFACE;
    add({text("mark_four"),
         text(codes[3] == FUNC_EDIT_MONITOR_INTERFACE ? "GetMainFunc_edit_monitor_interface"
                                                      : "GetMainFunc_show_monitor_interface"),
         "\n\n"});

    add({text("mark_Q"), text("GetMainFunc_exit"), "\n\n", text("GetMainFunc_select")});
    Display(screen, encod, LGG);
    return MenuChoice(screen.input, codes);
}

void ConsoleInputEnded() {
    LOG_CON(LOG_INFO, "input ended, quit");
    AppCleanup();
    std::exit(0);
}

int AppMain(int argc, char** argv) {
    SetInputEndedHandler(ConsoleInputEnded);
    const int rc = ParseOptions(argc, argv);
    if (rc >= 0) {
        delete LGG;
        LGG = nullptr;
        return rc;
    }
    HttpClient::GlobalInit();
    // The directories first: the log file lives in one of them.
    Path::MakeDirs(AgentExpand("{app}/var/run"), 0777);
    Path::MakeDirs(AgentExpand("{app}/var/log"), 0777);
    OpenLog();

    if (g_encod_specify) {
        LOG_CON(LOG_DEBUG, "usr already specify encoding:%s", encod.c_str());
    } else {
        encod = GetLocalEncoding();
        LOG_CON(LOG_DEBUG, "platform windows set default encoding %s", encod.c_str());
    }

    if (!LGG) {
        LGG = new (std::nothrow) Languege_English;
        if (!LGG) {
            LOG_CON(LOG_ERROR, "new language failed");
            return kExitLanguage;
        }
        LGG->Init();
    }

    // Held until the process ends.
    FileLock instance(ConfigLockFile());
    if (!instance.try_lock()) {
        Show(DISPLAY_PRINT, {LGG->GetValue("AnotherInstance_Exist"), "\n"});
        instance.lock();
    }
    LOG_CON(LOG_ALWAYS, "%s v%s.%u(%s %s) starting...", AppName().c_str(), kAgentVersion,
            kAgentBuild, g_BuildDate, g_BuildTime);

    for (;;) {
        PromptInformation();
        const int code = GetMainFunc();
        if (code == FUNC_EXIT)
            break;
        Dispatch(code);
    }
    AppCleanup();
    return 0;
}
