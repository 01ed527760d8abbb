/*
 * Turns the state of a batch into text and back, and works out where a resumed batch begins.
 * FormatBatchState writes one "key: value" line per setting and one numbered line per run.
 * ParseBatchState reads the same lines and insists on run numbers without gaps, so that a run's
 * position in the list is its number less one. FirstRunToResume relies on that position.
 */
#include "app/batch/BatchState.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "host/StringF.h"

namespace ri1100::batch {
namespace {

// Searching backwards from position 0 can only match at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A finite number and nothing else.
bool ReadNumber(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // Requiring the end of the text rejects "2 s"; the finite check rejects "inf" and "nan", which
    // strtod accepts.
    return end != text.c_str() && *end == '\0' && std::isfinite(value);
}

}  // namespace

std::string FormatBatchState(const BatchState& state) {
    std::string text =
        "# lc1100 batch: what was run and how far it got; lc1100 run --resume FOLDER goes on after the last done "
        "run.\n";
    text += "list: " + state.list + "\nsource: " + state.source + "\nwavelengths:";
    // The space precedes each number, so an empty list leaves "wavelengths:" with nothing after
    // the colon, a form the parser handles separately.
    for (const double nm : state.wavelengths) text += " " + CStringF::Format("%g", nm);
    text += "\ninterval: " + CStringF::Format("%g", state.intervalSeconds) + "\non-error: " + state.onError + "\n";
    for (std::size_t i = 0; i < state.runs.size(); ++i) {
        text += "run " + std::to_string(i + 1) + ": " + RunOutcomeName(state.runs[i].outcome);
        if (!state.runs[i].problem.empty()) text += ": " + state.runs[i].problem;
        text += "\n";
    }
    return text;
}

bool ParseBatchState(const std::string& text, BatchState& state, std::string& error) {
    BatchState read;
    // The default list name is cleared so that a text without a list line is noticed at the end.
    read.list.clear();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first colon followed by a space, so later ones stay in the value. A line
        // without one becomes the key as a whole.
        const std::size_t colon = line.find(": ");
        const std::string key = line.substr(0, colon);
        const std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 2);
        if (key == "list") {
            read.list = value;
        } else if (key == "source") {
            read.source = value;
        } else if (key == "wavelengths" || StartsWith(line, "wavelengths:")) {
            std::istringstream numbers(line.substr(line.find(':') + 1));
            std::string word;
            while (numbers >> word) {
                double nm = 0;
                if (!ReadNumber(word, nm)) return fail("\"" + word + "\" is not a wavelength");
                read.wavelengths.push_back(nm);
            }
        } else if (key == "interval") {
            if (!ReadNumber(value, read.intervalSeconds) || !(read.intervalSeconds > 0))
                return fail("\"" + value + "\" is not an interval in seconds");
        } else if (key == "on-error") {
            if (value != "stop" && value != "continue")
                return fail("on-error is stop or continue, not \"" + value + "\"");
            read.onError = value;
        } else if (StartsWith(key, "run ")) {
            // With two runs read, only "run 3" is accepted; a gap, a repeat or a changed order is
            // an error.
            if (key != "run " + std::to_string(read.runs.size() + 1))
                return fail("expected run " + std::to_string(read.runs.size() + 1));
            RunState run;
            // "failed: pump: leak" splits into the outcome "failed" and the problem "pump: leak".
            const std::size_t more = value.find(": ");
            const std::string outcome = value.substr(0, more);
            if (more != std::string::npos) run.problem = value.substr(more + 2);
            if (outcome == RunOutcomeName(RunOutcome::Done))
                run.outcome = RunOutcome::Done;
            else if (outcome == RunOutcomeName(RunOutcome::Failed))
                run.outcome = RunOutcome::Failed;
            else if (outcome == RunOutcomeName(RunOutcome::NotRun))
                run.outcome = RunOutcome::NotRun;
            else
                return fail("\"" + outcome + "\" is not how a run ended");
            read.runs.push_back(run);
        } else {
            return fail("unknown entry \"" + key + "\"");
        }
    }
    if (read.list.empty()) return fail("no list named");
    // Assigned only after everything was accepted, so the caller's state is untouched on failure.
    state = std::move(read);
    error.clear();
    return true;
}

std::size_t FirstRunToResume(const BatchState& state) {
    // The number of the last done run, counted from 1, is also the index from 0 of the run after
    // it. For done, failed, done, not run it returns 3, the fourth run, so the failed second run
    // is not repeated.
    for (std::size_t i = state.runs.size(); i > 0; --i)
        if (state.runs[i - 1].outcome == RunOutcome::Done) return i;
    return 0;
}

}  // namespace ri1100::batch
