// Both event schemas against the field tables they must keep, and their wire form
// against the protobuf compiler's own encoder.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EventHttpActionEx.h"
#include "TempDir.h"
#include "agent_event.pb.h"
#include "engine_event.pb.h"
#include "tests/support/Prerequisite.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

struct FieldRow {
    int number;
    const char* name;
    const char* type;  // scalar type name, or the message type's name
};
struct MessageRow {
    const char* name;
    std::vector<FieldRow> fields;
    FieldDescriptor::Label label = FieldDescriptor::LABEL_OPTIONAL;
};

// engine_event.proto, in schema order.
const std::vector<MessageRow> kEngineSchema = {
    {"EventUserNew",
     {{1, "userUid", "string"},
      {2, "gid", "uint32"},
      {3, "userName", "bytes"},
      {4, "cardId", "bytes"},
      {5, "userIp", "bytes"},
      {6, "userMac", "bytes"},
      {7, "lastOptTime", "uint64"},
      {9, "accountName", "bytes"},
      {10, "accountType", "uint32"},
      {11, "midwareId", "uint32"}}},
    {"EventUserUpdate",
     {{1, "userUid", "string"},
      {2, "userIp", "bytes"},
      {3, "userMac", "bytes"},
      {4, "type", "uint32"}}},
    {"EventUserOnline",
     {{1, "type", "uint32"},
      {2, "gid", "uint32"},
      {3, "userName", "bytes"},
      {4, "userIp", "bytes"},
      {5, "userMac", "bytes"},
      {6, "loginTime", "uint64"}}},
    {"EventUserOffline", {{1, "type", "uint32"}, {2, "userIp", "bytes"}}},
    {"EventDbSnBegin",
     {{1, "dbsId", "uint64"},      {2, "dbiId", "uint32"},       {3, "dbiIp", "bytes"},
      {4, "dbiPort", "uint32"},    {5, "userName", "bytes"},     {6, "appName", "bytes"},
      {7, "hostName", "bytes"},    {8, "hostUserName", "bytes"}, {9, "userUid", "string"},
      {10, "clientIp", "bytes"},   {11, "clientMac", "bytes"},   {12, "clientPort", "uint32"},
      {13, "loginTime", "uint64"}, {14, "loginUsec", "uint64"},  {15, "successful", "bool"},
      {16, "errcode", "int32"},    {17, "errmsg", "string"},     {18, "dbtype", "uint32"},
      {19, "inBytes", "uint32"},   {20, "outBytes", "uint32"}}},
    {"EventDbRedirect",
     {{1, "dbid", "uint32"},
      {2, "engingid", "uint32"},
      {3, "engingip", "string"},
      {4, "engingport", "uint32"}}},
    {"EventDbSnEnd", {{1, "dbsId", "uint64"}, {2, "logoutTime", "uint64"}}},
    {"EventDbSnUpdate",
     {{1, "dbsId", "uint64"},
      {2, "sqlCount", "uint32"},
      {3, "inBytes", "uint32"},
      {4, "outBytes", "uint32"}}},
    {"EventDbAction", {{1, "sqlId", "uint64"},
                       {2, "dbsId", "uint64"},
                       {3, "dboId", "uint32"},
                       {4, "urlId", "uint64"},
                       {5, "userUid", "string"},
                       {6, "accountName", "bytes"},
                       {7, "clientIp", "bytes"},
                       {8, "actionType", "uint32"},
                       {9, "sql", "bytes"},
                       {10, "bindVar", "bytes"},
                       {11, "result", "string"},
                       {12, "dbiId", "uint32"},
                       {13, "dbType", "uint32"},
                       {14, "dbName", "bytes"},
                       {15, "errorMsg", "bytes"},
                       {16, "errorCode", "uint32"},
                       {17, "affectedRows", "uint32"},
                       {18, "selectedRows", "uint32"},
                       {19, "selectedSize", "uint64"},
                       {20, "startTime", "uint64"},
                       {21, "startUsec", "uint64"},
                       {22, "endTime", "uint64"},
                       {23, "endUsec", "uint64"},
                       {24, "successful", "bool"},
                       {25, "clientMac", "bytes"},
                       {26, "dbiIp", "bytes"},
                       {27, "dbiPort", "uint32"},
                       {28, "triggerAlarm", "bool"},
                       {29, "isRecord", "uint32"},
                       {30, "matchPolicy", "string"}}},
    {"EventDbResult",
     {{1, "hash", "string"},
      {2, "startTime", "uint64"},
      {3, "startUsec", "uint64"},
      {4, "data", "bytes"}}},
    {"EventDbActionFail",
     {{1, "sqlId", "uint64"},
      {2, "dbiId", "uint32"},
      {3, "userUid", "string"},
      {4, "startTime", "uint64"},
      {5, "errorCode", "uint32"},
      {6, "errorMsg", "bytes"}}},
    {"EventDbActionRisk",
     {{1, "sqlId", "uint64"},
      {2, "dboId", "uint32"},
      {3, "dbiId", "uint32"},
      {4, "dbgId", "uint32"},
      {5, "userUid", "string"},
      {6, "startTime", "uint64"},
      {7, "operationType", "uint32"}}},
    {"EventDbActionPriv",
     {{1, "sqlId", "uint64"},
      {2, "dbiId", "uint32"},
      {3, "dbgId", "uint32"},
      {4, "userUid", "string"},
      {5, "startTime", "uint64"}}},
    {"EventDbSqlResultRel",
     {{1, "sqlId", "uint64"},
      {2, "policyId", "uint32"},
      {3, "userName", "bytes"},
      {4, "userIp", "bytes"}}},
    {"EventPolicyAction",
     {{1, "policyId", "uint32"},
      {2, "dbiId", "uint32"},
      {3, "dbiIp", "bytes"},
      {4, "userUid", "string"},
      {5, "clientIp", "bytes"},
      {6, "loginName", "bytes"},
      {7, "patternMd5", "bytes"},
      {8, "startTime", "uint64"}}},
    {"EventTelnetSnBegin",
     {{1, "sid", "uint64"},
      {2, "loginTime", "uint64"},
      {3, "clientIp", "bytes"},
      {4, "clientPort", "uint32"},
      {5, "clientMac", "bytes"},
      {6, "serverIp", "bytes"},
      {7, "serverPort", "uint32"},
      {8, "cmdCount", "uint32"},
      {9, "userUid", "string"},
      {15, "loginName", "bytes"}}},
    {"EventTelnetSnEnd", {{1, "sid", "uint64"}, {2, "logoutTime", "uint64"}}},
    {"EventTelnetSnUpdate", {{1, "sid", "uint64"}, {2, "cmdCount", "uint32"}}},
    {"EventTelnetAction",
     {{1, "cid", "uint64"},
      {2, "sid", "uint64"},
      {3, "startTime", "uint64"},
      {4, "dataLength", "uint32"},
      {5, "data", "bytes"}}},
    {"EventWarnTelnetAction",
     {{1, "alarmId", "uint64"},
      {2, "sid", "uint64"},
      {3, "cid", "uint64"},
      {4, "policyId", "uint32"},
      {5, "alarmTime", "uint64"},
      {6, "alarmValue", "bytes"},
      {7, "alarmLevel", "uint32"},
      {8, "alarmType", "uint32"},
      {9, "userUid", "string"},
      {10, "emailStatus", "uint32"},
      {11, "smsStatus", "uint32"},
      {12, "syslogStatus", "uint32"},
      {13, "blockStatus", "uint32"},
      {14, "pageStatus", "uint32"},
      {15, "snmpStatus", "uint32"}}},
    {"EventFtpSnBegin",
     {{1, "sid", "uint64"},
      {2, "loginTime", "uint64"},
      {3, "clientIp", "bytes"},
      {4, "clientPort", "uint32"},
      {5, "clientMac", "bytes"},
      {6, "serverIp", "bytes"},
      {7, "serverPort", "uint32"},
      {8, "cmdCount", "uint32"},
      {9, "userUid", "string"},
      {10, "loginName", "bytes"}}},
    {"EventFtpSnEnd", {{1, "sid", "uint64"}, {2, "logoutTime", "uint64"}}},
    {"EventFtpSnUpdate", {{1, "sid", "uint64"}, {2, "cmdCount", "uint32"}}},
    {"EventFtpAction",
     {{1, "cid", "uint64"},
      {2, "sid", "uint64"},
      {3, "startTime", "uint64"},
      {4, "clientIp", "bytes"},
      {5, "clientPort", "uint32"},
      {6, "dataLength", "uint32"},
      {7, "data", "bytes"}}},
    {"EventFtpActionUpdate",
     {{1, "sid", "uint64"}, {2, "clientIp", "bytes"}, {3, "clientPort", "uint32"}}},
    {"EventWarnFtpAction",
     {{1, "alarmId", "uint64"},
      {2, "sid", "uint64"},
      {3, "cid", "uint64"},
      {4, "policyId", "uint32"},
      {5, "alarmTime", "uint64"},
      {6, "alarmValue", "bytes"},
      {7, "alarmLevel", "uint32"},
      {8, "alarmType", "uint32"},
      {9, "userUid", "string"},
      {10, "emailStatus", "uint32"},
      {11, "smsStatus", "uint32"},
      {12, "syslogStatus", "uint32"},
      {13, "blockStatus", "uint32"},
      {14, "pageStatus", "uint32"},
      {15, "snmpStatus", "uint32"}}},
    {"EventBizAction", {{1, "bizId", "uint64"},      {2, "startTime", "uint64"},
                        {3, "startUsec", "uint64"},  {4, "endTime", "uint64"},
                        {5, "endUsec", "uint64"},    {6, "clientIp", "bytes"},
                        {7, "clientMac", "bytes"},   {8, "clientPort", "uint32"},
                        {9, "serverId", "uint32"},   {10, "serverName", "bytes"},
                        {11, "serverIp", "bytes"},   {12, "serverPort", "uint32"},
                        {30, "proto", "string"},     {31, "bizPattern", "bytes"},
                        {32, "bizPatId", "uint32"},  {33, "userUid", "string"},
                        {34, "userName", "bytes"},   {35, "bizSid", "bytes"},
                        {36, "bizRemarks", "bytes"}, {37, "candidateBizRemarks", "bytes"}}},
    {"EventHttpAction",
     {{1, "biz", "EventBizAction"},
      {10, "method", "bytes"},
      {11, "host", "bytes"},
      {12, "docpath", "bytes"},
      {13, "query", "bytes"},
      {14, "contentType", "bytes"},
      {15, "reqContentType", "bytes"},
      {16, "cookie", "bytes"},
      {17, "post", "bytes"},
      {18, "statusCode", "uint32"},
      {19, "statusMessage", "bytes"},
      {20, "rspContent", "bytes"},
      {21, "userAgent", "bytes"},
      {23, "referer", "bytes"},
      {24, "browserType", "bytes"},
      {25, "browserVersion", "bytes"},
      {26, "setcookie", "bytes"}}},
    {"EventWarnDbAction",
     {{1, "alarmId", "uint64"},       {2, "sqlId", "uint64"},        {3, "policyId", "uint32"},
      {4, "alarmTime", "uint64"},     {5, "alarmValue", "bytes"},    {6, "alarmLevel", "uint32"},
      {7, "dbsId", "uint64"},         {8, "dbiId", "uint32"},        {9, "userUid", "string"},
      {10, "clientPort", "uint32"},   {11, "clientIp", "bytes"},     {12, "alarmType", "uint32"},
      {13, "loginName", "bytes"},     {14, "loginSucceed", "bool"},  {15, "appName", "bytes"},
      {16, "dboId", "uint32"},        {17, "emailStatus", "uint32"}, {18, "smsStatus", "uint32"},
      {19, "syslogStatus", "uint32"}, {20, "blockStatus", "uint32"}, {21, "pageStatus", "uint32"},
      {22, "snmpStatus", "uint32"},   {23, "sql", "bytes"},          {24, "bindVar", "bytes"},
      {25, "dbiIp", "bytes"},         {26, "dbiPort", "uint32"}}},
    {"EventWarnDbResult",
     {{1, "alarmId", "uint64"},
      {2, "sqlId", "uint64"},
      {3, "policyId", "uint32"},
      {4, "alarmTime", "uint64"},
      {5, "alarmValue", "bytes"},
      {6, "alarmLevel", "uint32"},
      {7, "dbsId", "uint64"},
      {8, "dbiId", "uint32"},
      {9, "userUid", "string"},
      {10, "clientIp", "bytes"},
      {11, "emailStatus", "uint32"},
      {12, "smsStatus", "uint32"},
      {13, "syslogStatus", "uint32"},
      {14, "blockStatus", "uint32"},
      {15, "pageStatus", "uint32"},
      {16, "snmpStatus", "uint32"},
      {17, "result", "string"}}},
    {"EventWarnUrlAction",
     {{1, "alarmId", "uint64"},
      {2, "urlId", "uint64"},
      {3, "policyId", "uint32"},
      {4, "alarmTime", "uint64"},
      {5, "alarmValue", "bytes"},
      {6, "alarmLevel", "uint32"},
      {7, "appId", "uint32"},
      {8, "userUid", "string"},
      {9, "clientIp", "bytes"},
      {10, "emailStatus", "uint32"},
      {11, "smsStatus", "uint32"},
      {12, "syslogStatus", "uint32"},
      {13, "blockStatus", "uint32"},
      {14, "pageStatus", "uint32"},
      {15, "snmpStatus", "uint32"}}},
    {"EventIPMAC", {{1, "snmpIp", "bytes"}, {2, "Ip", "bytes"}, {3, "Mac", "bytes"}}},
    {"EventAsset",
     {{1, "create_time", "uint64"},
      {2, "dbi_id", "uint32"},
      {3, "schema", "string"},
      {4, "table", "string"},
      {5, "column", "string"},
      {6, "procedure", "string"}}},
};

