#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentLog.h"
#include "AgentSettings.h"
#include "pellorn.h"
#include "utilif/MemCheck.h"

namespace {

struct Parsed {
    int rc, source;
    std::string name;
    int replay, perf, level, memMode;
};

Parsed Parse(std::vector<std::string> args) {
    g_CaptureSource = CAPTURE_SOURCE_NONE;
    g_CaptureSourceName[0] = '\0';
    g_FileReplaySpeed = 0;
    g_PerfUpdateSpeed = 60;
    usap_set_mode(0);
    args.insert(args.begin(), "pellorn");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int rc = AppInit(static_cast<int>(args.size()), argv.data(), nullptr);
    testing::internal::GetCapturedStdout();
    OrvCoreSetLogger(nullptr);
    log_destroy(g_bootLogger);
    log_destroy(g_logger);
    g_bootLogger = g_logger = nullptr;
    return {rc,         g_CaptureSource, g_CaptureSourceName, g_FileReplaySpeed, g_PerfUpdateSpeed,
            g_LogLevel, usap_get_mode()};
}

TEST(AppInit, OptionsSelectSourceAndSettings) {
    struct {
        std::vector<std::string> args;
        int source;
        const char* name;
        int replay, perf, memMode;
    } cases[] = {
        {{"-s"}, CAPTURE_SOURCE_CONFIG, "", 0, 60, 0},
        {{"-i", "eth0"}, CAPTURE_SOURCE_INTERFACE, "eth0", 0, 60, 0},
        {{"-i", "eth0", "-r", "x.pcap"}, CAPTURE_SOURCE_FILE, "x.pcap", 0, 60, 0},
        {{"-r", "x.pcap", "-s"}, CAPTURE_SOURCE_CONFIG, "", 0, 60, 0},
        {{"-r", "-", "-d", "999999"}, CAPTURE_SOURCE_FILE, "-", 999999, 60, 0},
        {{"-s", "-d", "0", "-p", "3", "-c", "2"}, CAPTURE_SOURCE_CONFIG, "", 0, 3, 2},
        {{"-s", "-p", "7x"}, CAPTURE_SOURCE_CONFIG, "", 0, 7, 0},  // atoi rules
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.args);
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(p.rc, 0) << what;
        EXPECT_EQ(p.source, c.source) << what;
        EXPECT_EQ(p.name, c.name) << what;
        EXPECT_EQ(p.replay, c.replay) << what;
        EXPECT_EQ(p.perf, c.perf) << what;
        EXPECT_EQ(p.memMode, c.memMode) << what;
    }
    usap_set_mode(0);
}

// Numbers beyond int are refused like any other invalid value instead of wrapping into
// the valid range (4294967297 would be 1).
TEST(AppInit, OutOfRangeNumbersAreRefused) {
    const std::vector<std::vector<std::string>> refused = {
        {"-s", "-p", "4294967297"},
        {"-s", "-p", "2147483648"},
        {"-s", "-d", "4294967296"},
        {"-s", "-d", "4294967297"},
        {"-s", "-c", "4294967297"},
        {"-s", "-c", "-4294967295"},
        {"-s", "-p", "99999999999999999999999"},
    };
    for (const auto& args : refused) {
        testing::internal::CaptureStderr();
        Parsed p = Parse(args);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.rc, 7) << testing::PrintToString(args);
        EXPECT_NE(err.find("value " + args.back() + " out of range"), std::string::npos)
            << testing::PrintToString(args) << err;
    }
    EXPECT_EQ(Parse({"-s", "-p", "2147483647"}).perf, 2147483647);
    usap_set_mode(0);
}

TEST(AppInit, LogLevelAndLongNames) {
    EXPECT_EQ(Parse({"-s", "-l", "DEBUG"}).level, 7);
    EXPECT_EQ(Parse({"-s", "-l", "ERROR", "-l", "bogus"}).level, 3);
    Parsed p = Parse({"-i", std::string(300, 'n')});
    EXPECT_EQ(p.name, std::string(255, 'n'));
}

}  // namespace
