/*
 * Keeps one shared record of sampler settings and acquisition runs, and turns a run into a line of
 * text and back. The host publishes runs through the ri1100 functions; GetAcqString picks one by
 * number and formats it with FormatRunLine, and GetInletRunData decodes such a line through
 * SplitCsvRecord. The record is read and written under contextMutex, while the text functions
 * share no state. Publishing runs sets the current run number back to 0, so
 * SetAcquisitionSampleNumber has to come afterwards.
 */
#include "host/InletContext.h"

#include <charconv>
#include <mutex>
#include <system_error>

#include "host/Registry.h"
#include "host/Text.h"

namespace {

struct Context {
    int tempControlledSampler = 0;
    int firstVial = 1;
    int lastVial = 10000;
    int sampleNumber = 0;
    int firstRunNumber = 1;  // the number of runs[0]
    std::vector<InletRun> runs;
};

// Not recursive: a function that holds it must not call another that locks it. References from
// State() are used only while it is held.
std::mutex contextMutex;
Context& State() {
    static Context context;
    return context;
}

// Run line fields, in order.
enum RunField : std::size_t {
    kName,
    kMethod,
    kVial,
    kVolume,
    kRawFile,
    kComment,
    kInjection,
    kInjections,
    kListLine,
    kRunFieldCount,
};

bool NeedsQuotes(std::string_view field) {
    if (field.empty()) return false;
    if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
    return ri1100::IsBlank(field.front()) || ri1100::IsBlank(field.back());
}

// The whole text must be the number: "", " 5" and "12x" fail. "12x" still leaves 12 in value, so
// callers read into a scratch object.
bool ReadInt(const std::string& text, int& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

bool ReadFloat(const std::string& text, float& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

}  // namespace

int GetHP1100AutosamplerType() {
    int type = 0;
    ReadRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Configuration\\AutosamplerType", type, HKEY_LOCAL_MACHINE);
    return type;
}

void SetHasTempControlledAutoSampler(int flag) {
    std::lock_guard lock(contextMutex);
    State().tempControlledSampler = flag;
}

int GetHasTempControlledAutosampler() {
    std::lock_guard lock(contextMutex);
    return State().tempControlledSampler;
}

// Both ends change under one lock, so GetVialRange cannot return a mix of two ranges. The values
// are stored unchecked.
void SetVialRange(int first, int last) {
    std::lock_guard lock(contextMutex);
    State().firstVial = first;
    State().lastVial = last;
}

void SetVialRange() { SetVialRange(1, 10000); }

void GetVialRange(int& first, int& last) {
    std::lock_guard lock(contextMutex);
    first = State().firstVial;
    last = State().lastVial;
}

int GetAcquisitionSampleNumber() {
    std::lock_guard lock(contextMutex);
    return State().sampleNumber;
}

int GetAcqString(std::string& text, int index) {
    InletRun run;
    {
        // The run is copied under the lock and formatted after it is released, so other threads do
        // not wait for the formatting.
        std::lock_guard lock(contextMutex);
        const Context& context = State();
        // With firstRunNumber 7 and one run, index 7 gives position 0 and index 8 gives 1, which
        // is past the end.
        const long position = static_cast<long>(index) - context.firstRunNumber;
        if (position < 0 || position >= static_cast<long>(context.runs.size())) return 0;
        run = context.runs[static_cast<std::size_t>(position)];
    }
    text = ri1100::FormatRunLine(run);
    return 1;
}

int GetInletRunData(const std::string& text, InletRun& run) {
    const ri1100::CsvSplit split = ri1100::SplitCsvRecord(text);
    if (!split.ok || split.fields.size() != kRunFieldCount) return 0;
    const std::vector<std::string>& f = split.fields;
    InletRun read;
    read.name = f[kName];
    read.method = f[kMethod];
    read.vial = f[kVial];
    read.rawFile = f[kRawFile];
    read.comment = f[kComment];
    if (!ReadFloat(f[kVolume], read.injectionVolume) || !ReadInt(f[kInjection], read.injection) ||
        !ReadInt(f[kInjections], read.injections) || !ReadInt(f[kListLine], read.listLine))
        return 0;
    // Assigned only once every number has parsed, so a bad line leaves the caller's run as it was.
    run = std::move(read);
    return 1;
}

namespace ri1100 {

void SetAcquisitionRuns(std::vector<InletRun> runs) {
    std::lock_guard lock(contextMutex);
    State().runs = std::move(runs);
    // SetAcquisitionContext may have left another first number; batches count from 1.
    State().firstRunNumber = 1;
    State().sampleNumber = 0;
}

void SetAcquisitionSampleNumber(int run) {
    std::lock_guard lock(contextMutex);
    State().sampleNumber = run;
}

void ClearAcquisitionContext() {
    std::lock_guard lock(contextMutex);
    State().sampleNumber = 0;
    State().firstRunNumber = 1;
    State().runs.clear();
}

void SetAcquisitionContext(int sampleNumber, const InletRunData& data) {
    InletRun run;
    run.method = data.method;
    run.vial = data.vial;
    run.injectionVolume = data.injectionVolume;
    run.rawFile = data.rawFile;
    if (!data.extra.empty()) run.comment = data.extra.front();
    std::lock_guard lock(contextMutex);
    State().runs = {run};
    State().firstRunNumber = sampleNumber;
    State().sampleNumber = sampleNumber;
}

std::string FormatRunLine(const InletRun& run) {
    char volume[32];
    // Without a precision, to_chars writes the shortest text that reads back to the same float,
    // such as 0.1, whatever the locale. It adds no terminating null, hence the end pointer below.
    const auto written = std::to_chars(volume, volume + sizeof volume, run.injectionVolume);
    return JoinCsvFields({run.name, run.method, run.vial, std::string(volume, written.ptr), run.rawFile, run.comment,
                          std::to_string(run.injection), std::to_string(run.injections), std::to_string(run.listLine)});
}

// The field a"b becomes "a""b". An empty field is written as nothing between its commas.
std::string JoinCsvFields(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        const std::string& field = fields[i];
        if (!NeedsQuotes(field)) {
            line += field;
            continue;
        }
        line += '"';
        for (const char c : field) {
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    return line;
}

// An empty line gives one empty field, and "a," gives two, the second empty. For the record  "a,b"
// ,c with one leading blank, the fields are a,b and c, with starts 2 and 9.
CsvSplit SplitCsvRecord(std::string_view line) {
    CsvSplit split;
    std::size_t i = 0;
    // Drops the fields gathered so far, so a failed split never hands out part of a record; ok is
    // still false here.
    auto fail = [&](std::string error, std::size_t at) {
        split.error = std::move(error);
        split.character = at + 1;
        split.fields.clear();
        split.starts.clear();
        return split;
    };
    while (true) {
        // Blanks before a quoted field are not part of it.
        std::size_t start = i;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        // Only a quoted field uses start; an unquoted one is cut from i, which keeps its leading
        // blanks.
        if (start < line.size() && line[start] == '"') {
            std::string field;
            std::size_t j = start + 1;
            while (true) {
                if (j >= line.size()) return fail("a quoted field is not closed on its line", start);
                if (line[j] == '"') {
                    // A doubled quote stands for one quote and the field goes on; a single one
                    // closes it.
                    if (j + 1 < line.size() && line[j + 1] == '"') {
                        field += '"';
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                if (line[j] == '\n' || line[j] == '\r') return fail("a quoted field is not closed on its line", start);
                field += line[j++];
            }
            while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
            if (j < line.size() && line[j] != ',') return fail("text after the closing quote of a field", j);
            split.fields.push_back(std::move(field));
            split.starts.push_back(start + 1);
            if (j >= line.size()) break;
            i = j + 1;
            continue;
        }
        const std::size_t comma = line.find(',', i);
        const std::string_view field = line.substr(i, comma == std::string_view::npos ? line.npos : comma - i);
        const std::size_t quote = field.find('"');
        if (quote != std::string_view::npos)
            return fail("a double quote inside a field that does not begin with one", i + quote);
        split.fields.emplace_back(field);
        split.starts.push_back(i + 1);
        if (comma == std::string_view::npos) break;
        // After a final comma i equals the line's size, which substr accepts, so the next pass
        // adds the empty last field.
        i = comma + 1;
    }
    split.ok = true;
    return split;
}

}  // namespace ri1100
