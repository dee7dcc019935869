// The upload task's round: sweep the rings until they stay idle, flush, wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pktcap/spc_upload_task.h"
#include "road_env.h"
#include "utilif/TaskManager.h"

using namespace roadtest;

namespace {

// Counts the sweeps of its upload loop; the first `moving` of them move a record.
class CountingUploadTask : public AgentPktupdTask {
  public:
    CountingUploadTask(halden_orvane::TaskManager* manager, int moving)
        : AgentPktupdTask(manager), moving_(moving) {}
    int Sweeps() const { return sweeps_.load(); }

  protected:
    void GetDevices(std::vector<CaptureDevice*>& out) override { out.clear(); }
    bool Sweep(const std::vector<CaptureDevice*>&) override { return ++sweeps_ <= moving_; }

  private:
    const int moving_;
    std::atomic<int> sweeps_{0};
};

// The sweep count once it has reached atLeast (or 5 s passed) and then stayed put a while.
int SettledSweeps(const CountingUploadTask& task, int atLeast) {
    for (int i = 0; i < 500 && task.Sweeps() < atLeast; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return task.Sweeps();
}

}  // namespace

TEST(UploadTaskTest, SweepsUntilIdleAndWakesAtLeastEveryThreeSeconds) {
    TempDir dir;
    OpenLoggers(dir.Path());
    SetEngine("127.0.0.1", 9, 1, "upload-ssid");  // never connected: nothing is sent
    {
        halden_orvane::TaskManager mgr;
        auto* task = new CountingUploadTask(&mgr, 3);
        ASSERT_TRUE(mgr.Start());
        // Three sweeps that moved records, then 30 after the last of them.
        EXPECT_EQ(SettledSweeps(*task, 33), 33);
        // Nobody wakes it: the wait ends by itself and an idle round sweeps 31 times.
        EXPECT_EQ(SettledSweeps(*task, 64), 64);
        // Codes other than a wake-up leave it waiting; a capture task's wake-up (4096)
        // starts the next round at once.
        task->OnEvent(1, 0, 0);
        EXPECT_EQ(SettledSweeps(*task, 64), 64);
        task->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
        EXPECT_EQ(SettledSweeps(*task, 95), 95);
        mgr.Stop(5);
    }
    CloseLoggers();
}
