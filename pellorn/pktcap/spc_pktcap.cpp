#include "pktcap/spc_pktcap.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "AgentLog.h"
#include "AgentSettings.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "pktcap/FanoutGroup.h"
#include "pktcap/PcapDevice.h"
#include "pktcap/PktFilterBuilder.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_upload_task.h"
#include "utilif/ConfigStore.h"
#include "utilif/HostId.h"
#include "utilif/JDocument.h"
#include "utilif/Path.h"
#include "utilif/dpcap.h"

using halden_orvane::IpAddress;
using halden_orvane::IpEndPoint;
using halden_orvane::TaskManager;

std::mutex g_PktCtrMtx;
TaskManager* g_MgrPcap = nullptr;
AgentMiscTask* g_DaemonTask = nullptr;
AgentPktupdTask* g_PktupdTask = nullptr;
AgentPktcap* g_PktCap = nullptr;
halden_orvane::NODE_INFO g_LocalNodeInfo;
halden_orvane::MGMT_NODE_INFO g_EngineNodeInfo;

AgentPktcap::~AgentPktcap() {
    Term();
}

void AgentPktcap::Term() {
    tasks_.clear();
    groups_.clear();
    monIfs_.clear();
    allIfs_.clear();
}

void AgentPktcap::MonitorByConfig() {
    const int n = AgentCfgGet(cfg::MonitIfCount);
    for (int i = 0; i < n; ++i) {
        char key[32];
        snprintf(key, sizeof(key), cfg::kMonitIfKeyFmt, static_cast<unsigned>(i));
        const std::string id = usap_get_value(AgentConfigFile().c_str(), cfg::kMonitIf, key, "");
        if (const MonIf* m = allIfs_.FindById(id.c_str()))
            monIfs_.push_back(*m);
        else
            LOG_MAIN(halden_orvane::LOG_ERROR, "interface %s to monitor (%s/%s) not found",
                     id.c_str(), cfg::kMonitIf, key);
    }
}

void AgentPktcap::MonitorByName(const char* name) {
    if (const MonIf* m = allIfs_.FindById(name))
        monIfs_.push_back(*m);
    else
        LOG_MAIN(halden_orvane::LOG_ERROR, "interface %s to monitor not found", name);
}

AgentPktcapTask* AgentPktcap::CreateTask(CaptureDevice* device, bool live, TaskManager* manager,
                                         halden_orvane::Task* wake) {
    auto* task = new AgentPktcapTask(device, live, manager, wake);
    tasks_.push_back(task);
    return task;
}

void AgentPktcap::GetDevices(std::vector<CaptureDevice*>& devices) const {
    devices.clear();
    for (AgentPktcapTask* task : tasks_)
        if (task && task->Device())
            devices.push_back(task->Device());
}

bool AgentPktcap::CapturesEnded() const {
    for (AgentPktcapTask* task : tasks_)
        if (task && !task->CaptureEnded())
            return false;
    return true;
}

int AgentPktcap::KernelBufferBytes() {
    int mib = AgentCfgGet(cfg::CaptureKernelBuffer);
    if (mib < 1 || mib > 1024) {
        LOG_MAIN(halden_orvane::LOG_WARN,
                 "kernel capture buffer %d MiB (%s/%s) is outside 1 to 1024, %d MiB used", mib,
                 cfg::CaptureKernelBuffer.section, cfg::CaptureKernelBuffer.key,
                 cfg::CaptureKernelBuffer.def);
        mib = cfg::CaptureKernelBuffer.def;
    }
    LOG_MAIN(halden_orvane::LOG_INFO, "kernel capture buffer: %d MiB per capture socket", mib);
    return mib << 20;
}

int AgentPktcap::SocketsPerInterface() {
    int n = AgentCfgGet(cfg::CaptureSockets);
    if (n < 1 || n > 16) {
        LOG_MAIN(halden_orvane::LOG_WARN, "capture sockets %d (%s/%s) is outside 1 to 16, %d used",
                 n, cfg::CaptureSockets.section, cfg::CaptureSockets.key, cfg::CaptureSockets.def);
        n = cfg::CaptureSockets.def;
    }
    if (n > 1 && !FanoutGroup::Supported())
        n = 1;
    LOG_MAIN(halden_orvane::LOG_INFO, "capture sockets: %d per interface", n);
    return n;
}

