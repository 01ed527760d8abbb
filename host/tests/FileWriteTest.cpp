#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/FileWrite.h"
#include "host/testing/HostTestSupport.h"

namespace ri1100 {
namespace {

using testing::ScopedDataDirectory;

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Touch(const std::string& path) { std::ofstream(path, std::ios::binary) << "left behind"; }

TEST(FileWriteTest, AWholeFileWriteRemovesOnlyTheTemporariesOfEndedWritersOfThatFile) {
    ScopedDataDirectory home("ri1100-filewrite");
    const std::string path = home.File("settings.ini");
    const std::string ended = path + ".tmp-999999998";  // no process has that id
    const std::string notAnId = path + ".tmp-editor";
    const std::string otherFile = home.File("other.ini.tmp-999999998");
    for (const std::string& file : {ended, notAnId, otherFile}) Touch(file);
    // Left long enough ago that a writer elsewhere would have finished: a temporary named by the process id
    // alone counts as left behind by its age where the writer's origin is part of the name.
    const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
    for (const std::string& file : {ended, notAnId, otherFile}) std::filesystem::last_write_time(file, longAgo);
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, "[Section]\nKey=1\n", error)) << error;
    EXPECT_EQ(Contents(path), "[Section]\nKey=1\n");
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(std::filesystem::exists(notAnId));
    EXPECT_TRUE(std::filesystem::exists(otherFile));
}

TEST(FileWriteTest, AnAppendedFileIsNewOnlyAndKeepsItsBytesAsWritten) {
    ScopedDataDirectory home("ri1100-filewrite");
    const std::string path = home.File("trace.csv");
    EXPECT_FALSE(NameTaken(path));
    const int fd = CreateNewForAppend(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(NameTaken(path));
    const std::string rows = "a,b\r\n1,2\n";
    ASSERT_EQ(::write(fd, rows.data(), static_cast<unsigned>(rows.size())), static_cast<int>(rows.size()));
    EXPECT_EQ(SyncToDisk(fd), 0);
    SyncDirectoryOf(path);
    EXPECT_EQ(Contents(path), rows);

    errno = 0;
    EXPECT_EQ(CreateNewForAppend(path), -1);
    EXPECT_EQ(errno, EEXIST);
    ::close(fd);
    EXPECT_EQ(Contents(path), rows);
}

}  // namespace
}  // namespace ri1100
