/*
 * Renders one batch's results in three forms, an HTML page, a CSV table and a plain-text table,
 * each built in memory and returned as a string. The three functions share no state and change
 * none of their inputs. They number runs by position in the vector, so the caller's order sets the
 * run numbers, and the same vector gives matching numbers in all three. Peak choice, number
 * formatting and outcome wording come from the common helpers, which keeps the figures consistent
 * between the forms. Areas stay in mAU·min until the moment they are printed, where a factor of 60
 * turns them into mAU·s.
 */
#include "app/batch/BatchReport.h"

#include <algorithm>
#include <sstream>

#include "host/StringF.h"

namespace ri1100::batch {
namespace {

// The class names here must match those written below: "n" right-aligns numeric cells, and
// "failed" and "notrun" come from OutcomeClass. A finished run's class "done" has no rule and
// keeps the body colour.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "table{border-collapse:collapse;margin:0.5em 0 1.5em}"
    "th,td{border:1px solid #bbb;padding:3px 8px;text-align:left}"
    "th{background:#eee}td.n{text-align:right}"
    ".failed{color:#b00}.notrun{color:#777}"
    "pre{background:#f6f6f6;padding:0.6em;overflow-x:auto}"
    "section{margin-bottom:2.5em}";

// MethodCell also uses the result inside a double-quoted title attribute, so the escaping has to
// cover the quote as well as the angle brackets and the ampersand.
std::string Html(const std::string& text) { return EscapeXml(text); }

// The * in the format takes the precision from the int argument before the value, so Fixed(1.2345,
// 2) gives "1.23".
std::string Fixed(double value, int decimals) { return CStringF::Format("%.*f", decimals, value); }

// A method in the summary table: its file name, the whole path when the pointer rests on it.
std::string MethodCell(const std::string& method) {
    // A name without a slash is shown whole; "methods/a.txt" is shown as "a.txt".
    const std::size_t slash = method.find_last_of('/');
    const std::string name = slash == std::string::npos ? method : method.substr(slash + 1);
    return "<span title=\"" + Html(method) + "\">" + Html(name) + "</span>";
}

// The largest peak by area, or null.
const Peak* MainPeak(const RunResult& result) {
    // The iterator below may be dereferenced only because an empty list has already returned. On
    // equal areas max_element keeps the first peak. The pointer refers into result.peaks and is
    // valid only while that vector stays unchanged.
    if (result.peaks.empty()) return nullptr;
    return &*std::max_element(result.peaks.begin(), result.peaks.end(),
                              [](const Peak& a, const Peak& b) { return a.area < b.area; });
}

// The sum is in the peaks' own unit, mAU·min, so the caller multiplies by 60 for display; no peaks
// gives 0.
double TotalArea(const RunResult& result) {
    double total = 0;
    for (const Peak& peak : result.peaks) total += peak.area;
    return total;
}

std::string Injection(const InletRun& run) {
    return std::to_string(run.injection) + " of " + std::to_string(run.injections);
}

// These are CSS class names, kept apart from RunOutcomeName because "not run" with its space would
// count as two classes in an attribute.
const char* OutcomeClass(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::Done:
        return "done";
    case RunOutcome::Failed:
        return "failed";
    case RunOutcome::NotRun:
        return "notrun";
    }
    return "";
}

// The text is unescaped, for example "failed: " followed by the problem; the HTML code passes it
// through Html, while the plain-text table prints it as it is.
std::string OutcomeText(const RunResult& result) {
    std::string text = RunOutcomeName(result.outcome);
    if (!result.problem.empty()) text += ": " + result.problem;
    return text;
}

}  // namespace

const char* RunOutcomeName(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::Done:
        return "done";
    case RunOutcome::Failed:
        return "failed";
    case RunOutcome::NotRun:
        return "not run";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new outcome is not handled above.
    return "";
}

