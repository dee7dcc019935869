#include "mgmt/ssm_mgmt.h"

#include "AgentLog.h"
#include "mgmt/dataexch.h"
#include "mgmt/listensig.h"
#include "mgmt/statemonit.h"
#include "mgmt/synpolicy.h"
#include "utilif/TaskManager.h"

using halden_orvane::LOG_ERROR;
using halden_orvane::LOG_INFO;

halden_orvane::TaskManager* g_MgrMgmt = nullptr;
std::vector<halden_orvane::Task*> g_Task;

int MgmtStart() {
    LOG_BOOT(LOG_INFO, "starting mgmt modules...");
    PktServerReset();
    // An earlier manager deletes its modules with it: forget them first.
    g_Task.clear();
    delete g_MgrMgmt;
    g_MgrMgmt = new halden_orvane::TaskManager();

    // The manager owns what registers with it: it deletes the modules when it is deleted,
    // also after a failed start.
    halden_orvane::Task* modules[] = {
        new SynPolicy("AgentSynPolicy", 0, true, g_MgrMgmt),
        new StateMonit("AgentStateMonit", 0, true, g_MgrMgmt),
        new ListenSig("AgentListenSig", 0, true, g_MgrMgmt),
    };
    if (!g_MgrMgmt->Start()) {
        LOG_BOOT(LOG_ERROR, "starting mgmt modules failed, exit");
        return 2;
    }
    LOG_BOOT(LOG_INFO, "starting mgmt modules completed");
    g_Task.assign(std::begin(modules), std::end(modules));
    return 0;
}

int MgmtStatus() {
    if (!g_MgrMgmt)
        return 2;
    halden_orvane::TASK_STATUS status;
    g_MgrMgmt->GetStatus(status);
    return status.State();
}

int MgmtStop() {
    // From here on no module starts capture again, whatever round it is in.
    PktServerShutdown();
    PktServerCapture().Stop();
    LOG_BOOT(LOG_INFO, "stopping mgmt modules...");
    if (g_MgrMgmt) {
        g_MgrMgmt->Stop(5);
        delete g_MgrMgmt;
        g_MgrMgmt = nullptr;
    }
    g_Task.clear();
    // Whatever a module may still have switched on while it stopped ends too.
    PktServerCapture().Stop();
    LOG_BOOT(LOG_INFO, "stopping mgmt modules completed");
    return 0;
}