std::string TypeOf(const FieldDescriptor* f) {
    return f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->full_name()
                                                      : f->type_name();
}

void ExpectSchema(const FileDescriptor* file, const std::vector<MessageRow>& want) {
    ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        const Descriptor* m = file->message_type(static_cast<int>(i));
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(m->full_name(), want[i].name);
        EXPECT_EQ(m->nested_type_count() + m->enum_type_count() + m->oneof_decl_count(), 0);
        ASSERT_EQ(m->field_count(), static_cast<int>(want[i].fields.size()));
        for (size_t j = 0; j < want[i].fields.size(); ++j) {
            const FieldDescriptor* f = m->field(static_cast<int>(j));
            const FieldRow& r = want[i].fields[j];
            EXPECT_EQ(f->number(), r.number) << r.name;
            EXPECT_EQ(f->name(), r.name);
            EXPECT_EQ(TypeOf(f), r.type) << r.name;
            EXPECT_EQ(f->label(), want[i].label) << r.name;
            if (file->syntax() == FileDescriptor::SYNTAX_PROTO3 &&
                f->type() != FieldDescriptor::TYPE_MESSAGE) {
                EXPECT_FALSE(f->has_presence()) << r.name << " must be a plain proto3 field";
            }
        }
    }
}

TEST(EventSchema, EngineEventsMatchTheirTable) {
    const FileDescriptor* file = EventUserNew::descriptor()->file();
    EXPECT_EQ(file->name(), "engine_event.proto");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), "");
    EXPECT_TRUE(file->options().cc_enable_arenas());
    EXPECT_EQ(file->message_type_count(), 33);
    ExpectSchema(file, kEngineSchema);
}

