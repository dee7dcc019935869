#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "utilif/FileSys.h"

namespace fs = std::filesystem;
using halden_orvane::AtomicReplace;
using halden_orvane::FileKind;
using halden_orvane::ReplaceOptions;

namespace {

class FileSysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-filesys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    void Put(const std::string& name, const std::string& text) const {
        std::ofstream(P(name), std::ios::binary) << text;
    }
    // Every name in the directory, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static int ModeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }

    std::string dir_;
};

// Sets the umask for the life of the object.
class Umask {
  public:
    explicit Umask(mode_t m) : saved_(::umask(m)) {}
    ~Umask() { ::umask(saved_); }

  private:
    mode_t saved_;
};

ReplaceOptions Options(int mode, bool exact, bool keep, bool sync, bool unique) {
    ReplaceOptions o;
    o.mode = mode;
    o.exactMode = exact;
    o.keepMode = keep;
    o.sync = sync;
    o.uniqueTemp = unique;
    return o;
}

// Whatever the options, the file ends up holding exactly the new text (binary, with NUL
// bytes and no line end) and nothing else is left in the directory.
TEST_F(FileSysTest, ReplaceLeavesTheNewTextAndNoTemporary) {
    const std::string text = std::string("new\0text", 8) + std::string(100000, 'z');
    const struct {
        const char* what;
        ReplaceOptions options;
    } cases[] = {
        {"defaults", ReplaceOptions()},
        {"no sync", Options(0644, false, false, false, false)},
        {"unique temporary", Options(0640, true, false, true, true)},
        {"kept mode", Options(0644, false, true, true, false)},
    };
    for (const auto& c : cases) {
        for (bool existing : {false, true}) {
            fs::remove(P("target"));
            if (existing)
                Put("target", "old text that is longer than nothing");
            ASSERT_TRUE(AtomicReplace(P("target"), text, c.options)) << c.what << strerror(errno);
            EXPECT_EQ(orvtest::Slurp(P("target")), text) << c.what;
            EXPECT_EQ(Names(), std::vector<std::string>{"target"}) << c.what;
        }
    }
    ASSERT_TRUE(AtomicReplace(P("target"), ""));
    EXPECT_EQ(orvtest::Slurp(P("target")), "");
    EXPECT_TRUE(fs::exists(P("target")));
}

TEST_F(FileSysTest, ReplaceGivesTheModeAsked) {
    Umask um(022);
    struct {
        const char* what;
        int before;  // mode of an existing file, -1 for none
        ReplaceOptions options;
        int expected;
    } cases[] = {
        {"umask applies", -1, Options(0666, false, false, true, false), 0644},
        {"private", -1, Options(0600, false, false, true, false), 0600},
        {"exact, past the umask", -1, Options(0666, true, false, true, false), 0666},
        {"exact with a unique temporary", -1, Options(0640, true, false, true, true), 0640},
        {"unique temporary, umask applies", -1, Options(0666, false, false, true, true), 0644},
        {"kept from the file", 0600, Options(0644, false, true, true, false), 0600},
        {"kept, nothing to keep", -1, Options(0640, false, true, true, false), 0640},
        {"not kept", 0600, Options(0644, false, false, true, false), 0644},
    };
    for (const auto& c : cases) {
        fs::remove(P("f"));
        if (c.before >= 0) {
            Put("f", "old");
            ASSERT_EQ(::chmod(P("f").c_str(), static_cast<mode_t>(c.before)), 0);
        }
        ASSERT_TRUE(AtomicReplace(P("f"), "new", c.options)) << c.what;
        EXPECT_EQ(ModeOf(P("f")), c.expected) << c.what;
    }
}

