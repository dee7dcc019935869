// The two text tables: what each holds, what a missing key gives, and that every key the
// console's screens look up is in a table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "Language.h"

namespace {

std::set<std::string> Keys(const Language& l) {
    std::set<std::string> out;
    for (const auto& [k, v] : l.Texts())
        out.insert(k);
    return out;
}

class Tables : public ::testing::Test {
  protected:
    void SetUp() override {
        en_.Init();
        zh_.Init();
    }
    Languege_English en_;
    Language_Chinese zh_;
};

// Keys only one of the tables has.
const std::set<std::string> kEnglishOnly = {
    "Monitor_interface_edit_head", "Monitor_interface_edit_warn_head",
    "Monitor_interface_set_failed_warn", "Monitor_interface_unregister"};
const std::set<std::string> kChineseOnly = {
    "Monitor_interface_ipv4_attribute", "Monitor_interface_mac_attribute",
    "Monitor_interface_ipv6_attribute", "Monitor_interface_number",
    "Monitor_interface_name",           "Monitor_interface_attribute",
    "Monitor_interface_state",          "Monitor_interface_quit"};

TEST_F(Tables, KeysOfEachTable) {
    const std::set<std::string> en = Keys(en_), zh = Keys(zh_);
    EXPECT_EQ(en.size(), 75u);
    EXPECT_EQ(zh.size(), 79u);
    std::set<std::string> onlyEn, onlyZh;
    for (const auto& k : en)
        if (!zh.count(k))
            onlyEn.insert(k);
    for (const auto& k : zh)
        if (!en.count(k))
            onlyZh.insert(k);
    EXPECT_EQ(onlyEn, kEnglishOnly);
    EXPECT_EQ(onlyZh, kChineseOnly);
}

TEST_F(Tables, TextsOfBothLanguages) {
    const struct {
        const char* key;
        const char* en;
        const char* zh;
    } cases[] = {
        {"mark_one", "1) ", "1）"},
        {"mark_Q", "Q) ", "Q）"},
        {"GetMainFunc_select", "Your Choice: ", "请选择："},
        {"GetMainFunc_norun_server", "Service not running", "未启动"},
        {"CheckState_unruning", "stopped", "未启用"},
        {"CheckState_agent_version", "Agent Version: v", "系统版本：v"},
        // Trailing blanks and their absence are part of the texts.
        {"Registing_manager_passwd", "Administrator Password:", "请输入管理员密码："},
        {"UnRegisting_manager_passwd", "Administrator Password: ", "请输入管理员密码："},
        {"EnquiryRegistby_timeout_regest",
         "Timed out when connecting to data center, unregister forcibly? (y/n):",
         "服务器连接超时，是否强制注销本地环境？(y/n)"},
        {"AnotherInstance_Exist",
         "Another instance is running, waiting for exit..., press Ctrl + C to quit",
         "另一个实例正在运行中，请等待其退出或按Ctrl + C结束等待"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(en_.GetValue(c.key), c.en) << c.key;
        EXPECT_STREQ(zh_.GetValue(c.key), c.zh) << c.key;
    }
}

TEST_F(Tables, MissingKeyIsAddedEmptyAndTextsStayPut) {
    const char* title = zh_.GetValue("GetMainFunc_title");
    const std::string saved = title;
    // The interface screen's prompt is not in the Chinese table: it shows as nothing.
    EXPECT_STREQ(zh_.GetValue("Monitor_interface_edit_head"), "");
    EXPECT_EQ(zh_.Texts().count("Monitor_interface_edit_head"), 1u);
    EXPECT_STREQ(en_.GetValue("no such key"), "");
    EXPECT_EQ(en_.Texts().at("no such key"), "");
    EXPECT_STREQ(en_.GetValue(nullptr), "");
    for (int i = 0; i < 1000; ++i)
        zh_.GetValue(("extra" + std::to_string(i)).c_str());
    EXPECT_EQ(title, zh_.GetValue("GetMainFunc_title")) << "a text's storage never moves";
    EXPECT_EQ(saved, title);
}

// Every key-like literal in the console's sources names a text of one of the tables, so
// a misspelt key cannot make a screen silently blank.
TEST_F(Tables, EveryKeyTheScreensUseIsInATable) {
    namespace fs = std::filesystem;
    const std::regex literal("\"([A-Za-z]+_[A-Za-z0-9_]+)\"");
    // Literals of the sources that are not text keys: the data center's actions and
    // JSON member names.
    const std::set<std::string> notKeys = {"utf_8",      "get_monitor", "set_monitor", "recod_val",
                                           "agent_name", "cent_ssid",   "engine_ip"};
    int seen = 0;
    for (const auto& e : fs::directory_iterator(std::string(ORV_SOURCE_DIR) + "/tovisk")) {
        const std::string name = e.path().filename();
        if (e.path().extension() != ".cpp" || name.rfind("Langu", 0) == 0)
            continue;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string src = ss.str();
        for (std::sregex_iterator m(src.begin(), src.end(), literal), end; m != end; ++m) {
            const std::string key = (*m)[1];
            if (notKeys.count(key))
                continue;
            ++seen;
            EXPECT_TRUE(en_.Texts().count(key) || zh_.Texts().count(key))
                << name << " uses " << key;
        }
    }
    EXPECT_GT(seen, 40) << "the sources were not found";
}

}  // namespace
