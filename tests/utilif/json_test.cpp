#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "utilif/JDocument.h"
#include "utilif/JsonBuilder.h"
#include "utilif/Logger.h"

using halden_orvane::JDocument;
using halden_orvane::JNode;
using halden_orvane::JsonBuilder;

TEST(JDocument, ParseAcceptsOnlyWholeJsonTexts) {
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"{}", true},   {" [1, 2] \n", true},  {"\"s\"", true},
        {"0", true},    {"", false},           {"{", false},
        {"{}x", false}, {"{\"a\":1,}", false}, {"<html>502</html>", false},
    };
    for (const auto& c : cases) {
        JDocument doc;
        EXPECT_EQ(doc.Parse(c.text), c.ok) << c.text;
        EXPECT_EQ(doc.IsValid(), c.ok) << c.text;
        EXPECT_EQ(doc.ErrorText().empty(), c.ok) << c.text;
    }
    JDocument doc;
    ASSERT_TRUE(doc.Parse("{\"a\":1}"));
    EXPECT_FALSE(doc.Parse("nope"));
    EXPECT_EQ(doc.ValueI32("a", -1), -1) << "a failed parse leaves no stale root";
    EXPECT_FALSE(doc.Parse(static_cast<const char*>(nullptr)));
}

// A peer's text nested 100,000 deep once overflowed the parser's stack; brackets inside
// strings are text and do not count.
TEST(JDocument, DeepNestingFailsInsteadOfOverflowing) {
    const auto nested = [](int depth, const char* open, const char* close) {
        std::string t;
        for (int i = 0; i < depth; ++i)
            t += open;
        for (int i = 0; i < depth; ++i)
            t += close;
        return t;
    };
    const int limit = JDocument::kMaxDepth;
    JDocument doc;
    EXPECT_TRUE(doc.Parse(nested(limit, "[", "]"))) << doc.ErrorText();
    EXPECT_EQ(doc.ToString(false), nested(limit, "[", "]"));
    EXPECT_FALSE(doc.Parse(nested(limit + 1, "[", "]")));
    EXPECT_NE(doc.ErrorText().find("nested deeper"), std::string::npos) << doc.ErrorText();
    EXPECT_FALSE(doc.Parse(nested(100000, "{\"a\":[", "]}")));
    EXPECT_FALSE(doc.Parse(std::string(100000, '[')));
    EXPECT_TRUE(doc.Parse("{\"t\":\"" + std::string(100000, '[') + "\\\"{\"}"));
    EXPECT_EQ(doc.Value("t", "").size(), 100002u);
}

TEST(JNode, MemberConversionsAndDefaults) {
    JDocument doc;
    ASSERT_TRUE(doc.Parse(R"({"s":"text","n":8080,"neg":-7,"big":4294967296,"d":3.0,"f":1.5,
        "t":true,"z":null,"ns":"42","bad":"4x","o":{"k":[1,"x"]},"e":""})"));
    struct {
        const char* name;
        std::string text;
        int i32;
    } cases[] = {
        {"s", "text", -1},
        {"n", "8080", 8080},
        {"neg", "-7", -7},
        {"big", "4294967296", -1},  // out of 32-bit range
        {"d", "3.0", 3},
        {"f", "1.5", -1},
        {"t", "true", -1},
        {"z", "dflt", -1},
        {"ns", "42", 42},
        {"bad", "4x", -1},
        {"o", R"({"k":[1,"x"]})", -1},
        {"e", "", -1},
        {"absent", "dflt", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(doc.Value(c.name, "dflt"), c.text) << c.name;
        EXPECT_EQ(doc.ValueI32(c.name, -1), c.i32) << c.name;
    }
    EXPECT_EQ(doc.ValueI64("big", -1), 4294967296LL);
    EXPECT_TRUE(doc.ValueBool("t", false));
    EXPECT_TRUE(doc.ValueBool("s", true)) << "a non-boolean gives the default";
    // Chains through missing members and non-containers stay safe.
    EXPECT_EQ(doc["o"]["k"].At(1).AsString(), "x");
    EXPECT_FALSE(doc["o"]["nope"]["deeper"].IsValid());
    EXPECT_FALSE(doc["s"].At(0).IsValid());
    EXPECT_EQ(doc["o"]["k"].At(9).AsI32(5), 5);
}

TEST(JNode, IteratorWalksArraysAndObjectsInOrder) {
    JDocument doc;
    ASSERT_TRUE(doc.Parse(R"({"list":[{"type":0},{"type":4},7],"obj":{"b":1,"a":2},"s":"x"})"));
    std::string seen;
    for (JNode::Iterator it(doc["list"]); it.Next();)
        seen += std::to_string(it->ValueI32("type", -1)) + ",";
    EXPECT_EQ(seen, "0,4,-1,");
    seen.clear();
    for (JNode::Iterator it(doc["obj"]); it.Next();)
        seen += std::string(it.Name()) + "=" + it->AsString() + ",";
    EXPECT_EQ(seen, "b=1,a=2,") << "object members keep their document order";
    for (const char* scalar : {"s", "missing"}) {
        JNode::Iterator it(doc[scalar]);
        EXPECT_FALSE(it.Next()) << scalar;
    }
    EXPECT_EQ(doc["list"].Size(), 3u);
    EXPECT_EQ(doc["obj"].Size(), 2u);
}

TEST(JNode, ToStringCompactAndPretty) {
    JDocument doc;
    ASSERT_TRUE(doc.Parse(R"( { "data" : [ {"ip":"10.0.0.1","port":1521} ] } )"));
    EXPECT_EQ(doc["data"].ToString(false), R"([{"ip":"10.0.0.1","port":1521}])");
    EXPECT_EQ(doc.ToString(true),
              "{\n    \"data\": [\n        {\n            \"ip\": \"10.0.0.1\",\n"
              "            \"port\": 1521\n        }\n    ]\n}");
    EXPECT_EQ(JNode().ToString(false), "");
}

TEST(JsonBuilder, QuotesTextsSoThatTheyParseBack) {
    const std::string nasty = "quote\" back\\slash\nline\ttab \x01 \xe4\xb8\xad /";
    JsonBuilder b;
    b.StartObject().Int("errcode", -2).String("errmsg", nasty).EndObject();
    EXPECT_TRUE(b.IsComplete());
    JDocument doc;
    ASSERT_TRUE(doc.Parse(b.ToString())) << b.ToString();
    EXPECT_EQ(doc.Value("errmsg"), nasty);
    EXPECT_EQ(b.ToString().substr(0, 25), "{\"errcode\":-2,\"errmsg\":\"q");

    JsonBuilder n;
    n.StartObject().String("a", "abcdef", 3).String("b", nullptr).EndObject();
    EXPECT_EQ(n.ToString(), R"({"a":"abc","b":""})");
}

// The bytes of a string value that the data center gets in the agent's requests: only what
// JSON requires is escaped; UTF-8 and other bytes are kept as they are.
TEST(JsonBuilder, EscapesOnlyWhatJsonRequires) {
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
        {"\x01\x1f\x7f", "\\u0001\\u001F\x7f"},
        {"\xff\xfe\xc3", "\xff\xfe\xc3"},
        {"", ""},
    };
    for (const auto& c : cases) {
        JsonBuilder b;
        b.String(nullptr, c.in);
        EXPECT_EQ(b.ToString(), "\"" + c.out + "\"") << c.in;
    }
}