bool AgentPktcap::Init(uint64_t bufferSize, TaskManager* manager, halden_orvane::Task* wake) {
    LOG_MAIN(halden_orvane::LOG_INFO, "Finding Interfaces for Monitoring...");
    if (MonIf::GetAll(allIfs_) == 0) {
        LOG_MAIN(halden_orvane::LOG_ERROR, "No interfaces(UP) for running");
        return false;
    }
    LOG_MAIN(halden_orvane::LOG_INFO, "found %s", allIfs_.ToString().c_str());

    monIfs_.clear();
    if (g_CaptureSource == CAPTURE_SOURCE_CONFIG)
        MonitorByConfig();
    else if (g_CaptureSource == CAPTURE_SOURCE_INTERFACE)
        MonitorByName(g_CaptureSourceName);

    tasks_.clear();
    groups_.clear();
    std::string filter;
    if (!MakePktFilter(filter)) {
        LOG_MAIN(halden_orvane::LOG_WARN,
                 "None database or midware server(s) selected to be monitered, needn't starting "
                 "capture task");
    } else {
        if (g_CaptureSource == CAPTURE_SOURCE_FILE) {
            CreateTask(new PcapDevice(g_CaptureSourceName, g_FileReplaySpeed), false, manager,
                       wake);
        } else {
            const int kernelBuffer = KernelBufferBytes();
            const int sockets = SocketsPerInterface();
            for (const MonIf& m : monIfs_) {
                FanoutGroup* group = nullptr;
                if (sockets > 1) {
                    groups_.push_back({std::make_unique<FanoutGroup>(), 0});
                    group = groups_.back().group.get();
                }
                for (int i = 0; i < sockets; ++i)
                    CreateTask(new PcapDevice(m, kernelBuffer, group), true, manager, wake);
                if (group)
                    groups_.back().lastTask = tasks_.size() - 1;
            }
        }
        if (tasks_.empty()) {
            // Endpoints to monitor but nothing to capture them on: that is no running
            // capture, whatever the other tasks do.
            LOG_MAIN(halden_orvane::LOG_ERROR, "None interface be set to monitor");
            return false;
        }
    }
    if (tasks_.empty())
        return true;

    LOG_MAIN(halden_orvane::LOG_INFO, "Monitoring %s", monIfs_.ToString().c_str());
    LOG_MAIN(halden_orvane::LOG_INFO, "Open capture device, buffer size: %.1f MB, filter:\n%s",
             static_cast<double>(bufferSize) / (1024.0 * 1024.0), filter.c_str());
    const uint64_t share = bufferSize / tasks_.size();
    auto group = groups_.begin();
    for (size_t i = 0; i < tasks_.size(); ++i) {
        CaptureDevice* dev = tasks_[i]->Device();
        LOG_MAIN(halden_orvane::LOG_INFO, "capture device: %s", dev->Interface().name.c_str());
        if (!dev->Open(filter.c_str(), share))
            return false;
        g_PerfData.ringCapacity.Add(orv_ring_capacity(dev->Ring()));
        // The interface's other sockets have joined its group: its first one joins too and
        // the group captures from here.
        if (group != groups_.end() && group->lastTask == i) {
            if (!group->group->Arm(filter.c_str()))
                return false;
            ++group;
        }
    }
    return true;
}

bool AgentPktcap::MakePktFilter(std::string& text) {
    const IpEndPoint engine(g_EngineNodeInfo.ip, static_cast<uint16_t>(g_EngineNodeInfo.dataPort));
    return PktFilterBuilder::Build(PktFilterBuilder::Collect(engine), text);
}

namespace {

// The node records of this start, from the configuration file.
void ReadNodeRecords() {
    using namespace halden_orvane;
    g_LocalNodeInfo = NODE_INFO();
    g_LocalNodeInfo.id = static_cast<unsigned>(AgentCfgGet(cfg::LocalId));
    g_LocalNodeInfo.name = AgentCfgGet(cfg::LocalName);
    g_LocalNodeInfo.ssid = AgentGetSsid();
    g_LocalNodeInfo.role = static_cast<NODE_ROLE>(AgentCfgGet(cfg::LocalRole));

    g_EngineNodeInfo = MGMT_NODE_INFO();
    g_EngineNodeInfo.id = static_cast<unsigned>(AgentCfgGet(cfg::EngineId));
    g_EngineNodeInfo.name = AgentCfgGet(cfg::EngineName);
    g_EngineNodeInfo.role = static_cast<NODE_ROLE>(AgentCfgGet(cfg::EngineRole));
    g_EngineNodeInfo.ip = IpAddress(AgentCfgGet(cfg::EngineHost));
    g_EngineNodeInfo.port = static_cast<unsigned>(AgentCfgGet(cfg::EnginePort));
    g_EngineNodeInfo.dataPort = static_cast<unsigned>(AgentCfgGet(cfg::EngineDataPort));
    g_EngineNodeInfo.ssid = AgentCfgGet(cfg::EngineSsid);
    g_EngineNodeInfo.dataChan = AgentCfgGet(cfg::EngineChan);
}

}  // namespace

