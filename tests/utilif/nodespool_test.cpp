// The node client's disk spool: order, bound, rotation and deletion after delivery,
// what a later run finds, a record torn by a crash, and the sequence reservation
// renewed on the spool's own thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utilif/NodeSpool.h"

using halden_orvane::NodeSpool;
namespace fs = std::filesystem;

namespace {

class NodeSpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nodespool.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/var/spool";  // parents made by Open
    }
    void TearDown() override { fs::remove_all(fs::path(dir_).parent_path().parent_path()); }

    // count records of message payloads "<seq>:" padded to size bytes, from seq first.
    static std::vector<unsigned char> Records(uint64_t first, uint64_t count, size_t size) {
        std::vector<unsigned char> out;
        for (uint64_t seq = first; seq < first + count; ++seq) {
            std::string payload = std::to_string(seq) + ":";
            payload.resize(size, 'x');
            const size_t at = out.size();
            out.resize(at + NodeSpool::kPrefix + 8 + payload.size());
            unsigned char* frame = out.data() + at + NodeSpool::kPrefix;
            const uint32_t n = static_cast<uint32_t>(payload.size());
            frame[0] = static_cast<unsigned char>(n >> 24);
            frame[1] = static_cast<unsigned char>(n >> 16);
            frame[2] = static_cast<unsigned char>(n >> 8);
            frame[3] = static_cast<unsigned char>(n);
            frame[4] = 128;
            memcpy(frame + 8, payload.data(), payload.size());
            NodeSpool::Seal(out.data() + at, seq, 8 + payload.size());
        }
        return out;
    }
    static bool Append(NodeSpool& s, uint64_t first, uint64_t count, size_t size) {
        const std::vector<unsigned char> r = Records(first, count, size);
        return s.Append(r.data(), r.size(), count, first, first + count - 1);
    }
    // Every unread message: its sequence number, checked against its payload.
    static std::vector<uint64_t> ReadAll(NodeSpool& s) {
        std::vector<uint64_t> seqs;
        while (s.UnreadMessages() > 0) {
            const size_t before = seqs.size();
            s.Read(1 << 20, [&](uint64_t seq, const unsigned char* frame, size_t len) {
                const std::string payload(reinterpret_cast<const char*>(frame) + 8, len - 8);
                EXPECT_EQ(payload.substr(0, payload.find(':')), std::to_string(seq));
                seqs.push_back(seq);
            });
            if (seqs.size() == before)
                break;
        }
        return seqs;
    }
    size_t SegmentFiles() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            n += e.path().extension() == ".spool";
        return n;
    }

    // The reservation's end as the file on disk has it.
    uint64_t ReservedOnDisk() const {
        std::ifstream in(dir_ + "/sequence");
        uint64_t end = 0;
        in >> end;
        return end;
    }

    std::string dir_;
};

