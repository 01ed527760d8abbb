/*
 * Exercises the settings store, which keeps registry-style keys and values in memory or in an
 * SQLite file, and then the registry functions and path helpers that work on top of it. The first
 * suite runs the same bodies against both kinds of store, and a file-only group covers damaged
 * files, competing processes, locks and the visibility of writes. The later fixtures swap in a
 * fresh in-memory store for the whole process, so handles from RegCreateKeyEx and direct calls on
 * ri1100::Settings() reach the same keys. On Windows the store is a scratch registry key, so the
 * file group is compiled out and a few expectations differ.
 */
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "host/Registry.h"
#include "host/RegistryKeys.h"
#include "host/testing/HostTestSupport.h"

namespace {

namespace fs = std::filesystem;
using ri1100::SettingsStore;

using ri1100::testing::ScopedDataDirectory;

// Installs a fresh in-memory store as the process-wide one for one test.
class ProcessStore : public ::testing::Test {
private:
    // Held as a member because googletest builds a new fixture object for each test: the store is
    // in place before the body runs and goes away after it, so no key leaks from one test into the
    // next.
    ri1100::testing::ScopedSettingsStore store_;
};

// ------------------------------------------------------------------------------------------------
// The store, in memory and in a file.

class StoreKinds : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the kind: true opens a file, false gives memory. The file name is the
    // same on each call, so a second Open() within one test finds what the first one wrote, which
    // the reopen check relies on.
    std::shared_ptr<SettingsStore> Open() {
#if defined(_WIN32)
        return SettingsStore::InMemory();  // a scratch key of the Windows registry; there is no settings file
#else
        return GetParam() ? SettingsStore::OpenFile(dir_.File("settings.db")) : SettingsStore::InMemory();
#endif
    }
    // The stores that the test bodies open are locals, so they let go of their files before the
    // fixture destroys this directory.
    ScopedDataDirectory dir_{"ri1100-registry"};
};

TEST_P(StoreKinds, ValuesAndKeysReadBackCaseInsensitivelyInCreationOrderWithTheirSpelling) {
    auto store = Open();
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "Inlets\\Kernel\\Zeta", "Name", "first"));
    // 0xFFFFFFF6 is 4294967286, that is 2^32 - 10, and reads back as -10 when cast to a signed
    // int. The path is spelled in another case than the one above, so Alpha must land beside Zeta
    // under the one Kernel key instead of starting a second branch.
    ASSERT_TRUE(store->SetDword(HKEY_LOCAL_MACHINE, "inlets\\KERNEL\\Alpha", "Count", 0xFFFFFFF6u));
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "Inlets\\Kernel", "Zed", "z"));
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "Inlets\\Kernel", "Abc", "a"));
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "INLETS\\kernel", "zED", "z2"));  // overwrite in place

#if defined(_WIN32)
    // The Windows registry enumerates in an order of its own (by name, under Wine values too).
    auto subKeys = store->SubKeys(HKEY_LOCAL_MACHINE, "INLETS\\KERNEL");
    std::sort(subKeys.begin(), subKeys.end());
    EXPECT_EQ(subKeys, (std::vector<std::string>{"Alpha", "Zeta"}));
    auto values = store->Values(HKEY_LOCAL_MACHINE, "inlets\\kernel");
    // Sorted downwards by name, so that Zed comes before Abc. That is the creation order the other
    // platforms return, and the shared checks below hold for both.
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
#else
    EXPECT_EQ(store->SubKeys(HKEY_LOCAL_MACHINE, "INLETS\\KERNEL"), (std::vector<std::string>{"Zeta", "Alpha"}));
    const auto values = store->Values(HKEY_LOCAL_MACHINE, "inlets\\kernel");
