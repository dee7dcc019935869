// kill -9 of the agent at random moments of its policy writes, a hundred times: every
// entry of pellorn.cfg and the saved endpoint section are afterwards the old or the new
// version, never torn, and the configuration stays well-formed.
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FaultWorld.h"
#include "tests/support/Prerequisite.h"

using namespace std::chrono_literals;
using faulttest::FaultWorld;
using faulttest::Slurp;

namespace {

const std::string kCapture = std::string(ORV_SOURCE_DIR) + "/tools/demo/db_traffic.pcap";

using Entries = std::map<std::string, std::string>;

Entries Read(const FaultWorld& w, int v) {
    Entries out;
    for (const auto& [name, value] : w.PolicyEntries(v)) {
        const size_t slash = name.find('/');
        out[name] = w.Cfg(name.substr(0, slash).c_str(), name.substr(slash + 1).c_str());
    }
    return out;
}

// Each line a section header, a KEY=VALUE entry or empty: no line was cut short.
std::string MalformedLine(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && !(line.front() == '[' && line.back() == ']') &&
            line.find('=') == std::string::npos)
            return line;
    return "";
}

}  // namespace

TEST(KillDuringPolicyWrites, EveryFileIsTheOldOrTheNewVersion) {
    FaultWorld w(83);
    if (!w.Unusable().empty())
        ORV_SKIP_MISSING() << w.Unusable();
    ASSERT_TRUE(w.StartCenter());

    // A whole synchronization first: version 0 everywhere, and how long the agent takes
    // from its start to the end of its policy writes (the endpoint section is the last).
    const auto t0 = std::chrono::steady_clock::now();
    w.StartAgent({"-r", kCapture});
    ASSERT_TRUE(
        w.Await([&] { return Slurp(w.Etc() + "/monit_endpoint.json") == w.EndpointText(0); }, 30s))
        << w.AgentLog();
    const auto synced = std::chrono::steady_clock::now() - t0;
    w.StopAgent(SIGKILL, 10s);
    Entries prev = Read(w, 0);
    std::string prevEndpoint = Slurp(w.Etc() + "/monit_endpoint.json");
    ASSERT_EQ(prevEndpoint, w.EndpointText(0));

    std::mt19937 rng(19);
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(synced).count() * 6 / 5);
    int torn = 0, between = 0;
    for (int v = 1; v <= 100; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        w.SetPolicy(v);
        w.StartAgent({"-r", kCapture});
        std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
        w.StopAgent(SIGKILL, 10s);

        const std::string cfg = Slurp(w.Root().ConfigFile());
        EXPECT_EQ(MalformedLine(cfg), "") << cfg;
        const Entries now = Read(w, v);
        int changed = 0, changing = 0;
        for (const auto& [name, value] : w.PolicyEntries(v)) {
            const std::string& got = now.at(name);
            if (got != prev.at(name) && got != value) {
                ++torn;
                ADD_FAILURE() << name << " is '" << got << "', neither the old '" << prev.at(name)
                              << "' nor the new '" << value << "'\n"
                              << cfg;
            }
            changed += got != prev.at(name);
            changing += value != prev.at(name);
        }
        const std::string endpoint = Slurp(w.Etc() + "/monit_endpoint.json");
        EXPECT_TRUE(endpoint == prevEndpoint || endpoint == w.EndpointText(v)) << endpoint;
        between += changed > 0 && changed < changing;
        prev = now;
        prevEndpoint = endpoint;
    }
    EXPECT_EQ(torn, 0);
    // The kills fell inside the writes at least sometimes, or the test proved nothing.
    EXPECT_GT(between, 0) << "no kill fell between two policy writes";
    std::printf("kills between two policy writes: %d of 100\n", between);
}