TEST(JsonBuilder, EveryByteRoundTripsThroughAParser) {
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    JsonBuilder b;
    b.StartObject().String("k", all).EndObject();
    // Invalid UTF-8 is kept as it is; the parser checks JSON syntax, not encoding.
    JDocument doc;
    ASSERT_TRUE(doc.Parse(b.ToString())) << b.ToString();
    EXPECT_EQ(doc.Value("k"), all);
}

TEST(JsonBuilder, PrettyLayoutOfReports) {
    JsonBuilder b(true);
    b.StartObject()
        .String("ssid", "abc")
        .Int("cpu_usage", 5)
        .Uint64("mem_total", 17179869184ULL)
        .StartArray("if")
        .EndArray()
        .EndObject();
    EXPECT_EQ(b.ToString(),
              "{\n    \"ssid\": \"abc\",\n    \"cpu_usage\": 5,\n"
              "    \"mem_total\": 17179869184,\n    \"if\": []\n}");
}

TEST(JsonBuilder, ArraysNodesAndMisuse) {
    JDocument src;
    ASSERT_TRUE(src.Parse(R"({"ip":"::1","port":23})"));
    JsonBuilder b;
    b.StartArray().Node(nullptr, src).Int("ignored-name", 21).StartObject().EndObject().EndArray();
    EXPECT_EQ(b.ToString(), R"([{"ip":"::1","port":23},21,{}])");
    EXPECT_TRUE(b.IsComplete());

    JsonBuilder open;
    open.StartObject().Int("a", 1);
    EXPECT_FALSE(open.IsComplete()) << "an object still open";

    // Unnamed values inside objects, mismatched ends and second top-level values
    // would give broken JSON: they are refused.
    JsonBuilder unnamed;
    unnamed.StartObject().Int(nullptr, 1).EndObject();
    JsonBuilder mismatched;
    mismatched.StartObject().EndArray();
    JsonBuilder twoRoots;
    twoRoots.Int(nullptr, 1).Int(nullptr, 2);
    for (JsonBuilder* bad : {&unnamed, &mismatched, &twoRoots}) {
        EXPECT_TRUE(bad->Failed());
        EXPECT_FALSE(bad->IsComplete());
    }
}

// A peer's number that does not fit the width read is refused with the default, and the
// refusal names the member and the value; absent or non-numeric members are not logged.
TEST(JNode, OutOfRangeMembersAreLoggedWithNameAndValue) {
    const std::string path = "/tmp/orv-json-" + std::to_string(getpid()) + ".log";
    Logger* log = log_create();
    ASSERT_EQ(log_open(log, path.c_str(), halden_orvane::LOG_WARN, 0, 0), 0);
    OrvCoreSetLogger(log);
    JDocument doc;
    ASSERT_TRUE(doc.Parse(R"({"port":4294967297,"id":"2147483648","cmd":-2147483649,
        "huge":18446744073709551615,"ok":7,"word":"x"})"));
    EXPECT_EQ(doc.ValueI32("port", -1), -1);
    EXPECT_EQ(doc.ValueI32("id", -1), -1);
    EXPECT_EQ(doc.ValueI32("cmd", -1), -1);
    EXPECT_EQ(doc.ValueI64("huge", -1), -1);
    EXPECT_EQ(doc.ValueI32("ok", -1), 7);
    EXPECT_EQ(doc.ValueI32("word", -1), -1);
    EXPECT_EQ(doc.ValueI32("absent", -1), -1);
    OrvCoreSetLogger(nullptr);
    log_destroy(log);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(path.c_str());
    const std::string text = ss.str();
    for (const char* line :
         {"port value 4294967297 out of range", "id value 2147483648 out of range",
          "cmd value -2147483649 out of range", "huge value 18446744073709551615 out of range"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("ok value"), std::string::npos) << text;
    EXPECT_EQ(text.find("word value"), std::string::npos) << text;
    EXPECT_EQ(text.find("absent"), std::string::npos) << text;
}