#endif
    ASSERT_EQ(values.size(), 2u);
    // Writing as zED changed the text to z2, but the spelling and the position both still come
    // from the first write.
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
    // The number was written under the name in lower case; type and data were replaced, while the
    // spelling of the first write stays.
    EXPECT_EQ(store->GetValue(HKEY_LOCAL_MACHINE, "Inlets\\Kernel\\Zeta", "Name")->name, "Name");

    if (GetParam()) {  // and it all survives a reopen
        // Lets go of the old store before the reopen, so the reads that follow are answered by an
        // object newly opened on the file and not by one still held here.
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

    // Layout still has the subkey Column0, so the single-key delete fails and must leave the whole
    // branch as it was. Row0 is a leaf and may go although it holds a value. Column0 remains after
    // that, which is why Layout itself then takes a tree delete.
    EXPECT_FALSE(store->DeleteKey(HKEY_LOCAL_MACHINE, "R\\Layout"));
    EXPECT_TRUE(store->KeyExists(HKEY_LOCAL_MACHINE, "R\\Layout\\Column0\\Row0"));
    EXPECT_TRUE(store->DeleteKey(HKEY_LOCAL_MACHINE, "r\\layout\\column0\\row0"));
    EXPECT_TRUE(store->DeleteTree(HKEY_LOCAL_MACHINE, "R\\LAYOUT"));
    EXPECT_FALSE(store->KeyExists(HKEY_LOCAL_MACHINE, "R\\Layout"));
    // Nothing is left under that path, so deleting the tree a second time reports false. The
    // sibling Other must have been spared by the first one.
    EXPECT_FALSE(store->DeleteTree(HKEY_LOCAL_MACHINE, "R\\Layout"));
    EXPECT_EQ(store->SubKeys(HKEY_LOCAL_MACHINE, "R"), std::vector<std::string>{"Other"});

    // A key created again after a delete is a new key (the Windows registry has no key identities to compare;
    // its handles of deleted keys are the system's own).
    const auto before = store->KeyId(HKEY_LOCAL_MACHINE, "R\\Other");
    ASSERT_TRUE(store->DeleteTree(HKEY_LOCAL_MACHINE, "R\\Other"));
    ASSERT_TRUE(store->CreateKey(HKEY_LOCAL_MACHINE, "R\\Other"));
#if !defined(_WIN32)
    EXPECT_NE(store->KeyId(HKEY_LOCAL_MACHINE, "R\\Other"), before);
#else
    EXPECT_EQ(store->KeyId(HKEY_LOCAL_MACHINE, "R\\Other"), before);
#endif
    // The new key has the path of the old one but none of its values, so nothing remembered for
    // that path may answer here.
    EXPECT_FALSE(store->GetValue(HKEY_LOCAL_MACHINE, "R\\Other", "Keep"));
}

// The callback's result decides: true keeps the writes, false undoes them, and an exception undoes
// them and travels on to the caller. Key T comes into being with the first write inside the
// transaction, so the KeyExists checks show that the creation of a key is undone along with its
// values.
TEST_P(StoreKinds, TransactionCommitsAllOrNothing) {
    auto store = Open();
    EXPECT_FALSE(store->Transaction([&] {
        store->SetString(HKEY_LOCAL_MACHINE, "T", "a", "1");
        store->SetString(HKEY_LOCAL_MACHINE, "T", "b", "2");
        return false;
    }));
    EXPECT_FALSE(store->KeyExists(HKEY_LOCAL_MACHINE, "T"));
    // The body has no return statement, so without the explicit result type the lambda would
    // deduce void instead of the bool that the other callbacks return.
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
        // The inner failure is not carried upwards; this result alone decides about a. So a is
        // committed although b, written in between, is gone.
        return true;
    }));
    EXPECT_TRUE(store->GetValue(HKEY_LOCAL_MACHINE, "T", "a"));
    EXPECT_FALSE(store->GetValue(HKEY_LOCAL_MACHINE, "T", "b"));
}

// The text of a string value, "(none)" when there is no such value.
std::string TextOf(SettingsStore& store, HKEY root, const std::string& path, const std::string& name) {
    const auto value = store.GetValue(root, path, name);
    return value ? value->text : "(none)";
}

TEST_P(StoreKinds, AReadAfterAFailedWriteSeesTheOldValue) {
    auto store = Open();
    ASSERT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "F\\Key", "v", "old"));
    // Reading before the change gives a store that remembers its reads the old value to remember.
    // The reads inside the transaction then see the new one, and undoing the transaction has to
    // drop that again, for the value as well as for the key that did not exist before.
    ASSERT_EQ(TextOf(*store, HKEY_LOCAL_MACHINE, "F\\Key", "v"), "old");
    // Inside the transaction the new values are read (and may be kept), then everything is undone.
    auto writeThenRead = [&] {
        store->SetString(HKEY_LOCAL_MACHINE, "F\\Key", "v", "new");
        store->SetString(HKEY_LOCAL_MACHINE, "F\\New", "v", "new");
        EXPECT_EQ(TextOf(*store, HKEY_LOCAL_MACHINE, "F\\Key", "v"), "new");
        EXPECT_TRUE(store->KeyExists(HKEY_LOCAL_MACHINE, "F\\New"));
    };
    EXPECT_FALSE(store->Transaction([&] {
        writeThenRead();
        return false;
    }));
    EXPECT_EQ(TextOf(*store, HKEY_LOCAL_MACHINE, "F\\Key", "v"), "old");
    EXPECT_FALSE(store->KeyExists(HKEY_LOCAL_MACHINE, "F\\New"));
    EXPECT_THROW(store->Transaction([&]() -> bool {
        writeThenRead();
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(TextOf(*store, HKEY_LOCAL_MACHINE, "F\\Key", "v"), "old");
    EXPECT_FALSE(store->KeyExists(HKEY_LOCAL_MACHINE, "F\\New"));
    // A nested transaction that fails undoes its own writes only.
    EXPECT_TRUE(store->Transaction([&] {
        store->Transaction([&] {
            writeThenRead();
            return false;
        });
        // Reads while the outer transaction is still open, just after the nested one was undone.
        // The comparison becomes the callback's result, so a leftover "new" makes the outer
        // transaction return false and the expectation fail.
        return TextOf(*store, HKEY_LOCAL_MACHINE, "F\\Key", "v") == "old";
    }));
    EXPECT_FALSE(store->KeyExists(HKEY_LOCAL_MACHINE, "F\\New"));
}

#if defined(_WIN32)
// Open() ignores the parameter here, so only false is run. With true the first test would go into
// its reopen branch, which expects the data to be found again in a file.
INSTANTIATE_TEST_SUITE_P(MemoryAndFile, StoreKinds, ::testing::Values(false),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });
#else
INSTANTIATE_TEST_SUITE_P(MemoryAndFile, StoreKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });
#endif

