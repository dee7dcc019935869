// The console program in a temporary installation root: its options, the menu rules, the
// languages and encodings of its screens, the instance lock, and an agent that runs,
// one that does not and one that does not answer.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "console_session.h"
#include "utilif/ConfigStore.h"

using namespace std::chrono_literals;
using orvtest::AgentRoot;
using orvtest::ConsoleSession;
using orvtest::Occurrences;
using orvtest::Slurp;
using orvtest::WaitUntil;

namespace {

const char* const kMenuPrompt = "Your Choice: ";
const char* const kNotRegistered =
    "Agent is not registered yet, please register to data center before controlling service.";

// The output of the iconv command for bytes in encoding from.
std::string IconvCommand(const std::string& bytes, const char* from, const char* to,
                         const std::string& tmp) {
    std::ofstream(tmp, std::ios::binary) << bytes;
    return orvtest::CommandOutput(std::string("iconv -f ") + from + " -t " + to + " '" + tmp + "'");
}

class ConsoleAlone : public ::testing::Test {
  protected:
    // The console with the whole input given at once; input ends after it.
    orvtest::ProcResult Run(const std::vector<std::string>& args, const std::string& input) {
        const std::string in = root_.Path("input" + std::to_string(++runs_));
        std::ofstream(in, std::ios::binary) << input;
        orvtest::Child c = root_.Start("tovisk", args, {}, in);
        return c.Wait(120s);
    }
    AgentRoot root_{{"tovisk"}};
    int runs_ = 0;
};

TEST_F(ConsoleAlone, InformationOptionsEndWithSeven) {
    orvtest::ProcResult r = Run({"-v", "-i"}, "");
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.out.rfind("============================================================\n"
                          "Version: Orvane Release V3.6.4\nProduct Build: 20810\nCompiled time: ",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("\nPlatform version: TRUMAL Platform\n\n"), std::string::npos);
    EXPECT_EQ(r.out.find("system:"), std::string::npos) << "-v ends the program before -i";

    r = Run({"-i"}, "");
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.out.rfind("system:", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nplateForm:"), std::string::npos) << r.out;

    const std::string usage =
        "USAGE: tovisk [-options]\n"
        "Options:\n"
        "    -l <level> Set log level, available levels:\n"
        "               DEBUG, INFO, WARN, ERROR, OFF\n"
        "    -L <lang>  ui language, available values:\n"
        "               c: chinese, e: english(default)\n"
        "    -e         encod:eg -e zh_CN.UTF-8\n"
        "    -d         debug mode\n"
        "    -v         Show version information\n"
        "    -i         Show sys information\n"
        "    -h, -?     Show this information\n";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-h"}, {"-?"}, {"-x"}, {"-l"}, {"-L", "c", "-h", "-v"}}) {
        r = Run(args, "q\n");
        EXPECT_EQ(r.exitCode, 7) << args[0];
        EXPECT_EQ(r.out, usage) << args[0];
    }
    EXPECT_FALSE(std::ifstream(root_.Path("var/log/tovisk.log"))) << "no log before the menu";
}

// What the menu does with each answer, with no agent installed: item 2 reads "Service
// not running" and leads to the not-registered text.
TEST_F(ConsoleAlone, MenuAnswers) {
    struct {
        const char* input;
        int menus;       // times the menu is drawn
        int notRunning;  // times item 2's action ran
    } cases[] = {
        {"q\n", 1, 0},
        {"Q\n", 1, 0},
        {"0\n5\nx\nquit\n-2\nq\n", 6, 0},
        {"\xff\nq\n", 2, 0},  // a word that converts to nothing is an empty word
        {"2abc\n\nq\n", 2, 1},
        {"2\n\n2\n\nq\n", 3, 2},
        {"", 1, 0},         // end of input at the menu ends the console
        {"2\n", 2 - 1, 1},  // and at the pause too
        {"   \n\n", 1, 0},
    };
    for (const auto& c : cases) {
        orvtest::ProcResult r = Run({"-e", "UTF-8"}, c.input);
        EXPECT_EQ(r.exitCode, 0) << c.input;
        EXPECT_FALSE(r.timedOut) << c.input;
        EXPECT_EQ(Occurrences(r.out, kMenuPrompt), c.menus) << c.input << r.out;
        EXPECT_EQ(Occurrences(r.out, kNotRegistered), c.notRunning) << c.input;
        EXPECT_NE(r.out.find("2) Service not running\n"), std::string::npos);
        EXPECT_NE(r.out.find("1) Register Agent\n"), std::string::npos);
    }
}

// The pause after a menu choice waits for a line of its own: the choice's line end is not
// taken as the key.
TEST_F(ConsoleAlone, PauseDoesNotEndOnTheChoicesOwnLine) {
    orvtest::ProcResult r = Run({"-e", "UTF-8"}, "3\n2\n\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Occurrences(r.out, "Press any key"), 1) << r.out;
    EXPECT_EQ(Occurrences(r.out, kNotRegistered), 0) << "the pause took \"2\"\n" << r.out;
    EXPECT_EQ(Occurrences(r.out, kMenuPrompt), 2);
}

// Status of a host where no agent runs: said at once, with no command sent.
TEST_F(ConsoleAlone, StatusWithoutAgent) {
    root_.SetConfig("LOCAL_NODE", "NAME", "agent-a");
    root_.SetConfig("LOCAL_NODE", "SSID", "ssid-a");
    root_.SetConfig("VENDOR", "VENDOR_SNAME", "Acme");
    orvtest::ProcResult r = Run({"-e", "UTF-8", "-d"}, "3\n\nq\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string screen =
        "\n"
        "********************************* General ***********************************\n"
        "Agent Name: agent-a\n"
        "Agent Version: v3.6.4.20810\n"
        "Compile Time: ";
    EXPECT_NE(r.out.find(screen), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("\nSSID: ssid-a\n"
                   "******************************* System Status *******************************\n"
                   "Service Status: stopped\n"
                   "Data Center: unregistered\n"
                   "Audit Engine: unregistered\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nAcme Database Audit System - Agent Management Console\n"
                         "----------------------------------------\n"
                         "Checking agent status, please wait..."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("SendSig"), std::string::npos) << "no command without an agent";
    EXPECT_NE(r.err.find("pellorn not running!"), std::string::npos) << r.err;
    // Logged on standard error only: -d writes no log file.
    EXPECT_FALSE(std::ifstream(root_.Path("var/log/tovisk.log")));
    EXPECT_NE(r.err.find("] tovisk("), std::string::npos) << "console line prefix\n" << r.err;
    EXPECT_NE(r.err.find("usr already specify encoding:UTF-8"), std::string::npos);
    EXPECT_NE(r.err.find("tovisk v3.6.4.20810("), std::string::npos);
    EXPECT_NE(r.err.find("tovisk stopped."), std::string::npos);
}

TEST_F(ConsoleAlone, LogFileAndDefaultEncoding) {
    orvtest::ProcResult r = Run({}, "q\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string log = Slurp(root_.Path("var/log/tovisk.log"));
    EXPECT_NE(log.find("platform windows set default encoding "), std::string::npos) << log;
    EXPECT_NE(log.find("starting..."), std::string::npos) << log;
    // Each line: time, level, [pid], context below the console's source folder.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n?[0-9-]+ [0-9:.]+ DEBUG \[[0-9]+\] )"
                                                  R"(tovisk\([0-9]+\): platform windows)")))
        << log;
    r = Run({"-l", "ERROR"}, "q\n");
    EXPECT_EQ(Occurrences(Slurp(root_.Path("var/log/tovisk.log")), "starting..."), 2)
        << "the start line prints at every level";
    EXPECT_EQ(Occurrences(Slurp(root_.Path("var/log/tovisk.log")), "default encoding"), 1);
}

// Chinese screens in UTF-8 and in GBK carry the same text; GBK bytes are what iconv makes.
TEST_F(ConsoleAlone, ChineseInUtf8AndGbk) {
    const std::string input = "3\n\nq\n";
    orvtest::ProcResult utf8 = Run({"-L", "c", "-e", "UTF-8"}, input);
    orvtest::ProcResult gbk = Run({"-L", "C", "-e", "GBK"}, input);
    EXPECT_EQ(utf8.exitCode, 0);
    EXPECT_EQ(gbk.exitCode, 0);
    for (const char* text :
         {"数据库审计系统-审计代理控制台", "1）注册代理", "2）未启动", "请选择：",
          "服务状态：未启用", "审计引擎：未注册", "正在检测代理状态......"})
        EXPECT_NE(utf8.out.find(text), std::string::npos) << text << "\n" << utf8.out;
    EXPECT_NE(gbk.out, utf8.out);
    // The compile time differs by nothing: both runs are the same program.
    EXPECT_EQ(IconvCommand(gbk.out, "GBK", "UTF-8", root_.Path("gbk.txt")), utf8.out);
    EXPECT_EQ(IconvCommand(utf8.out, "UTF-8", "GBK", root_.Path("utf8.txt")), gbk.out);

    // -L x keeps English; a later -L replaces an earlier one.
    EXPECT_NE(Run({"-L", "x", "-e", "UTF-8"}, "q\n").out.find("Q) Quit"), std::string::npos);
    EXPECT_NE(Run({"-L", "c", "-L", "e", "-e", "UTF-8"}, "q\n").out.find("Q) Quit"),
              std::string::npos);
}

// An encoding iconv does not know: every screen blank, every word empty; input's end
// still ends the console.
TEST_F(ConsoleAlone, UnknownEncodingShowsNothing) {
    orvtest::ProcResult r = Run({"-e", "NO-SUCH-CODESET", "-d"}, "q\n2\n3\nq\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "") << "only the pause's own prompt could show, and no pause came";
    EXPECT_EQ(Occurrences(r.err, "pellorn not running!"), 5) << "the menu was drawn 5 times";
}

// A second console waits, saying why, in its own language and encoding, until the first
// has ended.
TEST_F(ConsoleAlone, SecondConsoleWaitsForTheFirst) {
    ConsoleSession first(root_, {"-e", "UTF-8"});
    ASSERT_TRUE(first.WaitFor(kMenuPrompt)) << first.Out();
    ConsoleSession second(root_, {"-L", "c", "-e", "GBK"});
    const std::string waitText =
        IconvCommand("另一个实例正在运行中，请等待其退出或按Ctrl + C结束等待\n", "UTF-8", "GBK",
                     root_.Path("w"));
    ASSERT_TRUE(second.WaitFor(waitText, 1, 30s)) << second.Out();
    second.Type("q\n");
    EXPECT_FALSE(WaitUntil([&] { return !second.Proc().Running(); }, 1s))
        << "the second console went on while the first runs";
    EXPECT_EQ(second.Out(), waitText) << "nothing but the waiting text";

    first.Type("q\n");
    orvtest::ProcResult r1 = first.Proc().Wait(30s);
    EXPECT_EQ(r1.exitCode, 0);
    orvtest::ProcResult r2 = second.Proc().Wait(30s);
    EXPECT_EQ(r2.exitCode, 0);
    EXPECT_NE(IconvCommand(r2.out, "GBK", "UTF-8", root_.Path("w2")).find("请选择："),
              std::string::npos);
}

}  // namespace
