#include <gtest/gtest.h>

#include <string>

#include "utilif/Digest.h"

using halden_orvane::Digest;

TEST(DigestTest, Md5HexOfKnownVectors) {
    // RFC 1321's test suite.
    struct Case {
        const char* text;
        const char* hex;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Digest::Md5Hex(c.text), c.hex) << c.text;
        const auto md = Digest::Md5(c.text);
        EXPECT_EQ(Digest::Hex(md.data(), md.size()), c.hex) << c.text;
    }
    // Bytes after a NUL count: the digest is of the whole view.
    EXPECT_NE(Digest::Md5Hex(std::string("a\0b", 3)), Digest::Md5Hex("a"));
}

TEST(DigestTest, HexIsTwoLowerCaseDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(Digest::Hex(bytes, sizeof bytes), "000fa0ff5c");
    EXPECT_EQ(Digest::Hex(bytes, 0), "");
}