#if !defined(_WIN32)  // the settings file is SQLite; Windows keeps settings in its registry
// ------------------------------------------------------------------------------------------------
// Damaged database files are moved aside, never overwritten.

void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps the bytes exactly as given and trunc drops what was there. The stream
    // closes when the function returns, so a caller may read the file back at once.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, because the iterator of such a stream is
    // at its end from the start. The extra parentheses of a named end are not needed: the empty
    // braces make the end iterator.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes a perfectly valid SQLite file whose table is not one of the store's. It shows that being
// readable as a database is not enough for a file to be taken as the settings file.
void MakeForeignDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE customers(id INTEGER, name TEXT); INSERT INTO customers VALUES(1, 'x');", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
}

// Writes 400 keys with 200 characters each, 80000 bytes of text, so that the data reaches far
// beyond the first page. The inner block lets go of the store before the file is read and altered,
// so nothing in this function still has the database open at that point.
void MakeCorruptSettings(const std::string& path) {
    {
        auto store = SettingsStore::OpenFile(path);
        for (int i = 0; i < 400; ++i)
            store->SetString(HKEY_LOCAL_MACHINE, "K" + std::to_string(i), "v", std::string(200, 'x'));
    }
    // Keep the header, scribble over the pages.
    std::string bytes = ReadFileBytes(path);
    // Alters every seventh byte from offset 4096 on. The SQLite header takes up the first 100
    // bytes and is untouched, so the file still looks like a database at first sight. The value is
    // the low byte of i * 31: 126976 gives 0 at offset 4096, and 127193 gives 217 at offset 4103.
    for (std::size_t i = 4096; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i * 31);
    WriteFile(path, bytes);
}

TEST(SettingsFile, DamagedDatabaseIsMovedAsideWithAWarningAndAFreshStoreStarts) {
    struct Case {
        const char* what;
        // A plain function pointer, so the named functions above fit as they are and a lambda fits
        // as long as it captures nothing.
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
        // Taken after the damage is done and before the store sees the file; this copy is what the
        // file set aside is compared with, byte for byte.
        const std::string original = ReadFileBytes(path);

        ::testing::internal::CaptureStderr();
        auto store = SettingsStore::OpenFile(path);
        // Ends the capture directly after the open, so only output from opening the file is
        // searched, and failures reported further down go to the real stderr again.
        const std::string warnings = ::testing::internal::GetCapturedStderr();

        EXPECT_NE(warnings.find("damaged"), std::string::npos) << warnings;
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            // Called with position 0, rfind can match only at the very start, so this is a prefix
            // test; the fresh settings.db does not pass it. The companion files that SQLite names
            // with -wal and -shm are left out of the count, whether or not they were moved too, so
            // one damaged database counts as one.
            if (name.rfind("settings.db.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
                name.find("-shm") == std::string::npos)
                aside.push_back(entry.path().string());
        }
        ASSERT_EQ(aside.size(), 1u);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of both files on
        // a failure, and these are long and partly binary.
        EXPECT_TRUE(ReadFileBytes(aside[0]) == original) << "the damaged file was changed";
        EXPECT_EQ(store->Description(), path);
        EXPECT_TRUE(store->SetString(HKEY_LOCAL_MACHINE, "New", "v", "1"));
        // Closes the fresh store and opens the path again, to show that the replacement is itself
        // accepted as a settings file and kept the value.
        store.reset();
        EXPECT_TRUE(SettingsStore::OpenFile(path)->GetValue(HKEY_LOCAL_MACHINE, "New", "v"));
    }
}

