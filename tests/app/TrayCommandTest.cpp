// lc1100's tray commands run as a program, each test on its own temporary data directory set up with
// "tray init": the bed drawing and its marked vessel, and the tray definition and an injection on a stack
// whose sampler takes tray positions.
#include <filesystem>
#include <optional>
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

// The value of an attribute in an element's text: Attribute("<circle cx=\"9.0\" ...", "cx") is "9.0".
std::string Attribute(const std::string& element, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const std::size_t at = element.find(key);
    if (at == std::string::npos) return "(no " + name + ")";
    const std::size_t from = at + key.size();
    return element.substr(from, element.find('"', from) - from);
}

// The opening tag that begins with `start` in `text`, or nullopt.
std::optional<std::string> Tag(const std::string& text, const std::string& start) {
    const std::size_t at = text.find(start);
    if (at == std::string::npos) return std::nullopt;
    return text.substr(at, text.find('>', at) - at + 1);
}

// The group that draws the plate labelled with a bed location ("1,2"), from its "<g" to its "</g>"; empty
// when no plate carries that label.
std::string PlateGroup(const std::string& svg, const std::string& location) {
    const std::size_t label = svg.find("\">" + location + "</tspan>");
    if (label == std::string::npos) return std::string();
    const std::size_t begin = svg.rfind("<g ", label);
    const std::size_t end = svg.find("</g>", label);
    if (begin == std::string::npos || end == std::string::npos) return std::string();
    return svg.substr(begin, end - begin);
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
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
    std::string PlateFile(const std::string& plate) const { return home_ + "/plates/" + plate + ".plate"; }
    std::string Drawing() const { return home_ + "/drawing.svg"; }
    std::string Logbook() const { return ReadFile(home_ + "/logbook/lc1100.log"); }
};