// Holds the renewal thread, standing for a disk that takes long to sync, until opened.
class Gate {
  public:
    void Pass() {
        std::unique_lock<std::mutex> lk(mtx_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lk, [this] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lk(mtx_);
        open_ = true;
        cv_.notify_all();
    }
    bool WaitEntered(int n) {
        std::unique_lock<std::mutex> lk(mtx_);
        return cv_.wait_for(lk, kLimit, [&] { return entered_ >= n; });
    }
    static constexpr auto kLimit = std::chrono::seconds(30);

  private:
    std::mutex mtx_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

bool Eventually(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + Gate::kLimit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// Messages come back in order across rotated segments; a segment goes once every
// message in it is delivered; the bound refuses what does not fit.
TEST_F(NodeSpoolTest, KeepsOrderRotatesAndDeletesWhatWasDelivered) {
    NodeSpool s;
    ASSERT_TRUE(s.Open(dir_, 40u << 20));
    const uint64_t first = s.FirstSeq();
    // Appends of 7 MB: the one after the first segment passed 16 MiB starts a second.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(Append(s, first + i * 7000, 7000, 1024));
    EXPECT_EQ(SegmentFiles(), 2u);
    EXPECT_EQ(s.HeldMessages(), 28000u);
    EXPECT_FALSE(Append(s, first + 28000, 20000, 1024)) << "beyond the 40 MiB bound";
    EXPECT_LT(s.Room(), 20000u * 1024);
    const std::vector<uint64_t> seqs = ReadAll(s);
    ASSERT_EQ(seqs.size(), 28000u);
    for (size_t i = 0; i < seqs.size(); ++i)
        ASSERT_EQ(seqs[i], first + i);
    s.Release(first + 20998);
    EXPECT_EQ(SegmentFiles(), 2u) << "one message of the first segment is not delivered";
    s.Release(first + 20999);  // the first segment holds 21000 of them
    EXPECT_EQ(SegmentFiles(), 1u);
    EXPECT_EQ(s.HeldMessages(), 7000u);
    s.Release(first + 27999);
    EXPECT_EQ(SegmentFiles(), 0u);
    EXPECT_EQ(s.HeldMessages(), 0u);
    EXPECT_GE(s.Room(), 40u << 20);
}

// A later run finds what was not delivered, never what was, and numbers its own
// messages above everything an earlier run used.
TEST_F(NodeSpoolTest, LaterRunDeliversWhatIsLeftAndNumbersAboveIt) {
    uint64_t first = 0;
    {
        NodeSpool s;
        ASSERT_TRUE(s.Open(dir_, 64u << 20));
        first = s.FirstSeq();
        ASSERT_TRUE(Append(s, first, 100, 200));
        ASSERT_TRUE(Append(s, first + 100, 100, 200));
        s.Close(first + 200, first + 49);  // 50 delivered, the segment not yet released
    }
    NodeSpool again;
    ASSERT_TRUE(again.Open(dir_, 64u << 20));
    EXPECT_EQ(again.HeldMessages(), 150u);
    EXPECT_GE(again.FirstSeq(), first + 200);
    const std::vector<uint64_t> seqs = ReadAll(again);
    ASSERT_EQ(seqs.size(), 150u);
    EXPECT_EQ(seqs.front(), first + 50);
    EXPECT_EQ(seqs.back(), first + 199);

    // Older messages (those held in memory at a stop) go before what is on disk.
    NodeSpool third;
    fs::remove_all(dir_);
    ASSERT_TRUE(third.Open(dir_, 64u << 20));
    const uint64_t base = third.FirstSeq();
    ASSERT_TRUE(Append(third, base + 10, 5, 100));
    const std::vector<unsigned char> older = Records(base, 10, 100);
    ASSERT_TRUE(third.Prepend(older.data(), older.size(), 10, base, base + 9));
    const std::vector<uint64_t> all = ReadAll(third);
    ASSERT_EQ(all.size(), 15u);
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], base + i);
}

// A crash in the middle of an append: the torn record alone is lost, cut off the file
// and counted; the records before it and the segments after it are delivered.
TEST_F(NodeSpoolTest, TornRecordIsCutAndOnlyItIsLost) {
    uint64_t first = 0;
    std::string firstFile;
    {
        NodeSpool s;
        ASSERT_TRUE(s.Open(dir_, 64u << 20));
        first = s.FirstSeq();
        ASSERT_TRUE(Append(s, first, 100, 300));
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".spool")
                firstFile = e.path();
    }
    const uintmax_t whole = fs::file_size(firstFile);
    const struct {
        const char* name;
        uintmax_t cut;  // bytes removed from the end
        uint64_t left;
    } cases[] = {
        {"within the last frame", 100, 99},
        {"a whole record and part of the one before", 324 + 8, 98},
    };
    for (const auto& c : cases) {
        fs::resize_file(firstFile, whole - c.cut);
        NodeSpool s;
        ASSERT_TRUE(s.Open(dir_, 64u << 20)) << c.name;
        EXPECT_EQ(s.TornRecords(), 1u) << c.name;
        EXPECT_EQ(s.HeldMessages(), c.left) << c.name;
        EXPECT_EQ(fs::file_size(firstFile), (NodeSpool::kPrefix + 8 + 300) * c.left) << c.name;
        const std::vector<uint64_t> seqs = ReadAll(s);
        ASSERT_EQ(seqs.size(), c.left) << c.name;
        EXPECT_EQ(seqs.back(), first + c.left - 1) << c.name;
        s.Close(s.FirstSeq(), 0);
        // Put it back whole for the next case.
        fs::remove(firstFile);
        NodeSpool w;
        ASSERT_TRUE(w.Open(dir_, 64u << 20));
        ASSERT_TRUE(Append(w, first, 100, 300));
        w.Close(w.FirstSeq(), 0);
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".spool")
                firstFile = e.path();
    }

    // A torn segment followed by another: the later one is whole and comes after it.
    NodeSpool a;
    fs::remove_all(dir_);
    ASSERT_TRUE(a.Open(dir_, 64u << 20));
    const uint64_t base = a.FirstSeq();
    ASSERT_TRUE(Append(a, base, 10, 300));
    std::string head;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".spool")
            head = e.path();
    const std::vector<unsigned char> later = Records(base + 100, 10, 300);
    a.Close(base + 200, 0);
    {
        // The later segment as a new run would write it after a crash.
        NodeSpool b;
        ASSERT_TRUE(b.Open(dir_, 64u << 20));
        fs::resize_file(head, fs::file_size(head) - 5);
    }
    NodeSpool c;
    ASSERT_TRUE(c.Open(dir_, 64u << 20));
    EXPECT_EQ(c.TornRecords(), 1u);
    ASSERT_TRUE(c.Append(later.data(), later.size(), 10, base + 100, base + 109));
    const std::vector<uint64_t> seqs = ReadAll(c);
    ASSERT_EQ(seqs.size(), 19u);
    EXPECT_EQ(seqs[8], base + 8);
    EXPECT_EQ(seqs[9], base + 100);
}

