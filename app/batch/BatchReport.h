// The report of a batch: one self-contained HTML page (styles inline, plots inline as SVG, nothing fetched
// from anywhere, every text escaped), and the summary as CSV and as plain text.
#pragma once

#include <string>
#include <vector>

#include "app/batch/Peaks.h"
#include "host/InletContext.h"

namespace ri1100::batch {

enum class RunOutcome { Done, Failed, NotRun };
const char* RunOutcomeName(RunOutcome outcome);  // "done", "failed", "not run"

struct RunResult {
    InletRun run;
    RunOutcome outcome = RunOutcome::NotRun;
    std::string problem;    // why it failed or was not run
    std::string startedAt;  // clock time, as the report shows it
    double runMinutes = 0;
    std::string peakSignal;  // the signal the peaks were found on ("254 nm")
    std::vector<Peak> peaks;
    std::string chromatogramSvg;  // the sample's plot; empty: none
};

struct MethodText {
    std::string name;
    std::string text;  // the method as the experiment record prints it
};

struct BatchInfo {
    std::string title;  // the sample list, as named
    std::string instrument;
    std::string speed;
    std::string startedAt, finishedAt;
    std::vector<MethodText> methods;
    std::vector<std::string> logbook;  // the logbook lines written while the batch ran
};

// Peak heights are in mAU, areas in mAU·min (shown as mAU·s).
std::string BatchReportHtml(const BatchInfo& batch, const std::vector<RunResult>& runs);
std::string BatchSummaryCsv(const std::vector<RunResult>& runs);
std::string BatchSummaryText(const BatchInfo& batch, const std::vector<RunResult>& runs);

}  // namespace ri1100::batch
