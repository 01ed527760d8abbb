/*
 * Checks the profile functions on real files in a temporary directory: INI reading and writing,
 * the cache over it, rack and plate files, name checks and the choice of the data directory. Most
 * INI tests put exact bytes on the disk, call the functions and compare the whole file afterwards,
 * so a line changed by accident fails as surely as a wrong value. The parsed files are cached for
 * the whole process, so the fixture clears the cache around each test, and loops that replace the
 * file in one step clear it again. Tests of the cache itself leave it filled on purpose.
 */
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "host/DataDirectory.h"
#include "host/FileFind.h"
#include "host/Log.h"
#include "host/Profile.h"
#include "host/Registry.h"
#include "host/testing/HostTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Binary mode keeps "\r\n" as it stands in the file. A file that cannot be opened reads as an
// empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plays the other program: it rewrites the file in place, without the lock and without telling the
// cache. The stream closes on return, so the next read sees all of the text.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A data directory and a settings store of its own for each test.
class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override { ri1100::ClearIniCache(); }
    void TearDown() override { ri1100::ClearIniCache(); }

    ri1100::testing::ScopedDataDirectory data_{"ri1100-profile"};
    ri1100::testing::ScopedSettingsStore store_;
    // A reference into data_, which therefore has to be declared first.
    const std::string& dir_ = data_.path();
    const std::string ini_ = data_.File("test.ini");
};

// ------------------------------------------------------------------------------------------------
// INI semantics

TEST_F(ProfileFiles, FirstOccurrenceWinsNamesIgnoreCaseAndAWriteChangesOnlyItsLine) {
    // Holds a key twice and a section twice, each time in another case, next to a line that is
    // neither key nor comment, so that every rule below has something to trip over.
    const std::string original =
        "; written by hand\n"
        "[Parameters]\n"
        "Rows=8\n"
        "rows=99\n"
        "this line means nothing\n"
        "# hash comment\n"
        "[parameters]\n"
        "Columns=12\n"
        "\n"
        "[Other]\n"
        "  Name =  spaced value  \n";
    WriteText(ini_, original);

    int rows = 0;
    EXPECT_EQ(ReadIniFileFullPath("PARAMETERS", "ROWS", rows, ini_), 1);
    EXPECT_EQ(rows, 8);
    int columns = -1;
    EXPECT_EQ(ReadIniFileFullPath("Parameters", "Columns", columns, ini_), 0);  // only the first section counts
    EXPECT_EQ(columns, -1);
    std::string name;
    EXPECT_EQ(ReadIniFileFullPath("other", "name", name, ini_), 1);
    EXPECT_EQ(name, "spaced value");

    // Only the value changes: the line becomes "Rows=9" in the file's own spelling, not "ROWS=9",
    // and the duplicate "rows=99" stays.
    EXPECT_EQ(WriteIniFileFullPath("parameters", "ROWS", 9, ini_), 1);
    // A new key goes right after the last key line of its section, here "rows=99", and so before
    // the line without meaning and the comment. A section that does not exist is added at the end
    // of the file.
    EXPECT_EQ(WriteIniFileFullPath("Parameters", "Vial Depth", 12.5, ini_), 1);
    EXPECT_EQ(WriteIniFileFullPath("New Section", "Total", std::string("0"), ini_), 1);
    EXPECT_EQ(ReadText(ini_),
              "; written by hand\n"
              "[Parameters]\n"
              "Rows=9\n"
              "rows=99\n"
              "Vial Depth=12.5\n"
              "this line means nothing\n"
              "# hash comment\n"
              "[parameters]\n"
              "Columns=12\n"
              "\n"
              "[Other]\n"
              "  Name =  spaced value  \n"
              "[New Section]\n"
              "Total=0\n");

    // Deleting a key removes its duplicates too, so that none of them turns up instead.
    EXPECT_EQ(DeleteIniKey("Parameters", "rows", ini_), 1);
    // Had only "Rows=9" been deleted, this read would find 99.
    EXPECT_EQ(ReadIniFileFullPath("Parameters", "Rows", rows, ini_), 0);
    EXPECT_EQ(DeleteIniKey("Parameters", "rows", ini_), 0);
    // The names come in file order with the spelling of their first occurrence; the second
    // [parameters] is not listed.
    EXPECT_EQ(ri1100::IniSections(ini_), (std::vector<std::string>{"Parameters", "Other", "New Section"}));
}

