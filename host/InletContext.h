// Autosampler and acquisition context kept by the inlet utilities library and fed by the host program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/Platform.h"

// Autosampler kind and thermostat, recorded when the modules are identified.
RI1100_EXPORT int GetHP1100AutosamplerType();  // reads the stored AutosamplerType, 0 when none
RI1100_EXPORT void SetHasTempControlledAutoSampler(int flag);
RI1100_EXPORT int GetHasTempControlledAutosampler();
// The vial numbers the host offers.
RI1100_EXPORT void SetVialRange(int first, int last);
RI1100_EXPORT void SetVialRange();  // back to the whole tray of the current bed, as the host decides
RI1100_EXPORT void GetVialRange(int& first, int& last);

// Acquisition context: the runs of the batch being acquired, one per injection, numbered from 1 in the
// order they are made (a sample injected three times is three runs in a row), and the number of the run
// being acquired. A sampler that injects the next sample while the current run lasts asks for run
// GetAcquisitionSampleNumber() + 1 with GetAcqString and reads its vial and volume with GetInletRunData;
// on the last run of a batch, and outside a batch, there is no such run.
struct InletRun {
    std::string name;  // the sample's name
    std::string method;
    std::string vial;
    float injectionVolume = 0.0f;  // µl
    std::string rawFile;
    std::string comment;
    int injection = 1;   // this run's injection of the sample, from 1
    int injections = 1;  // injections of the sample
    int listLine = 0;    // the sample's line in its sample list, 0 when it came from no list
};

// The run being acquired, from 1; 0 while none is.
RI1100_EXPORT int GetAcquisitionSampleNumber();
// The run line of run `index` (1 to the number of runs): nonzero when that run exists, text unchanged
// otherwise.
RI1100_EXPORT int GetAcqString(std::string& text, int index);
// Reads a run line as GetAcqString gives it: nonzero when it holds every field, run unchanged otherwise.
RI1100_EXPORT int GetInletRunData(const std::string& text, InletRun& run);

namespace ri1100 {

// The host program publishes the batch, then the run it acquires before it starts each injection.
void SetAcquisitionRuns(std::vector<InletRun> runs);
void SetAcquisitionSampleNumber(int run);
void ClearAcquisitionContext();

// The one-run form of an acquisition outside a batch (a single injection): the runs become this one run
// alone, numbered `sampleNumber`, and it is the run being acquired; there is no next run.
struct InletRunData {
    std::string method;
    std::string vial;
    float injectionVolume = 0.0f;
    std::string rawFile;
    std::vector<std::string> extra;  // further run data; the first is kept as the comment
};
void SetAcquisitionContext(int sampleNumber, const InletRunData& data);

// A run line: the fields name, method, vial, volume, raw file, comment, injection, injections and list
// line as one CSV record (the volume written so that it reads back to the same float).
std::string FormatRunLine(const InletRun& run);

// CSV records as the sample list and the run lines write them: fields separated by commas; a field that
// holds a comma, a double quote or a blank at either end is enclosed in double quotes, with each double
// quote inside written twice. Unquoted fields are kept as written, blanks included.
std::string JoinCsvFields(const std::vector<std::string>& fields);
struct CsvSplit {
    bool ok = false;
    std::vector<std::string> fields;
    std::vector<std::size_t> starts;  // the character (from 1) where each field begins
    std::string error;                // when not ok: what is wrong
    std::size_t character = 0;        // when not ok: the character (from 1) where it is wrong
};
// One record on one line (no line breaks inside quotes). Blanks around a quoted field are allowed.
CsvSplit SplitCsvRecord(std::string_view line);

}  // namespace ri1100