TEST_F(TrayCommandTest, ShowWithAVialMarksTheVesselAtItsPlaceOnThePlateTheReferenceNames) {
    struct Case {
        const char* bed;
        const char* reference;
        const char* location;   // of the plate the mark is on
        const char* transform;  // that plate's place on the bed: its top-left vessel
        const char* cx;         // the vessel's centre from the top-left vessel, 0.1 mm
        const char* cy;
    };
    // 96-well plates: 9 mm between rows and columns; the 10-vial tray: 17 mm between rows; the 100-vial tray:
    // 17 mm between rows, 15 mm between columns, numbered down each column; the 40-vial tray: 17 mm and
    // 18.5 mm.
    const Case cases[] = {
        {"222222222222", "1,1:B,3", "1,1", "translate(40.0 10.0) rotate(0)", "180.0", "90.0"},
        {"222222222222", "1,2:H,12", "1,2", "translate(40.0 880.0) rotate(0)", "990.0", "630.0"},
        {"222222222222", "2,1:3", "2,1", "translate(1320.0 0.0) rotate(0)", "0.0", "340.0"},
        {"100100100100", "5", "1,1", "translate(0.0 0.0) rotate(0)", "0.0", "680.0"},
        {"100100100100", "1,1:15", "1,1", "translate(0.0 0.0) rotate(0)", "150.0", "680.0"},
        {"240240240240", "2,1:12", "2,1", "translate(770.0 0.0) rotate(0)", "185.0", "170.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bed) + " " + c.reference);
        const Result result =
            Run(std::string("tray show ") + c.bed + " --svg '" + Drawing() + "' --vial '" + c.reference + "'");
        ASSERT_EQ(result.status, 0) << result.output;
        const std::string svg = ReadFile(Drawing());
        ASSERT_EQ(Occurrences(svg, "class=\"marked-vessel\""), 1u) << svg;
        const std::string plate = PlateGroup(svg, c.location);
        const std::optional<std::string> mark = Tag(plate, "<circle class=\"marked-vessel\"");
        ASSERT_TRUE(mark) << "the mark is on the plate at " << c.location << "\n" << svg;
        EXPECT_EQ(Attribute(plate, "transform"), c.transform);
        EXPECT_EQ(Attribute(*mark, "cx"), c.cx);
        EXPECT_EQ(Attribute(*mark, "cy"), c.cy);
        EXPECT_TRUE(Tag(plate, std::string("<circle cx=\"") + c.cx + "\" cy=\"" + c.cy + "\""))
            << "a vessel of the plate is drawn where the mark is";
        // The position the mark stands for is the one "tray vial" gives.
        ASSERT_EQ(Run(std::string("tray use ") + c.bed).status, 0);
        const Result position = Run(std::string("-q tray vial '") + c.reference + "'");
        ASSERT_EQ(position.status, 0) << position.output;
        EXPECT_NE(result.output.find(", position " + position.output), std::string::npos) << result.output;
        EXPECT_NE(svg.find("position " + position.output.substr(0, position.output.size() - 1) + "</title>"),
                  std::string::npos);
    }
}

TEST_F(TrayCommandTest, PlatesInTheDrawingCarryTheirBedLocationAndTheNumberOfTheirVesselOne) {
    ASSERT_EQ(Run("tray show 222222222222 --svg '" + Drawing() + "'").status, 0);
    const std::string svg = ReadFile(Drawing());
    EXPECT_EQ(svg.find("marked-vessel"), std::string::npos) << "no vial, no mark";
    EXPECT_NE(Logbook().find("file: " + Drawing() + " (drawing of bed \"222222222222\")"), std::string::npos)
        << Logbook();
    struct Label {
        const char* location;
        const char* letter;
        const char* firstVessel;  // well plates are named by row and column, vial trays by number
    };
    for (const Label& label : {Label{"1,1", "A", "A,1"}, Label{"1,2", "B", "A,1"}, Label{"2,1", "C", "1"}}) {
        SCOPED_TRACE(label.location);
        const std::string plate = PlateGroup(svg, label.location);
        ASSERT_FALSE(plate.empty()) << svg;
        EXPECT_NE(plate.find(std::string(">") + label.letter + "<tspan class=\"location\""), std::string::npos)
            << plate;
        const std::optional<std::string> first = Tag(plate, "<text class=\"first-vessel\"");
        ASSERT_TRUE(first) << plate;
        EXPECT_EQ(Attribute(*first, "x"), "0.0");
        EXPECT_EQ(Attribute(*first, "y"), "0.0");
        EXPECT_NE(plate.find(*first + label.firstVessel + "</text>"), std::string::npos) << plate;
    }

    // Vessel 1 of a tray numbered from its bottom-left corner stands in its last row, and a vessel number
    // counts from there.
    std::string tray = ReadFile(PlateFile("100 Vials Plate"));
    ASSERT_TRUE(ReplaceOnce(tray, "First Vial Position=1\n", "First Vial Position=3\n")) << tray;
    WriteFile(PlateFile("100 Vials Plate"), tray);
    const Result turned = Run("tray show 100100100100 --svg '" + Drawing() + "' --vial 5");
    ASSERT_EQ(turned.status, 0) << turned.output;
    const std::string plate = PlateGroup(ReadFile(Drawing()), "1,1");
    const std::optional<std::string> first = Tag(plate, "<text class=\"first-vessel\"");
    ASSERT_TRUE(first) << plate;
    EXPECT_EQ(Attribute(*first, "x"), "0.0");
    EXPECT_EQ(Attribute(*first, "y"), "1530.0") << "row 10 of 17 mm rows";
    const std::optional<std::string> mark = Tag(plate, "<circle class=\"marked-vessel\"");
    ASSERT_TRUE(mark) << plate;
    EXPECT_EQ(Attribute(*mark, "cy"), "850.0") << "row 6";
}

TEST_F(TrayCommandTest, ShowRefusesAVialReferenceAsTrayVialDoesAndDrawsNothing) {
    // The current bed holds two well plates in column 1 and the 10-vial tray in column 2.
    for (const char* reference : {"2,2:5", "1,1:5", "2,1:11", "2,1:B,1", "x,1:5", "1,1:B;3", "", "4,1:1"}) {
        SCOPED_TRACE(reference);
        const Result vial = Run(std::string("tray vial '") + reference + "'");
        const Result show = Run("tray show --svg '" + Drawing() + "' --vial '" + reference + "'");
        EXPECT_EQ(show.status, 1) << show.output;
        EXPECT_EQ(show.status, vial.status);
        EXPECT_EQ(show.output, vial.output);
        EXPECT_EQ(show.output, std::string("error: Invalid vial reference.\nVial ref. ") + reference + "\n");
        EXPECT_FALSE(fs::exists(Drawing()));
    }
    // A named bed is the one the reference is read on.
    const Result named = Run("tray show 100100100100 --svg '" + Drawing() + "' --vial 101");
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.output, "error: Invalid vial reference.\nVial ref. 101\n");
    EXPECT_EQ(Run("tray show 100100100100 --svg '" + Drawing() + "' --vial 100").status, 0);

    // A bed that does not say how many plates it holds is drawn, but has no positions to mark.
    std::string rack = ReadFile(RackFile("222222222222"));
    ASSERT_TRUE(ReplaceOnce(rack, "Number Of Plates=3\n", "")) << rack;
    WriteFile(RackFile("222222222222"), rack);
    fs::remove(Drawing());
    const Result vial = Run("tray vial 1,1:A,1");
    const Result current = Run("tray show --svg '" + Drawing() + "' --vial 1,1:A,1");
    EXPECT_NE(current.status, 0);
    EXPECT_EQ(current.status, vial.status);
    EXPECT_EQ(current.output, vial.output);
    EXPECT_FALSE(fs::exists(Drawing()));
    const Result byName = Run("tray show 222222222222 --svg '" + Drawing() + "' --vial 1,1:A,1");
    EXPECT_EQ(byName.status, 1);
    EXPECT_NE(byName.output.find("\"222222222222\" does not say how many plates it holds"), std::string::npos)
        << byName.output;
    EXPECT_EQ(Run("tray show --svg '" + Drawing() + "'").status, 0) << "without a vial it is still drawn";
}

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
    EXPECT_NE(Logbook().find("action: tray use: current bed \"222222222222\""), std::string::npos) << Logbook();
    EXPECT_NE(Logbook().find("action: tray init: 0 pieces added"), std::string::npos) << Logbook();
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

