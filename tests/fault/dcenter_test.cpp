// A data center that misbehaves in every way a peer can: the agent keeps running with
// its last good policy, its memory stays bounded, the fault is logged, and the next good
// answer is applied again.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FaultWorld.h"
#include "tests/support/Prerequisite.h"

using namespace std::chrono_literals;
using faulttest::FaultWorld;
using faulttest::Slurp;

namespace {

const std::string kCapture = std::string(ORV_SOURCE_DIR) + "/tools/demo/db_traffic.pcap";

std::string Nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

struct Case {
    const char* name;
    std::string fault;   // one faults.json member, applied to the policy and its section
    std::string prefix;  // certificates of the data center ("other-": another CA)
    bool failsWhole;     // the synchronization as a whole must be answered as failed
};

class DataCenterFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        w_ = std::make_unique<FaultWorld>(81);
        if (!w_->Unusable().empty())
            ORV_SKIP_MISSING() << w_->Unusable();
        ASSERT_TRUE(w_->StartCenter());
        w_->StartAgent({"-r", kCapture, "-l", "DEBUG"});
        ASSERT_TRUE(w_->Await([&] { return !w_->Requests("getcmd").empty(); }, 30s))
            << w_->AgentLog();
        ASSERT_EQ(w_->Cfg("ENGINE_NODE", "NAME"), FaultWorld::EngineName(0));
    }

    // Each case: a synchronization against the faulty center, then one against the
    // good center again.
    void Run(const std::vector<Case>& cases) {
        FaultWorld& w = *w_;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            w.SetFaults(R"({"getrule":)" + c.fault + R"(,"get":)" + c.fault + "}");
            if (!c.prefix.empty()) {
                ASSERT_TRUE(w.StartCenter(c.prefix));
            }
            w.SetPolicy(good_ + 1);  // what a working center would now hand out
            const size_t logFrom = w.AgentLog().size();
            w.ResetAgentPeak();
            const long before = w.AgentKb("VmRSS");
            const std::string bad = std::string("bad ") + c.name;
            if (c.prefix.empty()) {
                w.QueueCommand(1, bad);
                ASSERT_TRUE(w.Await([&] { return !w.CommandAnswer(bad).empty(); }, 120s))
                    << w.AgentLog().substr(logFrom);
                if (c.failsWhole) {
                    EXPECT_NE(w.CommandAnswer(bad).find(R"("ret":3)"), std::string::npos)
                        << "the synchronization is answered as failed: " << w.CommandAnswer(bad);
                }
            } else {
                // Nothing gets through: the agent's polls fail on the certificate.
                ASSERT_TRUE(w.Await(
                    [&] {
                        const std::string log = w.AgentLog().substr(logFrom);
                        return log.find("getcmd failed") != std::string::npos &&
                               log.find("certificate") != std::string::npos;
                    },
                    60s))
                    << w.AgentLog().substr(logFrom);
            }
            ASSERT_TRUE(w.Agent().Running()) << w.AgentLog().substr(logFrom);
            EXPECT_LT(w.AgentKb("VmHWM") - before, 64 * 1024) << "kB taken by one bad answer";
            EXPECT_EQ(w.Cfg("ENGINE_NODE", "NAME"), FaultWorld::EngineName(good_));
            EXPECT_EQ(Slurp(w.Etc() + "/monit_endpoint.json"), w.EndpointText(good_));
            const std::string log = w.AgentLog().substr(logFrom);
            EXPECT_TRUE(log.find(" WARN [") != std::string::npos ||
                        log.find(" ERROR [") != std::string::npos)
                << "the fault is logged:\n"
                << log;

            // The center is good again: the next synchronization applies its policy.
            w.SetFaults("{}");
            if (!c.prefix.empty()) {
                ASSERT_TRUE(w.StartCenter());
            }
            const std::string fine = std::string("good after ") + c.name;
            w.QueueCommand(1, fine);
            ASSERT_TRUE(w.Await([&] { return !w.CommandAnswer(fine).empty(); }, 60s))
                << w.AgentLog().substr(logFrom);
            ++good_;
            EXPECT_NE(w.CommandAnswer(fine).find(R"("ret":2)"), std::string::npos)
                << w.CommandAnswer(fine);
            EXPECT_EQ(w.Cfg("ENGINE_NODE", "NAME"), FaultWorld::EngineName(good_));
            EXPECT_EQ(Slurp(w.Etc() + "/monit_endpoint.json"), w.EndpointText(good_));
        }
        const orvtest::ProcResult r = w.StopAgent(SIGTERM, 30s);
        EXPECT_EQ(r.exitCode, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    }

    std::unique_ptr<FaultWorld> w_;
    int good_ = 0;  // the policy version the agent last applied
};

}  // namespace

TEST_F(DataCenterFaults, BrokenTransportAndUnreadableAnswers) {
    Run({
        // Longer than the agent's request time-out: the request gives up.
        {"stall", R"({"delay_ms":45000})", "", true},
        {"status 500", R"({"status":500})", "", true},
        {"reset mid-answer", R"({"reset_after":12})", "", true},
        {"garbage", R"({"body":"<html>\u0001\u00ff garbage"})", "", true},
        {"nested 100,000 deep", R"({"body":")" + Nested(100000) + R"("})", "", true},
        // Deep enough to overflow any thread's stack in a recursive parser, and still
        // within the answer size bound.
        {"nested 1,000,000 deep", R"({"body":")" + Nested(1000000) + R"("})", "", true},
        {"empty body", R"({"empty":true})", "", true},
        {"certificate of another CA", "{}", "other-", true},
    });
}

TEST_F(DataCenterFaults, AnswersOfTheWrongShapeOrSize) {
    Run({
        // JSON, but no policy list and a section that is no endpoint list.
        {"wrong shape",
         R"({"body":"{\"errcode\":0,\"recod_val\":\"{\\\"type\\\":0}\",\"data\":{\"ip\":7}}"})", "",
         false},
        {"100 MB body", R"({"body_bytes":104857600})", "", true},
    });
}
