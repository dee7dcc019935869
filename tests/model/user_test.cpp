// User identifiers and generated user names.
#include "user.h"

#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"

namespace {

using namespace halden_orvane;

TEST(UserUid, TextForms) {
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    struct Case {
        const char* what;
        void (*set)(UserUid&, const unsigned char*, const unsigned char*);
        const char* want;
    };
    const Case cases[] = {
        {"kind keeps its low 4 bits", [](UserUid& u, auto, auto) { u.Set(0x13, 2, "x"); }, "3-2-x"},
        {"sub in hex", [](UserUid& u, auto, auto) { u.Set(0xf, 0xab, "v"); }, "f-ab-v"},
        {"null value", [](UserUid& u, auto, auto) { u.Set(1, 0, nullptr); }, "1-0-"},
        {"by IPv4", [](UserUid& u, auto, auto) { u.SetByIp(0x21, IpAddress("10.1.2.3")); },
         "1-0-10.1.2.3"},
        {"by raw IPv6", [](UserUid& u, auto, const unsigned char* ip) { u.SetByIp(2, ip); },
         "2-0-2001:db8::1"},
        {"by MAC value",
         [](UserUid& u, const unsigned char* m, auto) { u.SetByMac(0x14, MacAddress(m)); },
         "4-0-00:1a:2b:3c:4d:5e"},
        {"by raw MAC", [](UserUid& u, const unsigned char* m, auto) { u.SetByMac(0x15, m); },
         "5-1-001a2b3c4d5e"},
        {"format", [](UserUid& u, auto, auto) { u.Format("%d-%s", 7, "z"); }, "7-z"},
        {"assign", [](UserUid& u, auto, auto) { u = "9-9-abc"; }, "9-9-abc"},
        {"assign null", [](UserUid& u, auto, auto) { u = nullptr; }, ""},
    };
    for (const Case& c : cases) {
        UserUid u("stale");
        c.set(u, mac, v6);
        EXPECT_STREQ(u.c_str(), c.want) << c.what;
    }
}

TEST(UserUid, TruncatesTo63Characters) {
    const std::string longText(100, 'q');
    UserUid a;
    a = longText.c_str();
    EXPECT_EQ(std::string(a.c_str()), longText.substr(0, 63));
    UserUid b;
    b.Set(1, 2, longText.c_str());
    EXPECT_EQ(std::string(b.c_str()), "1-2-" + longText.substr(0, 59));
    UserUid c;
    c.Format("%s%s", longText.c_str(), longText.c_str());
    EXPECT_EQ(std::string(c.c_str()).size(), 63u);
}

TEST(UserUid, HashIgnoresLetterCase) {
    UserUid lower("1-0-ab:cd"), upper("1-0-AB:CD"), other("1-0-ab:ce"), empty;
    EXPECT_EQ(lower.GetHashCode(), upper.GetHashCode());
    EXPECT_NE(lower.GetHashCode(), other.GetHashCode());
    EXPECT_EQ(empty.GetHashCode(), 0u);
    // h = h * 131 + toupper(c), in 64-bit arithmetic that wraps.
    EXPECT_EQ(UserUid("aB").GetHashCode(), uint64_t{'A'} * 131 + 'B');
    uint64_t h = 0;
    const std::string wide(40, 'z');
    for (size_t i = 0; i < wide.size(); ++i)
        h = h * 131 + 'Z';
    EXPECT_EQ(UserUid(wide.c_str()).GetHashCode(), h);
}

TEST(UserName, Modes) {
    const unsigned char raw[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const IpAddress ip("192.168.7.9");
    const MacAddress mac(raw);
    EXPECT_EQ(user_generate_name(ip, mac, 0), "User_192.168.7.9");
    EXPECT_EQ(user_generate_name(ip, mac, 1), "User_00.1a.2b.3c.4d.5e");
    UserNode node{IpAddress("::1"), mac};
    EXPECT_EQ(user_generate_name(&node, 0), "User_::1");
    EXPECT_EQ(user_generate_name(&node, 1), "User_00.1a.2b.3c.4d.5e");
    EXPECT_EQ(user_generate_name(nullptr, 0), "");

    LogCapture log;
    EXPECT_EQ(user_generate_name(ip, mac, 2), "");
    EXPECT_EQ(user_generate_name(&node, -1), "");
    const std::string text = log.Text();
    EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown user identify mode: 2"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown user identify mode: -1"), std::string::npos) << text;
}

}  // namespace
