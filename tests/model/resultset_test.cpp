// The paged result-set store: page accounting, reading back, saving, digest, and a cache
// shared by threads.
#include "resultset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TempDir.h"
#include "tests/support/Prerequisite.h"

namespace {

using namespace halden_orvane;

// Payload bytes one page holds. Budgets below are given as 512 bytes a page, so expectations about
// stored data use kPage and those about the budget use 512.
constexpr size_t kPage = RESULTSET_PAGE_DATA;

// Reference value for GetHash: digests s in one OpenSSL call and prints each byte as two
// lower-case hex digits, b leaving room for the terminator.
std::string Md5Hex(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", d[i]);
        hex += b;
    }
    return hex;
}

// The same n and seed give the same bytes on every run, so a failure can be repeated. The bytes
// may include zeros, quotes and line ends, hence comparisons by length.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Reads from where st stands to the current end. The caller keeps st, so a second call carries on
// from there instead of starting over.
std::string ReadBlocks(const ResultSet& rs, RESULTSET_READ_STATE& st) {
    std::string out;
    BYTE_BLOCK b;
    while (rs.Read(b, st)) {
        EXPECT_GT(b.len, 0u);
        out.append(b.data, b.len);
    }
    EXPECT_EQ(b.data, nullptr);
    return out;
}

// Reads from the start with its own state. An empty line returns 0, so the loop must end on a
// negative result only. size includes the terminator, which is checked at index n.
std::vector<std::string> ReadLines(const ResultSet& rs, int size) {
    std::vector<std::string> lines;
    std::vector<char> buf(static_cast<size_t>(size));
    RESULTSET_READ_STATE st;
    int n;
    while ((n = rs.ReadLine(buf.data(), size, st)) >= 0) {
        EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
        lines.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return lines;
}

TEST(ResultSetCache, PageBudget) {
    ResultSetCache cache;
    EXPECT_EQ(cache.Usage(), 0.0);
    EXPECT_TRUE(cache.Init(1000));
    // 1000 / 512 leaves one whole page; the odd 488 bytes buy nothing, so Size reports 512.
    EXPECT_EQ(cache.TotalPages(), 1u);
    EXPECT_EQ(cache.Size(), 512u);
    RESULTSET_PAGE* p = cache.Alloc();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->next, nullptr);
    EXPECT_EQ(cache.Alloc(), nullptr) << "a second page exceeds the budget";
    EXPECT_EQ(cache.Used(), 512u);
    EXPECT_EQ(cache.Free(), 0u);
    EXPECT_EQ(cache.Usage(), 1.0);

    // Shrinking the budget under held pages: they stay counted and nothing underflows.
    EXPECT_TRUE(cache.Init(0));
    EXPECT_EQ(cache.UsedPages(), 1u);
    // The budget is now 0 pages with 1 in use. A plain unsigned 0 - 1 would wrap to a huge count,
    // so the result has to stop at zero.
    EXPECT_EQ(cache.FreePages(), 0u);
    EXPECT_EQ(cache.Free(), 0u);
    // With a zero budget the ratio has no meaning; 0.0 is expected even though a page is held.
    EXPECT_EQ(cache.Usage(), 0.0);
    // With an argument Free gives a page back; without one it reports the free bytes. A page taken
    // under the old budget can still be returned, and null is ignored.
    cache.Free(p);
    cache.Free(nullptr);
    EXPECT_EQ(cache.UsedPages(), 0u);
    EXPECT_TRUE(cache.Init(4 * 512 + 511));
    EXPECT_EQ(cache.FreePages(), 4u);
    EXPECT_EQ(cache.Free(), 4u * 512);

    EXPECT_EQ(&ResultSetCache::Default(), &ResultSetCache::Default());
    // Holds as long as nothing earlier in this process has called Init on the shared instance.
    EXPECT_EQ(ResultSetCache::Default().TotalPages(), 0u) << "no pages before Init";
}