TEST(EventSchema, PacketFramesMatchTheirTable) {
    const std::vector<FieldRow> frame = {{1, "pktId", "uint32"},
                                         {2, "pktTime", "uint64"},
                                         {3, "pktUsec", "uint64"},
                                         {4, "linkType", "uint32"},
                                         {5, "pktData", "bytes"}};
    const FileDescriptor* file = EventPacketFrameV1::descriptor()->file();
    EXPECT_EQ(file->name(), "agent_event.proto");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->package(), "");
    EXPECT_TRUE(file->options().cc_enable_arenas());
    ExpectSchema(file, {{"EventPacketFrameV1", frame, FieldDescriptor::LABEL_REQUIRED},
                        {"EventPacketFrame", frame, FieldDescriptor::LABEL_OPTIONAL}});
}

// Runs the protobuf compiler's text-to-binary encoder on text for message type of file.
class ProtocEncoder : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(ORV_PROTOC, X_OK) != 0)
            ORV_SKIP_MISSING() << "protoc not found at " ORV_PROTOC;
        ASSERT_FALSE(dir_.Path().empty());
    }

    std::string Encode(const std::string& type, const char* file, const std::string& text) {
        const std::string in = dir_.Path() + "/in.txt", out = dir_.Path() + "/out.bin";
        std::ofstream(in, std::ios::binary) << text;
        const std::string cmd = std::string(ORV_PROTOC) +
                                " --proto_path=" ORV_SOURCE_DIR "/model --encode=" + type + " " +
                                file + " <" + in + " >" + out;
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd << "\n" << text;
        std::ifstream f(out, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Serializes msg, compares with protoc's bytes for text, and parses the bytes back.
    void ExpectWire(const Message& msg, const char* file, const std::string& text) {
        SCOPED_TRACE(msg.GetTypeName());
        const std::string want = Encode(msg.GetTypeName(), file, text);
        std::string got;
        ASSERT_TRUE(msg.SerializeToString(&got));
        EXPECT_EQ(got, want);
        EXPECT_EQ(msg.ByteSizeLong(), want.size());
        std::unique_ptr<Message> back(msg.New());
        ASSERT_TRUE(back->ParseFromString(want));
        EXPECT_EQ(back->SerializeAsString(), want);
        EXPECT_EQ(back->DebugString(), msg.DebugString());
    }

    TempDir dir_;
};

// Every field of every message set to a value that needs the wide end of its encoding.
void FillAll(Message* msg, int seed) {
    const Reflection* r = msg->GetReflection();
    const Descriptor* d = msg->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        const int n = f->number() + seed;
        switch (f->type()) {
            case FieldDescriptor::TYPE_UINT32:
                r->SetUInt32(msg, f, 0xffffff00u + static_cast<uint32_t>(n));
                break;
            case FieldDescriptor::TYPE_UINT64:
                r->SetUInt64(msg, f, 0xfffffffffff00000ull + static_cast<uint64_t>(n));
                break;
            case FieldDescriptor::TYPE_INT32:
                r->SetInt32(msg, f, -n);
                break;
            case FieldDescriptor::TYPE_BOOL:
                r->SetBool(msg, f, true);
                break;
            case FieldDescriptor::TYPE_STRING:
                r->SetString(msg, f, "\xe5\x90\x8d-" + f->name());
                break;
            case FieldDescriptor::TYPE_BYTES:
                r->SetString(msg, f, std::string("\x00\xff\n\"\\", 5) + f->name());
                break;
            case FieldDescriptor::TYPE_MESSAGE:
                FillAll(r->MutableMessage(msg, f), seed + 100);
                break;
            default:
                ADD_FAILURE() << "unexpected field type " << f->type_name();
        }
    }
}