// Each text is read, then written to once. The write may add its own line and a missing newline at
// the end, and must leave the other bytes alone, the unreadable ones included.
TEST_F(ProfileFiles, GarbledOrTruncatedFilesReadWithoutHarmAndKeepTheirBytes) {
    struct Case {
        const char* what;
        std::string text;
        std::string afterWrite;  // after writing Sec/B=2
    };
    // The suffix s builds a std::string of the literal's full length; as a C string the first text
    // would end at its leading zero byte. The cut line "Trun" gets a newline but stays after the
    // new key, and in the CRLF file the new line ends in "\r\n" as well.
    const Case cases[] = {
        {"binary and cut short", "\0\x01[bad\n=novalue\nKey=Val\n[Sec]\nA=1\nTrun"s,
         "\0\x01[bad\n=novalue\nKey=Val\n[Sec]\nA=1\nB=2\nTrun\n"s},
        {"header cut short", "[Sec]\nA=1\n[Se", "[Sec]\nA=1\nB=2\n[Se\n"},
        {"CRLF lines", "[Sec]\r\nA=1\r\n", "[Sec]\r\nA=1\r\nB=2\r\n"},
        {"no section at all", "A=1\nB=5\n", "A=1\nB=5\n[Sec]\nB=2\n"},
        {"empty file", "", "[Sec]\nB=2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(ini_, c.text);
        // Two texts written shortly after each other may look alike to the cache, so the old parse
        // is dropped by hand.
        ri1100::ClearIniCache();
        std::string value = "none";
        // The answers of these three reads are not checked, since they differ from case to case;
        // the calls only have to return.
        ReadIniFileFullPath("Sec", "A", value, ini_);
        ReadIniFileFullPath("", "", value, ini_);
        ri1100::IniSections(ini_);
        EXPECT_EQ(WriteIniFileFullPath("Sec", "B", 2, ini_), 1);
        EXPECT_EQ(ReadText(ini_), c.afterWrite);
        int b = 0;
        EXPECT_EQ(ReadIniFileFullPath("Sec", "B", b, ini_), 1);
        EXPECT_EQ(b, 2);
    }
}

TEST_F(ProfileFiles, NumbersReadOnlyFromNumericTextAndWrittenValuesReadBackExactly) {
    // A result of 0 goes with a value of 1234, the number set before the read: a failed read
    // leaves the caller's variable as it was.
    struct IntCase {
        const char* text;
        int result;
        int value;
    };
    // The leading number counts and the rest is ignored, so "12 mm" gives 12 and "3.7" gives 3. A
    // sign must touch its digits, and a number too large for int is refused, not cut to the
    // largest one.
    const IntCase ints[] = {
        {"42", 1, 42},
        {" -7", 1, -7},
        {"+3", 1, 3},
        {"12 mm", 1, 12},
        {"3.7", 1, 3},
        {"abc", 0, 1234},
        {"", 0, 1234},
        {"- 5", 0, 1234},
        {"2147483647", 1, 2147483647},
        {"99999999999", 0, 1234},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(WriteIniFileFullPath("N", "v", std::string(c.text), ini_), 1);
        int value = 1234;
        EXPECT_EQ(ReadIniFileFullPath("N", "v", value, ini_), c.result);
        EXPECT_EQ(value, c.value);
    }
    struct DoubleCase {
        const char* text;
        int result;
        double value;
    };
    const DoubleCase doubles[] = {
        {"12.5", 1, 12.5}, {"1e3", 1, 1000}, {"+4", 1, 4}, {"-0.25 mm", 1, -0.25}, {"abc", 0, 99}, {"", 0, 99},
    };
    for (const auto& c : doubles) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(WriteIniFileFullPath("D", "v", std::string(c.text), ini_), 1);
        double value = 99;
        EXPECT_EQ(ReadIniFileFullPath("D", "v", value, ini_), c.result);
        EXPECT_EQ(value, c.value);
    }

    // Compared for exact equality, so the text needs enough digits: 1/3 written as 0.333333 would
    // read back as another number.
    for (const double number : {0.1, 1.0 / 3.0, -1277.0, 1e-300, 123456789.123456789, 856.0}) {
        ASSERT_EQ(WriteIniFileFullPath("R", "d", number, ini_), 1);
        double back = 0;
        ASSERT_EQ(ReadIniFileFullPath("R", "d", back, ini_), 1);
        EXPECT_EQ(back, number);
    }
    for (const float number : {0.1f, 2000.0f, 6000.0f, -3.14159f}) {
        ASSERT_EQ(WritePlateFile("Parameters", "Volume of vessels", number, "Plate"), 1);
        float back = 0;
        ASSERT_EQ(ReadPlateFile("Parameters", "Volume of vessels", back, "Plate"), 1);
        EXPECT_EQ(back, number);
    }
    std::string text;
    ReadPlateFile("Parameters", "Volume of vessels", text, "Plate");
    // The text is made from the float itself. Widened to double first, the same number would need
    // more digits, about -3.14159012.
    EXPECT_EQ(text, "-3.14159");
    // These values could be damaged by the rules for blanks and quotes: " padded " would lose its
    // blanks if written bare, and "\"quoted\"" its own quotes. The equals sign in "a=b;c" is
    // harmless, because the first one on the line ends the key.
    for (const std::string& value :
         {std::string(" padded "), std::string("\"quoted\""), std::string(), std::string("a=b;c"), std::string("\"")}) {
        ASSERT_EQ(WriteIniFileFullPath("S", "v", value, ini_), 1);
        std::string back = "x";
        ASSERT_EQ(ReadIniFileFullPath("S", "v", back, ini_), 1);
        EXPECT_EQ(back, value);
    }
    // What a line cannot hold is refused, not written as something else.
    EXPECT_EQ(WriteIniFileFullPath("S", "v", std::string("two\nlines"), ini_), 0);
    // As a line this would be "a=b=1", which reads back as key a with the value "b=1".
    EXPECT_EQ(WriteIniFileFullPath("S", "a=b", 1, ini_), 0);
    EXPECT_EQ(WriteIniFileFullPath("S]x", "a", 1, ini_), 0);
}