int PktcapStart() {
    std::lock_guard<std::mutex> lk(g_PktCtrMtx);
    if (g_MgrPcap) {
        LOG_MAIN(halden_orvane::LOG_ERROR,
                 "packet capture modules is still running or not cleaned up, you must call "
                 "PktcapStop first before restarting it");
        return PKTCAP_ALREADY_STARTED;
    }
    ReadNodeRecords();
    // A data port beyond 16 bits cannot be connected to; the node client would wrap it.
    // An unknown data channel is refused rather than taken for plain TCP: it may have
    // been meant to be encrypted.
    const int chan = g_EngineNodeInfo.dataChan;
    const bool chanKnown =
        chan == halden_orvane::NODE_DATA_CHAN_TCP || chan == halden_orvane::NODE_DATA_CHAN_TLS;
    if (!chanKnown)
        LOG_MAIN(halden_orvane::LOG_ERROR, "unknown engine data channel CHAN=%d", chan);
    const bool valid = g_EngineNodeInfo.ip.IsValid() && g_EngineNodeInfo.dataPort > 0 &&
                       g_EngineNodeInfo.dataPort <= 65535 && chanKnown;
    g_EngineNodeInfo.registered = valid;
    if (!valid) {
        LOG_MAIN(halden_orvane::LOG_ERROR, "invalid upper engine node:\n%s",
                 halden_orvane::ToString(g_EngineNodeInfo).c_str());
        return PKTCAP_BAD_ENGINE;
    }
    LOG_MAIN(halden_orvane::LOG_INFO, "upper engine node:\n%s",
             halden_orvane::ToString(g_EngineNodeInfo).c_str());

    LOG_MAIN(halden_orvane::LOG_INFO, "starting capture modules...");
    g_MgrPcap = new TaskManager();
    g_DaemonTask = new AgentMiscTask(g_MgrPcap);
    // The capture modules are made first: the upload task drains their rings, and their
    // capture tasks wake it.
    g_PktCap = new AgentPktcap();
    g_PktupdTask = new AgentPktupdTask(g_MgrPcap, g_PktCap, g_LocalNodeInfo, g_EngineNodeInfo);
    // Live frames wait in a disk spool while the engine is away; a replayed file waits
    // for the engine instead.
    g_PktupdTask->delivery.probeMs = AgentCfgGet(cfg::EngineProbeInterval);
    if (g_CaptureSource == CAPTURE_SOURCE_FILE) {
        g_PktupdTask->delivery.wait = true;
    } else {
        g_PktupdTask->delivery.spoolDir = AgentSpoolPath();
        g_PktupdTask->delivery.spoolMiB = AgentCfgGet(cfg::EngineSpoolSize);
    }
    // The spool's synced write before the devices open: frames that arrived while it
    // waited on a busy disk would fill the kernel's buffers with no capture thread to
    // drain them.
    g_PktupdTask->Prepare();
    if (!g_PktCap->Init(33554432, g_MgrPcap, g_PktupdTask)) {
        LOG_MAIN(halden_orvane::LOG_ERROR, "packet capture module initialization failed");
        return PKTCAP_FAILED;
    }
    if (!g_MgrPcap->Start()) {
        LOG_MAIN(halden_orvane::LOG_ERROR, "starting capture modules failed, exit");
        return PKTCAP_FAILED;
    }
    LOG_MAIN(halden_orvane::LOG_INFO, "starting capture modules completed");
    usap_set_value_i64(AgentConfigFile().c_str(), cfg::RuntimeStartTime.section,
                       cfg::RuntimeStartTime.key, static_cast<long long>(time(nullptr)));
    return PKTCAP_OK;
}

int PktcapStop() {
    std::lock_guard<std::mutex> lk(g_PktCtrMtx);
    LOG_MAIN(halden_orvane::LOG_INFO, "stopping capture modules...");
    if (g_MgrPcap) {
        g_MgrPcap->Stop(5);
        // The manager deletes its tasks, among them g_DaemonTask and g_PktupdTask.
        delete g_MgrPcap;
        g_MgrPcap = nullptr;
        // Every thread of the road has ended: nothing is in flight any more.
        LOG_MAIN(halden_orvane::LOG_ALWAYS, "capture stopped, %s",
                 FormatTotals(g_PerfData.Load()).c_str());
    }
    LOG_MAIN(halden_orvane::LOG_INFO, "stopping capture modules completed");
    if (g_PktCap) {
        g_PktCap->Term();
        delete g_PktCap;
        g_PktCap = nullptr;
    }
    g_DaemonTask = nullptr;
    g_PktupdTask = nullptr;
    return 0;
}

int PktcapStatus() {
    std::lock_guard<std::mutex> lk(g_PktCtrMtx);
    if (!g_MgrPcap)
        return PKTCAP_STOPPED;
    halden_orvane::TASK_STATUS st;
    g_MgrPcap->GetStatus(st);
    return st.State() == 1 ? PKTCAP_RUNNING : PKTCAP_STOPPED;
}

PERF_TOTALS PktcapTotals() {
    return PerfTotals(g_PerfData.Load());
}

int PktcapReload() {
    PktcapStop();
    return PktcapStart();
}
