// A sample list: the samples of a batch as a CSV file, read and checked before anything is sent to an
// instrument. docs/sample-lists.md describes the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/InletContext.h"

namespace ri1100::batch {

inline constexpr float kMinVolumeUl = 0.1f;    // the smallest volume the sampler is sent ("%.1f")
inline constexpr float kMaxVolumeUl = 100.0f;  // the standard injector's largest draw
inline constexpr int kMaxInjections = 99;

struct Sample {
    std::string name;
    std::string method;  // as written in the list: a file, or a name in the data directory's methods/
    std::string vial;
    float volumeUl = 0;
    std::string comment;
    int injections = 1;
    int line = 0;  // where the sample stands in its file, from 1
};

struct SampleList {
    std::string source;  // the file it was read from, as named
    std::vector<Sample> samples;
    std::vector<std::string> errors;  // "file:line:character: column: what is wrong", in file order

    bool Ok() const { return errors.empty() && !samples.empty(); }
};

// Reads the text of a list. Every problem is collected; a list with any error holds no samples.
SampleList ParseSampleList(std::string_view text, const std::string& source);
// Reads a file; a file that cannot be opened gives one error that says so.
SampleList ReadSampleList(const std::string& path);

// A listed method as a file beside the list (name relative to the list's folder, with or without the
// method file extension) when there is one; otherwise the method as listed, for the usual lookup.
std::string MethodBesideList(const std::string& listPath, const std::string& method);

// The raw file of one injection: the sample's name and ".mzML"; a sample injected more than once has its
// injection number after a "-" ("Std-1.mzML", "Std-2.mzML").
std::string RawFileName(const Sample& sample, int injection);

// The runs of the batch in the order they are made: each sample's injections one after another. method
// is the method as it will be loaded (the caller's lookup of the listed method).
std::vector<InletRun> RunsOf(const std::vector<Sample>& samples, const std::vector<std::string>& resolvedMethods = {});

}  // namespace ri1100::batch
