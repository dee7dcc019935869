// orv-engine-sink's frame reader against protobuf's parser: the same verdict and the same
// fields for every message, the agents' form read in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "agent_event.pb.h"
#include "tools/orv-engine-sink/PacketFrameReader.h"

namespace {

// Writes seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes
// ac 02. minBytes pads with empty groups without changing the value, so 42 in ten bytes is aa,
// eight times 80, then 00.
std::string Varint(uint64_t v, size_t minBytes = 1) {
    std::string out;
    while (v >= 0x80 || out.size() + 1 < minBytes) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    return out + static_cast<char>(v);
}

// The field number sits above the three bits of the wire type: Tag(5, 2) is 5 * 8 + 2 = 42, one
// byte. From field 16 on a tag needs two bytes.
std::string Tag(int field, int wireType) {
    return Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType));
}

// minBytes pads the value only; the tag keeps its shortest form.
std::string VarField(int field, uint64_t v, size_t minBytes = 1) {
    return Tag(field, 0) + Varint(v, minBytes);
}

// The length is in its shortest form too, so the cases with a padded length build the field by
// hand.
std::string BytesField(int field, const std::string& b) {
    return Tag(field, 2) + Varint(b.size()) + b;
}

// The serialized message as protobuf writes it (and the agents do).
std::string Serialized(uint32_t id, uint64_t sec, uint64_t usec, uint32_t link,
                       const std::string& data) {
    EventPacketFrameV1 f;
    f.set_pktid(id);
    f.set_pkttime(sec);
    f.set_pktusec(usec);
    f.set_linktype(link);
    f.set_pktdata(data);
    return f.SerializeAsString();
}

// Reads msg both ways; a failure names the message.
void ExpectSame(PacketFrameReader& reader, const std::string& msg, const std::string& what) {
    EventPacketFrameV1 f;
    // ParseFromArray would give the same verdict, but it logs an error for each message that lacks
    // a required field. The split keeps the thousands of damaged messages quiet.
    const bool want =
        f.ParsePartialFromArray(msg.data(), static_cast<int>(msg.size())) && f.IsInitialized();
    PacketFrameView v;
    const bool got = reader.Read(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), v);
    // A fatal failure leaves only this helper, not the calling test, so a long loop has to look
    // for it itself.
    ASSERT_EQ(got, want) << what;
    if (!want)
        return;
    EXPECT_EQ(v.pktId, f.pktid()) << what;
    EXPECT_EQ(v.pktTime, f.pkttime()) << what;
    EXPECT_EQ(v.pktUsec, f.pktusec()) << what;
    EXPECT_EQ(v.linkType, f.linktype()) << what;
    // Built from pointer and size because a frame may contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data), v.size), f.pktdata()) << what;
}

// The explicit 10 is needed because the literal starts with a zero byte, and without a length the
// string would end there. With "payload" the frame has 17 bytes.
const std::string kData = std::string("\x00\x1b\x21\x3c\x9d\xf8\x08\x00\x45\x00", 10) + "payload";

}  // namespace

TEST(SinkFrames, TheAgentsFormIsReadInPlace) {
    PacketFrameReader reader;
    struct Case {
        const char* what;
        uint32_t id;
        uint64_t sec, usec;
        uint32_t link;
        std::string data;
    } cases[] = {
        {"small numbers", 1, 1700000000, 12, 1, kData},
        {"empty frame", 0, 0, 0, 0, ""},
        {"the largest numbers", UINT32_MAX, UINT64_MAX, UINT64_MAX, UINT32_MAX, kData},
        // The agent widens times with sign: a time before 1970 takes ten bytes.
        {"a negative time", 7, static_cast<uint64_t>(int64_t{-1}),
         static_cast<uint64_t>(int64_t{-5}), 113, kData},
        {"a frame of 64 KiB", 99, 5, 999999, 1, std::string(65536, 'x')},
    };
    // ExpectSame keeps its view to itself, so the message is read again to see where the data
    // points. The 64 KiB frame also makes the length a three-byte varint.
    for (const Case& c : cases) {
        const std::string msg = Serialized(c.id, c.sec, c.usec, c.link, c.data);
        ExpectSame(reader, msg, c.what);
        PacketFrameView v;
        ASSERT_TRUE(reader.Read(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), v));
        EXPECT_FALSE(v.copied) << c.what;
        // pktData is the last field protobuf writes, so its bytes are the tail of the message.
        // Equal pointers prove they were not copied; for the empty frame it is the position just
        // past the end.
        EXPECT_EQ(reinterpret_cast<const char*>(v.data), msg.data() + msg.size() - c.data.size())
            << c.what;
    }
    // Five messages read twice each, and none may have been counted as slow.
    EXPECT_EQ(reader.Slow(), 0u);
}

