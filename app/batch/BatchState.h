// The state of a batch, kept in its folder (batch-state.txt) and written whole after each run, so that a batch
// cut short (Ctrl-C, SIGTERM, a module's error, a power cut) can be resumed after its last completed run:
//
//   # lc1100 batch: what was run and how far it got; lc1100 run --resume FOLDER goes on after the last done run.
//   list: samples.csv                 the copy of the sample list in the folder, which a resumed batch runs
//   source: /home/me/mix.csv          the list as it was given
//   wavelengths: 254 220
//   interval: 2
//   on-error: stop
//   run 1: done
//   run 2: failed: a module reported an error: ...
//   run 3: not run: a module reported an error
//
// A run that has no line was not reached.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/batch/BatchReport.h"

namespace ri1100::batch {

inline constexpr const char* kBatchStateFile = "batch-state.txt";
inline constexpr const char* kBatchListCopy = "samples.csv";

struct RunState {
    RunOutcome outcome = RunOutcome::NotRun;
    std::string problem;
};

struct BatchState {
    std::string list = kBatchListCopy;  // below the batch folder
    std::string source;
    std::vector<double> wavelengths;
    double intervalSeconds = 2;
    std::string onError = "stop";
    std::vector<RunState> runs;  // in run order, as far as the batch got
};

std::string FormatBatchState(const BatchState& state);
// False, with the line and what is wrong in `error`, for text that is not a batch state.
bool ParseBatchState(const std::string& text, BatchState& state, std::string& error);

// The run a resumed batch starts with: the one after the last that was done (0 when none was).
std::size_t FirstRunToResume(const BatchState& state);

}  // namespace ri1100::batch