TEST_F(ProfileFiles, ReplaceSectionLeavesExactlyTheGivenKeysAndTouchesNothingElse) {
    WriteText(ini_,
              "[Current Bed Layouts]\n"
              "Total=3\n"
              "1=A\n"
              "; stale note\n"
              "2=B\n"
              "3=C\n"
              "\n"
              "; about the next section\n"
              "[Keep]\n"
              "x=1\n");
    // Key 1 is given unchanged, key 2 gets a new value and key 3 is left out, so its line goes.
    // The header keeps the file's capitals, and the blank line and the comment before [Keep] stay
    // where they are.
    EXPECT_EQ(ReplaceIniSection("current bed layouts", "Total=2\n1=A\n2=C\n", ini_), 1);
    EXPECT_EQ(ReadText(ini_),
              "[Current Bed Layouts]\n"
              "Total=2\n"
              "1=A\n"
              "; stale note\n"
              "2=C\n"
              "\n"
              "; about the next section\n"
              "[Keep]\n"
              "x=1\n");
    EXPECT_EQ(ReplaceIniSection("Keep", "", ini_), 1);
    EXPECT_TRUE(ri1100::IniSection(ini_, "Keep").empty());
    // The text needs no newline at its end, and a section that is not there yet is created.
    EXPECT_EQ(ReplaceIniSection("Fresh", "Total=0", ini_), 1);
    EXPECT_EQ(ri1100::IniSection(ini_, "Fresh"), (std::vector<std::pair<std::string, std::string>>{{"Total", "0"}}));
    const std::string before = ReadText(ini_);
    // A header inside the text would open a second section in the file. The whole call is refused,
    // so not even "Total=1" is written.
    EXPECT_EQ(ReplaceIniSection("Fresh", "Total=1\n[Injected]\nx=1", ini_), 0);
    EXPECT_EQ(ReadText(ini_), before);
}

