// Fixture of the management tests: a fresh pellorn.cfg in the test program's own
// installation root and a reset capture stand-in.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "AgentLog.h"
#include "AgentSettings.h"
#include "common/AgentPath.h"
#include "fake_capture.h"
#include "mgmt/dataexch.h"
#include "mgmt/ssm_mgmt.h"
#include "utilif/ConfigStore.h"

class MgmtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakecap::Reset();
        // A stop of the modules in an earlier test leaves the switch refusing every start.
        PktServerReset();
        std::filesystem::remove_all(AgentEtcPath());
        std::filesystem::create_directories(AgentEtcPath());
        cfg_ = AgentConfigFile();
    }
    void TearDown() override {
        // A test that ended early leaves no module running into the next one.
        if (g_MgrMgmt)
            MgmtStop();
        std::filesystem::remove_all(AgentEtcPath());
    }

    void Set(const char* section, const char* key, const std::string& value) {
        ASSERT_EQ(usap_set_param_value(cfg_.c_str(), section, key, value.c_str()), 0);
    }
    std::string Get(const char* section, const char* key) {
        return usap_get_value(cfg_.c_str(), section, key, "<absent>");
    }
    // Registered with a data center nobody answers for (a port that refuses at once).
    void Register() { Set("UPPER_NODE", "HOST", "127.0.0.254"); }

    std::string cfg_;
};

// Polls pred every 10 ms for up to 20 s (a guard against hangs, not a timing check).
template <class Pred>
bool orvtest_wait(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred())
            return true;
        usleep(10000);
    }
    return pred();
}