TEST_F(ProtocEncoder, EveryEngineEventWithEveryFieldSet) {
    const FileDescriptor* file = EventUserNew::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) {
        std::unique_ptr<Message> msg(google::protobuf::MessageFactory::generated_factory()
                                         ->GetPrototype(file->message_type(i))
                                         ->New());
        FillAll(msg.get(), i);
        std::string text;
        ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(*msg, &text));
        ExpectWire(*msg, "engine_event.proto", text);
    }
}

TEST_F(ProtocEncoder, HandWrittenEventsEncodeAsProtocDoes) {
    EventDbAction a;
    a.set_sqlid(1);
    a.set_dbsid(18446744073709551615ull);
    a.set_dboid(3);
    a.set_urlid(300);
    a.set_useruid("1-0-10.0.0.1");
    a.set_accountname("sys");
    a.set_clientip("10.0.0.9");
    a.set_actiontype(4);
    a.set_sql("select '\xd6\xd0' from dual\n");
    a.set_bindvar(std::string("\0\1", 2));
    a.set_result("ok");
    a.set_dbiid(12);
    a.set_dbtype(13);
    a.set_dbname("orcl");
    a.set_errormsg("none");
    a.set_errorcode(4294967295u);
    a.set_affectedrows(17);
    a.set_selectedrows(18);
    a.set_selectedsize(1ull << 40);
    a.set_starttime(1700000000);
    a.set_startusec(999999);
    a.set_endtime(1700000001);
    a.set_endusec(1);
    a.set_successful(true);
    a.set_clientmac("00:1a:2b:3c:4d:5e");
    a.set_dbiip("10.0.0.2");
    a.set_dbiport(1521);
    a.set_triggeralarm(true);
    a.set_isrecord(1);
    a.set_matchpolicy("p1");
    ExpectWire(a, "engine_event.proto",
               R"(sqlId: 1 dbsId: 18446744073709551615 dboId: 3 urlId: 300
userUid: "1-0-10.0.0.1" accountName: "sys" clientIp: "10.0.0.9" actionType: 4
sql: "select '\326\320' from dual\n" bindVar: "\000\001" result: "ok" dbiId: 12
dbType: 13 dbName: "orcl" errorMsg: "none" errorCode: 4294967295 affectedRows: 17
selectedRows: 18 selectedSize: 1099511627776 startTime: 1700000000 startUsec: 999999
endTime: 1700000001 endUsec: 1 successful: true clientMac: "00:1a:2b:3c:4d:5e"
dbiIp: "10.0.0.2" dbiPort: 1521 triggerAlarm: true isRecord: 1 matchPolicy: "p1")");

    // A proto3 zero is not written: only the nested message and the status code remain.
    EventHttpAction h;
    h.mutable_biz()->set_proto("http");
    h.mutable_biz()->set_bizid(0);
    h.set_statuscode(200);
    ExpectWire(h, "engine_event.proto", R"(biz { proto: "http" } statusCode: 200)");

    EventDbSnBegin s;
    s.set_errcode(-1);
    s.set_successful(false);
    ExpectWire(s, "engine_event.proto", "errcode: -1");
    EXPECT_EQ(s.ByteSizeLong(), 12u) << "a negative int32 takes a ten-byte varint";
}