// A comment, blank line or unreadable line belongs to the key that follows it and moves with that
// key. Each case gives the file before, the key lines handed over and the file expected after.
TEST_F(ProfileFiles, ReplacingASectionKeepsEachNoteWithTheKeyAfterIt) {
    struct Case {
        const char* what;
        std::string before;
        std::string text;
        std::string after;
    };
    // A line keeps its old bytes if key and value are the same as before: "Columns = 2" survives
    // "Columns=2". Spelling counts here, so "A=1" replaced by "a=1" takes the new line although
    // the names match. In the second case B is removed, and its note moves behind "C=4", ahead of
    // the note that already stood last.
    const Case cases[] = {
        {"notes stay before their keys, unchanged key lines keep their bytes",
         "[P]\n; columns of the bed\nColumns = 2\n\n; plates down column 1\nColumn1=A,B,\nRows=1\n[Q]\nx=1\n",
         "Columns=2\nColumn1=A,C,\nRows=1\nNumber Of Plates=2",
         "[P]\n; columns of the bed\nColumns = 2\n\n; plates down column 1\nColumn1=A,C,\nRows=1\nNumber Of "
         "Plates=2\n[Q]\nx=1\n"},
        {"the note of a removed key goes to the end of the new content",
         "[P]\n; about A\nA=1\n; about B\nB=2\nC=3\n; after the keys\n[Q]\n", "A=1\nC=4",
         "[P]\n; about A\nA=1\nC=4\n; about B\n; after the keys\n[Q]\n"},
        {"keys in a new order take their notes along", "[P]\n# first\nA=1\n# second\nB=2\n", "B=2\nA=1",
         "[P]\n# second\nB=2\n# first\nA=1\n"},
        {"names match ignoring case; a duplicate's note joins the first occurrence",
         "[P]\nA=1\n; duplicate\na=9\n; b\nB=2\n", "a=1\nB=3", "[P]\n; duplicate\na=1\n; b\nB=3\n"},
        {"a line the parser does not understand is kept like a comment", "[P]\nA=1\nnot a key\nB=2\n", "A=2\nB=2",
         "[P]\nA=2\nnot a key\nB=2\n"},
        {"CRLF lines", "[P]\r\n; n\r\nA=1\r\nB=1\r\n", "A=1\nB=2", "[P]\r\n; n\r\nA=1\r\nB=2\r\n"},
        {"an empty text keeps the notes of a section without keys", "[P]\n; n\nA=1\n", "", "[P]\n; n\n"},
        {"a key given twice keeps its old bytes in both places", "[P]\nA = 1\nB=2\n", "A=1\nA=1\nB=3",
         "[P]\nA = 1\nA = 1\nB=3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(ini_, c.before);
        ri1100::ClearIniCache();
        EXPECT_EQ(ReplaceIniSection("p", c.text, ini_), 1);
        EXPECT_EQ(ReadText(ini_), c.after);
    }

    // A replacement that changes nothing does not rewrite the file (a rewrite would carry the time of now).
    WriteText(ini_, "[P]\n; n\nA = 1\n");
    // An hour back, so that a rewrite would show even where the file system's clock is coarse.
    const fs::file_time_type past = fs::last_write_time(ini_) - std::chrono::hours(1);
    fs::last_write_time(ini_, past);
    // The key has the same value as the line "A = 1", so this counts as no change and still
    // returns 1.
    EXPECT_EQ(ReplaceIniSection("P", "A=1", ini_), 1);
    EXPECT_EQ(fs::last_write_time(ini_), past);
}

// Quotes are added only where reading would otherwise alter the value: a blank at either end, or a
// quote at both ends. A lone quote or one at the start only stays bare. Each pair is checked in
// both directions, so the two functions cannot drift apart.
TEST(ProfileValues, OneQuotingRuleForWritingAndReading) {
    // Each pair holds the value first and then its text in the file.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},     {"a b", "a b"}, {" a", "\" a\""},       {"a\t", "\"a\t\""},
        {"\"", "\""}, {"\"a", "\"a"}, {"\"q\"", "\"\"q\"\""}, {"a=\"b\"", "a=\"b\""},
    };
    for (const auto& [value, written] : cases) {
        EXPECT_EQ(ri1100::QuoteIniValue(value), written) << value;
        EXPECT_EQ(ri1100::UnquoteIniValue(written), value) << written;
    }
}

// ------------------------------------------------------------------------------------------------
// Crash safety, locking and the cache

TEST_F(ProfileFiles, ATemporaryFileLeftByACrashHarmsNothingAndTheNextWriteRemovesIt) {
    // The file and its leftover are checked first by a read, which must use the complete file
    // only, and then by a write.
    ASSERT_EQ(WriteIniFileFullPath("Parameters", "Rows", 8, ini_), 1);
    const std::string intact = ReadText(ini_);
    WriteText(ini_ + ".tmp", "[Parameters]\nRows=");  // a writer died before its rename
    ri1100::ClearIniCache();
    int rows = 0;
    EXPECT_EQ(ReadIniFileFullPath("Parameters", "Rows", rows, ini_), 1);
    EXPECT_EQ(rows, 8);
    EXPECT_EQ(ReadText(ini_), intact);

    EXPECT_EQ(WriteIniFileFullPath("Parameters", "Columns", 12, ini_), 1);
    EXPECT_EQ(ReadText(ini_), "[Parameters]\nRows=8\nColumns=12\n");
    EXPECT_FALSE(fs::exists(ini_ + ".tmp"));

    // Also a write that finds the value there already and so rewrites nothing.
    WriteText(ini_ + ".tmp", "[Parameters]\nRows=");
    EXPECT_EQ(WriteIniFileFullPath("Parameters", "Rows", 8, ini_), 1);
    EXPECT_EQ(ReadText(ini_), "[Parameters]\nRows=8\nColumns=12\n");
    EXPECT_FALSE(fs::exists(ini_ + ".tmp"));
}

