// The console in a real terminal (a tmux pane running sh), typed at key by key: the menu
// draws and echoes what is typed, the pause waits for one key of its own, a hidden read
// shows nothing of what is typed, and echo and line mode are back after every way out,
// Ctrl+C included.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "console_session.h"
#include "tests/support/Prerequisite.h"

using namespace std::chrono_literals;
using orvtest::AgentRoot;
using orvtest::Occurrences;
using orvtest::WaitUntil;

namespace {

class Terminal : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0)
            ORV_SKIP_MISSING() << "tmux is missing";
        socket_ = "orv-tovisk-" + std::to_string(getpid());
        // sh keeps no line editor of its own, so the pane's mode is what the programs left.
        ASSERT_EQ(std::system((Tmux() + " new-session -d -s t -x 160 -y 60 'env LANG=C.UTF-8 "
                                        "PS1=\"$ \" sh'")
                                  .c_str()),
                  0);
        Keys("cd '" + root_.Dir() + "'", true);
    }
    void TearDown() override {
        if (!socket_.empty())
            std::system((Tmux() + " kill-server >/dev/null 2>&1").c_str());
    }
    std::string Tmux() const { return "tmux -L " + socket_; }
    // Types text literally, then Enter when asked.
    void Keys(const std::string& text, bool enter) {
        std::string quoted = "'";
        for (char c : text)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        std::system((Tmux() + " send-keys -t t -l " + quoted).c_str());
        if (enter)
            Key("Enter");
    }
    void Key(const std::string& name) { std::system((Tmux() + " send-keys -t t " + name).c_str()); }
    void Clear() {
        Keys("clear", true);
        std::system((Tmux() + " clear-history -t t").c_str());
        WaitUntil([&] { return Screen().find("clear") == std::string::npos; }, 10s);
    }
    // The pane with its history, lines joined.
    std::string Screen() {
        return orvtest::CommandOutput(Tmux() + " capture-pane -p -J -S - -t t 2>/dev/null");
    }
    bool WaitScreen(const std::string& text, int n = 1) {
        return WaitUntil([&] { return Occurrences(Screen(), text) >= n; }, 30s);
    }
    // The terminal's mode as sh sees it after a program ended.
    std::string TermFlags() {
        Clear();
        Keys(
            "stty -a | tr ' ' '\\n' | grep -x -e -echo -e echo -e -icanon -e icanon | tr '\\n' ,; "
            "echo END",
            true);
        EXPECT_TRUE(WaitScreen(",END"));
        const std::string s = Screen();
        const size_t end = s.rfind(",END");
        const size_t start = s.rfind('\n', end);
        return s.substr(start + 1, end - start);
    }

    AgentRoot root_{{"tovisk"}};
    std::string socket_;
};

TEST_F(Terminal, MenuPauseAndModeOnEveryWayOut) {
    Keys("./bin/tovisk -e UTF-8", true);
    ASSERT_TRUE(WaitScreen("Your Choice: ")) << Screen();
    const std::string menu = Screen();
    for (const char* line :
         {" Database Audit System - Agent Management Console",
          "----------------------------------------", "1) Register Agent", "2) Service not running",
          "3) System Status", "4) Monitor Interface", "Q) Quit"})
        EXPECT_NE(menu.find(std::string(line) + "\n"), std::string::npos) << line << menu;

    // What is typed at the menu is echoed; the status screen then waits for a key.
    Keys("3", true);
    ASSERT_TRUE(WaitScreen("Press any key to continue . . . ")) << Screen();
    EXPECT_NE(Screen().find("Your Choice: 3\n"), std::string::npos) << Screen();
    EXPECT_NE(Screen().find("Service Status: stopped\n"), std::string::npos) << Screen();
    // The choice's own line end is no key press: the menu does not come back by itself.
    EXPECT_FALSE(WaitUntil([&] { return Occurrences(Screen(), "Your Choice: ") >= 2; }, 1500ms))
        << Screen();
    // One key, no Enter, ends the pause, and is not shown.
    Keys("x", false);
    ASSERT_TRUE(WaitScreen("Your Choice: ", 2)) << Screen();
    EXPECT_EQ(Screen().find("x\n"), std::string::npos) << Screen();

    // Ctrl+C at the pause: the console ends and the terminal is as before.
    Keys("3", true);
    ASSERT_TRUE(WaitScreen("Press any key to continue . . . ", 2)) << Screen();
    Key("C-c");
    ASSERT_TRUE(WaitScreen("$ ", 1)) << Screen();
    EXPECT_EQ(TermFlags(), "icanon,echo,") << Screen();

    // Quit and end of input (Ctrl+D at the menu) both end it with 0.
    Clear();
    Keys("./bin/tovisk -e UTF-8; echo rc=$?", true);
    ASSERT_TRUE(WaitScreen("Your Choice: ")) << Screen();
    Keys("q", true);
    ASSERT_TRUE(WaitScreen("rc=0")) << Screen();
    Clear();
    Keys("./bin/tovisk -e UTF-8; echo rc=$?", true);
    ASSERT_TRUE(WaitScreen("Your Choice: ")) << Screen();
    Key("C-d");
    ASSERT_TRUE(WaitScreen("rc=0")) << Screen();
    EXPECT_EQ(TermFlags(), "icanon,echo,");
}

TEST_F(Terminal, HiddenReadShowsNothingAndEchoComesBack) {
    const std::string probe = std::string(ORV_BUILD_DIR) + "/tests/bin/tovisk_term_probe";
    Keys("'" + probe + "'", true);
    ASSERT_TRUE(WaitScreen("Password:")) << Screen();
    Keys("s3cret", false);
    // Give the terminal the chance to echo; then nothing of it may show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Screen().find("s3cret"), std::string::npos) << Screen();
    Key("Enter");
    ASSERT_TRUE(WaitScreen("[got:s3cret] echo:on")) << Screen();
    EXPECT_EQ(TermFlags(), "icanon,echo,");

    // Ctrl+C in the middle of a hidden read.
    Clear();
    Keys("'" + probe + "'", true);
    ASSERT_TRUE(WaitScreen("Password:")) << Screen();
    Keys("abc", false);
    Key("C-c");
    EXPECT_EQ(TermFlags(), "icanon,echo,") << Screen();
    // And a typed line shows again.
    Clear();
    Keys("echo visible-again", false);
    EXPECT_TRUE(WaitScreen("echo visible-again")) << Screen();
    Key("Enter");
}

}  // namespace
