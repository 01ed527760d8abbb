/*
 * Turns the CSV text of a sample list into checked samples, and checked samples into the runs of a
 * batch. Text is cut into lines; the first line that is neither blank nor a comment fixes the
 * column order, and the later ones are read against it. Problems are gathered with their position
 * instead of stopping the parse, and a single one empties the sample list at the end. Checks that
 * compare samples with each other come after the checks within a row. The raw file name is built
 * in one place, so the clash check and the runs agree on it.
 */
#include "app/batch/SampleList.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "host/Text.h"

namespace ri1100::batch {
namespace {

enum class Column { Name, Method, Vial, Volume, Comment, Injections };

// Ties a header name to its meaning. Elements of kColumns are identified by address, so code that
// compares columns must hold pointers into that table, not copies.
struct ColumnKind {
    Column column;
    const char* header;
    bool required;
};

// A new column also needs a Column value, a case in Row and a mention in the text Header gives for
// unknown columns.
constexpr ColumnKind kColumns[] = {
    {Column::Name, "name", true},     {Column::Method, "method", true},    {Column::Vial, "vial", true},
    {Column::Volume, "volume", true}, {Column::Comment, "comment", false}, {Column::Injections, "injections", false},
};

// Case and surrounding blanks don't matter: " Volume " finds the volume column. Null means the
// name is unknown.
const ColumnKind* ColumnNamed(std::string_view header) {
    for (const ColumnKind& column : kColumns)
        if (EqualsIgnoreCase(Trim(header), column.header)) return &column;
    return nullptr;
}

// A sample name becomes a raw file name: nothing that leads out of the data folder or cannot be typed.
std::optional<std::string> NameProblem(const std::string& name) {
    if (name.empty()) return "a sample needs a name";
    if (name == "." || name == "..") return "\"" + name + "\" cannot be a file name";
    for (const char c : name) {
        if (c == '/' || c == '\\') return "a name must not hold / or \\ (it names the raw file)";
        // Without the cast, a byte of 0x80 or more would be negative where char is signed, and
        // names with UTF-8 letters would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a name must not hold control characters";
    }
    return std::nullopt;
}

bool IsCommentOrBlank(std::string_view line) {
    const std::string_view trimmed = Trim(line);
    return trimmed.empty() || trimmed.front() == '#';
}

class Reader {
public:
    explicit Reader(const std::string& source) { list_.source = source; }

    void Error(int line, std::size_t character, const std::string& text) {
        list_.errors.push_back(list_.source + ":" + std::to_string(line) + ":" + std::to_string(character) + ": " +
                               text);
    }

    // Fills columns_ in the order of the file. It goes on after a bad column so that one pass
    // reports them all; false means that rows must not be read, because their fields can't be
    // matched to columns.
    bool Header(std::string_view text, int line) {
        const CsvSplit split = SplitCsvRecord(text);
        if (!split.ok) {
            Error(line, split.character, split.error);
            return false;
        }
        bool ok = true;
        for (std::size_t i = 0; i < split.fields.size(); ++i) {
            const ColumnKind* column = ColumnNamed(split.fields[i]);
            if (column == nullptr) {
                Error(line, split.starts[i],
                      "unknown column \"" + TrimCopy(split.fields[i]) +
                          "\" (columns: name, method, vial, volume, comment, injections)");
                ok = false;
                continue;
            }
            if (std::find(columns_.begin(), columns_.end(), column) != columns_.end()) {
                Error(line, split.starts[i], "column \"" + std::string(column->header) + "\" appears twice");
                ok = false;
            }
            columns_.push_back(column);
        }
        // The loop variable has to be a reference: the search compares its address with the
        // pointers stored in columns_.
        for (const ColumnKind& column : kColumns)
            if (column.required && std::find(columns_.begin(), columns_.end(), &column) == columns_.end()) {
                Error(line, 1, "the header has no \"" + std::string(column.header) + "\" column");
                ok = false;
            }
        return ok;
    }

