// Capture control: the capture task manager, its start, stop and status.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/NodeInfo.h"
#include "pktcap/CaptureRings.h"
#include "pktcap/FanoutGroup.h"
#include "pktcap/spc_misc_task.h"
#include "platform/MonIf.h"
#include "utilif/TaskManager.h"

class AgentMiscTask;
class AgentPktupdTask;
class AgentPktcapTask;
class CaptureDevice;

// PktcapStart results.
enum : int {
    PKTCAP_OK = 0,
    PKTCAP_FAILED = 2,
    PKTCAP_ALREADY_STARTED = 7,
    PKTCAP_BAD_ENGINE = 8,
};
// PktcapStatus results (1 running, 2 stopped).
enum : int {
    PKTCAP_RUNNING = 1,
    PKTCAP_STOPPED = 2,
};

// The capture devices of a start with their tasks; the upload task drains their rings.
class AgentPktcap : public CaptureRings {
  public:
    AgentPktcap() = default;
    ~AgentPktcap() override;
    AgentPktcap(const AgentPktcap&) = delete;
    AgentPktcap& operator=(const AgentPktcap&) = delete;

    // Finds the interfaces, picks the monitored ones, builds the filter, creates and
    // opens one capture task per device (SocketsPerInterface of them for each live
    // interface) sharing bufferSize bytes of rings; the tasks wake wake (the upload task)
    // as their rings fill.
    bool Init(uint64_t bufferSize, halden_orvane::TaskManager* manager, halden_orvane::Task* wake);
    // Forgets the tasks (the manager owns them) and the interface lists.
    void Term();
    // Monitored interfaces from MONIT_IF/COUNT and IF%u_KEY.
    void MonitorByConfig();
    // The interface whose id is name, when there is one.
    void MonitorByName(const char* name);
    AgentPktcapTask* CreateTask(CaptureDevice* device, bool live,
                                halden_orvane::TaskManager* manager, halden_orvane::Task* wake);
    // The capture filter (PktFilterBuilder) from the configuration, the endpoint file,
    // this host's addresses and the engine node; false (text holding only the protocol and
    // exception part) when no endpoint remains.
    bool MakePktFilter(std::string& text);
    // Bytes of kernel capture buffer per capture socket, from CAPTURE/KERNEL_BUFFER (MiB;
    // outside 1 to 1024 the default, with a warning).
    static int KernelBufferBytes();
    // Capture sockets per live interface, from CAPTURE/SOCKETS (outside 1 to 16 the
    // default, with a warning; 1 where the system cannot spread an interface).
    static int SocketsPerInterface();

    // Capture tasks in creation order (owned by their task manager).
    const std::vector<AgentPktcapTask*>& Tasks() const { return tasks_; }
    const MonIfCollection& AllInterfaces() const { return allIfs_; }
    const MonIfCollection& MonitoredInterfaces() const { return monIfs_; }

    // The devices of the capture tasks, and whether all their loops have ended.
    void GetDevices(std::vector<CaptureDevice*>& devices) const override;
    bool CapturesEnded() const override;

  private:
    MonIfCollection allIfs_;
    MonIfCollection monIfs_;
    std::vector<AgentPktcapTask*> tasks_;
    // An interface's sockets beyond one share its frames in a group, armed once the
    // interface's last task (an index into tasks_) has opened its device.
    struct Group {
        std::unique_ptr<FanoutGroup> group;
        size_t lastTask;
    };
    std::vector<Group> groups_;
};

// Serialises PktcapStart, PktcapStop and PktcapStatus.
extern std::mutex g_PktCtrMtx;
// Null while capture is stopped.
extern halden_orvane::TaskManager* g_MgrPcap;
extern AgentMiscTask* g_DaemonTask;
extern AgentPktupdTask* g_PktupdTask;
extern AgentPktcap* g_PktCap;
// Node records read from the configuration at each start.
extern halden_orvane::NODE_INFO g_LocalNodeInfo;
extern halden_orvane::MGMT_NODE_INFO g_EngineNodeInfo;

// 0 started, 7 already started, 8 invalid engine node, 2 initialisation or start failed.
int PktcapStart();
// Stops and deletes the capture modules; always 0.
int PktcapStop();
// 1 while the capture group runs, else 2.
int PktcapStatus();
// PktcapStop, then PktcapStart's result.
int PktcapReload();
// Where the frames captured since the process started went.
PERF_TOTALS PktcapTotals();
