// Parts of the registration, unregistration and interface screens that need no peer:
// the agent-name rule, the forced-unregistration question and the interface table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Console.h"
#include "Language.h"
#include "MonitorInterface.h"
#include "Registration.h"
#include "Unregistration.h"

namespace {

// The English table as the active one, with output unconverted, for one test.
class ScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_.Init();
        saved_ = LGG;
        LGG = &table_;
        savedEnc_ = encod;
        encod.clear();
    }
    void TearDown() override {
        LGG = saved_;
        encod = savedEnc_;
    }
    // Everything the table's screen would print, in one text.
    static std::string Table(const std::vector<INTERFACE_INFORMATION>& list) {
        _DISPLAY screen;
        ProductMonitInfo(screen, list);
        std::string out;
        for (const std::string& item : screen.items)
            out += item;
        return out;
    }

    Languege_English table_;
    Language* saved_ = nullptr;
    std::string savedEnc_;
};

const std::string kRule = std::string(70, '-') + "\n";
const std::string kHead =
    "\n" + kRule + "|No.|Name              |Ip                                     |Status\n" +
    kRule;
const std::string kPrompt = "Please input the interface number (q/quit to exit):";

}  // namespace

TEST(AgentName, LengthAndCharacters) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"a", false},
        {"ab", true},
        {"A@b-c_9", true},
        {"abcdefghijklmnopqrst", true},    // 20 bytes
        {"abcdefghijklmnopqrstu", false},  // 21
        {"a.b", false},
        {"a b", false},
        {"", false},
        {"六个汉字字符", true},     // six Chinese characters, 18 bytes
        {"六个汉字字符字", false},  // seven: 21 bytes
        {"ab/../c", false},
        {"ab\"c", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentNameValid(c.name), c.valid) << c.name;
}

// The layout character for character: a three-address interface shows its number, name
// and status on the second line, a 20-byte name is shortened to 18 bytes.
TEST_F(ScreenTest, InterfaceTableLayout) {
    const std::vector<INTERFACE_INFORMATION> list = {
        {"1", "abcdefghijklmnopqrst", {"10.0.0.1", "10.0.0.2", "fe80::1"}, false},
        {"2", "lo", {"127.0.0.1"}, true},
        {"3", "et\"h0", {}, true},  // no address: no line, only the rule
        {"4", "eighteen-bytes-abc", {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4"}, false},
    };
    EXPECT_EQ(Table(list),
              kHead +
                  "|   |                  |10.0.0.1                               |      \n"
                  "|1  |abcde...klmnopqrst|10.0.0.2                               |[OFF] \n"
                  "|   |                  |fe80::1                                |      \n" +
                  kRule +
                  "|2  |lo                |127.0.0.1                              |[ON]  \n" +
                  kRule + kRule +
                  "|   |                  |10.1.0.1                               |      \n"
                  "|4  |eighteen-bytes-abc|10.1.0.2                               |[OFF] \n"
                  "|   |                  |10.1.0.3                               |      \n"
                  "|   |                  |10.1.0.4                               |      \n" +
                  kRule + kPrompt);
    EXPECT_EQ(Table({}), kHead + kPrompt) << "a failed fetch shows a table without rows";
}

// Pieces that run past their column overwrite what follows, and the status overwrites
// the address, instead of being cut; the line grows only past its width.
TEST_F(ScreenTest, InterfaceTableLongPieces) {
    const std::string addr = "2001:0db8:aaaa:bbbb:cccc:dddd:eeee:ffff%vlan100-uplink";
    EXPECT_EQ(
        Table({{"12345", "x", {addr, "::1"}, true}}),
        kHead + "|123|x                 |2001:0db8:aaaa:bbbb:cccc:dddd:eeee:ffff%[ON]100-uplink\n" +
            "|   |                  |::1                                    |      \n" + kRule +
            kPrompt);
}

TEST_F(ScreenTest, InterfaceTableInChinese) {
    Language_Chinese zh;
    zh.Init();
    LGG = &zh;
    EXPECT_EQ(Table({{"1", "eth0", {"10.0.0.1"}, true}, {"2", "eth1", {"10.0.0.2"}, false}}),
              kHead + "|1  |eth0              |10.0.0.1                               |[开] \n" +
                  kRule +
                  "|2  |eth1              |10.0.0.2                               |[关] \n" + kRule)
        << "the header stays English; the Chinese table has no prompt";
}

// Only Y, y, N and n end the question; other kinds are not asked at all.
TEST_F(ScreenTest, ForcedUnregistrationQuestion) {
    char path[] = "/tmp/orv-enquiry-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string input = "yes\nY\nno x\nn\nN\ny\n";
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    const int saved = dup(STDIN_FILENO);
    const int in = open(path, O_RDONLY);
    unlink(path);
    ASSERT_GE(in, 0);
    dup2(in, STDIN_FILENO);
    close(in);
    clearerr(stdin);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(EnquiryRegistby(ENQUIRY_CERTIFY));     // "yes" asked again, then Y
    EXPECT_FALSE(EnquiryRegistby(ENQUIRY_TIMEOUT));    // "no", "x" asked again, then n
    EXPECT_FALSE(EnquiryRegistby(ENQUIRY_EXCEPTION));  // N
    EXPECT_FALSE(EnquiryRegistby(0));                  // not asked
    EXPECT_FALSE(EnquiryRegistby(4));                  // not asked
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string certify =
        "\nAdministrator authentication failed, unregister forcibly? (y/n):";
    EXPECT_EQ(out, certify + certify +
                       "\nTimed out when connecting to data center, unregister forcibly? (y/n):"
                       "\nTimed out when connecting to data center, unregister forcibly? (y/n):"
                       "\nTimed out when connecting to data center, unregister forcibly? (y/n):"
                       "\nUnexpected server response, unregister forcibly? (y/n):");
    std::string rest;
    for (int c; (c = getchar()) != EOF;)
        rest += static_cast<char>(c);
    EXPECT_EQ(rest, "\ny\n") << "the kinds 0 and 4 read nothing";
    dup2(saved, STDIN_FILENO);
    close(saved);
    clearerr(stdin);
}