    // Needs a header that was accepted, since field i is read as columns_[i]. A row is added whole
    // or not at all.
    void Row(std::string_view text, int line) {
        const CsvSplit split = SplitCsvRecord(text);
        if (!split.ok) {
            Error(line, split.character, split.error);
            return;
        }
        if (split.fields.size() != columns_.size()) {
            const bool more = split.fields.size() > columns_.size();
            Error(line, 1,
                  std::to_string(split.fields.size()) + " fields where the header has " +
                      std::to_string(columns_.size()) +
                      (more ? " (a field that holds a comma, such as the vial reference 1,1:A,1, goes in double "
                              "quotes)"
                            : ""));
            return;
        }
        Sample sample;
        sample.line = line;
        bool ok = true;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const std::string value = TrimCopy(split.fields[i]);
            const std::size_t at = split.starts[i];
            // Records the problem and lets the loop go on, so a row with a bad vial and a bad
            // volume gives two errors.
            auto bad = [&](const std::string& what) {
                Error(line, at, std::string(columns_[i]->header) + ": " + what);
                ok = false;
            };
            switch (columns_[i]->column) {
            case Column::Name:
                sample.name = value;
                if (const auto problem = NameProblem(value)) bad(*problem);
                break;
            case Column::Method:
                sample.method = value;
                if (value.empty()) bad("a sample needs a method");
                break;
            case Column::Vial:
                sample.vial = value;
                if (value.empty()) bad("a sample needs a vial");
                break;
            case Column::Volume: {
                float volume = 0;
                const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), volume);
                // The whole field must be used up: "5x" parses as 5 but stops before the x, so it
                // is refused. from_chars also accepts "inf" and "nan", which the finite check
                // turns away. The limits are floats like the parsed value, so "0.1" is exactly the
                // minimum and passes.
                if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || !std::isfinite(volume))
                    bad("\"" + value + "\" is not a volume in µl");
                else if (volume < kMinVolumeUl || volume > kMaxVolumeUl)
                    bad("\"" + value + "\" µl is outside 0.1 to 100 µl");
                sample.volumeUl = volume;
                break;
            }
            case Column::Comment:
                // Takes the field as split, not the trimmed value the other columns use.
                sample.comment = split.fields[i];
                break;
            case Column::Injections: {
                // Leaves the default of 1 from Sample.
                if (value.empty()) break;  // one injection
                int injections = 0;
                const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), injections);
                if (ec != std::errc() || ptr != value.data() + value.size() || injections < 1 ||
                    injections > kMaxInjections)
                    bad("\"" + value + "\" is not a number of injections from 1 to 99");
                sample.injections = injections;
                break;
            }
            }
        }
        if (!ok) return;
        // Compares with accepted rows only, so a name used earlier in a rejected row isn't
        // reported as a duplicate.
        for (const Sample& earlier : list_.samples)
            if (EqualsIgnoreCase(earlier.name, sample.name)) {
                Error(line, split.starts[NameIndex()],
                      "name: \"" + sample.name + "\" is already the name of the sample on line " +
                          std::to_string(earlier.line) + " (names become raw file names)");
                return;
            }
        list_.samples.push_back(std::move(sample));
    }

    // Two samples whose raw files would have one name ("Std" injected twice and "Std-1").
    void CheckRawFiles() {
        struct RawFile {
            std::string folded;
            std::string name;
            const Sample* sample;
        };
        std::vector<RawFile> files;
        for (const Sample& sample : list_.samples)
            for (int injection = 1; injection <= sample.injections; ++injection) {
                std::string name = RawFileName(sample, injection);
                // Braced initializers are evaluated left to right, so the folded copy is made
                // before name is moved from.
                files.push_back({ToLowerAscii(name), std::move(name), &sample});
            }
        std::stable_sort(files.begin(), files.end(), [](const RawFile& a, const RawFile& b) {
            return a.folded != b.folded ? a.folded < b.folded : a.sample->line < b.sample->line;
        });
        for (std::size_t i = 1; i < files.size(); ++i)
            if (files[i].folded == files[i - 1].folded)
                Error(files[i].sample->line, 1,
                      "name: the raw file \"" + files[i].name + "\" would also be a raw file of the sample on line " +
                          std::to_string(files[i - 1].sample->line));
    }

    // Each check runs only while there are no errors, so a bad header isn't also reported as a
    // list without samples. The list is moved out, which leaves the reader spent.
    SampleList Finish(bool sawHeader) {
        if (list_.errors.empty()) CheckRawFiles();
        if (!sawHeader && list_.errors.empty()) Error(1, 1, "the list is empty: it needs a header line");
        if (sawHeader && list_.errors.empty() && list_.samples.empty())
            Error(1, 1, "the list holds no samples below its header");
        if (!list_.errors.empty()) list_.samples.clear();
        return std::move(list_);
    }