// The table gives no expected verdicts: protobuf's own parse of the same bytes decides, so a row
// can be added without knowing the answer.
TEST(SinkFrames, OtherFormsGetProtobufsVerdict) {
    const std::string id = VarField(1, 42), sec = VarField(2, 1700000000), usec = VarField(3, 5),
                      link = VarField(4, 1), data = BytesField(5, kData);
    const std::string all = id + sec + usec + link + data;
    // Many rows sit on limits of the encoding. A tenth varint byte has room for one more bit of a
    // 64-bit value, yet 0x7f sets seven; 0x1234567890 keeps only 0x34567890 in a 32-bit field; the
    // tag 88 00 is a padded 8, field 1 as a varint.
    const struct {
        const char* what;
        std::string msg;
    } cases[] = {
        {"fields in another order", data + link + usec + sec + id},
        {"a field twice: the last one counts", VarField(1, 7) + all},
        {"pktData twice", all + BytesField(5, "second")},
        {"an unknown varint field after", all + VarField(9, 3)},
        {"an unknown field between", id + sec + BytesField(12, "x") + usec + link + data},
        {"unknown fixed32 and fixed64 fields", Tag(6, 5) + "abcd" + all + Tag(7, 1) + "abcdefgh"},
        {"an unknown group", all + Tag(8, 3) + VarField(1, 1) + Tag(8, 4)},
        {"a group left open", all + Tag(8, 3) + VarField(1, 1)},
        {"an end of group alone", all + Tag(8, 4)},
        {"a group ended by another number", all + Tag(8, 3) + Tag(9, 4)},
        {"wire type 6", all + Tag(10, 6)},
        {"wire type 7", all + Tag(10, 7)},
        {"field number 0", Tag(0, 0) + Varint(1) + all},
        {"no pktId", sec + usec + link + data},
        {"no linkType", id + sec + usec + data},
        {"no pktData", id + sec + usec + link},
        {"nothing", ""},
        {"pktId with the wrong wire type", Tag(1, 5) + "abcd" + sec + usec + link + data},
        {"pktId with the wrong wire type, then right", Tag(1, 5) + "abcd" + all},
        {"pktData as a varint", id + sec + usec + link + VarField(5, 3)},
        {"pktData longer than the message",
         id + sec + usec + link + Tag(5, 2) + Varint(100) + "ab"},
        {"a byte after pktData", all + std::string(1, '\0')},
        {"a pktId above 32 bits", VarField(1, 0x1234567890ull) + sec + usec + link + data},
        {"a pktId of ten bytes", VarField(1, 42, 10) + sec + usec + link + data},
        {"a ten-byte time ending in 0x7f",
         id + Tag(2, 0) + std::string(9, '\xff') + '\x7f' + usec + link + data},
        {"a varint of eleven bytes",
         id + Tag(2, 0) + std::string(10, '\x80') + '\x01' + usec + link + data},
        {"pktData's length in five bytes",
         id + sec + usec + link + Tag(5, 2) + Varint(kData.size(), 5) + kData},
        {"pktData's length in six bytes",
         id + sec + usec + link + Tag(5, 2) + Varint(kData.size(), 6) + kData},
        {"a tag in two bytes", std::string("\x88\x00", 2) + Varint(42) + sec + usec + link + data},
    };
    // One reader serves all rows, so a refused message is followed by others that must come out
    // unaffected.
    PacketFrameReader reader;
    for (const auto& c : cases)
        ExpectSame(reader, c.msg, c.what);
}

TEST(SinkFrames, DamagedMessagesGetProtobufsVerdict) {
    PacketFrameReader reader;
    // The id 300 takes two bytes and the times several, so cuts also fall inside a varint and not
    // only between fields.
    const std::string msg = Serialized(300, 1700000000, 654321, 1, kData);
    // Every cut of the message.
    for (size_t n = 0; n < msg.size(); ++n)
        ExpectSame(reader, msg.substr(0, n), "cut to " + std::to_string(n) + " bytes");
    // Random damage: bytes changed, inserted or removed, and the reader used throughout,
    // so a frame it holds from one message must not leak into the next.
    std::mt19937 rng(17);
    // The fixed seed and the plain remainders give the same messages on every run, so the number
    // in a failure's text is enough to find the message again.
    for (int i = 0; i < 20000; ++i) {
        std::string m = msg;
        const int edits = 1 + static_cast<int>(rng() % 3);
        // The test for empty protects the remainder below from a size of zero. With 34 bytes and
        // at most three edits it is not reached, but a shorter msg could get there.
        for (int e = 0; e < edits && !m.empty(); ++e) {
            // The position is always that of an existing byte, so an insertion lands before one
            // and never after the last.
            const size_t at = rng() % m.size();
            switch (rng() % 4) {
                case 0:
                    m[at] = static_cast<char>(rng());
                    break;
                case 1:  // the bytes most likely to change the structure
                    // 80 and ff carry the continuation bit and make a varint run on into the next
                    // bytes; the others end it. The index reaches all eight bytes, the leading
                    // zero included.
                    m[at] = "\x00\x01\x02\x05\x07\x7f\x80\xff"[rng() % 8];
                    break;
                case 2:
                    m.insert(at, 1, static_cast<char>(rng()));
                    break;
                default:
                    m.erase(at, 1);
            }
        }
        ExpectSame(reader, m, "damaged message " + std::to_string(i));
        // Stops at the first differing verdict, which would otherwise be followed by thousands
        // more. A differing field is not fatal and lets the loop go on.
        if (HasFatalFailure())
            return;
    }
}
