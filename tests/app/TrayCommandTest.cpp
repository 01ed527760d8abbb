// lc1100's tray commands run as a program, each test on its own temporary data directory set up with
// "tray init".
#include <filesystem>
#include <string>

#include "tests/app/LcFixture.h"

namespace {

namespace fs = std::filesystem;

using Result = ri1100::testing::LcResult;

std::string ReadFile(const std::string& path) { return ri1100::testing::ReadTextFile(path); }
void WriteFile(const std::string& path, const std::string& text) { ri1100::testing::WriteTextFile(path, text); }

// Replaces the one occurrence of `from` in `text`; false when it is not there.
bool ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

class TrayCommandTest : public ri1100::testing::LcFixture {
protected:
    void SetUp() override {
        LcFixture::SetUp();
        const Result init = Run("tray init");
        ASSERT_EQ(init.status, 0) << init.output;
    }

    std::string RackIni() const { return home_ + "/racks/Racks.ini"; }
    std::string RackFile(const std::string& bed) const { return home_ + "/racks/" + bed + ".HP1100.rack"; }
};

TEST_F(TrayCommandTest, ACurrentBedThatWasDeletedIsNamedAsGoneAndNoOtherBedIsUsedInItsPlace) {
    ASSERT_EQ(Run("tray use '2 Tray Template'").status, 0);
    // Deleted as the bed record set deletes a layout: its entry goes, the later ones move up, its rack file
    // is removed, and "Current Bed" still names it.
    std::string list = ReadFile(RackIni());
    ASSERT_TRUE(ReplaceOnce(list, "Total=6\n", "Total=5\n")) << list;
    ASSERT_TRUE(ReplaceOnce(list, "5=2 Tray Template\n6=100 Tray Template\n", "5=100 Tray Template\n")) << list;
    WriteFile(RackIni(), list);
    ASSERT_TRUE(fs::remove(RackFile("2 Tray Template")));

    const std::string gone =
        "the current bed \"2 Tray Template\" no longer exists; the beds that exist are \"222222222222\", "
        "\"240240240240\", \"100100100100\", \"2 Well Plate Template\", \"100 Tray Template\"";

    const Result show = Run("tray show");
    EXPECT_NE(show.status, 0) << show.output;
    EXPECT_NE(show.output.find("error: " + gone + " (choose one with \"lc1100 tray use BED\")"), std::string::npos)
        << show.output;
    EXPECT_EQ(show.output.find("Bed "), std::string::npos) << "no other bed is shown:\n" << show.output;
    EXPECT_FALSE(fs::exists(home_ + "/data") && !fs::is_empty(home_ + "/data")) << "no drawing is written";

    // The commands that only report the current bed say the same and mark no bed as current.
    for (const char* command : {"tray beds", "tray init"}) {
        SCOPED_TRACE(command);
        const Result result = Run(command);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("warning: " + gone), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("* "), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Current bed: 2 Tray Template"), std::string::npos) << result.output;
    }
    EXPECT_NE(ReadFile(RackIni()).find("Current Bed=2 Tray Template\n"), std::string::npos)
        << "the stored entry stays as it is written";

    // Nor can a bed whose rack file is gone be made current.
    ASSERT_TRUE(fs::remove(RackFile("240240240240")));
    const Result fileless = Run("tray use 240240240240");
    EXPECT_NE(fileless.status, 0);
    EXPECT_NE(fileless.output.find("\"240240240240\" has no rack file"), std::string::npos) << fileless.output;

    ASSERT_EQ(Run("tray use '100 Tray Template'").status, 0);
    const Result again = Run("tray show");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("Bed 100 Tray Template (tray 100100100100), current"), std::string::npos)
        << again.output;
}

TEST_F(TrayCommandTest, NotesInTheRackFilesSurviveChoosingAndShowingBeds) {
    // A note before every key of a bed's rack file and one of the layout list, as a user writes them.
    std::string annotated;
    {
        std::ifstream in(RackFile("222222222222"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] != '[') annotated += "; about " + line.substr(0, line.find('=')) + "\n";
            annotated += line + "\n";
        }
    }
    WriteFile(RackFile("222222222222"), annotated);
    std::string list = ReadFile(RackIni());
    ASSERT_TRUE(ReplaceOnce(list, "Current Bed=", "; the bed in use\nCurrent Bed=")) << list;
    WriteFile(RackIni(), list);

    for (const char* command : {"tray use 240240240240", "tray show 222222222222", "tray use 222222222222", "tray show",
                                "tray beds", "tray init"}) {
        const Result result = Run(command);
        EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    }
    EXPECT_EQ(ReadFile(RackFile("222222222222")), annotated);
    EXPECT_NE(ReadFile(RackIni()).find("; the bed in use\nCurrent Bed=222222222222\n"), std::string::npos)
        << ReadFile(RackIni());
}

TEST_F(TrayCommandTest, InitPutsBackAMissingRackFileAndSaysSoAndThenFindsNothingToAdd) {
    const std::string written = ReadFile(RackFile("240240240240"));
    const std::string list = ReadFile(RackIni());
    ASSERT_TRUE(fs::remove(RackFile("240240240240")));

    const Result repair = Run("tray init");
    EXPECT_EQ(repair.status, 0) << repair.output;
    EXPECT_NE(repair.output.find("Completed the tray in " + home_ +
                                 ":\n  added the rack file of the bed layout \"240240240240\"\n"),
              std::string::npos)
        << repair.output;
    EXPECT_EQ(ReadFile(RackFile("240240240240")), written);
    EXPECT_EQ(ReadFile(RackIni()), list);

    const Result again = Run("tray init");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("Nothing added"), std::string::npos) << again.output;
    EXPECT_EQ(again.output.find("added "), std::string::npos) << again.output;
}

TEST_F(TrayCommandTest, InitNamesWhatItCouldNotWriteAndFailsAndAddsItOnceItCan) {
    const std::string plate = home_ + "/plates/15 Vials Plate.plate";
    const std::string rack = RackFile("2 Tray Template");
    ASSERT_TRUE(fs::remove(plate));
    ASSERT_TRUE(fs::remove(rack));
    // Directories where the writes put their temporary files.
    ASSERT_TRUE(fs::create_directory(plate + ".tmp"));
    ASSERT_TRUE(fs::create_directory(rack + ".tmp"));

    const Result blocked = Run("tray init");
    EXPECT_NE(blocked.status, 0) << blocked.output;
    for (const char* expected : {"error: could not add the plate definition \"15 Vials Plate\"\n",
                                 "error: could not add the rack file of the bed layout \"2 Tray Template\"\n"}) {
        EXPECT_NE(blocked.output.find(expected), std::string::npos) << expected << "\n" << blocked.output;
    }
    EXPECT_EQ(blocked.output.find("added the"), std::string::npos) << blocked.output;
    EXPECT_FALSE(fs::exists(plate));
    EXPECT_FALSE(fs::exists(rack));

    fs::remove(plate + ".tmp");
    fs::remove(rack + ".tmp");
    const Result clear = Run("tray init");
    EXPECT_EQ(clear.status, 0) << clear.output;
    EXPECT_NE(clear.output.find("  added the plate definition \"15 Vials Plate\"\n"
                                "  added the rack file of the bed layout \"2 Tray Template\"\n"),
              std::string::npos)
        << clear.output;
    EXPECT_TRUE(fs::exists(plate));
    EXPECT_TRUE(fs::exists(rack));
}

}  // namespace
