// The profile files in memory against the same files on the disk: the reader and writer above the storage
// must not tell them apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/Profile.h"
#include "host/ProfileStorage.h"
#include "host/testing/HostTestSupport.h"

namespace {

namespace storage = ri1100::profile_storage;

// The two marks in angle brackets let a transcript record a missing or unreadable file as plain
// text, so a step that fails in one storage and not in the other shows up as a difference. The
// read is bounded to 1 MiB, far above what the scenarios write.
std::string FileText(const std::string& path) {
    storage::InputFile file(path);
    if (file.status() == storage::OpenStatus::Missing) return "<missing>";
    std::string text;
    return file.ReadAll(1 << 20, text) ? text : "<unreadable>";
}

std::string Value(const std::string& section, const std::string& key, const std::string& path) {
    std::string value;
    return ReadIniFileFullPath(section, key, value, path) ? value : "<none>";
}

// What one scenario saw: each step's answer and the file's bytes after it.
using Transcript = std::vector<std::string>;
using Scenario = std::function<void(const std::string& path, Transcript& seen)>;

// A scenario runs once on the disk and once in memory, each time from a missing file, and may
// touch only the path it is given.
struct Case {
    const char* name;
    Scenario run;
    std::string finalText;  // what the file must hold at the end
};

// Steps push only what must be equal in both storages. An identity is therefore compared inside
// the scenario and recorded as 0 or 1, never written out.
const Case kCases[] = {
    {"write into a missing file and read back",
     [](const std::string& path, Transcript& seen) {
         seen.push_back(Value("Bed", "Columns", path));
         seen.push_back(std::to_string(WriteIniFileFullPath("Bed", "Columns", 3, path)));
         seen.push_back(std::to_string(WriteIniFileFullPath("Bed", "Rows", std::string("8,8,8"), path)));
         // Section and key match without regard to case, and the file keeps its first spelling,
         // "Bed" and "Columns".
         seen.push_back(std::to_string(WriteIniFileFullPath("bed", "COLUMNS", 3, path)));  // unchanged
         seen.push_back(Value("BED", "rows", path));
         seen.push_back(FileText(path));
     },
     "[Bed]\nColumns=3\nRows=8,8,8\n"},
    {"replace a section and delete a key, keeping the comments",
     [](const std::string& path, Transcript& seen) {
         seen.push_back(std::to_string(storage::ReplaceWhole(path, "; kept\n[A]\nx=1\ny=2\n[B]\nz=3\n")));
         seen.push_back(std::to_string(ReplaceIniSection("A", "w=9", path)));
         seen.push_back(FileText(path));
         seen.push_back(std::to_string(DeleteIniKey("B", "z", path)));
         // The second deletion finds nothing left; its answer is recorded as well, since both
         // storages must give the same one.
         seen.push_back(std::to_string(DeleteIniKey("B", "z", path)));
         seen.push_back(Value("A", "x", path) + Value("A", "w", path));
         seen.push_back(FileText(path));
     },
     "; kept\n[A]\nw=9\n[B]\n"},
    {"a file replaced by another writer with as many bytes is read again",
     [](const std::string& path, Transcript& seen) {
         seen.push_back(std::to_string(WriteIniFileFullPath("S", "k", std::string("old"), path)));
         seen.push_back(Value("S", "k", path));  // now cached
         storage::FileIdentity before;
         seen.push_back(std::to_string(storage::IdentityOf(path, before)));
         // Both "[S]\nk=old\n" and "[S]\nk=new\n" are 10 bytes long, so the size cannot reveal the
         // change; the identity must.
         seen.push_back(std::to_string(storage::ReplaceWhole(path, "[S]\nk=new\n")));
         storage::FileIdentity after;
         seen.push_back(std::to_string(storage::IdentityOf(path, after) && !(after == before)));
         seen.push_back(Value("S", "k", path));
         // This write has to start from the replaced text. Starting from the parse cached before
         // it would bring "k=old" back.
         seen.push_back(std::to_string(WriteIniFileFullPath("S", "j", std::string("1"), path)));
         seen.push_back(FileText(path));
     },
     "[S]\nk=new\nj=1\n"},
    {"a removed file reads as missing and is written afresh",
     [](const std::string& path, Transcript& seen) {
         // Nothing is there yet at this point; the answer for removing a missing file belongs to
         // the comparison too.
         seen.push_back(std::to_string(storage::RemoveFile(path)));
         seen.push_back(std::to_string(WriteIniFileFullPath("S", "k", 1, path)));
         seen.push_back(std::to_string(storage::RemoveFile(path)));
         seen.push_back(FileText(path));
         // The value 1 written above must not be answered from the cache once the file is gone.
         seen.push_back(Value("S", "k", path));
         storage::FileIdentity none;
         seen.push_back(std::to_string(storage::IdentityOf(path, none)));
         seen.push_back(std::to_string(WriteIniFileFullPath("S", "k", 2, path)));
         seen.push_back(FileText(path));
     },
     "[S]\nk=2\n"},
};

class ProfileMemoryFiles : public ::testing::Test {
protected:
    void SetUp() override { ri1100::ClearIniCache(); }
    void TearDown() override { ri1100::ClearIniCache(); }

