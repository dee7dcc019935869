// pellorn: captures the traffic of the monitored databases and forwards it to the engine.
#include <clocale>
#include <cstdio>

#include "AgentSettings.h"
#include "pellorn.h"
#include "platform/ServiceHost.h"
#include "utilif/Helper.h"

int main(int argc, char** argv, char** envp) {
    setlocale(LC_ALL, "");
    if (argc == 2 && (halden_orvane::Helper::CompareNoCase(argv[1], "--install") == 0 ||
                      halden_orvane::Helper::CompareNoCase(argv[1], "--uninstall") == 0)) {
        bool install = halden_orvane::Helper::CompareNoCase(argv[1], "--install") == 0;
        bool ok = install ? SvcInstall(true) : SvcUninstall();
        printf(install ? "install service %s %s.\n" : "uninstall service %s %s.\n", "pellorn",
               ok ? "succeeded" : "failed");
        return ok ? 0 : 65535;
    }
    int rc = AppInit(argc, argv, envp);
    if (rc != 0)
        return rc;
    return g_Daemon ? SvcRun(Run) : Run();
}
