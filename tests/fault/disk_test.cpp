// A full disk under the agent's root: small memory file systems as {app}/etc (where the
// configuration and the policy files live) and {app}/var (logs, lock, control socket),
// filled up before the agent starts. Policy writes fail cleanly, the old files stay whole,
// the failure is logged and capture goes on.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "FaultWorld.h"
#include "tests/support/Prerequisite.h"
#include "utilif/JDocument.h"

using namespace std::chrono_literals;
using faulttest::FaultWorld;
using faulttest::Slurp;
namespace fs = std::filesystem;

namespace {

const std::string kCapture = std::string(ORV_SOURCE_DIR) + "/tools/demo/db_traffic.pcap";
const std::string kDb = "192.0.2.10";  // a database of the capture file

// Mounts a 1 MiB memory file system at dir keeping the files it held, then fills it.
bool MountFull(const std::string& dir, std::string& why) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = Slurp(e.path().string());
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
        why = "mount tmpfs at " + dir + ": " + strerror(errno);
        return false;
    }
    for (const auto& [rel, text] : files) {
        fs::create_directories(fs::path(dir + "/" + rel).parent_path());
        faulttest::Publish(dir + "/" + rel, text);
    }
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    static const char block[4096] = {};
    while (fd >= 0 && write(fd, block, sizeof block) > 0) {
    }
    // The last partial block too, so not even a short line fits.
    while (fd >= 0 && write(fd, block, 1) > 0) {
    }
    if (fd >= 0)
        close(fd);
    return true;
}

}  // namespace

TEST(FullDisk, PolicyWritesFailCleanlyAndCaptureGoesOn) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "mounting needs root";
    // Mounts of this process's own namespace vanish with it, whatever happens.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ORV_SKIP_MISSING() << "no mount namespace: " << strerror(errno);
    FaultWorld w(84);
    if (!w.Unusable().empty())
        ORV_SKIP_MISSING() << w.Unusable();
    w.SetPolicy(0, kDb);
    ASSERT_TRUE(w.StartCenter());
    w.StartAgent({"-r", kCapture});
    ASSERT_TRUE(w.Await(
        [&] { return Slurp(w.Etc() + "/monit_endpoint.json") == w.EndpointText(0, kDb); }, 30s))
        << w.AgentLog();
    ASSERT_EQ(w.StopAgent(SIGTERM, 30s).exitCode, 0);
    const std::string cfg = Slurp(w.Root().ConfigFile());

    fs::create_directories(w.Root().Path("var/log"));
    fs::create_directories(w.Root().Path("var/run"));
    std::string why;
    ASSERT_TRUE(MountFull(w.Etc(), why)) << why;
    ASSERT_TRUE(MountFull(w.Root().Path("var"), why)) << why;
    ASSERT_EQ(Slurp(w.Root().ConfigFile()), cfg);

    w.SetPolicy(1, kDb);
    ASSERT_TRUE(w.StartSink());
    w.StartAgent({"-r", kCapture, "-l", "DEBUG"});
    // Done once the policy round has been tried and a command poll followed it.
    ASSERT_TRUE(w.Await([&] { return !w.Requests("getcmd").empty(); }, 60s)) << w.AgentLog();
    ASSERT_TRUE(
        w.Await([&] { return w.Sink().ErrSoFar().find("connected") != std::string::npos; }, 30s))
        << w.AgentLog();
    EXPECT_TRUE(w.Agent().Running());
    const orvtest::ProcResult r = w.StopAgent(SIGTERM, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    halden_orvane::JDocument sink;
    ASSERT_TRUE(sink.Parse(w.StopSink(SIGTERM).out));
    EXPECT_GT(sink.ValueI64("frames", 0), 0) << "the replay still reached the engine";

    EXPECT_EQ(Slurp(w.Root().ConfigFile()), cfg) << "the configuration is the old one, whole";
    EXPECT_EQ(Slurp(w.Etc() + "/monit_endpoint.json"), w.EndpointText(0, kDb));
    EXPECT_NE(r.err.find("refused by the configuration store"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("save config section failed"), std::string::npos) << r.err;
    for (const auto& e : fs::directory_iterator(w.Etc()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos)
            << "left behind: " << e.path();
}