TEST(SettingsFile, TwoProcessesWritingTheSameFileLoseNothing) {
    ScopedDataDirectory dir("ri1100-registry");
    const std::string path = dir.File("settings.db");
    // The temporary store is gone at the end of this statement, so this test has no connection
    // open when it forks. An SQLite connection must not be carried over a fork into the child.
    SettingsStore::OpenFile(path);  // created before the race
    constexpr int kWrites = 150;
    auto writeMany = [&](const std::string& who) {
        auto store = SettingsStore::OpenFile(path);
        bool ok = true;
        for (int i = 0; i < kWrites; ++i) {
            // The write stands to the left of &&, so it is made even after an earlier one failed,
            // and a single failure keeps ok false to the end. Each round writes one number to the
            // writer's own key and one string to the shared key; the names start with the writer's
            // name, so the processes compete for the file but never replace each other's values.
            ok = store->SetDword(HKEY_LOCAL_MACHINE, "Shared\\" + who, "v" + std::to_string(i), i) && ok;
            ok = store->SetString(HKEY_LOCAL_MACHINE, "Shared", who + std::to_string(i), who) && ok;
        }
        return ok;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The exit code is the only way the child's result gets back. _exit also ends the child
    // without running destructors, so its copy of dir is not torn down while the parent still uses
    // the directory.
    if (child == 0) _exit(writeMany("child") ? 0 : 1);
    const bool parentOk = writeMany("parent");
    // A second store object in this process writes alongside.
    auto other = SettingsStore::OpenFile(path);
    EXPECT_TRUE(other->SetString(HKEY_LOCAL_MACHINE, "Shared", "other", "x"));
    int status = 0;
    // The child has to be finished before anything is counted, since its values could still be
    // arriving until then.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(parentOk);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto store = SettingsStore::OpenFile(path);
    EXPECT_EQ(store->Values(HKEY_LOCAL_MACHINE, "Shared\\child").size(), static_cast<std::size_t>(kWrites));
    EXPECT_EQ(store->Values(HKEY_LOCAL_MACHINE, "Shared\\parent").size(), static_cast<std::size_t>(kWrites));
    // 150 strings from each of the two processes and the one named "other" make 301. A smaller
    // number means that one writer's values were lost to another.
    EXPECT_EQ(store->Values(HKEY_LOCAL_MACHINE, "Shared").size(), static_cast<std::size_t>(2 * kWrites + 1));
}

// The locks on a WAL index are POSIX record locks, which belong to the process: closing any descriptor of
// the index file drops all of them. Whatever a store does (open, read, close another store on the file),
// the process keeps its claim on the index and a writer keeps its write lock, as another process sees
// them. Without the claim another process would truncate and rebuild the index under this one; without
// the write lock both would write at once. The lock bytes are those of the WAL file format: the write
// lock at offset 120 of the index, the claim of its users at 128.
TEST(SettingsFile, AnotherProcessSeesTheIndexClaimedAndTheWriterLockedWhateverStoresDo) {
    constexpr off_t kWriteLockByte = 120;
    constexpr off_t kClaimByte = 128;
    // In a forked child, which touches nothing of SQLite: whether taking byte for writing would conflict.
    auto heldByAnotherProcess = [](const std::string& index, off_t byte) {
        // F_GETLK does not report locks held by the calling process, so asking from here would
        // find nothing. A forked child does not inherit record locks and counts as another
        // process, and closing its own descriptor of the index cannot drop the parent's locks.
        const pid_t child = fork();
        if (child == 0) {
            const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) _exit(2);
            struct flock probe {};
            // Asks as if for an exclusive lock, because that conflicts with shared locks as well
            // as exclusive ones; asking for a shared lock would overlook a claim that is itself
            // shared.
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            probe.l_start = byte;
            probe.l_len = 1;
            if (::fcntl(fd, F_GETLK, &probe) != 0) _exit(3);
            // The kernel overwrites probe with a conflicting lock, or sets the type to F_UNLCK
            // when there is none. So the exit code is 0 for held and 1 for free, with 2 for an
            // index that cannot be opened and 3 for a failed query. The parent reports 2
            // separately and treats everything except 0 as not held.
            _exit(probe.l_type == F_UNLCK ? 1 : 0);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
        EXPECT_NE(WEXITSTATUS(status), 2) << "cannot open " << index;
        return WEXITSTATUS(status) == 0;
    };
    struct Situation {
        const char* what;
        // What it returns stays open until the case ends.
        std::shared_ptr<SettingsStore> (*act)(const std::string& file);
    };
    const Situation situations[] = {
        {"nothing else", [](const std::string&) { return std::shared_ptr<SettingsStore>(); }},
        {"a second store opened and kept",
         [](const std::string& file) {
             auto kept = SettingsStore::OpenFile(file);
             EXPECT_TRUE(kept->KeyExists(HKEY_LOCAL_MACHINE, "Held"));
             return kept;
         }},
        {"a second store opened, read and closed",
         [](const std::string& file) {
             // The temporary store lasts until the end of the expression, so it is closed here
             // while the first store is still open on the same file. That close is the moment at
             // which the process could lose its locks.
             EXPECT_TRUE(SettingsStore::OpenFile(file)->KeyExists(HKEY_LOCAL_MACHINE, "Held"));
             return std::shared_ptr<SettingsStore>();
         }},
        {"a store with the data-version check opened and closed",
         [](const std::string& file) {
             auto second = ri1100::OpenSettingsFile(file, ri1100::ChangeCheck::DataVersion);
             EXPECT_TRUE(second->KeyExists(HKEY_LOCAL_MACHINE, "Held"));
             return std::shared_ptr<SettingsStore>();
         }},
    };
    for (const auto& situation : situations) {
        for (const bool writing : {false, true}) {
            SCOPED_TRACE(std::string(situation.what) + (writing ? ", inside a write" : ", between writes"));
            ScopedDataDirectory dir("ri1100-registry");
            const std::string file = dir.File("settings.db");
            const std::string index = file + "-shm";
            auto store = SettingsStore::OpenFile(file);
            // Committed before the situation is played out, because a second store that reads
            // during an open write transaction sees only what was committed earlier, and each of
            // them looks for this key.
            ASSERT_TRUE(store->SetDword(HKEY_LOCAL_MACHINE, "Held", "v", 1));
            // Declared outside check, so a store that a situation hands back stays open while the
            // locks are probed and until the end of the round.
            std::shared_ptr<SettingsStore> kept;
            // Serves both as a transaction callback and as a plain call. The write at its end
            // shows that the first store still works after whatever the situation did, and its
            // result commits the transaction when there is one.
            auto check = [&] {
                kept = situation.act(file);
                EXPECT_TRUE(heldByAnotherProcess(index, kClaimByte)) << "the index is not claimed";
                // Between writes nobody holds the write lock, so it is asked for only inside the
                // transaction, whereas the claim has to be there in both cases.
                if (writing) {
                    EXPECT_TRUE(heldByAnotherProcess(index, kWriteLockByte)) << "the writer is not locked";
                }
                return store->SetDword(HKEY_LOCAL_MACHINE, "Held", "v", 2);
            };
            if (writing) {
                EXPECT_TRUE(store->Transaction(check));
            } else {
                EXPECT_TRUE(check());
            }
            EXPECT_EQ(store->GetValue(HKEY_LOCAL_MACHINE, "Held", "v")->number, 2u);
        }
    }
}

// ------------------------------------------------------------------------------------------------
// What a store has read stays true only until somebody writes: its own writes, another store object's on
// the same file and another process's are all seen by the next read.

// Writes straight into the tables, as another program would; its statements must change something.
void RunSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // An UPDATE whose condition matches no row still succeeds, so the status alone would let a
    // case pass without any change having been made. The row count rules that out.
    EXPECT_GT(sqlite3_changes(db), 0) << sql;
    // The message pointer stays null when the statement succeeds, and sqlite3_free accepts null.
    sqlite3_free(error);
    sqlite3_close(db);
}

