// Screens: conversion of the pieces to the console's encoding, the words read back, and
// the end of the console when input ends.
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Display.h"
#include "Language.h"
#include "tests/support/StdinFrom.h"
#include "utilif/Encoding.h"

namespace {

using halden_orvane::Encoding;

using orvtest::StdinFrom;

std::string Gbk(const std::string& utf8) {
    std::string out;
    EXPECT_TRUE(Encoding<512>::Convert("UTF-8", "GBK", utf8, out));
    return out;
}

class Screens : public ::testing::Test {
  protected:
    void SetUp() override { lang_.Init(); }
    // What Display printed for the items in print-only mode.
    std::string Shown(std::vector<std::string> items, std::string encoding) {
        _DISPLAY s;
        s.items = std::move(items);
        testing::internal::CaptureStdout();
        Display(s, encoding, &lang_);
        return testing::internal::GetCapturedStdout();
    }
    // The word a read-mode screen stores for the typed input.
    std::string Read(const std::string& typed, std::string encoding, int mode = DISPLAY_READ) {
        StdinFrom in(typed);
        _DISPLAY s;
        s.mode = mode;
        s.items = {"prompt: "};
        testing::internal::CaptureStdout();
        Display(s, encoding, &lang_);
        testing::internal::GetCapturedStdout();
        return s.input;
    }
    Language_Chinese lang_;
};

TEST_F(Screens, PiecesInTheConsoleEncoding) {
    const std::string zh = "请选择：";
    struct {
        std::vector<std::string> items;
        const char* encoding;
        std::string shown;
    } cases[] = {
        {{"1）", "注册代理", "\n"}, "", "1）注册代理\n"},  // no encoding: bytes unchanged
        {{"1）", "注册代理", "\n"}, "UTF-8", "1）注册代理\n"},
        {{zh, "\n"}, "GBK", Gbk(zh) + "\n"},
        // What the target cannot hold is dropped, the rest stays.
        {{"SSID：", "abc"}, "ASCII", "SSIDabc"},
        // A target iconv does not know shows nothing at all.
        {{zh, "\n", "abc"}, "NO-SUCH-CODESET", ""},
        // A name too long for the 32-byte target buffer cannot be opened either.
        {{"abc"}, "UTF-8-WITH-A-VERY-LONG-NAME-X", ""},
        {{"", "x", ""}, "UTF-8", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Shown(c.items, c.encoding), c.shown) << c.encoding;
}

TEST_F(Screens, LongPieceIsShownWhole) {
    std::string big;
    for (int i = 0; i < 400; ++i)
        big += "审";  // 1200 bytes of UTF-8, 800 of GBK: more than one 512-byte buffer
    const std::string gbk = Shown({big}, "GBK");
    EXPECT_EQ(gbk.size(), 800u);
    EXPECT_EQ(gbk, Gbk(big));
    EXPECT_EQ(Shown({big + "end"}, "UTF-8"), big + "end");
    std::string ascii(5000, 'a');
    EXPECT_EQ(Shown({ascii}, "ASCII"), ascii);
}

TEST_F(Screens, WordsReadBackInUtf8) {
    EXPECT_EQ(Read("  first second\n", "UTF-8"), "first");
    EXPECT_EQ(Read(Gbk("代理一") + "\n", "GBK"), "代理一");
    EXPECT_EQ(Read("word\n", ""), "word");
    EXPECT_EQ(Read("word\n", "NO-SUCH-CODESET"), "") << "an unknown encoding reads empty";
    EXPECT_EQ(Read("\xff\xfe\n", "UTF-8"), "") << "bytes that are no UTF-8 are dropped";
    EXPECT_EQ(Read("s3cr\"et\n", "UTF-8", DISPLAY_HIDDEN), "s3cr\"et");
}

TEST_F(Screens, RestOfTheLineStaysForTheNextRead) {
    StdinFrom in("a b\n");
    std::string enc = "UTF-8";
    _DISPLAY s;
    s.mode = DISPLAY_READ;
    testing::internal::CaptureStdout();
    Display(s, enc, &lang_);
    EXPECT_EQ(s.input, "a");
    Display(s, enc, &lang_);
    EXPECT_EQ(s.input, "b");
    testing::internal::GetCapturedStdout();
}

TEST_F(Screens, NoLanguageNoScreen) {
    _DISPLAY s;
    s.mode = DISPLAY_READ;
    s.items = {"text"};
    s.input = "kept";
    std::string enc = "UTF-8";
    testing::internal::CaptureStdout();
    Display(s, enc, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.input, "kept");
}

TEST_F(Screens, PauseTakesALineOfItsOwn) {
    StdinFrom in("3\nnext\n");
    std::string enc = "UTF-8";
    _DISPLAY s;
    s.mode = DISPLAY_READ;
    testing::internal::CaptureStdout();
    Display(s, enc, &lang_);
    s.mode = DISPLAY_PAUSE;
    s.items = {"paused"};
    Display(s, enc, &lang_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "paused"
              "Press any key to continue . . . \n");
    EXPECT_EQ(getchar(), EOF) << "the pause used the line \"next\"";
}

// At the end of input the console ends with 0 from whichever prompt reads.
TEST_F(Screens, EndOfInputEndsTheConsole) {
    for (int mode : {DISPLAY_READ, DISPLAY_PAUSE, DISPLAY_HIDDEN}) {
        EXPECT_EXIT(
            {
                StdinFrom in(mode == DISPLAY_PAUSE ? "" : " \n ");
                _DISPLAY s;
                s.mode = mode;
                std::string enc = "UTF-8";
                Display(s, enc, &lang_);
                fprintf(stderr, "returned");
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(0), "")
            << "mode " << mode;
    }
}

}  // namespace
