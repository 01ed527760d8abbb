// lc1100's autosampler commands run as a program on the built-in simulator (whose autosampler takes plain
// vial numbers), each test on its own temporary data directory set up with "tray init".
#include <string>

#include "tests/app/LcFixture.h"

namespace {

using ri1100::testing::LcResult;
using ri1100::testing::ReadTextFile;
using ri1100::testing::WriteTextFile;

// Each test drives the program through the fixture's Run and judges it by exit status, printed
// output and the logbook under home_. SetUp writes the tray data first, so a test starts from the
// beds that "tray init" creates. What one run leaves behind, such as a chosen bed or an instrument
// error, is what the next run of the same test finds. Checks for sent or refused commands rely on
// --trace in the runs before them.
class SamplerCommandTest : public ri1100::testing::LcFixture {
protected:
    void SetUp() override {
        LcFixture::SetUp();
        const LcResult init = Run("tray init");
        // A fatal failure here keeps the test body from running, so no test works on a half-made
        // tray.
        ASSERT_EQ(init.status, 0) << init.output;
    }
    // Later runs append, so this holds the lines of every run so far in the test, not just the
    // last one.
    std::string Logbook() const { return ReadTextFile(home_ + "/logbook/lc1100.log"); }
    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(SamplerCommandTest, TrayVialPrintsThePositionOrTheInvalidReferenceNamingIt) {
    struct Case {
        const char* bed;
        const char* reference;
        int status;
        const char* output;
    };
    // The two-well-plate bed holds three plates: two well plates in column 1, the 10-vial tray in column 2.
    const Case cases[] = {
        {"222222222222", "1,1:B,3", 0, "1,2,2,3\n"},
        {"222222222222", "1,2:H,12", 0, "1,1,8,12\n"},
        {"222222222222", "2,1:3", 0, "1,3,3,1\n"},
        {"222222222222", "2,2:5", 1, "error: Invalid vial reference.\nVial ref. 2,2:5\n"},
        {"222222222222", "1,1:5", 1, "error: Invalid vial reference.\nVial ref. 1,1:5\n"},
        {"222222222222", "2,1:11", 1, "error: Invalid vial reference.\nVial ref. 2,1:11\n"},
        {"222222222222", "x,1:5", 1, "error: Invalid vial reference.\nVial ref. x,1:5\n"},
        {"100100100100", "5", 0, "1,1,5,1\n"},
        {"100100100100", "101", 1, "error: Invalid vial reference.\nVial ref. 101\n"},
    };
    // The last two numbers are row and column: "1,1:B,3" gives 1,2,2,3 with B as row 2, and
    // "2,1:3" gives 1,3,3,1 because vial 3 of the one-column tray is row 3, column 1. The first
    // two do not repeat the bed location: 1,1 comes out as 1,2.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bed) + " " + c.reference);
        // A reference is read on the current bed, so the bed is stored by a run of its own first.
        ASSERT_EQ(Run(std::string("tray use ") + c.bed).status, 0);
        // The single quotes keep the reference one shell argument, and -q leaves only the result,
        // which the exact comparison below needs.
        const LcResult result = Run(std::string("-q tray vial '") + c.reference + "'");
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_EQ(result.output, c.output);
    }
}

TEST_F(SamplerCommandTest, TrayVialOnACurrentBedThatIsGoneSaysSo) {
    const std::string ini = home_ + "/racks/Racks.ini";
    std::string list = ReadTextFile(ini);
    const std::size_t at = list.find("Current Bed=");
    ASSERT_NE(at, std::string::npos) << list;
    // Replaces up to the line break but not the break itself, so the following entry keeps its own
    // line.
    list.replace(at, list.find('\n', at) - at, "Current Bed=Old bed");
    WriteTextFile(ini, list);
    const LcResult result = Run("tray vial 1,1:5");
    EXPECT_NE(result.status, 0);
    EXPECT_TRUE(Has(result.output, "\"Old bed\" no longer exists")) << result.output;
    // On the bed that "tray init" makes current, 1,1:5 is an invalid reference, so this message
    // would show that another bed had stood in for the missing one.
    EXPECT_FALSE(Has(result.output, "Invalid vial reference")) << result.output;
}

TEST_F(SamplerCommandTest, StatusHasTheSamplersLine) {
    const LcResult result = Run("--speed 1000 status");
    ASSERT_EQ(result.status, 0) << result.output;
    // The line break after "ready" is part of the match, so a line that goes on with more text
    // fails.
    EXPECT_TRUE(Has(result.output, "Sampler: idle, thermostat 25.0 °C, ready\n")) << result.output;
}

TEST_F(SamplerCommandTest, TrayDefineRefusesWhatCannotBeSentBeforeAnythingIsSent) {
    struct Case {
        const char* arguments;
        const char* error;
    };
    const Case cases[] = {
        {"tray define 'No such bed'", "error: no bed layout named \"No such bed\""},
        {"tray define ../x", "error: "},
        // The built-in simulator's thermostatted sampler takes plain vial numbers.
        {"tray define", "takes plain vial numbers"},
        {"tray define 240240240240", "takes plain vial numbers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const LcResult result = Run(std::string("--speed 1000 --trace ") + c.arguments);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_TRUE(Has(result.output, c.error)) << result.output;
    }
    // Checked once after the loop, because the logbook covers all the cases. A tray definition
    // begins with a USET line.
    EXPECT_FALSE(Has(Logbook(), "USET")) << "no tray line was sent";
    EXPECT_FALSE(Has(Logbook(), " refused on ")) << Logbook();
}

TEST_F(SamplerCommandTest, InjectRunsTheMethodFromTheVialToTheEndOfTheRun) {
    const LcResult result = Run("--speed 1000 --trace inject " EXAMPLES_DIR "/methods/isocratic.HP1100.toml 5 2.5");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(Has(result.output, "Injecting 2.5 ul from vial 5.")) << result.output;
    EXPECT_TRUE(Has(result.output, "pump on  RUN")) << "the run was followed:\n" << result.output;
    EXPECT_TRUE(Has(result.output, "Run: the run ended after")) << result.output;
    EXPECT_TRUE(Has(result.output, "clock accelerated")) << result.output;
    const std::string log = Logbook();
    // The semicolon ends the number, so vial 50 would not pass for vial 5.
    EXPECT_TRUE(Has(log, "VIAL 5;")) << log;
    EXPECT_TRUE(Has(log, "IVOL 2.5;")) << log;
    EXPECT_FALSE(Has(log, " refused on ")) << "the simulated modules took the whole method:\n" << log;
}

TEST_F(SamplerCommandTest, InjectFromAPositionWithoutAVialFailsWithTheNoVialErrorAndTheNextOneResetsIt) {
    // A vial text that is not a number injects from vial 0, where no vial stands.
    const LcResult result = Run("--speed 1000 --trace inject " EXAMPLES_DIR "/methods/isocratic.HP1100.toml A 2");
    // Status 2 marks an error the instrument reported during the run; commands refused before
    // sending end with 1.
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_TRUE(Has(result.output, "the autosampler reported an error")) << result.output;
    EXPECT_TRUE(Has(result.output, "No vial found at position 0.")) << result.output;

    // The instrument stays in error; the next injection resets the injector first and runs.
    EXPECT_TRUE(Has(Run("--speed 1000 status").output, ", in error")) << "the error is kept";
    const LcResult next = Run("--speed 1000 --trace inject " EXAMPLES_DIR "/methods/isocratic.HP1100.toml 5 2");
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_TRUE(Has(next.output, "resetting the injector")) << next.output;
    EXPECT_TRUE(Has(next.output, "Run: the run ended after")) << next.output;
    EXPECT_FALSE(Has(Logbook(), " refused on ")) << Logbook();
}

TEST_F(SamplerCommandTest, InjectWithAMethodThatDoesNotLoadSendsNothing) {
    const std::string method = home_ + "/broken.HP1100.toml";
    // The added table makes an otherwise good method fail to load. The copy goes under home_, so
    // the example stays unchanged, and the leading line break puts the table header on its own
    // line.
    WriteTextFile(method, ReadTextFile(EXAMPLES_DIR "/methods/isocratic.HP1100.toml") + "\n[autosampler.extra]\n");
    const LcResult result = Run("--speed 1000 --trace inject '" + method + "' 5 2");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(Has(result.output, "method not loaded, nothing sent")) << result.output;
    EXPECT_FALSE(Has(Logbook(), "STRT")) << Logbook();
}

}  // namespace
