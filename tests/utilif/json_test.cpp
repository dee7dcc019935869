#include <gtest/gtest.h>

#include <string>

#include "utilif/JDocument.h"
#include "utilif/JsonBuilder.h"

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
