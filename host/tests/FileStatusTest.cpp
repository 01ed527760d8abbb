/*
 * Checks how names are classified, how a file's identity follows it through links and renames, and
 * how an open reader behaves while the file changes under it. Each test works in its own temporary
 * data directory, fills it through Append and compares what the status calls report with what was
 * written. The reader tests keep one FileReader open across appends, a rename and a removal, so
 * they depend on the order of their steps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/FileStatus.h"
#include "host/testing/HostTestSupport.h"

namespace ri1100 {
namespace {

using testing::ScopedDataDirectory;

void Append(const std::string& path, const std::string& text) {
    // Binary mode keeps "\n" a single byte on every system, which the sizes and offsets below rely
    // on. The unnamed stream closes at the end of the statement, so the bytes can be read on the
    // next line.
    std::ofstream(std::filesystem::u8path(path), std::ios::binary | std::ios::app) << text;
}

std::string ReadAll(FileReader& reader) {
    std::string text;
    char buffer[4];  // smaller than the text: reading goes on from each offset
    // The text's length serves as the next offset, so no separate position is kept. With full
    // reads, the 14 bytes of "one\ntwo\nthree\n" arrive as 4, 4, 4 and 2, and then 0 ends the
    // loop. A negative result ends it too, so a read error shows up as a text that is too short.
    for (long long got = 0; (got = reader.ReadAt(text.size(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// Names with letters outside ASCII are UTF-8 here: the system's wide calls must see the same file.
TEST(FileStatusTest, ANameIsAFileAFolderOrNothing) {
    ScopedDataDirectory home("ri1100-filestatus");
    Append(home.File("plain.txt"), "x");
    Append(home.File("m\xC3\xA9thode.txt"), "x");
    std::filesystem::create_directory(std::filesystem::u8path(home.File("r\xC3\xA9sultats")));
    // The last case goes through a plain file as if it were a folder; it has to come out as
    // nothing there, just like a missing name.
    const struct {
        std::string name;
        FileKind kind;
    } cases[] = {
        {"plain.txt", FileKind::kFile},          {"m\xC3\xA9thode.txt", FileKind::kFile},
        {"r\xC3\xA9sultats", FileKind::kFolder}, {"missing.txt", FileKind::kNone},
        {"plain.txt/inside", FileKind::kNone},
    };
    for (const auto& c : cases) EXPECT_EQ(KindOf(home.File(c.name)), c.kind) << c.name;
    EXPECT_EQ(KindOf(home.path()), FileKind::kFolder);

    EXPECT_TRUE(FolderWritable(home.path()));
    EXPECT_TRUE(FolderWritable(home.File("r\xC3\xA9sultats")));
    EXPECT_FALSE(FolderWritable(home.File("missing")));
    // Three entries were made here: two files and one folder. A probe file left in this folder by
    // FolderWritable would make it four.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::u8path(home.path())),
                            std::filesystem::directory_iterator()),
              3)
        << "asking leaves nothing behind";
}

TEST(FileStatusTest, AFileKeepsItsIdentityUnderEveryNameAndAnotherFileHasItsOwn) {
    ScopedDataDirectory home("ri1100-filestatus");
    Append(home.File("logbook.log"), "first\n");
    Append(home.File("other.log"), "other\n");
    FileIdentity first;
    FileIdentity other;
    ASSERT_TRUE(IdentityOf(home.File("logbook.log"), first));
    ASSERT_TRUE(IdentityOf(home.File("other.log"), other));
    EXPECT_NE(first, other);
    EXPECT_NE(first, FileIdentity{}) << "the system says which file it is";

    // A hard link is a second name for the same file, not a copy, so the identity has to match
    // although the names differ.
    std::filesystem::create_hard_link(home.File("logbook.log"), home.File("link.log"));
    FileIdentity linked;
    ASSERT_TRUE(IdentityOf(home.File("link.log"), linked));
    EXPECT_EQ(linked, first);
    std::filesystem::rename(home.File("logbook.log"), home.File("logbook.1.log"));
    FileIdentity renamed;
    ASSERT_TRUE(IdentityOf(home.File("logbook.1.log"), renamed));
    EXPECT_EQ(renamed, first);
    FileIdentity none;
    // The old name is free after the rename: identity belongs to the file and does not stay with
    // the name.
    EXPECT_FALSE(IdentityOf(home.File("logbook.log"), none));

    const auto reader = FileReader::Open(home.File("logbook.1.log"));
    ASSERT_NE(reader, nullptr);
    // Asked through the open file this time, and it must equal the answer obtained by name;
    // otherwise a follower could not tell whether a name still leads to the file it is reading.
    EXPECT_EQ(reader->Identity(), first);
    EXPECT_EQ(FileReader::Open(home.File("logbook.log")), nullptr);
}

// A logbook being followed is rotated (renamed) and its oldest generation removed by the writer meanwhile.
TEST(FileStatusTest, AFileBeingReadCanGrowAndBeRenamedAndRemovedByItsWriter) {
    ScopedDataDirectory home("ri1100-filestatus");
    const std::string path = home.File("lc1100.log");
    Append(path, "one\n");
    const auto reader = FileReader::Open(path);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Size(), 4);
    EXPECT_EQ(ReadAll(*reader), "one\n");

    Append(path, "two\n");
    EXPECT_EQ(reader->Size(), 8);
    char buffer[16];
    // Offset 4 is where the second append begins. The buffer has room for 16 bytes, so the result
    // of 4 shows that a read stops at the end of the file.
    ASSERT_EQ(reader->ReadAt(4, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "two\n");
    EXPECT_EQ(reader->ReadAt(8, buffer, sizeof buffer), 0) << "at the end";
    EXPECT_EQ(reader->ReadAt(100, buffer, sizeof buffer), 0) << "past the end";

    std::error_code error;
    // Windows refuses to rename or remove an open file unless it was opened with delete sharing,
    // so this step and the removal below test how the reader opens its file.
    std::filesystem::rename(path, home.File("lc1100.1.log"), error);
    ASSERT_FALSE(error) << "renamed while it is read: " << error.message();
    // Written through the new name while the reader still holds the file it opened under the old
    // one; seeing all three lines shows that it follows the file.
    Append(home.File("lc1100.1.log"), "three\n");
    EXPECT_EQ(ReadAll(*reader), "one\ntwo\nthree\n");
    EXPECT_TRUE(std::filesystem::remove(home.File("lc1100.1.log"), error))
        << "removed while it is read: " << error.message();
}

}  // namespace
}  // namespace ri1100