#if defined(_WIN32)
TEST_F(ProfileFiles, TwoProcessesWritingDifferentKeysLoseNone) {
    GTEST_SKIP() << "the second writer is a forked process, which Windows does not have";
}
#else
// Both processes add keys to the same section at once. Each write replaces the file, so it has to
// read the other's latest text under the lock; working from an older parse would drop keys the
// other has just added.
TEST_F(ProfileFiles, TwoProcessesWritingDifferentKeysLoseNone) {
    constexpr int kWrites = 60;
    auto writeMany = [&](const char* who) {
        bool ok = true;
        // The write stands to the left of &&, so it runs on every turn even after an earlier one
        // failed.
        for (int i = 0; i < kWrites; ++i)
            ok = WriteIniFileFullPath("Shared", std::string(who) + std::to_string(i), i, ini_) == 1 && ok;
        return ok;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave here: going on, it would run the remaining tests a second time. _exit
    // also skips the exit handlers and the output buffers copied from the parent.
    if (child == 0) _exit(writeMany("child") ? 0 : 1);
    EXPECT_TRUE(writeMany("parent"));
    int status = 0;
    // The child has to be finished before the keys are counted, and its exit status is the only
    // way its own failures reach the test.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto keys = ri1100::IniSection(ini_, "Shared");
    // Two writers with 60 keys each give 120; a smaller number means that one replacement
    // overwrote another.
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(2 * kWrites));
    for (const char* who : {"child", "parent"}) {
        for (int i = 0; i < kWrites; ++i) {
            int value = -1;
            EXPECT_EQ(ReadIniFileFullPath("Shared", std::string(who) + std::to_string(i), value, ini_), 1);
            EXPECT_EQ(value, i);
        }
    }
}
#endif

TEST_F(ProfileFiles, CachedFileIsReadAgainAfterAnotherProgramChangesIt) {
    ASSERT_EQ(WriteIniFileFullPath("S", "a", 1, ini_), 1);
    int value = 0;
    // This read puts the file into the cache, which the changes below must get past.
    ASSERT_EQ(ReadIniFileFullPath("S", "a", value, ini_), 1);
    ASSERT_EQ(value, 1);

    // Rewritten in place, same size: only the modification time tells (one step of the file system's clock
    // later: 1 ns on POSIX systems, 100 ns on Windows).
    const fs::file_time_type before = fs::last_write_time(ini_);
    WriteText(ini_, "[S]\na=2\n");
    fs::last_write_time(ini_, before + fs::file_time_type::duration(1));
    ASSERT_EQ(ReadIniFileFullPath("S", "a", value, ini_), 1);
    EXPECT_EQ(value, 2);

    WriteText(ini_, "[S]\na=345\n");  // a different size
    ASSERT_EQ(ReadIniFileFullPath("S", "a", value, ini_), 1);
    EXPECT_EQ(value, 345);
    // A missing file must read as missing, not as its last cached content.
    fs::remove(ini_);
    EXPECT_EQ(ReadIniFileFullPath("S", "a", value, ini_), 0);
}

// A writer edits its cached parse only when the file holds exactly the bytes it was parsed from: the
// identity alone cannot tell a rewrite that kept size and modification time.
TEST_F(ProfileFiles, AWriteKeepsAnotherProgramsChangeThatLeftSizeAndTimeAsTheyWere) {
    ASSERT_EQ(WriteIniFileFullPath("S", "a", 1, ini_), 1);
    int value = 0;
    ASSERT_EQ(ReadIniFileFullPath("S", "a", value, ini_), 1);
    const fs::file_time_type before = fs::last_write_time(ini_);
    WriteText(ini_, "[S]\na=2\n");
    // Both texts are 8 bytes long, and with the old time put back neither size nor time shows that
    // a is now 2.
    fs::last_write_time(ini_, before);

    // The cached parse still says a=1. Writing from it would undo the other program's change, so
    // the expected text has a=2 next to the new key.
    ASSERT_EQ(WriteIniFileFullPath("S", "b", 3, ini_), 1);
    EXPECT_EQ(ReadText(ini_), "[S]\na=2\nb=3\n");
    // The second write goes through the section replacement, which must likewise leave the current
    // file with a=2 and b=4.
    ASSERT_EQ(ReplaceIniSection("S", "a=2\nb=4", ini_), 1);
    EXPECT_EQ(ReadText(ini_), "[S]\na=2\nb=4\n");
    ASSERT_EQ(ReadIniFileFullPath("S", "b", value, ini_), 1);
    EXPECT_EQ(value, 4);
}

// ------------------------------------------------------------------------------------------------
// Rack and plate files

