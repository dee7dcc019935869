#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "utilif/ConfigStore.h"
#include "utilif/HostId.h"

namespace fs = std::filesystem;

namespace {

std::string ExeRoot() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

TEST(AgentPath, BinRule) {
    struct {
        const char *dir, *root;
    } cases[] = {
        {"/opt/orvane/bin", "/opt/orvane"},
        {"/opt/orvane", "/opt/orvane"},
        {"/opt/BIN", "/opt"},  // the test ignores letter case
        {"/bin", ""},          // exactly four characters
        {"bin", "bin"},
        {"/x/binary", "/x/binary"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentRootFromAppDir(c.dir), c.root) << c.dir;
    EXPECT_EQ(AgentBasePath(), ExeRoot());
}

TEST(AgentPath, Placeholders) {
    const std::string names[] = {"{app}", "{pf}", "{pd}", "{win}", "{sys}"};
    const std::string dirs[] = {"/R", "/opt", "/var/lib", "/etc", "/usr/bin"};
    struct {
        const char *in, *out;
    } cases[] = {
        {"{sys}/net.exe", "/usr/bin/net.exe"},
        {"{foo}/a", "{foo}/a"},
        {"{app}{app}", "/R/R"},
        {"{APP}/etc", "{APP}/etc"},
        {"{}/x{app", "{}/x{app"},
        {"{{app}}", "{/R}"},
        {"a{pd}b{win}c", "a/var/libb/etcc"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentExpandWith(c.in, names, dirs, 5), c.out) << c.in;

    const std::string root = ExeRoot();
    EXPECT_EQ(AgentExpand("{app}/x {tmp}"), root + "/x {tmp}");
    EXPECT_EQ(AgentConfigFile(), root + "/etc/pellorn.cfg");
    EXPECT_EQ(AgentLockFile(), root + "/var/run/pellorn.lck");
    EXPECT_EQ(AgentDbmgmtFifoName(), root + "/var/run/orv_agent_dbmgmt_service.fifo");
    EXPECT_EQ(AgentBootlogFile(), root + "/var/log/pellorn.bootlog");
    EXPECT_EQ(AgentPellornFile(), root + "/bin/pellorn");
}

class AgentConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(AgentEtcPath());
        fs::remove(AgentConfigFile());
    }
    void TearDown() override { fs::remove(AgentConfigFile()); }
};

TEST_F(AgentConfigTest, PemFileChoice) {
    EXPECT_EQ(AgentPEMFile(), ExeRoot() + "/etc/agent.pem");
    AgentSetPEMFile("node7.pem");
    EXPECT_EQ(AgentCfgGet(cfg::UpperSslClientKey), "node7.pem");
    EXPECT_EQ(AgentPEMFile(), ExeRoot() + "/etc/node7.pem");
    AgentSetPEMFile(nullptr);
    EXPECT_EQ(AgentPEMFile(), ExeRoot() + "/etc/agent.pem");
}

TEST_F(AgentConfigTest, SsidFallsBackToTheHostIdentifier) {
    const std::string host = halden_orvane::GetSsid();
    EXPECT_EQ(host.size(), 32u);
    EXPECT_EQ(host.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(AgentGetSsid(), host);
    AgentCfgSet(cfg::LocalSsid, "");
    EXPECT_EQ(AgentGetSsid(), host);
    AgentCfgSet(cfg::LocalSsid, " ");
    EXPECT_EQ(AgentGetSsid(), " ");  // the unregistration blank is returned as it is
    AgentCfgSet(cfg::LocalSsid, "node-ssid-1");
    EXPECT_EQ(AgentGetSsid(), "node-ssid-1");
}

TEST(HostId, MachineIdFilesInOrderThenHostName) {
    char tmpl[] = "/tmp/orv-hostid-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string empty = dir + "/empty", second = dir + "/second";
    FILE* f = fopen(empty.c_str(), "w");
    fclose(f);
    f = fopen(second.c_str(), "w");
    fputs("0123456789abcdef0123456789abcdef\n", f);
    fclose(f);
    const char* both[] = {empty.c_str(), second.c_str()};
    const char* onlySecond[] = {second.c_str()};
    const std::string missing = dir + "/missing";
    const char* none[] = {missing.c_str()};
    std::string a = halden_orvane::GetSsidFrom(both, 2);
    EXPECT_EQ(a, halden_orvane::GetSsidFrom(onlySecond, 1));
    std::string fallback = halden_orvane::GetSsidFrom(none, 1);
    EXPECT_EQ(fallback.size(), 32u);
    EXPECT_NE(fallback, a);
    EXPECT_EQ(fallback, halden_orvane::GetSsidFrom(none, 1));  // stable
    fs::remove_all(dir);
}

}  // namespace
