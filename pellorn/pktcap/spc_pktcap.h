// Capture control: the capture task manager, its start, stop and status, and the
// capture filter built from the policy.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "model/NodeInfo.h"
#include "pktcap/MonIf.h"
#include "pktcap/spc_misc_task.h"
#include "utilif/IpAddress.h"
#include "utilif/IpEndPoint.h"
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

// One monitored endpoint entry: an address and its ports (0 means every port).
struct MONIT_ADDRESS {
    halden_orvane::IpAddress ip;
    std::set<int> ports;
};

// What the capture filter is made of.
struct PKT_FILTER_SOURCE {
    std::string ipException;                           // comma-separated excepted addresses
    std::vector<MONIT_ADDRESS> endpoints;              // in document order
    std::vector<halden_orvane::IpAddress> localAddrs;  // the host's own addresses
    bool ipv6 = true;                                  // IPv6 filters compile
    halden_orvane::IpEndPoint engine;                  // upload peer (address, data port)
};

class AgentPktcap {
  public:
    AgentPktcap() = default;
    ~AgentPktcap();
    AgentPktcap(const AgentPktcap&) = delete;
    AgentPktcap& operator=(const AgentPktcap&) = delete;

    // Finds the interfaces, picks the monitored ones, builds the filter, creates and
    // opens one capture task per device sharing bufferSize bytes of rings.
    bool Init(uint64_t bufferSize, halden_orvane::TaskManager* manager);
    // Forgets the tasks (the manager owns them) and the interface lists.
    void Term();
    // Monitored interfaces from MONIT_IF/COUNT and IF%u_KEY.
    void MonitorByConfig();
    // The interface whose id is name, when there is one.
    void MonitorByName(const char* name);
    AgentPktcapTask* CreateTask(CaptureDevice* device, bool live,
                                halden_orvane::TaskManager* manager);
    // The capture filter from the configuration, the endpoint file and this host's
    // addresses; false (text holding only the protocol and exception part) when no
    // endpoint remains.
    bool MakePktFilter(std::string& text);

    // Capture tasks in creation order (owned by their task manager).
    const std::vector<AgentPktcapTask*>& Tasks() const { return m_tasks; }
    const MonIfCollection& AllInterfaces() const { return m_allIfs; }
    const MonIfCollection& MonitoredInterfaces() const { return m_monIfs; }

    // The filter text from its inputs alone (no configuration, no system calls).
    static bool BuildPktFilter(const PKT_FILTER_SOURCE& src, std::string& text);
    // Entries of a monit_endpoint JSON document ([{"ip": text, "port": int}, ...]);
    // entries with a port outside 0..65535 are skipped. False when the file is missing
    // or not such a document.
    static bool ReadMonitEndpoints(const std::string& path, std::vector<MONIT_ADDRESS>& out);
    // True when the loaded pcap library compiles an IPv6 filter without a device.
    static bool Ipv6Supported();

  private:
    MonIfCollection m_allIfs;
    MonIfCollection m_monIfs;
    std::vector<AgentPktcapTask*> m_tasks;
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
