#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "utilif/Logger.h"
#include "utilif/MemCheck.h"

namespace {

std::string CaptureCheckReport() {
    char tmpl[] = "/tmp/orv-mem-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    Logger log;
    log.Open(tmpl, halden_orvane::LOG_DEBUG, 0, 0);
    log.SetFormat("", "\n");
    OrvCoreSetLogger(&log);
    usap_check();
    OrvCoreSetLogger(nullptr);
    log.Close();
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(tmpl);
    return ss.str();
}

TEST(MemCheck, TrackingModeCountsLiveInternalBlocks) {
    usap_set_mode(1);
    void* a = usap_malloc_internal(100);
    void* b = usap_malloc_internal(28);
    memset(a, 1, 100);
    EXPECT_NE(CaptureCheckReport().find("memory usage: 128 bytes in 2 blocks"), std::string::npos);
    usap_free_internal(a);
    EXPECT_NE(CaptureCheckReport().find("memory usage: 28 bytes in 1 blocks, peak 128 bytes"),
              std::string::npos);
    usap_free_internal(b);
    usap_set_mode(0);
    // Mode 0 reports nothing and still allocates.
    void* c = usap_malloc_internal(10);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(CaptureCheckReport(), "");
    usap_free_internal(c);
}

TEST(MemCheckDeathTest, GuardModeEndsTheProcessOnAnOverrun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            usap_set_mode(2);
            char* p = static_cast<char*>(usap_malloc_internal(16));
            volatile char* v = p;
            v[16] = 'x';  // one byte past the end
            usap_free_internal(p);
            _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "overrun");
    EXPECT_EXIT(
        {
            usap_set_mode(2);
            char* p = static_cast<char*>(usap_malloc_internal(16));
            memset(p, 0, 16);  // in bounds
            usap_free_internal(p);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
