#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/Registry.h"
#include "host/testing/HostTestSupport.h"

namespace {

namespace fs = std::filesystem;
using ri1100::SettingsStore;

using ri1100::testing::ScopedDataDirectory;

// Installs a fresh in-memory store as the process-wide one for one test.
class ProcessStore : public ::testing::Test {
private:
    ri1100::testing::ScopedSettingsStore store_;
};

// ------------------------------------------------------------------------------------------------
// The store, in memory and in a file.

class StoreKinds : public ::testing::TestWithParam<bool> {
protected:
    std::shared_ptr<SettingsStore> Open() {
        return GetParam() ? SettingsStore::OpenFile(dir_.File("settings.db")) : SettingsStore::InMemory();
    }
    ScopedDataDirectory dir_{"ri1100-registry"};
};

TEST_P(StoreKinds, ValuesAndKeysReadBackCaseInsensitivelyInCreationOrderWithTheirSpelling) {
    auto store = Open();
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "Inlets\\Kernel\\Zeta", "Name", "first"));
    ASSERT_TRUE(store->SetDword(HKEY_LOCAL_MACHINE, "inlets\\KERNEL\\Alpha", "Count", 0xFFFFFFF6u));
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "Inlets\\Kernel", "Zed", "z"));
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "Inlets\\Kernel", "Abc", "a"));
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "INLETS\\kernel", "zED", "z2"));  // overwrite in place

    EXPECT_EQ(store->SubKeys(HKEY_LOCAL_MACHINE, "INLETS\\KERNEL"), (std::vector<std::string>{"Zeta", "Alpha"}));
    const auto values = store->Values(HKEY_LOCAL_MACHINE, "inlets\\kernel");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, "Zed");
    EXPECT_EQ(values[0].text, "z2");
    EXPECT_EQ(values[1].name, "Abc");

    const auto count = store->GetValue(HKEY_LOCAL_MACHINE, "Inlets\\Kernel\\ALPHA", "count");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->type, REG_DWORD);
    EXPECT_EQ(static_cast<int>(count->number), -10);
    EXPECT_FALSE(store->GetValue(HKEY_CURRENT_USER, "Inlets\\Kernel\\Alpha", "Count"));  // roots are apart

    // A string and a number under the same name replace each other.
    ASSERT_TRUE(store->SetDword(HKEY_LOCAL_MACHINE, "Inlets\\Kernel\\Zeta", "name", 7));
    EXPECT_EQ(store->GetValue(HKEY_LOCAL_MACHINE, "Inlets\\Kernel\\Zeta", "Name")->type, REG_DWORD);
    EXPECT_EQ(store->GetValue(HKEY_LOCAL_MACHINE, "Inlets\\Kernel\\Zeta", "Name")->name, "Name");

    if (GetParam()) {  // and it all survives a reopen
        store.reset();
        store = Open();
        EXPECT_EQ(store->Values(HKEY_LOCAL_MACHINE, "Inlets\\Kernel").size(), 2u);
        EXPECT_EQ(store->GetValue(HKEY_LOCAL_MACHINE, "Inlets\\Kernel\\Alpha", "Count")->number, 0xFFFFFFF6u);
    }
}

TEST_P(StoreKinds, DeleteKeyRefusesSubkeysAndDeleteTreeRemovesEverythingBelow) {
    auto store = Open();
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "R\\Layout\\Column0\\Row0", "Type", "plate"));
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "R\\Other", "Keep", "me"));

    EXPECT_FALSE(store->DeleteKey(HKEY_LOCAL_MACHINE, "R\\Layout"));
    EXPECT_TRUE(store->KeyExists(HKEY_LOCAL_MACHINE, "R\\Layout\\Column0\\Row0"));
    EXPECT_TRUE(store->DeleteKey(HKEY_LOCAL_MACHINE, "r\\layout\\column0\\row0"));
    EXPECT_TRUE(store->DeleteTree(HKEY_LOCAL_MACHINE, "R\\LAYOUT"));
    EXPECT_FALSE(store->KeyExists(HKEY_LOCAL_MACHINE, "R\\Layout"));
    EXPECT_FALSE(store->DeleteTree(HKEY_LOCAL_MACHINE, "R\\Layout"));
    EXPECT_EQ(store->SubKeys(HKEY_LOCAL_MACHINE, "R"), std::vector<std::string>{"Other"});

    // A key created again after a delete is a new key.
    const auto before = store->KeyId(HKEY_LOCAL_MACHINE, "R\\Other");
    ASSERT_TRUE(store->DeleteTree(HKEY_LOCAL_MACHINE, "R\\Other"));
    ASSERT_TRUE(store->CreateKey(HKEY_LOCAL_MACHINE, "R\\Other"));
    EXPECT_NE(store->KeyId(HKEY_LOCAL_MACHINE, "R\\Other"), before);
    EXPECT_FALSE(store->GetValue(HKEY_LOCAL_MACHINE, "R\\Other", "Keep"));
}

