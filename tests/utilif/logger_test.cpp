#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "utilif/Logger.h"

namespace fs = std::filesystem;
using namespace halden_orvane;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-log-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/a.log";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_, path_;
};

TEST(LogLevel, NamesAndThresholds) {
    struct {
        const char* name;
        int expect;
    } cases[] = {{"DEBUG", 7},     {"info", 6},     {"WARN", 4}, {"ERROR", 3},
                 {"OFF", LOG_OFF}, {"VERBOSE", 99}, {"", 99},    {nullptr, 99}};
    for (const auto& c : cases)
        EXPECT_EQ(log_tolevel(c.name, 99), c.expect) << c.name;

    Logger off;
    off.SetLevel(log_tolevel("OFF", 4));
    for (int level : {3, 4, 6, 7})
        EXPECT_FALSE(off.LevelEnabled(level)) << level;
    EXPECT_TRUE(off.LevelEnabled(LOG_ALWAYS));
    Logger warn;
    warn.SetLevel(LOG_WARN);
    EXPECT_TRUE(warn.LevelEnabled(LOG_ERROR));
    EXPECT_TRUE(log_warnenabled(&warn));
    EXPECT_FALSE(warn.LevelEnabled(LOG_INFO));
}

TEST_F(LoggerTest, PrefixPlaceholdersAndContext) {
    Logger* log = log_create();
    ASSERT_EQ(log_open(log, path_.c_str(), LOG_INFO, 10485760, 0), 0);
    log_setformat(log, "{time} {loglevel} [{pid}:{tid}] {context}: ", "\n");
    ORV_LOG(log, LOG_WARN, "value %d and %s", 42, "text");
    ORV_LOG(log, LOG_DEBUG, "filtered out");
    ORV_LOG(log, LOG_ALWAYS, "always");
    log_destroy(log);

    std::string text = ReadAll(path_);
    std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARN \[(\d+):(\d+)\] tests/utilif/logger_test\((\d+)\): value 42 and text
)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    EXPECT_EQ(std::stoi(m[1]), getpid());
    EXPECT_EQ(text.find("filtered out"), std::string::npos);
    EXPECT_NE(text.find("always\n"), std::string::npos);
    EXPECT_EQ(LogContext("pktcap/PcapDevice.cpp", 218).text, std::string("pktcap/PcapDevice(218)"));
    EXPECT_EQ(LogContext("a.b/c", 1).text, std::string("a.b/c(1)"));
}

TEST_F(LoggerTest, RotatesAtTheSizeLimitKeepingFive) {
    Logger log;
    ASSERT_TRUE(log.Open(path_.c_str(), LOG_DEBUG, 1000, 0));
    log.SetFormat("", "\n");
    const std::string payload(99, 'x');  // 100 bytes a line
    for (int i = 0; i < 100; ++i)
        log.Print(LOG_INFO, "", "%s", payload.c_str());
    log.Close();
    for (int i = 1; i <= 5; ++i) {
        auto p = path_ + "." + std::to_string(i);
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_LE(fs::file_size(p), 1000u);
    }
    EXPECT_FALSE(fs::exists(path_ + ".6"));
    EXPECT_LE(fs::file_size(path_), 1000u);
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
    Logger log;
    ASSERT_TRUE(log.Open(path_.c_str(), LOG_DEBUG, 0, 0));
    log.SetFormat("[{tid}] ", "\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 500; ++i)
                log.Print(LOG_INFO, "", "t%d-%d-%s", t, i, "end");
        });
    for (auto& th : threads)
        th.join();
    log.Close();
    std::istringstream in(ReadAll(path_));
    std::string l;
    int lines = 0;
    std::regex whole(R"(\[\d+\] t\d-\d+-end)");
    while (std::getline(in, l)) {
        ASSERT_TRUE(std::regex_match(l, whole)) << l;
        ++lines;
    }
    EXPECT_EQ(lines, 8 * 500);
}

}  // namespace