// A stack whose autosampler takes tray positions: the built-in simulator made of a well-plate sampler's stack
// by its module list setting, on an accelerated clock.
class WellPlateTrayTest : public TrayCommandTest {
protected:
    void SetUp() override {
        TrayCommandTest::SetUp();
        const Result modules = Run(
            "config set 'Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Modules' G1311A,G1367A,G1316A,G1314A,G1315B");
        ASSERT_EQ(modules.status, 0) << modules.output;
    }
};

TEST_F(WellPlateTrayTest, TheTwoWellPlateBedIsDefinedWithNothingRefusedAndAVialOnTheSecondPlateIsInjected) {
    const Result define = Run("--speed 1000 --trace tray define");
    ASSERT_EQ(define.status, 0) << define.output;
    EXPECT_NE(define.output.find("Defined the tray of bed \"222222222222\" in the autosampler: 5 lines, 2 plate "
                                 "definitions."),
              std::string::npos)
        << define.output;
    const std::string log = Logbook();
    for (const char* line : {"USET; DELU!", "DFUX \"Agilent96WellPlate\",", "DEFU \"10VialsPlate\",",
                             "STUX 1,1,\"Agilent96WellPlate\",", "STUX 1,2,\"Agilent96WellPlate\","}) {
        EXPECT_NE(log.find(std::string("G1367A IN > ") + line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find("action: tray defined (bed \"222222222222\", 5 lines)"), std::string::npos) << log;

    // Row 8, column 12 lies on a 96-well plate at the plate position 1,1 only if the tray definition was taken:
    // the sampler's own tray of 100 vials has ten columns.
    const Result inject =
        Run("--speed 1000 --trace inject " EXAMPLES_DIR "/methods/isocratic.HP1100.toml 1,2:H,12 2.5 --interval 2");
    EXPECT_EQ(inject.status, 0) << inject.output;
    EXPECT_NE(inject.output.find("Injecting 2.5 ul from vial 1,2:H,12."), std::string::npos) << inject.output;
    EXPECT_NE(inject.output.find("Run: the run ended after"), std::string::npos) << inject.output;
    EXPECT_EQ(inject.output.find("Defined the tray"), std::string::npos) << "the tray stays defined";
    EXPECT_NE(Logbook().find(";APOS 1,1,8,12;"), std::string::npos) << Logbook();
    // With the link trace on, every command a simulated module refused is in the logbook.
    EXPECT_EQ(Logbook().find(" refused on "), std::string::npos) << Logbook();
}

}  // namespace
