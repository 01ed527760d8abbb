/*
 * Publishes runs to the shared acquisition context and reads them back the way an autosampler does
 * when it looks ahead to the next injection. A run travels as one CSV line: GetAcqString fetches
 * it by its 1-based number and GetInletRunData parses it into an InletRun, each returning 0 when
 * it has nothing to give. The current sample number has to be set before the next run is asked
 * for. The context outlives a test, so the fixture clears it on both sides.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/InletContext.h"

namespace ri1100 {
namespace {

using ::testing::ElementsAre;

class AcquisitionContextTest : public ::testing::Test {
protected:
    void SetUp() override { ClearAcquisitionContext(); }
    void TearDown() override { ClearAcquisitionContext(); }
};

// The raw file name follows from the name, so two injections made with one name share it here. The
// comment is left for the caller to set.
InletRun MakeRun(const std::string& name, const std::string& vial, float volume, int injection = 1,
                 int injections = 1) {
    InletRun run;
    run.name = name;
    run.method = "/methods/gradient";
    run.vial = vial;
    run.injectionVolume = volume;
    run.rawFile = name + ".mzML";
    run.injection = injection;
    run.injections = injections;
    run.listLine = 3;
    return run;
}

// What the sampler does for an overlapped injection: the run after the current one, read from its line.
bool NextRun(InletRun& next) {
    std::string text;
    if (GetAcqString(text, GetAcquisitionSampleNumber() + 1) == 0) return false;
    return GetInletRunData(text, next) != 0;
}

TEST_F(AcquisitionContextTest, EachRunOffersTheNextRunAndTheLastOffersNone) {
    SetAcquisitionRuns(
        {MakeRun("Std", "1,1:A,1", 2.5f, 1, 2), MakeRun("Std", "1,1:A,1", 2.5f, 2, 2), MakeRun("Blank", "12", 10)});
    EXPECT_EQ(GetAcquisitionSampleNumber(), 0) << "publishing a batch acquires nothing yet";

    std::vector<std::string> nextVials;
    for (int run = 1; run <= 3; ++run) {
        SetAcquisitionSampleNumber(run);
        InletRun next;
        nextVials.push_back(NextRun(next) ? next.vial + "/" + std::to_string(next.injection) : "none");
    }
    // The second injection of a sample is the next run of the first.
    EXPECT_THAT(nextVials, ElementsAre("1,1:A,1/2", "12/1", "none"));

    // Numbers outside 1 to 3 must fail and also leave the caller's string alone, which the preset
    // text shows.
    std::string text = "unchanged";
    EXPECT_EQ(GetAcqString(text, 0), 0);
    EXPECT_EQ(GetAcqString(text, 4), 0);
    EXPECT_EQ(GetAcqString(text, -1), 0);
    EXPECT_EQ(text, "unchanged");
    ClearAcquisitionContext();
    EXPECT_EQ(GetAcqString(text, 1), 0);
    EXPECT_EQ(GetAcquisitionSampleNumber(), 0);
}

TEST_F(AcquisitionContextTest, RunLinesReadBackEveryFieldExactly) {
    // Picks the values that break a careless format: quotes and commas in the name, commas in the
    // vial, outer blanks in the comment, an empty method and a volume that binary floats cannot
    // hold exactly.
    InletRun awkward = MakeRun("Std \"A\", 1", "1,1:A,1", 0.1f, 2, 3);
    awkward.comment = " blanks, commas and \"quotes\" ";
    awkward.method = "";
    const InletRun plain = MakeRun("Blank", "12", 17.3f);
    for (const InletRun& run : {awkward, plain}) {
        SCOPED_TRACE(run.name);
        InletRun read;
        ASSERT_EQ(GetInletRunData(FormatRunLine(run), read), 1);
        EXPECT_EQ(read.name, run.name);
        EXPECT_EQ(read.method, run.method);
        EXPECT_EQ(read.vial, run.vial);
        EXPECT_EQ(read.injectionVolume, run.injectionVolume) << "the volume reads back to the same float";
        EXPECT_EQ(read.rawFile, run.rawFile);
        EXPECT_EQ(read.comment, run.comment);
        EXPECT_EQ(read.injection, run.injection);
        EXPECT_EQ(read.injections, run.injections);
        EXPECT_EQ(read.listLine, run.listLine);
    }
    EXPECT_EQ(FormatRunLine(plain), "Blank,/methods/gradient,12,17.3,Blank.mzML,,1,1,3");
}

TEST_F(AcquisitionContextTest, ALineThatIsNotARunLineLeavesTheRunAsItWas) {
    const std::string good = FormatRunLine(MakeRun("Std", "1,1:A,1", 2.5f));
    const std::string lines[] = {
        "",
        "Std,m,1",                        // too few fields
        good + ",extra",                  // too many
        "Std,m,1,2.5x,Std.mzML,,1,1,3",   // volume not a number
        "Std,m,1,2.5,Std.mzML,,one,1,3",  // injection not a number
        "Std,m,\"1,2.5,Std.mzML,,1,1,3",  // open quote
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // Starts from a filled run, so a parser that writes fields before it has checked the whole
        // line would show up.
        InletRun run = MakeRun("kept", "9", 1.0f);
        EXPECT_EQ(GetInletRunData(line, run), 0);
        EXPECT_EQ(run.name, "kept");
    }
}

TEST_F(AcquisitionContextTest, ASingleRunOutsideABatchHasNoNextRun) {
    // A lone run is stored under its own number, 3, so both neighbours must come back empty.
    SetAcquisitionContext(3, {"gradient", "P1-A-01", 5.0f, "run3.mzML", {"operator=ann"}});
    EXPECT_EQ(GetAcquisitionSampleNumber(), 3);
    std::string text;
    ASSERT_EQ(GetAcqString(text, 3), 1);
    InletRun run;
    ASSERT_EQ(GetInletRunData(text, run), 1);
    EXPECT_EQ(run.vial, "P1-A-01");
    EXPECT_EQ(run.comment, "operator=ann");
    EXPECT_EQ(GetAcqString(text, 4), 0);
    EXPECT_EQ(GetAcqString(text, 2), 0);
}

TEST(CsvRecordTest, SplitsWhatJoinWritesAndKeepsUnquotedBlanks) {
    const std::vector<std::string> fields = {"", "plain", " edge ", "a,b", "say \"hi\"", "tab\t"};
    const std::string line = JoinCsvFields(fields);
    EXPECT_EQ(line, ",plain,\" edge \",\"a,b\",\"say \"\"hi\"\"\",\"tab\t\"");
    const CsvSplit split = SplitCsvRecord(line);
    ASSERT_TRUE(split.ok) << split.error;
    EXPECT_EQ(split.fields, fields);
    EXPECT_THAT(SplitCsvRecord(" a , b").fields, ElementsAre(" a ", " b"));
    EXPECT_THAT(SplitCsvRecord("a,").fields, ElementsAre("a", ""));
    // Starts are columns counted from 1: the opening quote is the second character and y the
    // seventh.
    EXPECT_THAT(SplitCsvRecord(" \"x\" ,y").starts, ElementsAre(2u, 7u));
}

}  // namespace
}  // namespace ri1100