    ri1100::testing::ScopedDataDirectory data_{"ri1100-profile-memory"};
    // Members are initialised in the order they are declared, so data_ has to stand before the
    // path taken from it.
    const std::string path_ = data_.File("same.ini");
};

TEST_F(ProfileMemoryFiles, ReaderAndWriterSeeWhatTheySeeOnTheDisk) {
    for (const Case& scenario : kCases) {
        SCOPED_TRACE(scenario.name);
        Transcript onDisk;
        storage::RemoveFile(path_);
        ri1100::ClearIniCache();
        scenario.run(path_, onDisk);
        EXPECT_EQ(FileText(path_), scenario.finalText);

        Transcript inMemory;
        {
            // While this object lives, the storage functions work in memory; at the end of the
            // block they work on the disk again. The path is the same in both runs, so the cache
            // is cleared after each switch, or a parse of one storage could answer for the other.
            storage::MemoryFiles memory;
            ri1100::ClearIniCache();
            scenario.run(path_, inMemory);
            EXPECT_EQ(FileText(path_), scenario.finalText);
        }
        EXPECT_EQ(inMemory, onDisk);
        ri1100::ClearIniCache();
    }
}

TEST_F(ProfileMemoryFiles, TouchNoFileOfTheDiskButThoseOfTheDirectoriesKeptThere) {
    // Paths that begin with this directory go to the disk even while the files are in memory.
    const std::string kept = data_.File("kept/");
    const std::string keptFile = kept + "plate.ini";
    storage::ReplaceWhole(path_, "[Disk]\nk=1\n");
    {
        storage::MemoryFiles memory({kept});
        // The file was just written to the disk, yet the memory storage starts empty and does not
        // show it.
        EXPECT_EQ(FileText(path_), "<missing>");
        EXPECT_EQ(WriteIniFileFullPath("Memory", "k", 2, path_), 1);
        EXPECT_EQ(WriteIniFileFullPath("Disk", "k", 3, keptFile), 0) << "its directory is not there";
        ASSERT_TRUE(std::filesystem::create_directory(kept));
        EXPECT_EQ(WriteIniFileFullPath("Disk", "k", 3, keptFile), 1);
    }
    // Back on the disk: path_ must still hold its old text without the [Memory] section, while the
    // file in the kept directory must have outlived the block.
    ri1100::ClearIniCache();
    EXPECT_EQ(FileText(path_), "[Disk]\nk=1\n");
    EXPECT_EQ(FileText(keptFile), "[Disk]\nk=3\n");
}

TEST_F(ProfileMemoryFiles, GiveEveryReplacementANewIdentityAndBoundTheRead) {
    storage::MemoryFiles memory;
    ASSERT_TRUE(storage::ReplaceWhole(path_, "same"));
    storage::FileIdentity first;
    ASSERT_TRUE(storage::IdentityOf(path_, first));
    // Opened between the two replacements, this file belongs to the first version for as long as
    // it is open.
    storage::InputFile opened(path_);
    ASSERT_TRUE(storage::ReplaceWhole(path_, "same"));
    storage::FileIdentity second;
    ASSERT_TRUE(storage::IdentityOf(path_, second));
    EXPECT_NE(first, second);
    EXPECT_EQ(opened.identity(), first);

    ASSERT_TRUE(storage::ReplaceWhole(path_, "longer text"));
    std::string text;
    EXPECT_TRUE(opened.ReadAll(4, text)) << "an open file reads the version it opened";
    EXPECT_EQ(text, "same");
    storage::InputFile longer(path_);
    // The limit is inclusive: "same" passes with 4, and the 11 bytes of "longer text" fail with 4
    // and pass with 11.
    EXPECT_FALSE(longer.ReadAll(4, text));
    EXPECT_TRUE(longer.ReadAll(11, text));
    EXPECT_EQ(text, "longer text");

    EXPECT_FALSE(storage::RemoveFile(path_ + ".tmp"));
    EXPECT_FALSE(storage::LastFailure().empty());
}

TEST_F(ProfileMemoryFiles, LockExcludesAnotherHolderUntilReleased) {
    storage::MemoryFiles memory;
    std::atomic<bool> arrived{false};
    std::atomic<bool> released{false};
    bool heldAfterRelease = false;
    std::thread other;
    {
        storage::ExclusiveLock lock(path_);
        // This assertion stands before the thread is started, because returning from the test with
        // a joinable thread would end the program.
        ASSERT_TRUE(lock.held());
        other = std::thread([&] {
            arrived = true;
            storage::ExclusiveLock second(path_);
            // The flag is set before the first lock is let go, so a holder that still reads false
            // got in too early. The result is a plain bool: it is read only after join, which
            // orders the two accesses.
            heldAfterRelease = second.held() && released.load();
        });
        while (!arrived.load()) std::this_thread::yield();
        // Time for the other thread to reach the lock, which it must not get before this one lets go.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        storage::ExclusiveLock elsewhere(path_ + ".other");
        EXPECT_TRUE(elsewhere.held()) << "a lock on another file is not waited for";
        released = true;
    }
    // Joining has to wait until the block has released the lock; inside it, both threads would
    // wait for each other for ever.
    other.join();
    EXPECT_TRUE(heldAfterRelease);
}

}  // namespace