std::string BatchReportHtml(const BatchInfo& batch, const std::vector<RunResult>& runs) {
    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Batch " << Html(batch.title)
         << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n"
         << "<h1>Batch " << Html(batch.title) << "</h1>\n<table>\n"
         << "<tr><th>Instrument</th><td>" << Html(batch.instrument) << "</td></tr>\n"
         << "<tr><th>Speed</th><td>" << Html(batch.speed) << "</td></tr>\n"
         << "<tr><th>Started</th><td>" << Html(batch.startedAt) << "</td></tr>\n"
         << "<tr><th>Finished</th><td>" << Html(batch.finishedAt) << "</td></tr>\n</table>\n";

    html << "<h2>Summary</h2>\n<table>\n<tr><th>Run</th><th>Sample</th><th>Injection</th><th>Vial</th>"
            "<th>Volume (µl)</th><th>Method</th><th>Raw file</th><th>Outcome</th><th>Peaks</th>"
            "<th>Main peak (min)</th><th>Main area (mAU·s)</th></tr>\n";
    // The link target "#run1" must equal the id of the run's section further down, so both loops
    // have to number the runs in the same way.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunResult& r = runs[i];
        const Peak* main = MainPeak(r);
        html << "<tr><td class=\"n\">" << i + 1 << "</td><td><a href=\"#run" << i + 1 << "\">" << Html(r.run.name)
             << "</a></td><td>" << Injection(r.run) << "</td><td>" << Html(r.run.vial) << "</td><td class=\"n\">"
             << Fixed(r.run.injectionVolume, 1) << "</td><td>" << MethodCell(r.run.method) << "</td><td>"
             << Html(r.run.rawFile) << "</td><td class=\"" << OutcomeClass(r.outcome) << "\">" << Html(OutcomeText(r))
             << "</td><td class=\"n\">" << r.peaks.size() << "</td><td class=\"n\">"
             << (main != nullptr ? Fixed(main->retentionMin, 3) : "") << "</td><td class=\"n\">"
             << (main != nullptr ? Fixed(main->area * 60, 2) : "") << "</td></tr>\n";
    }
    html << "</table>\n";

    html << "<h2>Methods</h2>\n";
    for (const MethodText& method : batch.methods)
        html << "<h3>" << Html(method.name) << "</h3>\n<pre>" << Html(method.text) << "</pre>\n";

    html << "<h2>Samples</h2>\n";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunResult& r = runs[i];
        html << "<section id=\"run" << i + 1 << "\">\n<h3>" << i + 1 << ". " << Html(r.run.name) << " (injection "
             << Injection(r.run) << ")</h3>\n<p>Vial " << Html(r.run.vial) << ", " << Fixed(r.run.injectionVolume, 1)
             << " µl, method " << Html(r.run.method) << ", raw file " << Html(r.run.rawFile);
        if (!r.startedAt.empty()) html << ", started " << Html(r.startedAt);
        // Zero, the default, means no run time is known, and the phrase is left out.
        if (r.runMinutes > 0) html << ", " << Fixed(r.runMinutes, 2) << " min";
        html << ".</p>\n";
        if (!r.run.comment.empty()) html << "<p>" << Html(r.run.comment) << "</p>\n";
        html << "<p class=\"" << OutcomeClass(r.outcome) << "\">" << Html(OutcomeText(r)) << "</p>\n";
        // The plot is this program's own SVG, placed as it is.
        if (!r.chromatogramSvg.empty()) html << r.chromatogramSvg;
        // Only a finished run gets a peak table or the "No peaks" sentence, since for the others
        // an empty list says nothing about the sample.
        if (r.outcome == RunOutcome::Done) {
            if (r.peaks.empty()) {
                html << "<p>No peaks" << (r.peakSignal.empty() ? "" : " at " + Html(r.peakSignal)) << ".</p>\n";
            } else {
                html << "<table>\n<tr><th>Peak</th><th>Time (min)</th><th>Height (mAU)</th><th>Area (mAU·s)</th>"
                        "<th>Width ½ (min)</th><th>S/N</th></tr>\n";
                for (std::size_t k = 0; k < r.peaks.size(); ++k) {
                    const Peak& p = r.peaks[k];
                    html << "<tr><td class=\"n\">" << k + 1 << "</td><td class=\"n\">" << Fixed(p.retentionMin, 3)
                         << "</td><td class=\"n\">" << Fixed(p.height, 2) << "</td><td class=\"n\">"
                         << Fixed(p.area * 60, 2) << "</td><td class=\"n\">" << Fixed(p.widthHalfHeightMin, 3)
                         << "</td><td class=\"n\">" << Fixed(p.signalToNoise, 0) << "</td></tr>\n";
                }
                html << "</table>\n";
                if (!r.peakSignal.empty()) html << "<p>Peaks at " << Html(r.peakSignal) << ".</p>\n";
            }
        }
        html << "</section>\n";
    }

    html << "<h2>Logbook</h2>\n<pre>";
    // Inside pre the newline is kept, so each logbook entry stands on its own line.
    for (const std::string& line : batch.logbook) html << Html(line) << "\n";
    html << "</pre>\n</body>\n</html>\n";
    return html.str();
}