TEST_F(ProfileFiles, RackAndPlateFilesLiveInTheirDirectoriesAndAreCountedAndListed) {
    EXPECT_EQ(GetRackDirectory(), dir_ + "/racks/");
    EXPECT_EQ(GetRackIniFilePath(), dir_ + "/racks/Racks.ini");
    EXPECT_EQ(GetPlateIniFilePath(), dir_ + "/plates/Plates.ini");
    EXPECT_EQ(GetRackFileExtension("HP1100"), ".HP1100.rack");

    EXPECT_EQ(NumberOfRacks("HP1100"), 0);
    // Written out of order on purpose: the listing further down expects the names sorted.
    for (const char* name : {"Two Trays", "Bed A", "100 Vials"})
        ASSERT_EQ(WriteRackFile("Parameters", "Columns", 3, name, "HP1100"), 1);
    ASSERT_EQ(WriteRackFile("Parameters", "Column1", std::string("Agilent 96 Well Plate,,"), "Bed A", "HP1100"), 1);
    // The machine type is part of the file name, so this makes a second file beside "Bed
    // A.HP1100.rack" and must not change the 3 columns stored there.
    ASSERT_EQ(WriteRackFile("Parameters", "Columns", 1, "Bed A", "OTHER"), 1);
    EXPECT_TRUE(fs::exists(dir_ + "/racks/Bed A.HP1100.rack"));
    EXPECT_EQ(NumberOfRacks("HP1100"), 3);  // lock files and other machine types do not count

    std::string column;
    EXPECT_EQ(ReadRackFile("Parameters", "Column1", column, "Bed A", "HP1100"), 1);
    EXPECT_EQ(column, "Agilent 96 Well Plate,,");
    int columns = 0;
    EXPECT_EQ(ReadRackFile("Parameters", "Columns", columns, "Bed A", "OTHER"), 1);
    EXPECT_EQ(columns, 1);

    // The finder's loop: FindNextFile before each match, the last one comes with a 0.
    CFileFindS finder;
    std::vector<std::string> titles;
    if (finder.FindFile(GetRackDirectory() + "*" + GetRackFileExtension("HP1100"), 0)) {
        for (BOOL more = 1; more;) {
            more = finder.FindNextFile();
            titles.push_back(finder.GetFileTitle());
        }
    }
    // A title lacks the whole ending, machine type included: "Bed A.HP1100.rack" gives "Bed A".
    EXPECT_EQ(titles, (std::vector<std::string>{"100 Vials", "Bed A", "Two Trays"}));
    // After the loop the finder still stands on the last match, so path and name are those of "Two
    // Trays".
    EXPECT_EQ(finder.GetFilePath(), dir_ + "/racks/Two Trays.HP1100.rack");
    EXPECT_EQ(finder.GetFileName(), "Two Trays.HP1100.rack");
    EXPECT_FALSE(finder.FindFile(GetPlateDirectory() + "*.plate"));

    EXPECT_EQ(DeleteRackFile("Bed A", "HP1100"), 1);
    // Deleting a file that is already gone reports 0, which tells the caller that nothing was
    // removed.
    EXPECT_EQ(DeleteRackFile("Bed A", "HP1100"), 0);
    EXPECT_EQ(ReadRackFile("Parameters", "Column1", column, "Bed A", "HP1100"), 0);
    EXPECT_EQ(NumberOfRacks("HP1100"), 2);

    // Here the name is that of the index file itself. The read through GetRackIniFilePath shows
    // that it ends up in Racks.ini, with no rack extension added.
    EXPECT_EQ(ReplaceRackSection("Current Bed Layouts", "Total=1\n1=Two Trays", GetRackIniFileName()), 1);
    int total = 0;
    EXPECT_EQ(ReadIniFileFullPath("Current Bed Layouts", "Total", total, GetRackIniFilePath()), 1);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(ReplacePlateSection("Current Plates", "Total=0", GetPlateIniFileName()), 1);
    EXPECT_TRUE(fs::exists(dir_ + "/plates/Plates.ini"));

    ASSERT_EQ(WritePlateFile("Parameters", "Rows", 8.0, "Agilent 96 Well Plate"), 1);
    double rows = 0;
    EXPECT_EQ(ReadPlateFile("Parameters", "Rows", rows, "Agilent 96 Well Plate"), 1);
    EXPECT_EQ(rows, 8.0);
    EXPECT_EQ(DeletePlateFile("Agilent 96 Well Plate"), 1);
}

