#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Prerequisite.h"
#include "utilif/ConfigStore.h"
#include "utilif/Logger.h"

namespace fs = std::filesystem;

namespace {

class ConfigStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-cfg-XXXXXX";
        dir_ = mkdtemp(tmpl);
        file_ = dir_ + "/pellorn.cfg";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Read() const {
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    const char* F() const { return file_.c_str(); }

    std::string dir_, file_;
};

TEST_F(ConfigStoreTest, ReadsDefaultsAndWrittenValues) {
    EXPECT_EQ(usap_get_value_i32(F(), "ENGINE_NODE", "PORT", 43777), 43777);
    EXPECT_EQ(usap_get_value(F(), "ENGINE_NODE", "HOST", "dflt"), "dflt");
    char buf[128] = "stale";
    usap_get_param_value(F(), "ENGINE_NODE", "HOST", buf, sizeof buf);
    EXPECT_STREQ(buf, "");

    ASSERT_EQ(usap_set_param_value(F(), "ENGINE_NODE", "HOST", "10.0.0.5"), 0);
    ASSERT_EQ(usap_set_value_i64(F(), "RUNTIME", "START_TIME", 1767000000123LL), 0);
    ASSERT_EQ(usap_set_param_value(F(), "UPPER_NODE", "SSID", " "), 0);
    ASSERT_EQ(usap_set_param_value(F(), "ENGINE_NODE", "PORT", "08"), 0);

    EXPECT_EQ(usap_get_value(F(), "ENGINE_NODE", "HOST", ""), "10.0.0.5");
    EXPECT_EQ(usap_get_value(F(), "runtime", "start_time", ""), "1767000000123");
    // A lone blank is a value, not an absent key.
    EXPECT_EQ(usap_get_value(F(), "UPPER_NODE", "SSID", "x"), " ");
    EXPECT_EQ(usap_get_value_i32(F(), "ENGINE_NODE", "PORT", 1), 8);
    EXPECT_EQ(usap_get_value_i32(F(), "ENGINE_NODE", "HOST", 7), 10);

    // Overwrite keeps one entry.
    ASSERT_EQ(usap_set_param_value(F(), "ENGINE_NODE", "HOST", "127.0.0.1"), 0);
    std::string text = Read();
    EXPECT_EQ(text.find("HOST=10.0.0.5"), std::string::npos);
    EXPECT_EQ(text.find("HOST=127.0.0.1"), text.rfind("HOST=127.0.0.1"));

    char small[4];
    usap_get_param_value(F(), "ENGINE_NODE", "HOST", small, sizeof small);
    EXPECT_STREQ(small, "127");
}

TEST_F(ConfigStoreTest, SetSectionLeavesOnlyTheKeysWrittenNext) {
    usap_set_param_value(F(), "MONIT_IF", "COUNT", "2");
    usap_set_param_value(F(), "MONIT_IF", "IF0_KEY", "eth0");
    usap_set_param_value(F(), "MONIT_IF", "IF1_KEY", "eth1");
    usap_set_param_value(F(), "SERVICES", "PELLORN", "1");
    ASSERT_EQ(usap_set_section(F(), "MONIT_IF", 0), 0);
    usap_set_param_value(F(), "MONIT_IF", "COUNT", "1");
    EXPECT_EQ(usap_get_value(F(), "MONIT_IF", "IF0_KEY", "none"), "none");
    EXPECT_EQ(usap_get_value(F(), "MONIT_IF", "IF1_KEY", "none"), "none");
    EXPECT_EQ(usap_get_value_i32(F(), "MONIT_IF", "COUNT", 0), 1);
    EXPECT_EQ(usap_get_value_i32(F(), "SERVICES", "PELLORN", 0), 1);
    ASSERT_EQ(usap_set_section(F(), "NEW_ONE", 0), 0);
    EXPECT_NE(Read().find("[NEW_ONE]"), std::string::npos);
}

// A section replaced whole: the old entries go, the new ones come, in one write; one
// refused entry leaves the file as it was.
TEST_F(ConfigStoreTest, SetSectionEntriesReplacesTheSectionInOneWrite) {
    usap_set_param_value(F(), "MONIT_IF", "COUNT", "2");
    usap_set_param_value(F(), "MONIT_IF", "IF1_KEY", "eth1");
    usap_set_param_value(F(), "SERVICES", "PELLORN", "1");
    ASSERT_EQ(usap_set_section_entries(F(), "MONIT_IF", {{"COUNT", "1"}, {"IF0_KEY", "lo"}}), 0);
    EXPECT_EQ(usap_get_value(F(), "MONIT_IF", "COUNT", ""), "1");
    EXPECT_EQ(usap_get_value(F(), "MONIT_IF", "IF0_KEY", ""), "lo");
    EXPECT_EQ(usap_get_value(F(), "MONIT_IF", "IF1_KEY", "none"), "none");
    EXPECT_EQ(usap_get_value(F(), "SERVICES", "PELLORN", ""), "1");

    const std::string before = Read();
    EXPECT_EQ(usap_set_section_entries(F(), "MONIT_IF", {{"COUNT", "1"}, {"IF0_KEY", "a\nb"}}), -1);
    EXPECT_EQ(usap_set_section_entries(F(), "MONIT_IF", {{"K=EY", "v"}}), -1);
    EXPECT_EQ(Read(), before);
    ASSERT_EQ(usap_set_section_entries(F(), "MONIT_IF", {}), 0);
    EXPECT_EQ(usap_get_value(F(), "MONIT_IF", "COUNT", "none"), "none");
    EXPECT_NE(Read().find("[MONIT_IF]"), std::string::npos);
}

TEST_F(ConfigStoreTest, RefusesLineBreaksInAnyPart) {
    usap_set_param_value(F(), "ENGINE_NODE", "HOST", "127.0.0.1");
    const std::string before = Read();
    struct Case {
        const char *section, *key, *value;
    } cases[] = {
        {"UPPER_NODE", "SSID", "\n[ENGINE_NODE]\nHOST=x"},
        {"UPPER_NODE", "SSID", "a\rb"},
        {"UPPER_NODE", "K\nEY", "v"},
        {"UPPER\n_NODE", "KEY", "v"},
        {"UPPER_NODE]", "KEY", "v"},
        {"UPPER_NODE", "K=EY", "v"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usap_set_param_value(F(), c.section, c.key, c.value), -1)
            << c.section << "/" << c.key;
    }
    EXPECT_EQ(usap_set_section(F(), "A\nB", 0), -1);
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(usap_get_value(F(), "ENGINE_NODE", "HOST", ""), "127.0.0.1");
}

// An integer that does not fit 32 bits is refused, not wrapped: the default is used and
// the refusal names the key and the value.
TEST_F(ConfigStoreTest, OutOfRangeIntegersGiveTheDefaultAndAreLogged) {
    const std::string logPath = dir_ + "/core.log";
    Logger* log = log_create();
    ASSERT_EQ(log_open(log, logPath.c_str(), halden_orvane::LOG_WARN, 0, 0), 0);
    OrvCoreSetLogger(log);
    struct {
        const char* text;
        int expected;
        bool refused;
    } cases[] = {
        {"2147483648", 77, true},
        {"4294967297", 77, true},
        {"-2147483649", 77, true},
        {"99999999999999999999", 77, true},
        {"2147483647", 2147483647, false},
        {"-2147483648", -2147483647 - 1, false},
        {"42", 42, false},
        {"abc", 77, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(usap_set_param_value(F(), "STATE_MONIT_CONF", "PAUSE_DURATION", c.text), 0);
        EXPECT_EQ(usap_get_value_i32(F(), "STATE_MONIT_CONF", "PAUSE_DURATION", 77), c.expected)
            << c.text;
    }
    OrvCoreSetLogger(nullptr);
    log_destroy(log);
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (const auto& c : cases) {
        const std::string line = "PAUSE_DURATION value " + std::string(c.text) + " out of range";
        EXPECT_EQ(text.find(line) != std::string::npos, c.refused) << c.text << "\n" << text;
    }
}

// A value holding NUL would be cut at it by a C-string writer and reported as saved;
// the store refuses it whole and the old value stays.
TEST_F(ConfigStoreTest, RefusesValuesWithEmbeddedNul) {
    ASSERT_EQ(usap_set_value(F(), "ENGINE_NODE", "HOST", std::string("10.0.0.5")), 0);
    const std::string before = Read();
    EXPECT_EQ(usap_set_value(F(), "ENGINE_NODE", "HOST", std::string("10.0.0.6\0extra", 14)), -1);
    EXPECT_EQ(usap_set_value(F(), "ENGINE_NODE", "HOST", std::string(1, '\0')), -1);
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(usap_get_value(F(), "ENGINE_NODE", "HOST", ""), "10.0.0.5");
    // Text without NUL passes the same way as through the C-string writer.
    EXPECT_EQ(usap_set_value(F(), "ENGINE_NODE", "HOST", std::string("10.0.0.7")), 0);
    EXPECT_EQ(usap_get_value(F(), "ENGINE_NODE", "HOST", ""), "10.0.0.7");
}

// A file that exists but cannot be read is never replaced by one holding only the key
// being written: the write fails and every entry stays.
TEST_F(ConfigStoreTest, UnreadableFileIsNotReplaced) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "needs root to write as another user";
    usap_set_param_value(F(), "ENGINE_NODE", "HOST", "127.0.0.1");
    usap_set_param_value(F(), "SERVICES", "PELLORN", "1");
    const std::string before = Read();
    // The writer may lock and create files in the directory, but not read the file.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(chmod((file_ + ".lock").c_str(), 0666), 0);
    ASSERT_EQ(chmod(F(), 0600), 0);
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(usap_set_param_value(F(), "SERVICES", "PELLORN", "0") == -1 ? 0 : 1);
    }
    int st = 0;
    waitpid(kid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the write did not fail";
    EXPECT_EQ(Read(), before);
}

// Two processes write different keys of one file at the same time; afterwards every
// key holds its last value and no write was lost.
TEST_F(ConfigStoreTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
    constexpr int kWrites = 1500;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            std::string section = k == 0 ? "A" : "B";
            for (int i = 0; i < kWrites; ++i) {
                std::string key = "K" + std::to_string(i % 50);
                if (usap_set_value_i64(F(), section.c_str(), key.c_str(), i) != 0)
                    _exit(1);
                if (usap_set_value_i64(F(), section.c_str(), "LAST", i) != 0)
                    _exit(1);
            }
            _exit(0);
        }
    }
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    for (const char* section : {"A", "B"}) {
        EXPECT_EQ(usap_get_value_i32(F(), section, "LAST", -1), kWrites - 1);
        for (int j = 0; j < 50; ++j) {
            std::string key = "K" + std::to_string(j);
            EXPECT_EQ(usap_get_value_i32(F(), section, key.c_str(), -1), kWrites - 50 + j)
                << section << "/" << key;
        }
    }
}

