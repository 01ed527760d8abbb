/*
 * Checks the names of temporary files, the clean-up of those left behind, and the creation of
 * files that are only appended to. The clean-up test plants leftovers beside a target, lets a
 * single atomic write sweep the directory, and then compares what survived with a table. Expected
 * names are built from this process's own origin and process id, so they hold on whatever machine
 * runs the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/FileWrite.h"
#include "host/FileWriteTemporaries.h"
#include "host/Process.h"
#include "host/testing/HostTestSupport.h"

namespace ri1100 {
namespace {

using testing::ScopedDataDirectory;

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Touch(const std::string& path) { std::ofstream(path, std::ios::binary) << "left behind"; }

TEST(FileWriteTest, ATemporaryIsNamedWithItsWritersOriginAndARandomSuffix) {
    const std::string& origin = file_write::Origin();
    ASSERT_NE(origin, "0") << "this system says where its process ids mean something";
    const std::size_t dot = origin.find('.');
    ASSERT_NE(dot, std::string::npos) << origin;
    // The first character that is not a lower-case hexadecimal digit must be the dot itself; with
    // the next check, that makes exactly 16 such digits before it.
    EXPECT_EQ(origin.find_first_not_of("0123456789abcdef"), dot) << origin;
    EXPECT_EQ(dot, 16u) << origin;

    const std::string pid = std::to_string(OwnProcessId());
    const std::string first = file_write::TemporaryName("dir/state.txt", static_cast<std::uint64_t>(OwnProcessId()));
    const std::string second = file_write::TemporaryName("dir/state.txt", static_cast<std::uint64_t>(OwnProcessId()));
    // The full pattern is target, ".tmp-", origin, process id and a 16-character suffix, joined by
    // dashes. The two calls have the same arguments, so only the suffix can make their names
    // differ.
    const std::string stem = "dir/state.txt.tmp-" + origin + "-" + pid + "-";
    ASSERT_EQ(first.rfind(stem, 0), 0u) << first;
    EXPECT_EQ(first.size(), stem.size() + 16) << first;
    EXPECT_NE(first, second);
    // A writer's own temporaries are among those it recognises (and so cleans up once they are left).
    EXPECT_TRUE(file_write::IsTemporaryName(first.substr(std::string("dir/state.txt.tmp-").size()))) << first;
}

TEST(FileWriteTest, ALeftTemporaryIsRemovedOnlyWhenItIsOldOrItsWriterRanHereAndHasEnded) {
    ScopedDataDirectory home("ri1100-filewrite");
    const std::string here = file_write::Origin();
    const std::string elsewhere = "0011223344556677.4026531836";
    const std::string ended = "999999998";  // no process has that id
    const std::string running = std::to_string(OwnProcessId());
    struct Case {
        const char* what;
        std::string name;
        int ageMinutes;
        bool removed;
    };
    // All cases lie in one directory and are judged by one write to state.txt. Origin, writer and
    // age vary between rows, so a wrong rule shows up as a particular row. The two names in the
    // earlier form need different ids, hence the added "1", or they would be one file.
    const Case cases[] = {
        {"this origin, its writer ended", "state.txt.tmp-" + here + "-" + ended + "-00000000000000a1", 0, true},
        {"this origin, its writer running", "state.txt.tmp-" + here + "-" + running + "-00000000000000a2", 0, false},
        {"this origin, its writer running, old", "state.txt.tmp-" + here + "-" + running + "-00000000000000a3", 10,
         true},
        {"another origin, young: its writer may be writing",
         "state.txt.tmp-" + elsewhere + "-" + ended + "-00000000000000a4", 0, false},
        {"another origin, old", "state.txt.tmp-" + elsewhere + "-" + ended + "-00000000000000a5", 10, true},
        {"named by an earlier version, young", "state.txt.tmp-" + ended, 0, false},
        {"named by an earlier version, old", "state.txt.tmp-" + ended + "1", 10, true},
        {"another file's, old", "other.txt.tmp-" + here + "-" + ended + "-00000000000000a6", 10, false},
        {"not a temporary's name, old", "state.txt.tmp-editor", 10, false},
    };
    // Taken from the file clock, since last_write_time accepts only that clock's time points, and
    // taken once so that all ages count from the same moment.
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const Case& c : cases) {
        Touch(home.File(c.name));
        // Touch has just given the file the current time, so its age has to be set afterwards;
        // creating it later would undo the setting.
        std::filesystem::last_write_time(home.File(c.name), now - std::chrono::minutes(c.ageMinutes));
    }
    // A folder is never removed, whatever its name says of its writer.
    const std::string folder = home.File("state.txt.tmp-" + here + "-" + ended + "-00000000000000b1");
    std::filesystem::create_directory(folder);

    std::string error;
    // This write is what triggers the sweep; the checks after it judge both its result and its
    // side effects.
    ASSERT_TRUE(WriteFileAtomically(home.File("state.txt"), "[Section]\nKey=1\n", error)) << error;
    EXPECT_EQ(Contents(home.File("state.txt")), "[Section]\nKey=1\n");
    for (const Case& c : cases)
        EXPECT_EQ(!std::filesystem::exists(home.File(c.name)), c.removed) << c.what << ": " << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Two planted names carry this process's id: the young one stays and the one aged 10 minutes
    // goes. A temporary left over from the write itself would raise the count to 2.
    std::size_t own = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
        own += entry.path().filename().string().rfind("state.txt.tmp-" + here + "-" + running + "-", 0) == 0;
    EXPECT_EQ(own, 1u) << "only the young planted one of this process: its own temporary was renamed";
}

TEST(FileWriteTest, AnAppendedFileIsNewOnlyAndKeepsItsBytesAsWritten) {
    ScopedDataDirectory home("ri1100-filewrite");
    const std::string path = home.File("trace.csv");
    EXPECT_FALSE(NameTaken(path));
    const int fd = CreateNewForAppend(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(NameTaken(path));
    // Mixed line ends on purpose: a descriptor in text mode on Windows would turn the lone "\n"
    // into "\r\n", and the 9 bytes would not read back as written.
    const std::string rows = "a,b\r\n1,2\n";
    ASSERT_EQ(::write(fd, rows.data(), static_cast<unsigned>(rows.size())), static_cast<int>(rows.size()));
    EXPECT_EQ(SyncToDisk(fd), 0);
    SyncDirectoryOf(path);
    EXPECT_EQ(Contents(path), rows);

    // Cleared first, so the EEXIST below can only come from this call.
    errno = 0;
    EXPECT_EQ(CreateNewForAppend(path), -1);
    EXPECT_EQ(errno, EEXIST);
    ::close(fd);
    // The refused second creation must not have truncated or changed the file that already had the
    // name.
    EXPECT_EQ(Contents(path), rows);
}

}  // namespace
}  // namespace ri1100