// A forked process that runs work once it is told to go; told nothing (the pipe closes), it does nothing.
class WaitingChild {
public:
    // Forks at once, but holds the child at a read on the pipe until GoAndWait sends a byte. The
    // child never returns from this constructor: it leaves through _exit in either case. When the
    // pipe or the fork fails, go_ stays -1 and Started() reports it.
    explicit WaitingChild(const std::function<void()>& work) {
        int ends[2];
        if (::pipe(ends) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            ::close(ends[1]);
            char go = 0;
            // Gives 1 for the go byte and 0 once every write end is closed. That is why the child
            // closes its own copy first: with it open, the read would wait forever after the
            // parent had gone away without sending anything.
            const bool told = ::read(ends[0], &go, 1) == 1;
            // The parent's failures so far came along; only new ones are the work's.
            const int failuresBefore = FailuresSoFar();
            if (told) work();
            _exit(told && FailuresSoFar() == failuresBefore ? 0 : 1);
        }
        ::close(ends[0]);
        if (pid_ < 0) {
            ::close(ends[1]);
            return;
        }
        go_ = ends[1];
    }
    ~WaitingChild() {
        // The order matters: closing the pipe is what wakes a child that was never told to go, and
        // waiting before that would block for good. After GoAndWait both members are -1, so
        // nothing is closed or waited for a second time.
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Two objects sharing one descriptor and one process would both close and wait, so copying is
    // ruled out.
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    bool Started() const { return go_ >= 0; }
    // Lets the work run; true when it finished without a failure.
    bool GoAndWait() {
        // Can be used once, and only when Started() is true. The value of the byte does not
        // matter, as the child only looks at how many bytes it got. The pipe is closed and the
        // child waited for even when the write fails, so no process is left behind.
        const char go = 1;
        const bool sent = ::write(go_, &go, 1) == 1;
        ::close(go_);
        go_ = -1;
        int status = 0;
        const bool waited = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return sent && waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // A forked child records failures in its own copy of the test result, where the parent never
    // sees them. Comparing this count before and after the work lets the child turn new failures
    // into its exit code.
    static int FailuresSoFar() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    }

    // -1 means nothing to wait for here and nothing to close below. go_ holds a descriptor only in
    // the parent, from a successful construction until GoAndWait or the destructor.
    pid_t pid_ = -1;
    int go_ = -1;
};

TEST(SettingsFile, EveryWriteIsSeenByTheNextReadOfEveryStoreOnTheFile) {
    // One change and what a reader must see afterwards. Both functions are plain pointers and
    // cannot capture, so the lambdas spell out the root instead of using the local one. oldKeyId
    // is the id that C\Key\Sub had before the change.
    struct Change {
        const char* what;
        void (*apply)(SettingsStore& writer, const std::string& file);
        void (*expect)(SettingsStore& reader, std::int64_t oldKeyId);
    };
    const HKEY root = HKEY_LOCAL_MACHINE;
    const Change changes[] = {
        {"value set",
         [](SettingsStore& writer, const std::string&) {
             writer.SetString(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "V", "new");
         },
         [](SettingsStore& reader, std::int64_t) {
             EXPECT_EQ(TextOf(reader, HKEY_LOCAL_MACHINE, "c\\key\\sub", "v"), "new");
         }},
        {"type changed",
         [](SettingsStore& writer, const std::string&) { writer.SetDword(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "v", 7); },
         [](SettingsStore& reader, std::int64_t) {
             const auto value = reader.GetValue(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "V");
             ASSERT_TRUE(value);
             EXPECT_EQ(value->type, REG_DWORD);
             EXPECT_EQ(value->number, 7u);
         }},
        {"value deleted",
         [](SettingsStore& writer, const std::string&) { writer.DeleteValue(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "v"); },
         [](SettingsStore& reader, std::int64_t) {
             EXPECT_FALSE(reader.GetValue(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "v"));
             EXPECT_TRUE(reader.KeyExists(HKEY_LOCAL_MACHINE, "C\\Key\\Sub"));
         }},
        {"missing value created",
         [](SettingsStore& writer, const std::string&) {
             writer.SetDword(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "Absent", 1);
         },
         [](SettingsStore& reader, std::int64_t) {
             EXPECT_TRUE(reader.GetValue(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "absent"));
         }},
        {"key deleted",
         [](SettingsStore& writer, const std::string&) { writer.DeleteKey(HKEY_LOCAL_MACHINE, "C\\Key\\Sub"); },
         [](SettingsStore& reader, std::int64_t) {
             EXPECT_FALSE(reader.KeyExists(HKEY_LOCAL_MACHINE, "C\\Key\\Sub"));
             EXPECT_FALSE(reader.GetValue(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "v"));
             // The id 0 stands for a key that does not exist; the assertion on keyId before each
             // change leans on the same rule.
             EXPECT_EQ(reader.KeyId(HKEY_LOCAL_MACHINE, "C\\Key\\Sub"), 0);
         }},
        {"tree deleted and created again",
         [](SettingsStore& writer, const std::string&) {
             // Creating the deepest key brings back C and Key on the way. All three paths exist
             // again, but the values v and n must not, and Sub must have another id than before.
             writer.DeleteTree(HKEY_LOCAL_MACHINE, "C");
             writer.CreateKey(HKEY_LOCAL_MACHINE, "C\\Key\\Sub");
         },
         [](SettingsStore& reader, std::int64_t oldKeyId) {
             EXPECT_FALSE(reader.GetValue(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "v"));
             EXPECT_FALSE(reader.GetValue(HKEY_LOCAL_MACHINE, "C\\Key", "n"));
             EXPECT_NE(reader.KeyId(HKEY_LOCAL_MACHINE, "C\\Key\\Sub"), oldKeyId);  // its handles are stale
         }},
        {"key renamed by another program",
         [](SettingsStore&, const std::string& file) {
             // Touches only the row of C\Key, found by its lower-case name. The row of Sub is left
             // alone, yet its path is now C\Moved\Sub, so a reader that watched only the row it
             // had read would miss the change. Since the key itself is the same one, its id and
             // its value have to be found under the new path.
             RunSql(file, "UPDATE keys SET name = 'Moved', fold = 'moved' WHERE fold = 'key'");
         },
         [](SettingsStore& reader, std::int64_t oldKeyId) {
             EXPECT_FALSE(reader.KeyExists(HKEY_LOCAL_MACHINE, "C\\Key\\Sub"));
             EXPECT_FALSE(reader.GetValue(HKEY_LOCAL_MACHINE, "C\\Key\\Sub", "v"));
             EXPECT_EQ(TextOf(reader, HKEY_LOCAL_MACHINE, "C\\MOVED\\Sub", "v"), "old");
             EXPECT_EQ(reader.KeyId(HKEY_LOCAL_MACHINE, "C\\Moved\\Sub"), oldKeyId);
         }},
    };
    enum class Writer { SameStore, SecondStore, OtherProcess };
    // Two ways of noticing changes, three kinds of writer and seven changes make 42 rounds, each
    // with a directory and a file of its own.
    for (const auto check : {ri1100::ChangeCheck::WalIndex, ri1100::ChangeCheck::DataVersion}) {
        for (const auto writerKind : {Writer::SameStore, Writer::SecondStore, Writer::OtherProcess}) {
            for (const auto& change : changes) {
                SCOPED_TRACE(std::string(change.what) + ", written by " +
                             (writerKind == Writer::SameStore     ? "the same store"
                              : writerKind == Writer::SecondStore ? "a second store on the file"
                                                                  : "another process") +
                             (check == ri1100::ChangeCheck::WalIndex ? ", WAL index" : ", data version"));
                ScopedDataDirectory dir("ri1100-registry");
                const std::string file = dir.File("settings.db");
                // Another process is started before this one opens anything, so that it inherits no open
                // connection; it waits on a pipe until the reader has read, and gives up when the pipe closes
                // without a go.
                std::optional<WaitingChild> writerProcess;
                if (writerKind == Writer::OtherProcess) {
                    // The references stay good because the fork gives the child its own copy of
                    // this stack frame. The file is opened only after the go, when the reader has
                    // already filled it. If an assertion ends the test early, writerProcess is
                    // destroyed before dir, so the child has ended by the time the directory goes.
                    writerProcess.emplace([&] { change.apply(*SettingsStore::OpenFile(file), file); });
                    ASSERT_TRUE(writerProcess->Started());
                }
                auto reader = ri1100::OpenSettingsFile(file, check);
                ASSERT_TRUE(reader->SetString(root, "C\\Key\\Sub", "v", "old"));
                ASSERT_TRUE(reader->SetDword(root, "C\\Key", "n", 1));
                // Everything the expectations look at is read once before the change.
                ASSERT_EQ(TextOf(*reader, root, "C\\Key\\Sub", "v"), "old");
                ASSERT_TRUE(reader->GetValue(root, "C\\Key", "n"));
                // Misses are read beforehand too, since a remembered absence can go stale just
                // like a remembered value. The created value and the renamed key are the cases
                // that would show it.
                ASSERT_FALSE(reader->GetValue(root, "C\\Key\\Sub", "absent"));
                ASSERT_FALSE(reader->KeyExists(root, "C\\Moved\\Sub"));
                ASSERT_FALSE(reader->GetValue(root, "C\\Moved\\Sub", "v"));
                const std::int64_t keyId = reader->KeyId(root, "C\\Key\\Sub");
                ASSERT_NE(keyId, 0);

                if (writerKind == Writer::SameStore) {
                    // The rename ignores the writer it is given and goes through a connection of
                    // its own, so there the writer kind decides only which process makes the
                    // change and which other stores are open meanwhile.
                    change.apply(*reader, file);
                } else if (writerKind == Writer::SecondStore) {
                    change.apply(*SettingsStore::OpenFile(file), file);
                } else {
                    ASSERT_TRUE(writerProcess->GoAndWait());
                }
                change.expect(*reader, keyId);
            }
        }
    }
}
#endif

// ------------------------------------------------------------------------------------------------
// Handle API

class HandleApi : public ProcessStore {};

TEST_F(HandleApi, AccessRightsOfAHandleDecideWhatItMayDo) {
    if (ri1100::testing::RunningUnderWine())
        GTEST_SKIP() << "Wine does not check a handle's rights for creating a subkey, deleting a tree or asking "
                        "for the key's counts";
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
    // Performs one operation and returns its raw status. The buffers start afresh on each call
    // because the size arguments are both input and output: 4 bytes for the number, and 16
    // characters for a name including its zero.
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
            // sub is still null when the creation is refused, so only a key that was really opened
            // gets closed.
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
    // KEY_READ includes the rights to query values and list subkeys, and KEY_WRITE those to set
    // values and create subkeys. Neither includes the other, so a handle opened for writing only
    // is refused each of the reads. queryEnum has just the two reading rights and shows that these
    // are enough for Query and EnumKeys.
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
        // Opening succeeds with each of these access masks; the rights count only when the handle
        // is used, which is why the status of the operation is compared separately.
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
    // Sizes are in bytes and take in the terminating zero that the caller passes along: 21
    // characters and the zero make 22. The same number has to come back from each size query
    // below.
    ASSERT_EQ(RegSetValueEx(key, "Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type), ERROR_SUCCESS);
    const DWORD x = static_cast<DWORD>(-125);
    ASSERT_EQ(RegSetValueEx(key, "TopLeftX", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&x), 4), ERROR_SUCCESS);
#if defined(_WIN32)
    // The Windows registry stores a REG_DWORD of any size; the settings store of the other platforms refuses it.
    EXPECT_EQ(RegSetValueEx(key, "Bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&x), 2), ERROR_SUCCESS);
    // Removed again so that the key has two values on every platform, as the counts and indexes
    // further down expect.
    EXPECT_EQ(RegDeleteValue(key, "Bad"), ERROR_SUCCESS);
#else
    EXPECT_EQ(RegSetValueEx(key, "Bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&x), 2), ERROR_INVALID_PARAMETER);
#endif
    HKEY sub = nullptr;
    // Created in an order that is also the order by name, since '1' sorts before '2'. The
    // enumeration below can therefore expect Column10 first whichever of the two orders applies.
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
    // The size goes in as the room available and comes out as the room needed, so it has to be set
    // anew before each call. With 5 bytes for 22 the call fails but still says 22, which lets a
    // caller allocate and try again.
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
    // Name lengths leave out the terminating zero, while the data length counts it. The longest
    // data is the 22 bytes of Type, against 4 for the number, and Wine reports twice that, 44.
    ASSERT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKeyLen, nullptr, &values, &maxNameLen,
                              &maxValueLen, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSubKeyLen, 8u);  // "Column10"
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxNameLen, 8u);                // "TopLeftX"
    if (ri1100::testing::RunningUnderWine())  // Wine gives the size of the data as UTF-16
        EXPECT_EQ(maxValueLen, static_cast<DWORD>(2 * sizeof type));
    else
        EXPECT_EQ(maxValueLen, static_cast<DWORD>(sizeof type));

    // Enumeration by index in creation order (values under Wine: by name); a name buffer without room for the
    // zero is too short.
    const DWORD typeIndex = ri1100::testing::RunningUnderWine() ? 1 : 0;
    // The two values have the indexes 0 and 1, so one follows from the other. By name TopLeftX
    // comes before Type, the reverse of the order in which they were created.
    const DWORD leftIndex = 1 - typeIndex;
    char name[16];
    // On input the size counts the zero, on output it does not: the 8 characters of Column10 need
    // 9 on the way in, and 8 comes back. Offering exactly 8 is therefore one too few.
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
    EXPECT_EQ(
        RegEnumValue(key, typeIndex, name, &nameSize, nullptr, &valueType, reinterpret_cast<BYTE*>(buffer), &dataSize),
        ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, sizeof type);
    nameSize = sizeof name;
    // Without a data buffer the room given does not matter: the call succeeds and reports the 4
    // bytes of the number, in contrast to the buffer that was too small above.
    dataSize = 0;
    EXPECT_EQ(RegEnumValue(key, leftIndex, name, &nameSize, nullptr, &valueType, nullptr, &dataSize), ERROR_SUCCESS);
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
    // Setting a value creates the keys missing on its path, so this one call makes A, B and C.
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
    // A handle belongs to the key it was opened on and not to the path. The key now found under
    // R\A\B\C is a different one, and the old handle must not start to work on it.
    EXPECT_EQ(RegQueryValueEx(c, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    HKEY sub = nullptr;
    // Two reasons to refuse meet here: c was opened with KEY_READ, which does not allow creating
    // subkeys, and its key is deleted. The status shows which of them is looked at first.
    const LSTATUS createdBelowDeleted = RegCreateKeyEx(c, "X", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
    if (ri1100::testing::RunningUnderWine())  // Wine looks at the deletion before the rights
        EXPECT_EQ(createdBelowDeleted, ERROR_KEY_DELETED);
    else
        EXPECT_EQ(createdBelowDeleted, ERROR_ACCESS_DENIED);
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
    // The key went with the tree, but the handle is still open, so the answer is that the key was
    // deleted. Once the handle has been closed, the same handle value is reported as invalid
    // instead.
    EXPECT_EQ(RegSetValueEx(a, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);

    // Handles that are not open are refused without being touched.
    EXPECT_EQ(RegCloseKey(a), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueEx(a, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    // A number that no call ever returned as a handle. It has to be turned down by comparing it
    // with the handles that are open, since following it as a pointer would crash.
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
    // The last part of the path is the name of the value and what comes before it is the key.
    // "TopLevel" has no backslash, so that value sits directly in the root. Writes without a root
    // are not found under HKEY_CURRENT_USER, as the read with that root shows.
    ASSERT_TRUE(WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Configuration\\Gradient", 4));
    ASSERT_TRUE(WriteRegistryPath("Inlets\\InletKernel\\Instruments\\PC Connection", "PUMP"));
    ASSERT_TRUE(WriteRegistryPath("TopLevel", std::string("root value")));

    int number = -1;
    EXPECT_EQ(ReadRegistryPath("inlets\\inletkernel\\ri1100videvuv\\configuration\\GRADIENT", number), 1);
    EXPECT_EQ(number, 4);
    // Filled beforehand because a failed read must leave the caller's variable alone. Callers can
    // then put a default in it and ignore the result; a number found where text was asked for
    // counts as a failure as well.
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
    // Negative numbers are kept as unsigned 32-bit values, -7 as 4294967289, and have to come back
    // with their sign.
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
    // The entry for a numbered instrument is the name with the number appended, so "HP1100" and 2
    // lead to HP11002. It is a separate entry: the plain name keeps its own address.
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
