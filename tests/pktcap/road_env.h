// Test support of the packet road: capture files, the engine sink as a child process,
// loggers into files, the rings of a given device list for an upload task, and a
// stand-in upload task that counts wake-ups.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "model/NodeInfo.h"
#include "pktcap/CaptureRings.h"
#include "utilif/Task.h"

namespace roadtest {

struct Frame {
    uint32_t sec = 0;
    uint32_t usec = 0;
    std::string data;
    uint32_t wireLen = 0;  // 0: the data's size
    bool operator==(const Frame& o) const {
        return sec == o.sec && usec == o.usec && data == o.data;
    }
};

// A pcap file (microsecond format) of the frames with the given link type.
void WritePcap(const std::string& path, int linkType, const std::vector<Frame>& frames);
// The frames of a pcap file written by WritePcap or by the sink; false when unreadable.
bool ReadPcap(const std::string& path, int& linkType, std::vector<Frame>& frames);
// The frames of path that libpcap's filter passes (through dpcap).
std::vector<Frame> FilterWithLibpcap(const std::string& path, const char* filter);
// An Ethernet/IPv4/TCP frame between two database-like end points with n payload bytes.
std::string TcpFrame(uint16_t srcPort, uint16_t dstPort, size_t payload, uint32_t seed);

// A serialized EventPacketFrameV1: id, time 1700000000 + id seconds and id % 1000000
// microseconds, link type 1 (left out when not complete), data.
std::string FramePayload(uint32_t id, const std::string& data, bool complete = true);

// Loads libpcap through dpcap; false when it is not installed.
bool LoadPcap();
// Main, boot and core loggers into files of dir at the debug level.
void OpenLoggers(const std::string& dir);
void CloseLoggers();
std::string ReadText(const std::string& path);

// A temporary directory removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A test with libpcap loaded (skipped without it), the loggers writing into files of dir
// and the counters of g_PerfData reset.
class PcapTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    TempDir dir;
};

// orv-engine-sink of the build tree as a child process.
class Sink {
  public:
    // Starts the sink with --listen addr and the extra arguments and waits until it
    // listens; Port() is 0 when it did not come up.
    Sink(const TempDir& dir, const std::string& addr, const std::vector<std::string>& args);
    ~Sink();
    int Port() const { return port_; }
    void Signal(int sig);
    // Waits for the exit (SIGTERM after limitMs), returns the JSON summary line.
    std::string Finish(int limitMs = 20000);
    std::string Stderr() const;
    // A number of the summary, -1 when absent.
    static long long Field(const std::string& json, const char* name);

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string out_, err_;
};

// Exactly the devices given, for an upload task to drain; their capture loops count as
// ended (the tests run them on their own threads and wait for them).
class FixedRings : public CaptureRings {
  public:
    std::vector<CaptureDevice*> devices;
    void GetDevices(std::vector<CaptureDevice*>& out) const override { out = devices; }
    bool CapturesEnded() const override { return true; }
};

// The node records of an upload task: this agent with its SSID, the engine on host:port
// with its data channel.
struct Peer {
    halden_orvane::NODE_INFO local;
    halden_orvane::MGMT_NODE_INFO engine;
};
Peer EngineAt(const char* host, int port, int chan, const char* ssid);

// Counts the wake-ups a capture task sends; drains nothing.
class WakeCountingTask : public halden_orvane::Task {
  public:
    WakeCountingTask() : Task("WakeCounter", 0, false, nullptr) {}
    void Run() override {}
    void OnEvent(unsigned int code, long long, long long) override {
        if (code == halden_orvane::TEV_WAKEUP)
            ++wakes;
    }
    std::atomic<int> wakes{0};
};

}  // namespace roadtest
