#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utilif/OptionScan.h"

using halden_orvane::OptionScan;

namespace {

// "letter" or "letter=argument" for each option, in the order the scan returns them.
std::string Scan(std::vector<std::string> args, const char* letters) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    OptionScan scan(static_cast<int>(args.size()), argv.data(), letters);
    std::string out;
    for (int c; (c = scan.Next()) != -1;) {
        out += out.empty() ? "" : " ";
        out += static_cast<char>(c);
        if (scan.Argument())
            out += "=" + std::string(scan.Argument());
    }
    return out;
}

}  // namespace

TEST(OptionScanTest, ReturnsOptionsWithTheirArguments) {
    struct Case {
        std::vector<std::string> args;
        const char* expect;
    };
    const char* letters = "+?hi:Dsv";
    const Case cases[] = {
        {{"prog"}, ""},
        {{"prog", "-D", "-i", "eth0"}, "D i=eth0"},
        {{"prog", "-ieth0", "-Ds"}, "i=eth0 D s"},  // attached argument, grouped letters
        {{"prog", "-x"}, "?"},                      // unknown letter, nothing printed
        {{"prog", "-i"}, "?"},                      // missing argument
        {{"prog", "-D", "--", "-s"}, "D"},          // "--" ends the options
        {{"prog", "-D", "file", "-s"}, "D"},        // '+': the first non-option ends them
        {{"prog", "-i", "-s"}, "i=-s"},             // the next word is the argument
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        EXPECT_EQ(Scan(c.args, letters), c.expect) << joined;
    }
}

TEST(OptionScanTest, EveryScanStartsAtTheFirstArgument) {
    EXPECT_EQ(Scan({"prog", "-s", "-i", "a"}, "+i:s"), "s i=a");
    // A scan that ended early leaves nothing behind for the next one.
    EXPECT_EQ(Scan({"prog", "-s", "stop", "-i", "b"}, "+i:s"), "s");
    EXPECT_EQ(Scan({"prog", "-i", "c"}, "+i:s"), "i=c");
}