// A replace that cannot finish reports it with the failing step's errno, leaves the old
// file as it was and removes its temporary.
TEST_F(FileSysTest, FailedReplaceKeepsTheOldFileAndNoTemporary) {
    errno = 0;
    EXPECT_FALSE(AtomicReplace(P("missing/target"), "x"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(Names().empty());

    // The rename fails: the target is a directory that is not empty.
    fs::create_directory(P("busy"));
    Put("busy/inside", "kept");
    for (bool unique : {false, true}) {
        errno = 0;
        EXPECT_FALSE(AtomicReplace(P("busy"), "x", Options(0644, false, false, true, unique)));
        EXPECT_NE(errno, 0);
        EXPECT_EQ(Names(), std::vector<std::string>{"busy"}) << "unique " << unique;
        EXPECT_EQ(orvtest::Slurp(P("busy/inside")), "kept");
    }
    fs::remove_all(P("busy"));

    // The write fails part way (the file size limit stands in for a full disk); run in a
    // child so that the limit stays there.
    Put("target", "old");
    const pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(3);
        errno = 0;
        const bool ok = AtomicReplace(P("target"), std::string(100000, 'n'));
        _exit(ok ? 1 : errno == EFBIG ? 0 : 2);
    }
    int st = 0;
    ASSERT_EQ(waitpid(kid, &st, 0), kid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: reported success, 2: another errno";
    EXPECT_EQ(orvtest::Slurp(P("target")), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"target"});
}

// A reader that opens the file while it is being replaced sees the old or the new text
// whole, never a mix or an empty file.
TEST_F(FileSysTest, ReaderSeesTheOldOrTheNewText) {
    const std::string a(50000, 'a'), b(70000, 'b');
    ASSERT_TRUE(AtomicReplace(P("f"), a));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string got = orvtest::Slurp(P("f"));
            if (got != a && got != b)
                ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 400 || reads.load() < 50; ++i)
        ASSERT_TRUE(
            AtomicReplace(P("f"), i % 2 ? a : b, Options(0644, false, false, false, false)));
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(FileSysTest, ReadWholeFile) {
    const std::string text = std::string("a\0b", 3) + std::string(300000, 'q');
    Put("f", text);
    std::string out = "kept:";
    ASSERT_TRUE(halden_orvane::ReadWholeFile(P("f"), out));
    EXPECT_EQ(out, "kept:" + text);
    Put("empty", "");
    out.clear();
    EXPECT_TRUE(halden_orvane::ReadWholeFile(P("empty"), out));
    EXPECT_EQ(out, "");
    errno = 0;
    EXPECT_FALSE(halden_orvane::ReadWholeFile(P("none"), out));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(halden_orvane::ReadWholeFile(dir_, out));
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(FileSysTest, ListAndKinds) {
    Put("file", "x");
    Put(".hidden", "x");
    fs::create_directory(P("sub"));
    fs::create_symlink(P("sub"), P("to-dir"));
    fs::create_symlink(P("gone"), P("dangling"));
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    std::vector<std::string> names{"before"};
    ASSERT_TRUE(halden_orvane::ListDir(dir_, names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "before", "dangling", "fifo", "file",
                                               "sub", "to-dir"}));
    names.clear();
    EXPECT_FALSE(halden_orvane::ListDir(P("none"), names));
    EXPECT_FALSE(halden_orvane::ListDir(P("file"), names));
    EXPECT_TRUE(names.empty());

    const struct {
        const char* name;
        FileKind kind;
    } kinds[] = {{"file", FileKind::Regular},     {"sub", FileKind::Directory},
                 {"to-dir", FileKind::Directory}, {"dangling", FileKind::Missing},
                 {"fifo", FileKind::Other},       {"none", FileKind::Missing}};
    for (const auto& k : kinds)
        EXPECT_EQ(halden_orvane::KindOf(P(k.name)), k.kind) << k.name;
}

TEST_F(FileSysTest, DescriptorCalls) {
    const int a = halden_orvane::OpenAppend(P("log"), 0600);
    ASSERT_GE(a, 0);
    ASSERT_EQ(::write(a, "one\n", 4), 4);
    EXPECT_TRUE(halden_orvane::CloseFd(a));
    const int b = halden_orvane::OpenAppend(P("log"));
    ASSERT_GE(b, 0);
    long long size = -1;
    bool regular = false;
    ASSERT_TRUE(halden_orvane::FdSize(b, size, regular));
    EXPECT_EQ(size, 4);
    EXPECT_TRUE(regular);
    ASSERT_EQ(::write(b, "two\n", 4), 4);
    halden_orvane::CloseFd(b);
    EXPECT_EQ(orvtest::Slurp(P("log")), "one\ntwo\n");
    EXPECT_EQ(ModeOf(P("log")), 0600);

    const int c = halden_orvane::CreateTruncated(P("log"));
    ASSERT_GE(c, 0);
    ASSERT_TRUE(halden_orvane::FdSize(c, size, regular));
    EXPECT_EQ(size, 0);
    halden_orvane::CloseFd(c);
    EXPECT_EQ(orvtest::Slurp(P("log")), "");
    EXPECT_EQ(halden_orvane::OpenAppend(P("missing/log")), -1);

    const int n = ::open("/dev/null", O_RDONLY);
    ASSERT_TRUE(halden_orvane::FdSize(n, size, regular));
    EXPECT_FALSE(regular);
    ::close(n);

    ASSERT_TRUE(halden_orvane::RenameFile(P("log"), P("log.1")));
    EXPECT_EQ(halden_orvane::KindOf(P("log")), FileKind::Missing);
    EXPECT_TRUE(halden_orvane::RemoveFile(P("log.1")));
    EXPECT_FALSE(halden_orvane::RemoveFile(P("log.1")));
    EXPECT_TRUE(Names().empty());
}

// The spool's calls: an append-mode descriptor writes at the end even after a cut (a
// positioned one would leave a hole), positioned reads leave the position alone, and
// opening a missing file never creates it.
TEST_F(FileSysTest, AppendCutAndPositionedRead) {
    const int a = halden_orvane::CreateAppend(P("seg"), 0600);
    ASSERT_GE(a, 0);
    ASSERT_EQ(::write(a, "0123456789", 10), 10);
    ASSERT_TRUE(halden_orvane::TruncateFd(a, 4));
    ASSERT_EQ(::write(a, "ab", 2), 2);
    halden_orvane::CloseFd(a);
    EXPECT_EQ(orvtest::Slurp(P("seg")), "0123ab");
    EXPECT_EQ(ModeOf(P("seg")), 0600);

    const int e = halden_orvane::OpenAppendExisting(P("seg"));
    ASSERT_GE(e, 0);
    ASSERT_EQ(::write(e, "c", 1), 1);
    halden_orvane::CloseFd(e);
    const int t = halden_orvane::CreateAppend(P("seg"));
    ASSERT_GE(t, 0);  // truncates what was there
    halden_orvane::CloseFd(t);
    EXPECT_EQ(orvtest::Slurp(P("seg")), "");
    Put("seg", "0123ab");

    const int r = halden_orvane::OpenRead(P("seg"));
    ASSERT_GE(r, 0);
    char buf[16] = {};
    EXPECT_EQ(halden_orvane::ReadAt(r, buf, sizeof buf, 2), 4);
    EXPECT_EQ(std::string(buf, 4), "23ab");
    EXPECT_EQ(halden_orvane::ReadAt(r, buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(halden_orvane::ReadAt(r, buf, sizeof buf, 6), 0);
    EXPECT_EQ(::read(r, buf, 2), 2);  // the position did not move
    EXPECT_EQ(std::string(buf, 2), "01");
    EXPECT_EQ(::write(r, "x", 1), -1);
    EXPECT_FALSE(halden_orvane::TruncateFd(r, 0));
    halden_orvane::CloseFd(r);

    const int w = halden_orvane::OpenReadWrite(P("seg"));
    ASSERT_GE(w, 0);
    ASSERT_TRUE(halden_orvane::TruncateFd(w, 3));
    EXPECT_EQ(halden_orvane::ReadAt(w, buf, sizeof buf, 0), 3);
    halden_orvane::CloseFd(w);
    EXPECT_EQ(orvtest::Slurp(P("seg")), "012");

    for (auto open : {halden_orvane::OpenAppendExisting, halden_orvane::OpenRead,
                      halden_orvane::OpenReadWrite}) {
        errno = 0;
        EXPECT_EQ(open(P("missing")), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(halden_orvane::KindOf(P("missing")), FileKind::Missing);
}

}  // namespace
