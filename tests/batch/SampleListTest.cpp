/*
 * Checks how a sample list in CSV becomes samples and then runs. ParseSampleList turns text into
 * samples or errors, ReadSampleList does so from a file, MethodBesideList resolves a method's name
 * against the list's folder, and RunsOf spreads the samples into one run per injection. Most tests
 * feed short texts and compare exact messages, including the line and character they point at, so
 * a change of wording in the parser shows up here. A list with an error must yield no samples.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/batch/SampleList.h"

namespace ri1100::batch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(SampleListTest, ReadsColumnsInAnyOrderWithQuotedFieldsCommentsAndDefaults) {
    // The text mixes what spreadsheets and editors produce: a UTF-8 byte order mark, CRLF and LF
    // line ends, blanks around fields and a last line without a line end. Header names match
    // regardless of case and surrounding blanks.
    const SampleList list = ParseSampleList(
        "\xEF\xBB\xBF# standard mix\r\n"
        "Vial, Name ,volume,method,comment,injections\r\n"
        "\r\n"
        "\"1,1:A,1\",Std 1,5,gradient,\"low, first\",\n"
        "  \"1,1:A,2\" ,\"Std \"\"2\"\"\",10.5,gradient,,3\n"
        "# a line left out\n"
        "12,Blank,0.1,isocratic,\" kept blanks \",1",
        "mix.csv");
    ASSERT_THAT(list.errors, IsEmpty());
    ASSERT_TRUE(list.Ok());
    ASSERT_EQ(list.samples.size(), 3u);
    const Sample& first = list.samples[0];
    EXPECT_EQ(first.name, "Std 1");
    EXPECT_EQ(first.vial, "1,1:A,1");
    EXPECT_EQ(first.method, "gradient");
    EXPECT_FLOAT_EQ(first.volumeUl, 5.0f);
    // The comma belongs to the field because the field is quoted.
    EXPECT_EQ(first.comment, "low, first");
    EXPECT_EQ(first.injections, 1) << "an empty injections field is one injection";
    EXPECT_EQ(first.line, 4);
    // A doubled quote inside a quoted field stands for one quote character.
    EXPECT_EQ(list.samples[1].name, "Std \"2\"");
    EXPECT_EQ(list.samples[1].vial, "1,1:A,2");
    EXPECT_EQ(list.samples[1].injections, 3);
    // Blanks inside quotes are kept, while those around an unquoted field are trimmed.
    EXPECT_EQ(list.samples[2].comment, " kept blanks ");
    // 0.1 is the lower limit itself, so the range includes its ends at least here.
    EXPECT_FLOAT_EQ(list.samples[2].volumeUl, 0.1f);
}

TEST(SampleListTest, EachProblemNamesItsLineCharacterAndColumn) {
    const std::string header = "name,method,vial,volume,injections\n";
    struct Case {
        const char* label;
        std::string text;
        std::string error;
    };
    // Field errors point at the start of the field, quoting errors at the offending character: in
    // A,m,"1"x the x is character 8. The last two cases guard the raw files. Names differing only
    // in case are refused, and "Std" with two injections makes Std-1 and Std-2, which collides
    // with a sample named "Std-2".
    const Case cases[] = {
        {"empty file", "", "l.csv:1:1: the list is empty: it needs a header line"},
        {"header only", header, "l.csv:1:1: the list holds no samples below its header"},
        {"required column missing", "name,method,volume\nA,m,5\n", "l.csv:1:1: the header has no \"vial\" column"},
        {"unknown column", "name,method,vial,volume,volumne\n",
         "l.csv:1:25: unknown column \"volumne\" (columns: name, method, vial, volume, comment, injections)"},
        {"column twice", "name,method,vial,volume,Name\n", "l.csv:1:25: column \"name\" appears twice"},
        {"unquoted vial reference", header + "A,m,1,1:A,1,5,1\n",
         "l.csv:2:1: 7 fields where the header has 5 (a field that holds a comma, such as the vial reference "
         "1,1:A,1, goes in double quotes)"},
        {"too few fields", header + "A,m,1,5\n", "l.csv:2:1: 4 fields where the header has 5"},
        {"open quote", header + "A,m,\"1,1:A,1,5,1\n", "l.csv:2:5: a quoted field is not closed on its line"},
        {"text after a quote", header + "A,m,\"1\"x,5,1\n", "l.csv:2:8: text after the closing quote of a field"},
        {"stray quote", header + "A,m,1\"2,5,1\n",
         "l.csv:2:6: a double quote inside a field that does not begin with one"},
        {"no name", header + " ,m,1,5,1\n", "l.csv:2:1: name: a sample needs a name"},
        {"name with a path", header + "../x,m,1,5,1\n",
         "l.csv:2:1: name: a name must not hold / or \\ (it names the raw file)"},
        {"no method", header + "A,,1,5,1\n", "l.csv:2:3: method: a sample needs a method"},
        {"no vial", header + "A,m,,5,1\n", "l.csv:2:5: vial: a sample needs a vial"},
        {"volume not a number", header + "A,m,1,5 ul,1\n", "l.csv:2:7: volume: \"5 ul\" is not a volume in µl"},
        {"volume zero", header + "A,m,1,0,1\n", "l.csv:2:7: volume: \"0\" µl is outside 0.1 to 100 µl"},
        {"volume too large", header + "A,m,1,100.5,1\n", "l.csv:2:7: volume: \"100.5\" µl is outside 0.1 to 100 µl"},
        {"volume not finite", header + "A,m,1,nan,1\n", "l.csv:2:7: volume: \"nan\" is not a volume in µl"},
        {"injections zero", header + "A,m,1,5,0\n",
         "l.csv:2:9: injections: \"0\" is not a number of injections from 1 to 99"},
        {"injections fraction", header + "A,m,1,5,1.5\n",
         "l.csv:2:9: injections: \"1.5\" is not a number of injections from 1 to 99"},
        {"same name twice", header + "Std,m,1,5,1\nstd,m,2,5,1\n",
         "l.csv:3:1: name: \"std\" is already the name of the sample on line 2 (names become raw file names)"},
        {"raw files that collide", header + "Std,m,1,5,2\nStd-2,m,2,5,1\n",
         "l.csv:3:1: name: the raw file \"Std-2.mzML\" would also be a raw file of the sample on line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SampleList list = ParseSampleList(c.text, "l.csv");
        // Exactly one error per case, so a mistake must not bring further messages in its wake.
        EXPECT_THAT(list.errors, ElementsAre(c.error));
        EXPECT_THAT(list.samples, IsEmpty()) << "a list with an error runs nothing";
    }
}

TEST(SampleListTest, ReportsEveryBadLineAtOnce) {
    const SampleList list = ParseSampleList("name,method,vial,volume\nA,m,1,0\nB,m,2,5\nC,,3,5\n", "l.csv");
    EXPECT_THAT(list.errors, ElementsAre(HasSubstr("l.csv:2:7:"), HasSubstr("l.csv:4:3:")));
    EXPECT_FALSE(list.Ok());
}

TEST(SampleListTest, AFileThatCannotBeOpenedSaysSo) {
    // The message has no line or character, as nothing was read.
    const SampleList list = ReadSampleList("/nonexistent/list.csv");
    EXPECT_THAT(list.errors, ElementsAre("/nonexistent/list.csv: cannot be opened"));
}

TEST(SampleListTest, TheBundledStandardMixReadsAndNamesBundledMethods) {
    const SampleList list = ReadSampleList(EXAMPLES_DIR "/samples/standard-mix.csv");
    ASSERT_THAT(list.errors, IsEmpty());
    ASSERT_EQ(list.samples.size(), 4u);
    // A method not found beside the list comes back unchanged, which leaves the caller free to
    // look elsewhere.
    EXPECT_EQ(MethodBesideList(EXAMPLES_DIR "/samples/standard-mix.csv", "nowhere"), "nowhere");
    for (const Sample& sample : list.samples) {
        SCOPED_TRACE(sample.name);
        // The result is a path without the ".HP1100.toml" ending, which is added below to open the
        // file.
        const std::string method = MethodBesideList(EXAMPLES_DIR "/samples/standard-mix.csv", sample.method);
        EXPECT_TRUE(std::ifstream(method + ".HP1100.toml").good()) << method;
    }
}

TEST(SampleListTest, RunsAreEachInjectionInOrderWithItsOwnRawFile) {
    // An empty injections field counts as one, so the two samples make 2 + 1 = 3 runs.
    const SampleList list = ParseSampleList(
        "name,method,vial,volume,injections,comment\nStd,g,\"1,1:A,1\",5,2,first\nBlank,i,12,1,,\n", "l.csv");
    ASSERT_TRUE(list.Ok());
    // The paths stand in the order of the samples, and both injections of "Std" get the first one.
    const std::vector<InletRun> runs = RunsOf(list.samples, {"/m/g.HP1100.toml", "/m/i.HP1100.toml"});
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].rawFile, "Std-1.mzML");
    EXPECT_EQ(runs[1].rawFile, "Std-2.mzML");
    EXPECT_EQ(runs[2].rawFile, "Blank.mzML");
    EXPECT_EQ(runs[1].injection, 2);
    EXPECT_EQ(runs[1].injections, 2);
    EXPECT_EQ(runs[1].vial, "1,1:A,1");
    EXPECT_EQ(runs[1].method, "/m/g.HP1100.toml");
    EXPECT_EQ(runs[1].comment, "first");
    // The line in the list, header included, not the number of the run; here both happen to be 3.
    EXPECT_EQ(runs[2].listLine, 3);
    EXPECT_EQ(RunsOf(list.samples)[2].method, "i") << "without a lookup the method stays as listed";
}

}  // namespace
}  // namespace ri1100::batch