TEST_F(ProtocEncoder, PacketFrames) {
    EventPacketFrameV1 f;
    f.set_pktid(7);
    f.set_pkttime(1700000000);
    f.set_pktusec(123456);
    f.set_linktype(1);
    f.set_pktdata(std::string("\x00\x01\xff", 3));
    ExpectWire(
        f, "agent_event.proto",
        R"(pktId: 7 pktTime: 1700000000 pktUsec: 123456 linkType: 1 pktData: "\000\001\377")");

    // An empty payload is still written as field 5 of length 0.
    f.set_pktdata("");
    ExpectWire(f, "agent_event.proto",
               R"(pktId: 7 pktTime: 1700000000 pktUsec: 123456 linkType: 1 pktData: "")");
    std::string bytes = f.SerializeAsString();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x2a\x00", 2));

    EventPacketFrame loose;
    loose.set_pktid(1);
    ExpectWire(loose, "agent_event.proto", "pktId: 1");
}

TEST(PacketFrame, PresenceAndUnknownFields) {
    EventPacketFrameV1 f;
    f.set_pktid(1);
    f.set_pkttime(2);
    f.set_pktusec(3);
    f.set_pktdata("ab");
    EXPECT_FALSE(f.IsInitialized()) << "linkType is required";
    std::string partial;
    ASSERT_TRUE(f.SerializePartialToString(&partial));
    EXPECT_EQ(partial, std::string("\x08\x01\x10\x02\x18\x03\x2a\x02"
                                   "ab",
                                   10));
    EXPECT_EQ(f.ByteSizeLong(), partial.size());

    EventPacketFrameV1 strict;
    EXPECT_FALSE(strict.ParseFromString(partial));
    EventPacketFrame loose;
    EXPECT_TRUE(loose.ParseFromString(partial));
    EXPECT_TRUE(loose.IsInitialized());

    // Field 5 absent: the optional frame still parses.
    const std::string noData("\x08\x05\x20\x01", 4);
    ASSERT_TRUE(loose.ParseFromString(noData));
    EXPECT_FALSE(loose.has_pktdata());
    EXPECT_EQ(loose.linktype(), 1u);

    // Fields in any order, an unknown field 9 kept and written back after the known ones.
    f.set_linktype(228);
    const std::string shuffled = std::string(
                                     "\x2a\x02"
                                     "ab"
                                     "\x48\x63"
                                     "\x20\xe4\x01",
                                     9) +
                                 std::string("\x18\x03\x10\x02\x08\x01", 6);
    EventPacketFrameV1 back;
    ASSERT_TRUE(back.ParseFromString(shuffled));
    EXPECT_EQ(back.linktype(), 228u);
    EXPECT_EQ(back.SerializeAsString(), f.SerializeAsString() + std::string("\x48\x63", 2));
    EXPECT_EQ(back.ByteSizeLong(), shuffled.size());

    // A length that runs past the end is malformed.
    EXPECT_FALSE(
        loose.ParseFromString(std::string("\x2a\x05"
                                          "ab",
                                          4)));
}

