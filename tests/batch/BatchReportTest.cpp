/*
 * Renders a fixed batch of three runs as an HTML page, a CSV summary and a plain text summary, and
 * compares the results with expected fragments or, for the CSV, the whole text. Runs() and Info()
 * supply the same input to the tests, with markup characters, commas and quotes planted in names,
 * comments and log lines. Peak areas go in as mAU·min and must come out as mAU·s. Nothing is read
 * from disk or from an instrument.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/batch/BatchReport.h"

namespace ri1100::batch {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Three runs: a sample with two peaks, a blank without any, and one that failed.
std::vector<RunResult> Runs() {
    std::vector<RunResult> runs(3);
    // Aggregate initialisation goes by position: name, method, vial, volume, raw file, comment,
    // injection, injections, list line. A field inserted in InletRun shifts these values.
    runs[0].run = {"Std <mix> & co", "gradient", "1,1:A,1", 5.0f, "Std mix.mzML", "first, \"top\"", 1, 2, 4};
    runs[0].outcome = RunOutcome::Done;
    runs[0].peakSignal = "254 nm";
    // The first three numbers are retention time, height and area. The larger area, 3.0, belongs
    // to the later peak, so a report that took the first peak as the main one would fail.
    runs[0].peaks = {{2.5, 40.0, 1.5, 0.12, 2.3, 2.7, 80}, {4.25, 100.0, 3.0, 0.1, 4.0, 4.5, 200}};
    runs[0].chromatogramSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>plot one</text></svg>\n";
    runs[1].run = {"Blank", "isocratic", "12", 10.0f, "Blank.mzML", "", 1, 1, 6};
    runs[1].outcome = RunOutcome::Done;
    // A finished run without peaks still names its signal, which the page needs for its "No peaks
    // at 254 nm." text.
    runs[1].peakSignal = "254 nm";
    runs[2].run = {"Late", "gradient", "13", 2.0f, "Late.mzML", "", 1, 1, 7};
    runs[2].outcome = RunOutcome::Failed;
    runs[2].problem = "the autosampler reported no vial at 13";
    return runs;
}

BatchInfo Info() {
    BatchInfo info;
    info.title = "standard-mix.csv";
    info.instrument = "simulator <built in>";
    info.speed = "x60";
    info.startedAt = "2026-12-23 19:00:00";
    info.finishedAt = "2026-12-23 19:30:00";
    info.methods = {{"gradient", "Flow 1.00 ml/min\nB 5 -> 95 %"}};
    info.logbook = {"19:00:01 [info] batch started", "19:29:59 [warning] vial <13> missing & skipped"};
    return info;
}

TEST(BatchReportTest, ThePageIsSelfContainedAndEscapesEveryText) {
    const std::string html = BatchReportHtml(Info(), Runs());
    EXPECT_THAT(html, HasSubstr("<meta charset=\"utf-8\">"));
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(html, Not(HasSubstr("<link")));
    EXPECT_THAT(html, Not(HasSubstr("@import")));
    EXPECT_THAT(html, Not(HasSubstr("url(")));
    // The only address in the page is the SVG namespace, which is a name, not a fetch.
    const std::string withoutNamespace =
        std::regex_replace(html, std::regex("xmlns=\"http://www.w3.org/2000/svg\""), "");
    EXPECT_THAT(withoutNamespace, Not(HasSubstr("http")));

    EXPECT_THAT(html, HasSubstr("Std &lt;mix&gt; &amp; co"));
    EXPECT_THAT(html, Not(HasSubstr("<mix>")));
    EXPECT_THAT(html, HasSubstr("simulator &lt;built in&gt;"));
    EXPECT_THAT(html, HasSubstr("first, &quot;top&quot;"));
    EXPECT_THAT(html, HasSubstr("Flow 1.00 ml/min\nB 5 -&gt; 95 %"));
    EXPECT_THAT(html, HasSubstr("vial &lt;13&gt; missing &amp; skipped"));
    // Relies on the check above having found the second text: find returns npos for a missing one,
    // and that would satisfy the comparison.
    EXPECT_LT(html.find("batch started"), html.find("missing &amp; skipped")) << "logbook lines keep their order";

    // The plot goes in whole; each run has its section, linked from the summary.
    EXPECT_EQ(Count(html, "<text>plot one</text>"), 1u);
    // The pattern stops before the run number, so it matches run1, run2 and run3 alike.
    EXPECT_EQ(Count(html, "<section id=\"run"), 3u);
    EXPECT_THAT(html, HasSubstr("<a href=\"#run3\">Late</a>"));
    EXPECT_THAT(html, HasSubstr("failed: the autosampler reported no vial at 13"));
    EXPECT_THAT(html, HasSubstr("No peaks at 254 nm."));
}

TEST(BatchReportTest, PeakTablesAndTheSummaryShowAreasInMauSeconds) {
    const std::string html = BatchReportHtml(Info(), Runs());
    // The second peak (3.0 mAU·min) is the main one: 180 mAU·s.
    EXPECT_THAT(html, HasSubstr("<td class=\"n\">4.250</td><td class=\"n\">180.00</td>"));
    EXPECT_THAT(html, HasSubstr("<td class=\"n\">2.500</td><td class=\"n\">40.00</td><td class=\"n\">90.00</td>"));

    // Areas are multiplied by 60: 1.5 and 3.0 give 90 and 180, in total 270.00. The blank has a
    // total of 0.00 but empty main peak cells, while the failed run leaves its total empty as
    // well. Only the vial with commas is quoted.
    const std::string csv = BatchSummaryCsv(Runs());
    const std::vector<std::string> expected = {
        "run,sample,injection,injections,vial,volume_ul,method,raw_file,outcome,problem,peaks,main_peak_min,"
        "main_area_mau_s,total_area_mau_s",
        "1,Std <mix> & co,1,2,\"1,1:A,1\",5.0,gradient,Std mix.mzML,done,,2,4.250,180.00,270.00",
        "2,Blank,1,1,12,10.0,isocratic,Blank.mzML,done,,0,,,0.00",
        "3,Late,1,1,13,2.0,gradient,Late.mzML,failed,the autosampler reported no vial at 13,0,,,",
    };
    std::string joined;
    for (const std::string& line : expected) joined += line + "\n";
    EXPECT_EQ(csv, joined);

    const std::string text = BatchSummaryText(Info(), Runs());
    // Plain text keeps the angle brackets that the page has to escape.
    EXPECT_THAT(text, HasSubstr("Instrument: simulator <built in>"));
    EXPECT_THAT(text, HasSubstr("2 of 3 runs done."));
    EXPECT_THAT(text, HasSubstr("failed: the autosampler reported no vial at 13"));
    EXPECT_THAT(text, HasSubstr("4.250"));
}

TEST(BatchReportTest, AnEmptyBatchStillGivesAWholePage) {
    // Default-constructed info and no runs: the page must still be closed properly, with no run
    // sections.
    const std::string html = BatchReportHtml({}, {});
    EXPECT_THAT(html, HasSubstr("</html>"));
    EXPECT_EQ(Count(html, "<section"), 0u);
    EXPECT_THAT(BatchSummaryText({}, {}), HasSubstr("0 of 0 runs done."));
}

}  // namespace
}  // namespace ri1100::batch