// A renewal held on its thread (a slow disk) does not hold the numbers below the end
// already on disk; a number at that end waits until the renewal is synced; a later run
// after a crash numbers above every reserved number.
TEST_F(NodeSpoolTest, RenewalRunsAsideAndNoNumberPassesTheEndOnDisk) {
    constexpr uint64_t kHalf = NodeSpool::kReserveAhead / 2;
    Gate gate;
    uint64_t end = 0, renewed = 0;
    {
        NodeSpool s;
        s.SetRenewalHook([&] { gate.Pass(); });
        ASSERT_TRUE(s.Open(dir_, 0));
        const uint64_t first = s.FirstSeq();
        end = s.ReservedEnd();
        ASSERT_EQ(end, first + NodeSpool::kReserveAhead);
        EXPECT_EQ(ReservedOnDisk(), end);
        const struct {
            const char* what;
            uint64_t seq;
        } freeSeqs[] = {
            {"the first number", first},           {"before the renewal is due", first + kHalf - 1},
            {"the renewal due", first + kHalf},    {"during the renewal", first + kHalf + 1000},
            {"the last number reserved", end - 1},
        };
        for (const auto& c : freeSeqs) {
            auto call = std::async(std::launch::async, [&] { s.NoteSeq(c.seq); });
            const bool returned = call.wait_for(Gate::kLimit) == std::future_status::ready;
            if (!returned)
                gate.Open();  // lets the test end
            ASSERT_TRUE(returned) << c.what;
        }
        ASSERT_TRUE(gate.WaitEntered(1));  // the renewal is under way, held
        EXPECT_EQ(s.ReservationWaits(), 0u);
        EXPECT_EQ(s.ReservedEnd(), end);
        EXPECT_EQ(ReservedOnDisk(), end);

        auto atEnd = std::async(std::launch::async, [&] { s.NoteSeq(end); });
        const bool waited = Eventually([&] { return s.ReservationWaits() == 1; });
        const bool early = atEnd.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        gate.Open();
        EXPECT_TRUE(waited);
        EXPECT_FALSE(early) << "a number at the end on disk went out before the renewal";
        ASSERT_EQ(atEnd.wait_for(Gate::kLimit), std::future_status::ready);
        renewed = s.ReservedEnd();
        EXPECT_EQ(renewed, first + kHalf + NodeSpool::kReserveAhead);
        EXPECT_EQ(ReservedOnDisk(), renewed);
        // No Close: a crash.
    }
    NodeSpool again;
    ASSERT_TRUE(again.Open(dir_, 0));
    EXPECT_GE(again.FirstSeq(), renewed);
    EXPECT_GT(again.FirstSeq(), end);
}