// Each name goes through every function that builds a path from it. All of them must return 0,
// leave the caller's variable alone and create no file.
TEST_F(ProfileFiles, UnsafeNamesAreRefusedWithAWarningAndNothingIsWritten) {
    // Two dots in a row are refused even inside a name, as in "x..y", while the single dot of
    // "v1.2 bed" is accepted below. The suffix s keeps the zero byte and the x behind it, which a
    // C string would lose.
    const std::string names[] = {"",          "../escape", "a/b",     "a\\b", "x..y", "/etc/passwd",
                                 "tab\tname", "nul\0x"s,   "bell\x07"};
    // Creates the one file that may exist at the end and gives the calls below something they
    // could damage.
    ASSERT_EQ(ReplaceRackSection("Current Bed Layouts", "Total=0", GetRackIniFileName()), 1);
    const std::string rackIni = ReadText(GetRackIniFilePath());
    for (const auto& name : names) {
        SCOPED_TRACE(ri1100::UnsafeNameReason(name));
        EXPECT_FALSE(ri1100::IsSafeName(name));
        EXPECT_THROW(ri1100::CheckSafeName(name, "rack"), ri1100::UnsafeNameError);

        ::testing::internal::CaptureStderr();
        EXPECT_EQ(WriteRackFile("Parameters", "Columns", 3, name, "HP1100"), 0);
        EXPECT_EQ(WriteRackFile("Parameters", "Columns", 3, "Bed", name), 0);  // the machine type too
        int value = 77;
        EXPECT_EQ(ReadRackFile("Parameters", "Columns", value, name, "HP1100"), 0);
        EXPECT_EQ(value, 77);
        EXPECT_EQ(DeleteRackFile(name, "HP1100"), 0);
        EXPECT_EQ(WritePlateFile("Parameters", "Rows", 8, name), 0);
        EXPECT_EQ(DeletePlateFile(name), 0);
        EXPECT_EQ(ReplaceRackSection("Current Bed Layouts", "Total=9", name), 0);
        EXPECT_EQ(ReplacePlateSection("Current Plates", "Total=9", name), 0);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        // The warning shows the name with its control bytes escaped, so the search text has to be
        // escaped in the same way.
        EXPECT_NE(warnings.find("rack name \"" + ri1100::EscapeBytes(name) + "\""), std::string::npos) << warnings;
    }
    try {
        ri1100::CheckSafeName("../x", "plate");
    } catch (const ri1100::UnsafeNameError& error) {
        // The name holds both two dots and a separator; the message names the separator.
        EXPECT_STREQ(error.what(), "plate name \"../x\" contains a path separator");
    }
    EXPECT_EQ(ReadText(GetRackIniFilePath()), rackIni);
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    // Only the first, permitted write has left files: the index and its lock. A refused call may
    // not leave even a lock file behind. The names are sorted first because a directory is walked
    // in no fixed order.
    EXPECT_EQ(files, (std::vector<std::string>{"Racks.ini", "Racks.ini.lock"}));
    EXPECT_TRUE(ri1100::IsSafeName("Agilent 96 Well Plate"));
    EXPECT_TRUE(ri1100::IsSafeName("v1.2 bed"));
}

TEST(MethodFiles, ExtensionIsAddedOnce) {
    struct Case {
        const char* type;
        const char* name;
        const char* expected;
    };
    // The ending is compared with regard to case: "x.hp1100.toml" does not count as having it and
    // gets it added. A directory in front of the name is kept.
    const Case cases[] = {
        {"HP1100", "gradient", "gradient.HP1100.toml"},
        {"HP1100", "gradient.HP1100.toml", "gradient.HP1100.toml"},
        {"HP1100", "/abs/dir/iso", "/abs/dir/iso.HP1100.toml"},
        {"HP1100", "x.hp1100.toml", "x.hp1100.toml.HP1100.toml"},
    };
    for (const auto& c : cases) {
        // The function changes the string in place, so each case works on a copy.
        std::string name = c.name;
        AddMethodFileExtension(c.type, name);
        EXPECT_EQ(name, c.expected);
    }
}

// ------------------------------------------------------------------------------------------------
// Data directory

class DataDirectoryChoice : public ::testing::Test {
protected:
    // Saves every variable the tests change, then drops any directory chosen earlier.
    void SetUp() override {
        for (const char* name : {"LC1100_HOME", "XDG_DATA_HOME", "HOME", "LOCALAPPDATA"}) {
            const char* value = std::getenv(name);
            // The text is copied at once, because the pointer from getenv may become invalid when
            // the environment changes. An empty optional stands for a variable that was not set,
            // which differs from one set to nothing.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ri1100::SetDataDirectory("");
    }
    // Runs before temp_ is destroyed. The variables come back first and the choice is dropped
    // last, so that later tests do not keep a directory chosen from this test's environment.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ri1100::testing::SetEnvironment(name, *value);
            else
                ri1100::testing::UnsetEnvironment(name);
        }
        ri1100::SetDataDirectory("");
    }
    // Only its directory is used: each case chooses the data directory from the environment.
    ri1100::testing::ScopedDataDirectory temp_{"ri1100-home"};
    const std::string& dir_ = temp_.path();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#if defined(_WIN32)
