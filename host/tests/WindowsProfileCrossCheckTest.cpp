// The profile files against the Windows profile functions (GetPrivateProfileString and
// WritePrivateProfileString) on the same files: where both agree, and the differences the library keeps on
// purpose, each named in its case.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>

#include "host/Profile.h"
#include "host/testing/HostTestSupport.h"

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The system's reading of a key, or "(default)" when it has none.
std::string SystemRead(const std::string& section, const std::string& key, const std::string& path) {
    std::string buffer(70000, '\0');
    const DWORD length = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), "(default)", buffer.data(),
                                                    static_cast<DWORD>(buffer.size()), path.c_str());
    return buffer.substr(0, length);
}

// The library's reading of a key, or "(default)" when it has none.
std::string OwnRead(const std::string& section, const std::string& key, const std::string& path) {
    std::string value = "(default)";
    ReadIniFileFullPath(section, key, value, path);
    return value;
}

class ProfileCrossCheck : public ::testing::Test {
protected:
    void SetUp() override { ri1100::ClearIniCache(); }
    void TearDown() override { ri1100::ClearIniCache(); }
    ri1100::testing::ScopedDataDirectory data_{"ri1100-crosscheck"};
    const std::string ini_ = data_.File("check.ini");
};

TEST_F(ProfileCrossCheck, ReadingTheSameFileGivesTheSameValuesSaveTheNamedDifferences) {
    const std::string longValue(5000, 'v');
    const struct {
        const char* what;
        std::string file;
        const char* section;
        const char* key;
        std::string own;     // what the library reads
        std::string system;  // what the system reads, when it differs ("" when it agrees)
    } cases[] = {
        {"a plain key", "[S]\nk=v\n", "S", "k", "v", ""},
        {"names without regard to case", "[Sec]\nKey=v\n", "SEC", "kEY", "v", ""},
        {"the first of two keys", "[S]\nk=first\nk=second\n", "S", "k", "first", ""},
        {"the first of two sections", "[S]\nk=first\n[T]\n[s]\nk=second\n", "S", "k", "first", ""},
        {"blanks around names and values", "[ S ]\n  k  =  v w  \n", "S", "k", "v w", ""},
        {"a missing key", "[S]\nk=v\n", "S", "other", "(default)", ""},
        {"a missing section", "[S]\nk=v\n", "T", "k", "(default)", ""},
        {"a key before any section", "k=v\n[S]\n", "S", "k", "(default)", ""},
        {"a comment line is no key", "[S]\n;k=commented\nk=v\n", "S", "k", "v", ""},
        {"an empty value", "[S]\nk=\n", "S", "k", "", ""},
        {"a long value", "[S]\nk=" + longValue + "\n", "S", "k", longValue, ""},
        {"CRLF line ends", "[S]\r\nk=v\r\n", "S", "k", "v", ""},
        {"one pair of double quotes is removed", "[S]\nk=\"q\"\n", "S", "k", "q", ""},
        // The library removes double quotes only (its writer quotes with them); the system single quotes too.
        {"single quotes", "[S]\nk='q'\n", "S", "k", "'q'", "q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(ini_, c.file);
        ri1100::ClearIniCache();
        EXPECT_EQ(OwnRead(c.section, c.key, ini_), c.own);
        EXPECT_EQ(SystemRead(c.section, c.key, ini_), c.system.empty() ? c.own : c.system);
    }
}

TEST_F(ProfileCrossCheck, WhatOneSideWritesTheOtherReadsAndEveryOtherLineStays) {
    WriteText(ini_, "; notes\n[S]\nk=old\nkeep=1\n\n[T]\nx=2\n");
    ASSERT_TRUE(::WritePrivateProfileStringA("s", "K", "system", ini_.c_str()));
    ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, ini_.c_str());  // flush the system's cache
    ri1100::ClearIniCache();
    EXPECT_EQ(OwnRead("S", "k", ini_), "system");
    EXPECT_EQ(OwnRead("S", "keep", ini_), "1");
    EXPECT_EQ(OwnRead("T", "x", ini_), "2");

    ASSERT_EQ(WriteIniFileFullPath("T", "y", std::string("library"), ini_), 1);
    ASSERT_EQ(WriteIniFileFullPath("S", "k", std::string("again"), ini_), 1);
    EXPECT_EQ(SystemRead("T", "y", ini_), "library");
    EXPECT_EQ(SystemRead("S", "k", ini_), "again");
    EXPECT_EQ(SystemRead("S", "keep", ini_), "1");
    // The system wrote the whole file again with "\r\n" line ends; the library's writes keep to them and
    // change only their own lines.
    const std::string text = ReadText(ini_);
    EXPECT_EQ(text.rfind("; notes\r\n[S]\r\nk=again\r\nkeep=1\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("[T]\r\nx=2\r\ny=library\r\n"), std::string::npos) << text;

    // A value with blanks at its ends: the library quotes it and reads it back whole; the system removes the
    // quotes as well.
    ASSERT_EQ(WriteIniFileFullPath("S", "padded", std::string("  p  "), ini_), 1);
    EXPECT_EQ(OwnRead("S", "padded", ini_), "  p  ");
    EXPECT_EQ(SystemRead("S", "padded", ini_), "  p  ");
}

}  // namespace