TEST_P(StoreKinds, TransactionCommitsAllOrNothing) {
    auto store = Open();
    EXPECT_FALSE(store->Transaction([&] {
        store->SetString(HKEY_LOCAL_MACHINE, "T", "a", "1");
        store->SetString(HKEY_LOCAL_MACHINE, "T", "b", "2");
        return false;
    }));
    EXPECT_FALSE(store->KeyExists(HKEY_LOCAL_MACHINE, "T"));
    EXPECT_THROW(store->Transaction([&]() -> bool {
        store->SetString(HKEY_LOCAL_MACHINE, "T", "a", "1");
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_FALSE(store->KeyExists(HKEY_LOCAL_MACHINE, "T"));
    EXPECT_TRUE(store->Transaction([&] {
        store->SetString(HKEY_LOCAL_MACHINE, "T", "a", "1");
        store->Transaction([&] {  // a nested one that fails undoes only itself
            store->SetString(HKEY_LOCAL_MACHINE, "T", "b", "2");
            return false;
        });
        return true;
    }));
    EXPECT_TRUE(store->GetValue(HKEY_LOCAL_MACHINE, "T", "a"));
    EXPECT_FALSE(store->GetValue(HKEY_LOCAL_MACHINE, "T", "b"));
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, StoreKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

// ------------------------------------------------------------------------------------------------
// Damaged database files are moved aside, never overwritten.

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void MakeForeignDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE customers(id INTEGER, name TEXT); INSERT INTO customers VALUES(1, 'x');", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
}

void MakeCorruptSettings(const std::string& path) {
    {
        auto store = SettingsStore::OpenFile(path);
        for (int i = 0; i < 400; ++i)
            store->SetString(HKEY_LOCAL_MACHINE, "K" + std::to_string(i), "v", std::string(200, 'x'));
    }
    // Keep the header, scribble over the pages.
    std::string bytes = ReadFileBytes(path);
    for (std::size_t i = 4096; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i * 31);
    WriteFile(path, bytes);
}

TEST(SettingsFile, DamagedDatabaseIsMovedAsideWithAWarningAndAFreshStoreStarts) {
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"text file",
         [](const std::string& path) { WriteFile(path, "this is not a database\n" + std::string(5000, 'q')); }},
        {"short garbage", [](const std::string& path) { WriteFile(path, "SQLite format 3"); }},
        {"foreign schema", MakeForeignDatabase},
        {"corrupt pages", MakeCorruptSettings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedDataDirectory dir("ri1100-registry");
        const std::string path = dir.File("settings.db");
        c.make(path);
        const std::string original = ReadFileBytes(path);

        ::testing::internal::CaptureStderr();
        auto store = SettingsStore::OpenFile(path);
        const std::string warnings = ::testing::internal::GetCapturedStderr();

        EXPECT_NE(warnings.find("damaged"), std::string::npos) << warnings;
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("settings.db.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
                name.find("-shm") == std::string::npos)
                aside.push_back(entry.path().string());
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(ReadFileBytes(aside[0]) == original) << "the damaged file was changed";
        EXPECT_EQ(store->Description(), path);
        EXPECT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "New", "v", "1"));
        store.reset();
        EXPECT_TRUE(SettingsStore::OpenFile(path)->GetValue(HKEY_LOCAL_MACHINE, "New", "v"));
    }
}