// Writers on several threads of this process and in a second process at once: every
// key written is there afterwards with its last value.
TEST_F(ConfigStoreTest, ThreadsAndAnotherProcessWritingAtOnceLoseNothing) {
    constexpr int kThreads = 4, kKeys = 40, kRounds = 5;
    auto writeAll = [&](const std::string& section) {
        for (int r = 0; r < kRounds; ++r)
            for (int k = 0; k < kKeys; ++k)
                if (usap_set_value_i64(F(), section.c_str(), ("K" + std::to_string(k)).c_str(),
                                       r * 1000 + k) != 0)
                    return false;
        return true;
    };
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0)
        _exit(writeAll("PROC") ? 0 : 1);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            if (!writeAll("T" + std::to_string(t)))
                ++failed;
        });
    for (auto& th : threads)
        th.join();
    int st = 0;
    waitpid(kid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(failed.load(), 0);
    std::vector<std::string> sections = {"PROC"};
    for (int t = 0; t < kThreads; ++t)
        sections.push_back("T" + std::to_string(t));
    for (const auto& section : sections)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(
                usap_get_value_i32(F(), section.c_str(), ("K" + std::to_string(k)).c_str(), -1),
                (kRounds - 1) * 1000 + k)
                << section << "/K" << k;
}

// A writer killed at arbitrary moments (also between writing the temporary file and
// renaming it) never leaves a torn file: each read sees a complete, consistent state.
TEST_F(ConfigStoreTest, KilledWriterLeavesTheOldFileIntact) {
    usap_set_param_value(F(), "S", "PAD", std::string(4000, 'p').c_str());
    usap_set_value_i64(F(), "S", "N", 0);
    usap_set_value_i64(F(), "S", "CHECK", 0);
    long long lastSeen = 0;
    for (int round = 0; round < 40; ++round) {
        pid_t kid = fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            for (long long i = lastSeen;; ++i) {
                usap_set_value_i64(F(), "S", "N", i);
                usap_set_value_i64(F(), "S", "CHECK", i * 7);
            }
        }
        usleep(2000 + (round * 997) % 5000);
        kill(kid, SIGKILL);
        waitpid(kid, nullptr, 0);
        std::string text = Read();
        ASSERT_NE(text.find("[S]"), std::string::npos) << "round " << round;
        ASSERT_NE(text.find("PAD=" + std::string(4000, 'p') + "\n"), std::string::npos);
        long long n = usap_get_value_i32(F(), "S", "N", -1);
        long long check = usap_get_value_i32(F(), "S", "CHECK", -1);
        ASSERT_GE(n, lastSeen);
        // CHECK is written after N: it belongs to this N or the one before.
        ASSERT_TRUE(check == n * 7 || check == (n - 1) * 7) << n << " " << check;
        lastSeen = n;
    }
    // A stale temporary from a killed writer does not block the next write.
    EXPECT_EQ(usap_set_value_i64(F(), "S", "N", 1), 0);
    EXPECT_EQ(usap_get_value_i32(F(), "S", "N", -1), 1);
}

}  // namespace