TEST(ResultSet, PageEdges) {
    struct Case {
        size_t len;
        size_t pages;
        size_t lastSize;
    };
    // Around the page boundary: kPage bytes must not open a second page, kPage + 1 opens one
    // holding a single byte, and 3 * kPage ends on a full page with no empty fourth.
    const Case cases[] = {{1, 1, 1}, {kPage, 1, kPage}, {kPage + 1, 2, 1}, {3 * kPage, 3, kPage}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        ResultSetCache cache;
        cache.Init(64 * 512);
        const std::string src = RandomBytes(c.len, 1);
        ResultSet rs(cache);
        EXPECT_EQ(rs.GetLastPage(), nullptr);
        EXPECT_EQ(rs.Append(src.data(), src.size()), src.size());
        EXPECT_EQ(cache.UsedPages(), c.pages);
        EXPECT_EQ(rs.GetPageSize(rs.GetLastPage()), c.lastSize);
        // A single page has no predecessor to look at, so prev is followed only from two pages up.
        if (c.pages > 1) {
            EXPECT_EQ(rs.GetPageSize(rs.GetLastPage()->prev), kPage);
        }
        RESULTSET_READ_STATE st;
        EXPECT_EQ(ReadBlocks(rs, st), src);
    }
}

TEST(ResultSet, EmptySetAndRefusedAppends) {
    LogCapture log;
    ResultSetCache cache;
    cache.Init(4 * 512);
    ResultSet rs(cache);
    RESULTSET_READ_STATE st;
    BYTE_BLOCK b;
    char ch;
    char line[8];
    EXPECT_FALSE(rs.Read(b, st));
    EXPECT_FALSE(rs.ReadByte(ch, st));
    EXPECT_EQ(rs.ReadLine(line, sizeof line, st), -1);
    EXPECT_EQ(rs.GetPageSize(nullptr), 0u);

    // Each refused append returns 0 and logs one line; null data and zero length are the first two
    // of the three counted below.
    EXPECT_EQ(rs.Append(nullptr, 3), 0u);
    EXPECT_EQ(rs.Append("abc", 0), 0u);
    EXPECT_EQ(rs.Append("abc", 3), 3u);
    // Asking for the hash closes the set: the next append is refused, and a second call must give
    // the same digest.
    EXPECT_STREQ(rs.GetHash(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(rs.Append("d", 1), 0u) << "no data after the digest is final";
    EXPECT_STREQ(rs.GetHash(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(cache.UsedPages(), 1u);

    const std::string text = log.Text();
    size_t count = 0;
    // Stepping p past each match keeps find from returning the same one again.
    for (size_t p = 0;
         (p = text.find("invalid data or resultset is end, data discard", p)) != std::string::npos;
         ++p)
        ++count;
    EXPECT_EQ(count, 3u) << text;
    EXPECT_NE(text.find(" DEBUG"), std::string::npos) << text;

    ResultSet none(cache);
    EXPECT_STREQ(none.GetHash(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ResultSet, OverflowKeepsWhatFits) {
    LogCapture log;
    ResultSetCache cache;
    cache.Init(2 * 512);
    const std::string src = RandomBytes(1000, 2);
    {
        ResultSet rs(cache);
        EXPECT_EQ(rs.Append(src.data(), 600), 600u);
        // The first 600 bytes already reach into the second page, so this append only tops that
        // page up. The return value is the count stored, not the count offered.
        EXPECT_EQ(rs.Append(src.data() + 600, 400), 2 * kPage - 600);
        EXPECT_NE(log.Text().find("result set store overflow, all or partial result set discard"),
                  std::string::npos);
        RESULTSET_READ_STATE st;
        EXPECT_EQ(ReadBlocks(rs, st), src.substr(0, 2 * kPage));
        // The digest covers the whole result as delivered, not the stored part.
        EXPECT_EQ(rs.GetHash(), Md5Hex(src));
        // rs is still alive and holds both pages, so a new set cannot store even one byte.
        ResultSet other(cache);
        EXPECT_EQ(other.Append("x", 1), 0u);
    }
    EXPECT_EQ(cache.UsedPages(), 0u) << "the destructor returns every page";
}

// Once a byte is refused, nothing later of the same set is stored, even when a page has come
// free meanwhile: the stored bytes are always a prefix of what was delivered.
TEST(ResultSet, OverflowStoresOnlyAPrefix) {
    // The holder takes one of three pages, leaving two for rs. The 600 bytes that follow are then
    // refused whole, stored for 100 bytes, or stored for kPage - 1 bytes, according to the case.
    struct Case {
        const char* what;
        size_t first;  // bytes appended before the overflow
    } cases[] = {
        {"overflow at a page end", 2 * kPage},
        {"overflow inside a page", 2 * kPage - 100},
        {"overflow of a page's start", kPage + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ResultSetCache cache;
        cache.Init(3 * 512);
        // Held by pointer so that its page can be released halfway through the test.
        auto holder = std::make_unique<ResultSet>(cache);
        ASSERT_EQ(holder->Append("h", 1), 1u) << "takes one page of the budget";
        ResultSet rs(cache);
        std::string delivered = RandomBytes(c.first, 7);
        size_t stored = rs.Append(delivered.data(), delivered.size());
        const std::string mid = RandomBytes(600, 8);
        delivered += mid;
        stored += rs.Append(mid.data(), mid.size());
        ASSERT_LT(stored, delivered.size()) << "the budget ran out";
        const size_t prefix = stored;
        // The holder gives its page back: room again, but not for this set.
        holder.reset();
        const std::string tail = "tail";
        delivered += tail;
        EXPECT_EQ(rs.Append(tail.data(), tail.size()), 0u);
        // Shows that the tail was refused because the set had overflowed, not for want of a page.
        EXPECT_GT(cache.FreePages(), 0u);
        RESULTSET_READ_STATE st;
        EXPECT_TRUE(ReadBlocks(rs, st) == delivered.substr(0, prefix)) << "not the prefix";
        // Has to come after the last append, since the digest closes the set.
        EXPECT_EQ(rs.GetHash(), Md5Hex(delivered)) << "the digest covers every byte delivered";
        EXPECT_NE(log.Text().find("result set store overflow, all or partial result set discard"),
                  std::string::npos);
    }
}

// A generated CSV-like text across many pages: quoted fields hold line ends, doubled
// quotes, and every few rows a line longer than the line buffer.
TEST(ResultSet, LargeAppendReadBack) {
    std::string src;
    std::vector<std::string> lines;
    for (int i = 0; i < 4000; ++i) {
        std::string line =
            std::to_string(i) + ",\"row " + std::to_string(i) + "\nsecond \"\"part\"\"\n\",plain";
        if (i % 97 == 0)
            line += std::string(300 + static_cast<size_t>(i % 7), 'w');
        lines.push_back(line);
        src += line + "\n";
    }
    // The last line has no line end and an open quote, so its inner line end must not split it.
    lines.push_back("\"unterminated\nquote");
    src += lines.back();

    ResultSetCache cache;
    // Twice the source size, because each page costs more budget than the payload it carries.
    cache.Init(src.size() * 2);
    ResultSet rs(cache);
    std::mt19937 rng(3);
    for (size_t off = 0; off < src.size();) {
        // Pieces of 1 to 1500 bytes make appends start and end at varied offsets within a page,
        // some of them spanning several pages.
        size_t n = std::min<size_t>(src.size() - off, 1 + rng() % 1500);
        ASSERT_EQ(rs.Append(src.data() + off, n), n);
        off += n;
    }
    // Rounded up: an append fills the last page before taking another, so the page count depends
    // on the total and not on how it was cut.
    EXPECT_EQ(cache.UsedPages(), (src.size() + kPage - 1) / kPage);

    RESULTSET_READ_STATE st;
    EXPECT_EQ(ReadBlocks(rs, st), src);

    std::string bytes;
    char ch;
    RESULTSET_READ_STATE bst;
    while (rs.ReadByte(ch, bst))
        bytes += ch;
    EXPECT_EQ(bytes, src);

    EXPECT_EQ(ReadLines(rs, 4096), lines);

    // With a buffer shorter than the long lines they arrive in pieces, nothing lost.
    std::string joined;
    for (const std::string& piece : ReadLines(rs, 256)) {
        EXPECT_LE(piece.size(), 255u);
        joined += piece;
    }
    // Only the line ends between lines are dropped; those inside quotes belong to the line and
    // stay.
    std::string noEnds;
    for (const std::string& l : lines)
        noEnds += l;
    EXPECT_EQ(joined, noEnds);
}

TEST(ResultSet, ReadLineRules) {
    struct Case {
        std::string data;
        int size;
        std::vector<std::string> lines;
    };
    // With size 4 a call returns at most 3 characters. "abcdef\n" gives "abc" and "def", and the
    // line end after "def" goes with it, so no empty line follows. With size 1 there is room for
    // the terminator alone, and ReadLine must return a negative value, as a 0 would keep ReadLines
    // looping.
    const Case cases[] = {
        {"a\nb\n", 16, {"a", "b"}},
        {"a\n\nb", 16, {"a", "", "b"}},
        {"\n", 16, {""}},
        {"\"x\ny\"\nz", 16, {"\"x\ny\"", "z"}},
        {"\"a\"\"\nb\"\nc", 16, {"\"a\"\"\nb\"", "c"}},  // doubled quote stays quoted
        {"a\"\"\nb", 16, {"a\"\"", "b"}},                // empty quoted section
        {"\"abc\ndef", 16, {"\"abc\ndef"}},              // unterminated quote runs to the end
        {"abcdef\n", 4, {"abc", "def"}},                 // exact fit consumes the line end
        {"abcdefg\nh", 4, {"abc", "def", "g", "h"}},
        {"ab\ncd", 2, {"a", "b", "c", "d"}},
        {"ab", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data) + " size " + std::to_string(c.size));
        ResultSetCache cache;
        cache.Init(4 * 512);
        ResultSet rs(cache);
        rs.Append(c.data.data(), c.data.size());
        EXPECT_EQ(ReadLines(rs, c.size), c.lines);
    }
}

TEST(ResultSet, ReaderAtTheEndSeesLaterAppends) {
    ResultSetCache cache;
    cache.Init(16 * 512);
    ResultSet rs(cache);
    // a leaves 10 bytes free in its page, so b puts 10 there and 20 in a new page. The reader must
    // resume inside the partly read page and then cross over.
    const std::string a = RandomBytes(kPage - 10, 4), b = RandomBytes(30, 5);
    rs.Append(a.data(), a.size());
    RESULTSET_READ_STATE st;
    EXPECT_EQ(ReadBlocks(rs, st), a);
    rs.Append(b.data(), b.size());
    EXPECT_EQ(ReadBlocks(rs, st), b);
}

class ResultSetSave : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no path is built from an empty
    // directory name.
    void SetUp() override { ASSERT_FALSE(tmp_.Path().empty()); }

    // A file that cannot be opened also yields an empty string, so the check for an empty saved
    // file uses file_size instead.
    static std::string FileBytes(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    TempDir tmp_;
    // Refers into tmp_ and must stay declared after it, as members are initialised in declaration
    // order.
    const std::string& dir_ = tmp_.Path();
};

TEST_F(ResultSetSave, MultiMegabyteMatchesSourceAndMd5sum) {
    // Not a multiple of the gather size or the page size.
    const std::string src = RandomBytes(3 * 1024 * 1024 + 12345, 6);
    ResultSetCache cache;
    cache.Init(8 * 1024 * 1024);
    ResultSet rs(cache);
    ASSERT_EQ(rs.Append(src.data(), src.size()), src.size());
    const std::string path = dir_ + "/rs.bin";
    ASSERT_TRUE(rs.Save(path.c_str()));
    EXPECT_TRUE(FileBytes(path) == src) << "saved bytes differ from the source";
    const std::string hash = rs.GetHash();
    EXPECT_EQ(hash, Md5Hex(src));

    if (system("command -v md5sum >/dev/null 2>&1") != 0)
        ORV_SKIP_MISSING() << "md5sum missing";
    FILE* p = popen(("md5sum " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    // One byte more than the 32 digits md5sum prints first, zeroed so that out ends as a string.
    char out[33] = {};
    ASSERT_EQ(fread(out, 1, 32, p), 32u);
    pclose(p);
    EXPECT_EQ(hash, out);

    // Saving again replaces the file rather than appending to it.
    ASSERT_TRUE(rs.Save(path.c_str()));
    EXPECT_EQ(std::filesystem::file_size(path), src.size());
}

TEST_F(ResultSetSave, EmptySetAndFailures) {
    ResultSetCache cache;
    cache.Init(4 * 512);
    ResultSet rs(cache);
    const std::string path = dir_ + "/empty.bin";
    ASSERT_TRUE(rs.Save(path.c_str()));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    rs.Append("abc", 3);
    EXPECT_FALSE(rs.Save((dir_ + "/missing/rs.bin").c_str()));
    EXPECT_FALSE(rs.Save(nullptr));
    // Writes to this Linux device fail as if the disk were full; where it is absent the check is
    // left out.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(rs.Save("/dev/full")) << "a failed write is a failed save";
    }

    EXPECT_EQ(ResultSet::WriteExtract(-1, "abc", 3), -1);
    int fd = open((dir_ + "/w.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ResultSet::WriteExtract(fd, "abc", 3), 3);
    EXPECT_EQ(ResultSet::WriteExtract(fd, "", 0), 0);
    close(fd);
    EXPECT_EQ(FileBytes(dir_ + "/w.bin"), "abc");
}

// On a pipe whose reader is slow, writes come back short or interrupted; every byte still
// arrives, in order.
TEST(ResultSetExtract, PipeWithSlowReader) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Interrupts without restarting, so the blocked write returns early.
    struct sigaction sa {};
    // The handler does nothing but must be in place before the first signal, because the default
    // action of SIGUSR1 ends the process.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // Far more than a pipe normally buffers, so the writer has to block and wait for the reader.
    const std::string src = RandomBytes(2 * 1024 * 1024 + 77, 9);
    std::string got;
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        int reads = 0;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
            if (++reads % 64 == 0)
                usleep(1000);
        }
    });
    // Taken here and not in the lambda, where it would name the interrupting thread itself.
    const pthread_t writer = pthread_self();
    std::thread interrupter([&] {
        while (writing) {
            pthread_kill(writer, SIGUSR1);
            usleep(500);
        }
    });
    EXPECT_EQ(ResultSet::WriteExtract(fds[1], src.data(), src.size()),
              static_cast<ssize_t>(src.size()));
    // The order matters: the interrupter is joined before the old handler returns, and the write
    // end is closed before joining the reader, whose loop ends only at end of file. got is read
    // after that join, so it needs no lock.
    writing = false;
    interrupter.join();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(got == src) << "got " << got.size() << " of " << src.size() << " bytes";
}

// Threads fill sets until the shared budget refuses them; the sets held at once never
// hold more pages than the budget, and all pages come back.
TEST(ResultSetCache, SharedByThreadsNeverOverAllocates) {
    constexpr size_t kPages = 300;
    constexpr int kThreads = 8, kRounds = 20;
    ResultSetCache cache;
    cache.Init(kPages * 512);
    std::atomic<size_t> heldBytes{0};
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            const std::string chunk = RandomBytes(2000, static_cast<unsigned>(t));
            for (int r = 0; r < kRounds; ++r) {
                ResultSet rs(cache);
                size_t mine = 0, n;
                do {
                    size_t len = 1 + rng() % chunk.size();
                    n = rs.Append(chunk.data(), len);
                    mine += n;
                    if (cache.UsedPages() > kPages)
                        over = true;
                    // A short count means the budget ran out, and this set will take nothing more.
                    if (n < len)
                        break;
                } while (rng() % 8 != 0);
                // fetch_add returns the sum before this thread's share, so mine is added again to
                // get the new total.
                if (heldBytes.fetch_add(mine) + mine > kPages * kPage)
                    over = true;
                std::this_thread::yield();
                // Subtracted before rs is destroyed. The other way round, another thread could
                // reuse the pages and count them while they were still counted here, raising over
                // falsely.
                heldBytes.fetch_sub(mine);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(over.load());
    EXPECT_EQ(cache.UsedPages(), 0u);
}

}  // namespace