TEST(SettingsFile, TwoProcessesWritingTheSameFileLoseNothing) {
    ScopedDataDirectory dir("ri1100-registry");
    const std::string path = dir.File("settings.db");
    SettingsStore::OpenFile(path);  // created before the race
    constexpr int kWrites = 150;
    auto writeMany = [&](const std::string& who) {
        auto store = SettingsStore::OpenFile(path);
        bool ok = true;
        for (int i = 0; i < kWrites; ++i) {
            ok = store->SetDword(HKEY_LOCAL_MACHINE, "Shared\\" + who, "v" + std::to_string(i), i) && ok;
            ok = store->SetString(HKEY_LOCAL_MACHINE, "Shared", who + std::to_string(i), who) && ok;
        }
        return ok;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(writeMany("child") ? 0 : 1);
    const bool parentOk = writeMany("parent");
    // A second store object in this process writes alongside.
    auto other = SettingsStore::OpenFile(path);
    EXPECT_TRUE(other->SetString(HKEY_LOCAL_MACHINE, "Shared", "other", "x"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(parentOk);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto store = SettingsStore::OpenFile(path);
    EXPECT_EQ(store->Values(HKEY_LOCAL_MACHINE, "Shared\\child").size(), static_cast<std::size_t>(kWrites));
    EXPECT_EQ(store->Values(HKEY_LOCAL_MACHINE, "Shared\\parent").size(), static_cast<std::size_t>(kWrites));
    EXPECT_EQ(store->Values(HKEY_LOCAL_MACHINE, "Shared").size(), static_cast<std::size_t>(2 * kWrites + 1));
}

// ------------------------------------------------------------------------------------------------
// Handle API

class HandleApi : public ProcessStore {};

TEST_F(HandleApi, AccessRightsOfAHandleDecideWhatItMayDo) {
    HKEY setup = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "R\\Key", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &setup, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueEx(setup, "V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    HKEY child = nullptr;
    ASSERT_EQ(RegCreateKeyEx(setup, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_SUCCESS);
    RegCloseKey(child);
    RegCloseKey(setup);

    enum Op { Query, Set, DeleteValue, Create, EnumKeys, EnumValues, Info, DeleteTree };
    auto run = [](HKEY key, Op op) -> LSTATUS {
        DWORD value = 0, size = 4, nameSize = 16, type = 0;
        char name[16];
        HKEY sub = nullptr;
        LSTATUS status = ERROR_SUCCESS;
        switch (op) {
        case Query:
            return RegQueryValueEx(key, "V", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        case Set:
            return RegSetValueEx(key, "W", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        case DeleteValue:
            return RegDeleteValue(key, "V");
        case Create:
            status = RegCreateKeyEx(key, "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
            if (sub) RegCloseKey(sub);
            return status;
        case EnumKeys:
            return RegEnumKeyEx(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        case EnumValues:
            return RegEnumValue(key, 0, name, &nameSize, nullptr, &type, nullptr, nullptr);
        case Info:
            return RegQueryInfoKey(key, nullptr, nullptr, nullptr, &value, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
        case DeleteTree:
            return RegDeleteTree(key, "Child");
        }
        return ERROR_INVALID_PARAMETER;
    };
    const REGSAM queryEnum = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;
    struct Case {
        REGSAM access;
        Op op;
        LSTATUS expected;
    };
    const Case cases[] = {
        {KEY_READ, Query, ERROR_SUCCESS},
        {KEY_READ, Set, ERROR_ACCESS_DENIED},
        {KEY_READ, DeleteValue, ERROR_ACCESS_DENIED},
        {KEY_READ, Create, ERROR_ACCESS_DENIED},
        {KEY_READ, EnumKeys, ERROR_SUCCESS},
        {KEY_READ, EnumValues, ERROR_SUCCESS},
        {KEY_READ, Info, ERROR_SUCCESS},
        {KEY_READ, DeleteTree, ERROR_ACCESS_DENIED},
        {KEY_WRITE, Query, ERROR_ACCESS_DENIED},
        {KEY_WRITE, Set, ERROR_SUCCESS},
        {KEY_WRITE, Create, ERROR_SUCCESS},
        {KEY_WRITE, EnumKeys, ERROR_ACCESS_DENIED},
        {KEY_WRITE, EnumValues, ERROR_ACCESS_DENIED},
        {KEY_WRITE, Info, ERROR_ACCESS_DENIED},
        {queryEnum, Query, ERROR_SUCCESS},
        {queryEnum, EnumKeys, ERROR_SUCCESS},
        {queryEnum, Set, ERROR_ACCESS_DENIED},
        {queryEnum, DeleteTree, ERROR_ACCESS_DENIED},
        {KEY_ALL_ACCESS, DeleteTree, ERROR_SUCCESS},
        {KEY_ALL_ACCESS, DeleteValue, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "access 0x" << std::hex << c.access << " op " << c.op);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "R\\Key", 0, c.access, &key), ERROR_SUCCESS);
        EXPECT_EQ(run(key, c.op), c.expected);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        // Put back what a successful delete removed.
        ri1100::Settings().SetDword(HKEY_LOCAL_MACHINE, "R\\Key", "V", 1);
        ri1100::Settings().CreateKey(HKEY_LOCAL_MACHINE, "R\\Key\\Child");
    }
}

TEST_F(HandleApi, QueryAndEnumerateFollowTheWindowsSizeRules) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Bed\\Layout", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                             nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    const char type[] = "Agilent 96 Well Plate";
    ASSERT_EQ(RegSetValueEx(key, "Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type), ERROR_SUCCESS);
    const DWORD x = static_cast<DWORD>(-125);
    ASSERT_EQ(RegSetValueEx(key, "TopLeftX", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&x), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(key, "Bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&x), 2), ERROR_INVALID_PARAMETER);
    HKEY sub = nullptr;
    for (const char* name : {"Column10", "Column2"}) {
        ASSERT_EQ(RegCreateKeyEx(key, name, 0, nullptr, 0, KEY_WRITE, nullptr, &sub, nullptr), ERROR_SUCCESS);
        RegCloseKey(sub);
    }

    // Size query with null data, a short buffer, then the real read.
    DWORD valueType = 0, size = 0;
    EXPECT_EQ(RegQueryValueEx(key, "type", nullptr, &valueType, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(valueType, REG_SZ);
    EXPECT_EQ(size, sizeof type);
    char buffer[64];
    size = 5;
    EXPECT_EQ(RegQueryValueEx(key, "Type", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof type);
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueEx(key, "Type", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, type);
    EXPECT_EQ(size, sizeof type);
    DWORD number = 0;
    size = 4;
    EXPECT_EQ(RegQueryValueEx(key, "TopLeftX", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(static_cast<LONG>(number), -125);
    EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

    DWORD subKeys = 0, maxSubKeyLen = 0, values = 0, maxNameLen = 0, maxValueLen = 0;
    ASSERT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKeyLen, nullptr, &values, &maxNameLen,
                              &maxValueLen, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSubKeyLen, 8u);  // "Column10"
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxNameLen, 8u);  // "TopLeftX"
    EXPECT_EQ(maxValueLen, static_cast<DWORD>(sizeof type));

    // Enumeration by index in creation order; a name buffer without room for the zero is too short.
    char name[16];
    DWORD nameSize = 8;
    EXPECT_EQ(RegEnumKeyEx(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    nameSize = 9;
    EXPECT_EQ(RegEnumKeyEx(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Column10");
    EXPECT_EQ(nameSize, 8u);
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumKeyEx(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Column2");
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumKeyEx(key, 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    nameSize = sizeof name;
    DWORD dataSize = 4;
    EXPECT_EQ(RegEnumValue(key, 0, name, &nameSize, nullptr, &valueType, reinterpret_cast<BYTE*>(buffer), &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, sizeof type);
    nameSize = sizeof name;
    dataSize = 0;
    EXPECT_EQ(RegEnumValue(key, 1, name, &nameSize, nullptr, &valueType, nullptr, &dataSize), ERROR_SUCCESS);
    EXPECT_STREQ(name, "TopLeftX");
    EXPECT_EQ(valueType, REG_DWORD);
    EXPECT_EQ(dataSize, 4u);
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValue(key, 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);

    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "BED\\layout", 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);
}

TEST_F(HandleApi, DeletingKeysAndUsingHandlesOfDeletedKeys) {
    auto& store = ri1100::Settings();
    store.SetDword(HKEY_LOCAL_MACHINE, "R\\A\\B\\C", "v", 1);
    store.SetDword(HKEY_LOCAL_MACHINE, "R\\A", "own", 1);

    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "R\\A"), ERROR_ACCESS_DENIED);  // has subkeys
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "R\\Missing"), ERROR_FILE_NOT_FOUND);
    HKEY a = nullptr;
    HKEY c = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "R\\A", 0, KEY_ALL_ACCESS, &a), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(a, "B\\C", 0, KEY_READ, &c), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(a, "B\\C"), ERROR_SUCCESS);  // a leaf goes, whatever the parent's rights

    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(c, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    store.SetDword(HKEY_LOCAL_MACHINE, "R\\A\\B\\C", "v", 2);  // a new key under the old path
    EXPECT_EQ(RegQueryValueEx(c, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyEx(c, "X", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(c), ERROR_SUCCESS);

    // Everything below a, a itself stays; then the whole tree.
    EXPECT_EQ(RegDeleteTree(a, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(store.KeyExists(HKEY_LOCAL_MACHINE, "R\\A"));
    EXPECT_TRUE(store.SubKeys(HKEY_LOCAL_MACHINE, "R\\A").empty());
    EXPECT_TRUE(store.Values(HKEY_LOCAL_MACHINE, "R\\A").empty());
    store.SetDword(HKEY_LOCAL_MACHINE, "R\\A\\B", "v", 1);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "R\\A"), ERROR_SUCCESS);
    EXPECT_FALSE(store.KeyExists(HKEY_LOCAL_MACHINE, "R\\A"));
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "R\\A"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegSetValueEx(a, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);

    // Handles that are not open are refused without being touched.
    EXPECT_EQ(RegCloseKey(a), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueEx(a, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    HKEY bogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x1234));
    EXPECT_EQ(RegOpenKeyEx(bogus, "R", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "R\\A", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
}

// ------------------------------------------------------------------------------------------------
// Path helpers and instrument entries

class RegistryPaths : public ProcessStore {};

TEST_F(RegistryPaths, ReadsSucceedOnlyForAnExistingValueOfTheAskedType) {
    ASSERT_TRUE(WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Configuration\\Gradient", 4));
    ASSERT_TRUE(WriteRegistryPath("Inlets\\InletKernel\\Instruments\\PC Connection", "PUMP"));
    ASSERT_TRUE(WriteRegistryPath("TopLevel", std::string("root value")));

    int number = -1;
    EXPECT_EQ(ReadRegistryPath("inlets\\inletkernel\\ri1100videvuv\\configuration\\GRADIENT", number), 1);
    EXPECT_EQ(number, 4);
    std::string text = "unchanged";
    EXPECT_EQ(ReadRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Configuration\\Gradient", text), 0);  // wrong type
    EXPECT_EQ(ReadRegistryPath("Inlets\\InletKernel\\Instruments\\Missing", text), 0);
    EXPECT_EQ(ReadRegistryPath("Inlets\\InletKernel\\Instruments\\PC Connection", text, HKEY_CURRENT_USER), 0);
    EXPECT_EQ(text, "unchanged");
    number = 9;
    EXPECT_EQ(ReadRegistryPath("Inlets\\InletKernel\\Instruments\\PC Connection", number), 0);
    EXPECT_EQ(number, 9);
    EXPECT_EQ(ReadRegistryPath("Inlets\\InletKernel\\Instruments\\PC Connection", text), 1);
    EXPECT_EQ(text, "PUMP");
    EXPECT_EQ(ReadRegistryPath("TopLevel", text), 1);
    EXPECT_EQ(text, "root value");
    ASSERT_TRUE(WriteRegistryPath("Neg\\Value", -7));
    EXPECT_EQ(ReadRegistryPath("Neg\\Value", number), 1);
    EXPECT_EQ(number, -7);
}

TEST_F(RegistryPaths, InstrumentEntriesLeaveTheStringAloneWhenNothingIsConfigured) {
    std::string address = "hpib7,22";
    EXPECT_EQ(RegGetInstrumentAddress("HP1100", address), 0);
    EXPECT_EQ(RegGetMuxInstrumentAddress("HP1100", address, 2), 0);
    EXPECT_EQ(address, "hpib7,22");
    WriteRegistryPath("Inlets\\InletKernel\\Instruments\\HP1100\\Address", "tcp://127.0.0.1:5025");
    WriteRegistryPath("Inlets\\InletKernel\\Instruments\\HP11002\\Address", "sim");
    EXPECT_EQ(RegGetInstrumentAddress("HP1100", address), 1);
    EXPECT_EQ(address, "tcp://127.0.0.1:5025");
    EXPECT_EQ(RegGetMuxInstrumentAddress("HP1100", address, 2), 1);
    EXPECT_EQ(address, "sim");

    std::string make = "none";
    EXPECT_EQ(RegGetInstrumentMake("PUMP", make), 0);
    EXPECT_EQ(make, "none");
    EXPECT_EQ(RegSetInstrumentMake("PUMP", "HP1100"), 1);
    EXPECT_EQ(RegGetInstrumentMake("PUMP", make), 1);
    EXPECT_EQ(make, "HP1100");
}

}  // namespace
