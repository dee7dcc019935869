#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "utilif/FileReader.h"

using halden_orvane::FileReader;

namespace {

class FileReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-reader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

// Reads in blocks land in the caller's buffer in file order; the end reads as 0 again
// and again.
TEST_F(FileReaderTest, ReadsTheFileInOrder) {
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += static_cast<char>(i * 7 + i / 251);
    std::ofstream(dir_ + "/f", std::ios::binary) << text;
    FileReader r;
    ASSERT_TRUE(r.Open(dir_ + "/f", true));
    EXPECT_TRUE(r.IsOpen());
    std::string got;
    char buf[4099];
    long n;
    while ((n = r.Read(buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(r.Read(buf, sizeof buf), 0);
    EXPECT_EQ(got, text);
    // Reopening starts at the beginning.
    ASSERT_TRUE(r.Open(dir_ + "/f", false));
    ASSERT_EQ(r.Read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), text.substr(0, 3));
    r.Close();
    EXPECT_FALSE(r.IsOpen());
}

TEST_F(FileReaderTest, RefusesWhatItCannotRead) {
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        bool regularOnly;
        int error;
    } cases[] = {
        {dir_ + "/none", false, ENOENT},
        {dir_, true, EINVAL},
        {dir_ + "/fifo", true, EINVAL},
    };
    for (const auto& c : cases) {
        FileReader r;
        errno = 0;
        EXPECT_FALSE(r.Open(c.path, c.regularOnly)) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
        EXPECT_FALSE(r.IsOpen()) << c.path;
    }
    // Without regularOnly a device reads as the device does.
    FileReader r;
    ASSERT_TRUE(r.Open("/dev/null", false));
    char c;
    EXPECT_EQ(r.Read(&c, 1), 0);
}

}  // namespace