std::string BatchSummaryCsv(const std::vector<RunResult>& runs) {
    std::string csv =
        "run,sample,injection,injections,vial,volume_ul,method,raw_file,outcome,problem,peaks,main_peak_min,"
        "main_area_mau_s,total_area_mau_s\n";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunResult& r = runs[i];
        const Peak* main = MainPeak(r);
        // The fields must follow the order of the 14 header names above. The total area is empty
        // unless the run is done, so a finished run without peaks reads 0.00 and can be told from
        // one that gave no result.
        csv += JoinCsvFields({std::to_string(i + 1), r.run.name, std::to_string(r.run.injection),
                              std::to_string(r.run.injections), r.run.vial, Fixed(r.run.injectionVolume, 1),
                              r.run.method, r.run.rawFile, RunOutcomeName(r.outcome), r.problem,
                              std::to_string(r.peaks.size()), main != nullptr ? Fixed(main->retentionMin, 3) : "",
                              main != nullptr ? Fixed(main->area * 60, 2) : "",
                              r.outcome == RunOutcome::Done ? Fixed(TotalArea(r) * 60, 2) : ""}) +
               "\n";
    }
    return csv;
}

std::string BatchSummaryText(const BatchInfo& batch, const std::vector<RunResult>& runs) {
    std::string text = "Batch " + batch.title + "\nInstrument: " + batch.instrument + "\nSpeed: " + batch.speed +
                       "\nStarted: " + batch.startedAt + "\nFinished: " + batch.finishedAt + "\n\n";
    text += CStringF::Format("%-4s %-24s %-5s %-12s %8s %5s %9s %12s  %s\n", "Run", "Sample", "Inj", "Vial", "Vol (ul)",
                             "Peaks", "Main min", "Area mAU*s", "Outcome");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunResult& r = runs[i];
        const Peak* main = MainPeak(r);
        // The widths match the header's format and only pad: a longer name is not cut but shifts
        // the rest of its row. The strings behind the c_str() pointers are temporaries that live
        // until the end of this whole statement, so the pointers must not be stored and used
        // later. The cast gives %f the double it expects.
        text += CStringF::Format("%-4zu %-24s %-5s %-12s %8.1f %5zu %9s %12s  %s\n", i + 1, r.run.name.c_str(),
                                 (std::to_string(r.run.injection) + "/" + std::to_string(r.run.injections)).c_str(),
                                 r.run.vial.c_str(), static_cast<double>(r.run.injectionVolume), r.peaks.size(),
                                 main != nullptr ? Fixed(main->retentionMin, 3).c_str() : "-",
                                 main != nullptr ? Fixed(main->area * 60, 2).c_str() : "-", OutcomeText(r).c_str());
    }
    std::size_t done = 0;
    for (const RunResult& r : runs) done += r.outcome == RunOutcome::Done ? 1 : 0;
    text += CStringF::Format("\n%zu of %zu runs done.\n", done, runs.size());
    return text;
}

}  // namespace ri1100::batch