TEST(EngineEvent, BytesTakeAnyTextStringsOnlyUtf8) {
    const std::string gbk("\xd6\xd0", 2);  // not UTF-8
    EventUserNew u;
    EXPECT_TRUE(u.ParseFromString("\x1a\x02" + gbk));  // field 3 userName, bytes
    EXPECT_EQ(u.username(), gbk);
    EXPECT_FALSE(u.ParseFromString("\x0a\x02" + gbk));  // field 1 userUid, string
    EXPECT_TRUE(u.ParseFromString("\x0a\x03\xe5\x90\x8d"));
}

TEST(EventHttpActionEx, UrlAndBizName) {
    struct Case {
        const char* proto;
        bool setBiz;
        const char* host;
        const char* docpath;
        const char* query;
        const char* url;
    };
    const Case cases[] = {
        {"http", true, "a", "/x", "", "http://a/x"},
        {"http", true, "a", "/x", "k=1", "http://a/x?k=1"},
        {"https", true, "h:8443", "/p/q", "a=1&b=2", "https://h:8443/p/q?a=1&b=2"},
        {"", false, "a", "/x", "", "://a/x"},
        {"", false, "", "", "q", "://?q"},
    };
    for (const Case& c : cases) {
        EventHttpAction h;
        if (c.setBiz)
            h.mutable_biz()->set_proto(c.proto);
        h.set_host(c.host);
        h.set_docpath(c.docpath);
        h.set_query(c.query);
        EXPECT_EQ(EventHttpActionEx(h).GetUrl(), c.url);
    }
    EventHttpAction nul;
    nul.set_host(std::string("a\0b", 3));
    EXPECT_EQ(EventHttpActionEx(nul).GetUrl(), std::string("://a\0b", 6));

    EventBizAction biz;
    EXPECT_EQ(GetBizName(&biz), "");
    biz.set_bizpattern("/login");
    EXPECT_EQ(GetBizName(&biz), "/login");
    biz.set_bizremarks("sign-in");
    EXPECT_EQ(GetBizName(&biz), "sign-in");
    EXPECT_EQ(GetBizName(nullptr), "");
}

}  // namespace