private:
    // An accepted header has a name column, so for Row the search succeeds.
    std::size_t NameIndex() const {
        for (std::size_t i = 0; i < columns_.size(); ++i)
            if (columns_[i]->column == Column::Name) return i;
        return 0;
    }

    SampleList list_;
    // The header's columns in file order, parallel to the fields of a row.
    std::vector<const ColumnKind*> columns_;
};

}  // namespace

SampleList ParseSampleList(std::string_view text, const std::string& source) {
    // Left in place, the mark would become part of the first column's name and make it unknown.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte order mark from a spreadsheet
    Reader reader(source);
    bool sawHeader = false;
    bool headerOk = false;
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counts skipped lines too, so that errors give the line number an editor shows.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // This comes before any CSV splitting, so a row whose first character after blanks is # is
        // a comment.
        if (IsCommentOrBlank(line)) continue;
        if (!sawHeader) {
            sawHeader = true;
            headerOk = reader.Header(line, lineNumber);
            continue;
        }
        if (headerOk) reader.Row(line, lineNumber);
    }
    return reader.Finish(sawHeader);
}

SampleList ReadSampleList(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        SampleList list;
        list.source = path;
        list.errors.push_back(path + ": cannot be opened");
        return list;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return ParseSampleList(text.str(), path);
}

// A list named without a folder has an empty parent path, so the search is then relative to the
// current directory.
std::string MethodBesideList(const std::string& listPath, const std::string& method) {
    namespace fs = std::filesystem;
    const fs::path given(method);
    if (given.is_absolute()) return method;
    const fs::path folder = fs::path(listPath).parent_path();
    for (const char* extension : {"", ".HP1100.toml"}) {
        const fs::path candidate = folder / (method + extension);
        // With an error code the check doesn't throw; a path that can't be examined counts as no
        // file.
        std::error_code error;
        // The result leaves out the extension that matched: for /data/list.csv and "fast", finding
        // /data/fast.HP1100.toml gives "/data/fast".
        if (fs::is_regular_file(candidate, error)) return (folder / method).lexically_normal().string();
    }
    return method;
}

std::string RawFileName(const Sample& sample, int injection) {
    return sample.name + (sample.injections > 1 ? "-" + std::to_string(injection) : std::string()) + ".mzML";
}

// resolvedMethods has one entry per sample, not per run. "Std" with two injections followed by
// "Blank" with one gives three runs, and both Std runs take entry 0.
std::vector<InletRun> RunsOf(const std::vector<Sample>& samples, const std::vector<std::string>& resolvedMethods) {
    std::vector<InletRun> runs;
    for (std::size_t s = 0; s < samples.size(); ++s) {
        const Sample& sample = samples[s];
        for (int injection = 1; injection <= sample.injections; ++injection) {
            InletRun run;
            run.name = sample.name;
            // Samples beyond the end of resolvedMethods, or all of them when it is empty, keep the
            // method as listed.
            run.method = s < resolvedMethods.size() ? resolvedMethods[s] : sample.method;
            run.vial = sample.vial;
            run.injectionVolume = sample.volumeUl;
            run.rawFile = RawFileName(sample, injection);
            run.comment = sample.comment;
            run.injection = injection;
            run.injections = sample.injections;
            run.listLine = sample.line;
            runs.push_back(std::move(run));
        }
    }
    return runs;
}

}  // namespace ri1100::batch
