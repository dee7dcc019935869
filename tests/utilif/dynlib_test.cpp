#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "utilif/DynLib.h"

using halden_orvane::DynLib;

TEST(DynLibTest, ResolvesLoadsAndBindsALibrary) {
    const std::string path = DynLib::Resolve("libc.so.6");
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;

    std::string error;
    void* lib = DynLib::Open(path.c_str(), error);
    ASSERT_NE(lib, nullptr) << error;
    using StrlenFn = size_t (*)(const char*);
    auto fn = reinterpret_cast<StrlenFn>(DynLib::Symbol(lib, "strlen"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn("four"), 4u);
    EXPECT_EQ(DynLib::Symbol(lib, "no_such_symbol_in_libc"), nullptr);
    DynLib::Close(lib);
}

TEST(DynLibTest, MissingLibraryFailsWithTheReason) {
    const std::string missing = "/nonexistent/libnothing.so";
    std::string error;
    EXPECT_EQ(DynLib::Open(missing.c_str(), error), nullptr);
    EXPECT_NE(error.find("libnothing"), std::string::npos) << error;
    EXPECT_EQ(DynLib::Resolve("libnothing-at-all.so.9"), "");
}