TEST_F(DataDirectoryChoice, EnvironmentDecidesInOrderAndSubdirectoriesAreCreated) {
    struct Case {
        const char* localAppData;  // values relative to the test's directory; nullptr: unset
        const char* lc1100;
        const char* expected;
    };
    // LC1100_HOME is taken as it is, while LOCALAPPDATA gets "lc1100" added below it. An empty
    // LC1100_HOME counts as unset.
    const Case cases[] = {
        {"/l", "/lc", "/lc"},
        {"/l", nullptr, "/l\\lc1100"},
        {"/l", "", "/l\\lc1100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Tells three states apart: nullptr removes the variable, "" sets it to nothing, and other
        // text is placed below the test's directory.
        auto set = [&](const char* name, const char* value) {
            if (!value)
                ri1100::testing::UnsetEnvironment(name);
            else
                ri1100::testing::SetEnvironment(name, *value ? dir_ + value : "");
        };
        set("LOCALAPPDATA", c.localAppData);
        set("LC1100_HOME", c.lc1100);
        // The empty name drops the choice of the previous case, so the variables just set decide
        // again.
        ri1100::SetDataDirectory("");
        const std::string expected = dir_ + c.expected;
        EXPECT_EQ(ri1100::DataDirectory(), expected);
        for (const char* sub : {"racks", "plates", "methods", "data", "logbook"})
            EXPECT_TRUE(fs::is_directory(expected + "/" + sub)) << sub;
    }
    // A directory set by the program wins over LC1100_HOME and LOCALAPPDATA, and its trailing
    // slash is removed.
    ri1100::SetDataDirectory(dir_ + "/override/");
    EXPECT_EQ(ri1100::DataDirectory(), dir_ + "/override");
    EXPECT_EQ(ri1100::DataSubdirectory("exports"), dir_ + "/override/exports");
    EXPECT_TRUE(fs::is_directory(dir_ + "/override/exports"));
}
#else
TEST_F(DataDirectoryChoice, EnvironmentDecidesInOrderAndSubdirectoriesAreCreated) {
    struct Case {
        const char* home;  // values relative to the test's directory; nullptr: unset
        const char* xdg;
        const char* lc1100;
        const char* expected;
    };
    // The order is LC1100_HOME, used as it is, then XDG_DATA_HOME with "lc1100" below it, then
    // HOME with ".local/share/lc1100". The last case shows that an empty variable is passed over
    // like an unset one.
    const Case cases[] = {
        {"/h", "/x", "/lc", "/lc"},
        {"/h", "/x", nullptr, "/x/lc1100"},
        {"/h", nullptr, nullptr, "/h/.local/share/lc1100"},
        {"/h", "", "", "/h/.local/share/lc1100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto set = [&](const char* name, const char* value) {
            if (!value)
                ri1100::testing::UnsetEnvironment(name);
            else
                ri1100::testing::SetEnvironment(name, *value ? dir_ + value : "");
        };
        set("HOME", c.home);
        set("XDG_DATA_HOME", c.xdg);
        set("LC1100_HOME", c.lc1100);
        // Has to follow the three changes above: it drops the directory of the previous case, so
        // that the new values are looked at.
        ri1100::SetDataDirectory("");
        const std::string expected = dir_ + c.expected;
        EXPECT_EQ(ri1100::DataDirectory(), expected);
        // Finding the data directory also creates these subdirectories; the test itself makes none
        // of them.
        for (const char* sub : {"racks", "plates", "methods", "data", "logbook"})
            EXPECT_TRUE(fs::is_directory(expected + "/" + sub)) << sub;
    }
    ri1100::testing::SetEnvironment("XDG_DATA_HOME", "relative/dir");  // not absolute: ignored
    ri1100::testing::UnsetEnvironment("LC1100_HOME");
    ri1100::SetDataDirectory("");
    // HOME still has the value of the last case, "/h" below the test's directory, and is the next
    // one in order.
    EXPECT_EQ(ri1100::DataDirectory(), dir_ + "/h/.local/share/lc1100");

    // A directory set by the program wins over the environment; the trailing slash is removed, so
    // names can be joined with a single one.
    ri1100::SetDataDirectory(dir_ + "/override/");
    EXPECT_EQ(ri1100::DataDirectory(), dir_ + "/override");
    // A subdirectory outside the fixed list is created when it is first asked for.
    EXPECT_EQ(ri1100::DataSubdirectory("exports"), dir_ + "/override/exports");
    EXPECT_TRUE(fs::is_directory(dir_ + "/override/exports"));
}
#endif

}  // namespace
