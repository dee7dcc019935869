#include <gtest/gtest.h>

#include <string>

#include "common/JsonText.h"
#include "utilif/JDocument.h"

TEST(JsonText, EscapesOnlyWhatJsonRequires) {
    struct {
        std::string in, out;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"2024-05-01 10:00:00", "2024-05-01 10:00:00"},
        {"\xe7\xad\x96\xe7\x95\xa5\xe5\x90\x8c\xe6\xad\xa5",
         "\xe7\xad\x96\xe7\x95\xa5\xe5\x90\x8c\xe6\xad\xa5"},
        {"a/b'c", "a/b'c"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir\\", "C:\\\\dir\\\\"},
        {"l1\nl2\r\t\b\f", "l1\\nl2\\r\\t\\b\\f"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x1f\x7f", "\\u001f\x7f"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonText::Escape(c.in), c.out) << c.in;
    EXPECT_EQ(JsonText::Escape(static_cast<const char*>(nullptr)), "");
}

TEST(JsonText, EveryByteRoundTripsThroughAParser) {
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    // Invalid UTF-8 is kept as it is; the parser checks JSON syntax, not encoding.
    halden_orvane::JDocument doc;
    ASSERT_TRUE(doc.Parse("{\"k\":\"" + JsonText::Escape(all) + "\"}")) << doc.ErrorText();
    EXPECT_EQ(doc.Value("k"), all);
}
