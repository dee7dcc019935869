// Events, shared blocks and the key registry, across real processes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "IpcServer.h"
#include "IpcShm.h"
#include "IpcsTestSupport.h"
#include "KeyManager.h"
#include "Semaphore.h"
#include "Shm.h"
#include "ipcs.h"

using IPCS::_ipc_keys_t;
using IPCS::IpcShm;
using IPCS::KeyManager;
using IPCS::Semaphore;
using IPCS::Shm;

namespace {

// Runs `body` in a child process and returns its exit status (-1 if it died).
template <typename F>
int InChild(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Unique(const char* what) {
    static int n = 0;
    return std::string("Global\\") + what + std::to_string(++n);
}

}  // namespace

TEST(Semaphore, AutoResetEventKeepsOneSignal) {
    Semaphore none(Unique("ev").c_str());
    EXPECT_EQ(none.wait_ms(0), -1) << "no handle before create()";
    EXPECT_EQ(none.signal(), -1);

    std::string name = Unique("ev");
    Semaphore ev(name.c_str());
    ASSERT_EQ(ev.create(), 0);
    EXPECT_EQ(ev.wait_ms(20), -1) << "created unsignalled";
    EXPECT_EQ(ev.signal(), 0);
    EXPECT_EQ(ev.signal(), 0);
    Semaphore same(name.c_str());
    ASSERT_EQ(same.get(), 0);
    EXPECT_EQ(same.wait(1), 0) << "a second handle sees the signal";
    EXPECT_EQ(ev.wait_ms(0), -1) << "two signals on a signalled event are one";

    Semaphore lock(Unique("lock").c_str(), 1);
    ASSERT_EQ(lock.create(), 0);
    EXPECT_EQ(lock.wait(), 0) << "created signalled";
    EXPECT_EQ(lock.wait_ms(20), -1);
    lock.signal();
    EXPECT_EQ(lock.wait_ms(0), 0);
}

TEST(Semaphore, SignalReachesAnotherProcess) {
    std::string name = Unique("ev");
    Semaphore ev(name.c_str());
    ASSERT_EQ(ev.create(), 0);
    pid_t child = fork();
    if (child == 0) {
        Semaphore mine(name.c_str());
        _exit(mine.get() == 0 && mine.wait(5) == 0 ? 0 : 1);
    }
    usleep(50 * 1000);
    ev.signal();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Semaphore, LockOfDeadProcessPassesOn) {
    std::string name = Unique("lock");
    Semaphore lock(name.c_str(), 1);
    ASSERT_EQ(lock.create(), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        Semaphore mine(name.c_str(), 1);
        if (mine.create() == 0 && mine.wait() == 0) {
            char c = 'x';
            (void)!write(ready[1], &c, 1);
            pause();
        }
        _exit(1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(lock.wait_ms(300), -1) << "held by a live process";
    kill(child, SIGKILL);  // not reaped yet: a zombie holds nothing either
    EXPECT_EQ(lock.wait(5), 0);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

// A lock belongs to the thread that took it: nobody else can release it, and
// it passes on when that thread ends without releasing it.
TEST(Semaphore, LockBelongsToItsTakingThread) {
    std::string name = Unique("lock");
    Semaphore lock(name.c_str(), 1);
    ASSERT_EQ(lock.create(), 0);
    EXPECT_EQ(lock.signal(), 0) << "a free lock stays free";
    std::thread taker([&] {
        Semaphore mine(name.c_str(), 1);
        ASSERT_EQ(mine.create(), 0);
        ASSERT_EQ(mine.wait(), 0);
    });
    taker.join();
    EXPECT_EQ(InChild([&] {
                  Semaphore other(name.c_str(), 1);
                  return other.create() == 0 && other.wait(5) == 0 ? 0 : 1;
              }),
              0)
        << "the taking thread ended without releasing it";
    ASSERT_EQ(lock.wait(5), 0);
    std::thread outsider([&] {
        Semaphore other(name.c_str(), 1);
        EXPECT_EQ(other.create(), 0);
        EXPECT_EQ(other.signal(), -1) << "held by another thread";
    });
    outsider.join();
    EXPECT_EQ(InChild([&] {
                  Semaphore other(name.c_str(), 1);
                  return other.create() == 0 && other.wait_ms(100) == -1 ? 0 : 1;
              }),
              0)
        << "still held";
    EXPECT_EQ(lock.signal(), 0);
}

TEST(Shm, SharedBetweenProcessesWithGroupAccess) {
    std::string name = Unique("shm");
    mode_t old = umask(077);
    Shm shm(name.c_str(), 4096);
    umask(old);
    ASSERT_TRUE(shm.ok());
    struct stat st;
    std::string path = "/dev/shm/" + ipcs_test::Namespace() + "." + name.substr(7);
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    EXPECT_EQ(InChild([&] {
                  Shm mine(name.c_str(), 4096);
                  strcpy(static_cast<char*>(mine.mem()) + 100, "from child");
                  return 0;
              }),
              0);
    EXPECT_STREQ(static_cast<char*>(shm.mem()) + 100, "from child");
}

TEST(Shm, FailureIsMarkedAndPrinted) {
    testing::internal::CaptureStdout();
    Shm bad("Global\\", 64);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bad.mem(), reinterpret_cast<void*>(-1));
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(printed.rfind("Could not create file mapping object (", 0), 0u) << printed;
}

TEST(IpcShm, GetWithClearLeavesZerosForNextReader) {
    std::string name = "blk" + std::to_string(getpid());
    IpcShm notReady(name.c_str(), 16);
    char buf[32] = {};
    EXPECT_EQ(notReady.Set("x", 1), 0u);
    EXPECT_EQ(notReady.Get(buf, sizeof(buf), false), 0u);

    IpcShm blk(name.c_str(), 16);
    ASSERT_TRUE(blk.Init());
    EXPECT_TRUE(blk.Init());
    EXPECT_EQ(blk.Set(nullptr, 4), 0u);
    EXPECT_EQ(blk.Set("0123456789abcdefXYZ", 19), 16u) << "copies at most the block's size";
    EXPECT_EQ(InChild([&] {
                  IpcShm mine(name.c_str(), 16);
                  char got[16];
                  bool ok = mine.Init() && mine.Get(got, sizeof(got), true) == 16 &&
                            memcmp(got, "0123456789abcdef", 16) == 0;
                  return ok ? 0 : 1;
              }),
              0);
    char after[16];
    char zeros[16] = {};
    EXPECT_EQ(blk.Get(after, sizeof(after), false), 16u);
    EXPECT_EQ(memcmp(after, zeros, 16), 0);
}

class KeyRegistry : public testing::Test {
  protected:
    void SetUp() override {
        base = Unique("reg");
        km = std::make_unique<KeyManager>(base.c_str());
        ASSERT_TRUE(km->ready());
    }
    std::string Key(int n) const { return KeyManager::generate_key(base.c_str(), n); }
    std::list<_ipc_keys_t> All() {
        std::list<_ipc_keys_t> all;
        km->query_all_keys(all);
        return all;
    }

    std::string base;
    std::unique_ptr<KeyManager> km;
};

TEST_F(KeyRegistry, LayoutAndKeysByteForByte) {
    EXPECT_EQ(KeyManager::generate_key("Global\\ipcs", 16), "Global\\ipcs-16");
    for (const char* n : {"alpha", "beta", "gamma"}) {
        ASSERT_TRUE(km->register_me(n)) << n;
    }
    Shm raw(Key(1).c_str(), 76804);
    ASSERT_TRUE(raw.ok());
    const char* mem = static_cast<const char*>(raw.mem());
    int32_t count;
    memcpy(&count, mem, 4);
    EXPECT_EQ(count, 3);
    struct Row {
        int entry;
        int offset;
        std::string text;
    } rows[] = {{0, 0, "alpha"},   {0, 256, Key(16)},  {0, 512, Key(17)},
                {0, 768, Key(18)}, {0, 1024, Key(19)}, {1, 0, "beta"},
                {1, 256, Key(20)}, {2, 0, "gamma"},    {2, 1024, Key(27)}};
    for (const Row& r : rows) {
        EXPECT_STREQ(mem + 4 + 1280 * r.entry + r.offset, r.text.c_str())
            << "entry " << r.entry << " offset " << r.offset;
    }
    _ipc_keys_t keys;
    ASSERT_TRUE(km->query_key("beta", keys));
    EXPECT_STREQ(keys.ready_key, Key(23).c_str());
    EXPECT_FALSE(km->query_key("bet", keys)) << "names compare exactly";
    EXPECT_EQ(keys.name[0], '\0');
    EXPECT_FALSE(km->query_key(nullptr, keys));
}

TEST_F(KeyRegistry, RefusesDuplicateAndSixtyFirst) {
    EXPECT_FALSE(km->register_me(nullptr));
    EXPECT_FALSE(km->register_me(std::string(256, 'n').c_str())) << "does not fit its field";
    ASSERT_TRUE(km->register_me("s0"));
    EXPECT_FALSE(km->register_me("s0"));
    for (int i = 1; i < 60; ++i) {
        ASSERT_TRUE(km->register_me(("s" + std::to_string(i)).c_str())) << i;
    }
    EXPECT_FALSE(km->register_me("s60"));
    EXPECT_EQ(All().size(), 60u);
    EXPECT_TRUE(km->unregister_me("s7"));
    EXPECT_TRUE(km->register_me("s60")) << "room again after one left";
}

TEST_F(KeyRegistry, UnregisterKeepsOthersKeysAndNeverReusesLiveOnes) {
    for (const char* n : {"a", "b", "c"}) {
        ASSERT_TRUE(km->register_me(n));
    }
    EXPECT_FALSE(km->unregister_me("zzz"));
    ASSERT_TRUE(km->unregister_me("a"));
    auto all = All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_STREQ(all.front().name, "b");
    EXPECT_STREQ(all.front().shm_key, Key(20).c_str());
    EXPECT_STREQ(all.back().name, "c");
    EXPECT_STREQ(all.back().ready_key, Key(27).c_str());

    // Entry index 2 would give "d" the keys "c" holds; it gets the free set.
    ASSERT_TRUE(km->register_me("d"));
    _ipc_keys_t d;
    ASSERT_TRUE(km->query_key("d", d));
    EXPECT_STREQ(d.shm_key, Key(16).c_str());
    EXPECT_STREQ(d.ready_key, Key(19).c_str());
}

TEST_F(KeyRegistry, EntryOfEndedProcessIsDropped) {
    ASSERT_TRUE(km->register_me("live"));
    ASSERT_EQ(InChild([&] {
                  KeyManager mine(base.c_str());
                  return mine.register_me("ghost") ? 0 : 1;
              }),
              0);
    _ipc_keys_t keys;
    EXPECT_TRUE(km->query_key("ghost", keys)) << "a lookup alone does not clean";
    auto all = All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_STREQ(all.front().name, "live");
    EXPECT_TRUE(km->register_me("ghost")) << "the name is free again";
}

// Any process of the group may write the registry: texts without their NUL
// must never make a reader run past them.
TEST_F(KeyRegistry, UnterminatedTextsAreBounded) {
    ASSERT_TRUE(km->register_me("victim"));
    ASSERT_TRUE(km->register_me("after"));
    Shm raw(Key(1).c_str(), 76804);
    ASSERT_TRUE(raw.ok());
    char* entry = static_cast<char*>(raw.mem()) + 4;
    const std::string longName(256, 'Z');
    memcpy(entry, longName.data(), 256);
    memset(entry + 256, 'A', 1024);

    _ipc_keys_t keys;
    ASSERT_TRUE(km->query_key(longName.c_str(), keys)) << "the full field still names it";
    for (const char* text :
         {keys.name, keys.shm_key, keys.request_key, keys.reply_key, keys.ready_key}) {
        EXPECT_LT(strnlen(text, 256), 256u) << "a copied text is NUL-terminated";
    }
    auto all = All();
    ASSERT_EQ(all.size(), 1u) << "the corrupted entry has no live owner mark";
    EXPECT_STREQ(all.front().name, "after");
}

TEST(RegistryTexts, CorruptedEntryGivesAFailureNotACrash) {
    // Its own registry in a child: the entry to corrupt is this server's.
    EXPECT_EQ(InChild([] {
                  KeyManager registry(IPCS::IPCS_REGISTRY_BASE);
                  if (!registry.register_me("corrupt")) {
                      return 1;
                  }
                  Shm raw(KeyManager::generate_key(IPCS::IPCS_REGISTRY_BASE, 1).c_str(), 76804);
                  if (!raw.ok()) {
                      return 2;
                  }
                  char* entry = static_cast<char*>(raw.mem()) + 4;
                  int32_t count;
                  memcpy(&count, static_cast<char*>(raw.mem()), 4);
                  entry += 1280 * (count - 1);
                  const std::string longName(256, 'Y');
                  memcpy(entry, longName.data(), 256);
                  memset(entry + 256, 'B', 1024);
                  int result = 0;
                  int rc = ipcs_call_server_v2((longName + ".f").c_str(), "x", 2, &result, nullptr,
                                               0, 200);
                  char names[64 * 60];
                  ipcs_get_server_list(names, 60);
                  registry.unregister_me(longName.c_str());
                  return rc == 0 ? 3 : 0;
              }),
              0);
}
