// Feeds arbitrary bytes to the profile file reader and writer: nothing may crash, and a write must keep
// every line of the file it changed. The file is in memory, behind the storage interface the reader and
// writer use on the disk.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/Profile.h"
#include "host/testing/FuzzSupport.h"

namespace {

// The lines of text, as views into it: the checks below run on every input and copy nothing.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Comment lines (';' or '#' first after blanks), each without a "\r" ending.
std::vector<std::string_view> CommentLines(const std::string& text) {
    std::vector<std::string_view> comments;
    for (std::string_view line : Lines(text)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && (line[first] == ';' || line[first] == '#')) comments.push_back(line);
    }
    std::sort(comments.begin(), comments.end());
    return comments;
}

// True when every line of before appears in after, in the same order.
bool KeepsLines(const std::string& before, const std::string& after) {
    const auto old = Lines(before);
    std::size_t at = 0;
    for (std::size_t start = 0; start < after.size() && at < old.size();) {
        auto end = after.find('\n', start);
        if (end == std::string::npos) end = after.size();
        if (std::string_view(after).substr(start, end - start) == old[at]) ++at;
        start = end + 1;
    }
    return at == old.size();
}

const std::string& FuzzFile() {
    static const std::string path = ri1100::fuzzing::ScratchDirectory("ri1100-profile-fuzz") + "/fuzz.ini";
    return path;
}

}  // namespace

// The refusals of names a line cannot hold are logged as warnings, one for nearly every input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ri1100::fuzzing::QuietStderr(argc, argv);
    ri1100::fuzzing::UseMemoryProfileFiles();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FuzzFile();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const bool written = ri1100::fuzzing::WriteProfileFile(path, input);
    ri1100::ClearIniCache();

    // Reads change nothing: the file holds the input until the first write below.
    const std::vector<std::string> sections = ri1100::IniSections(path);
    for (const auto& section : sections) {
        for (const auto& [key, value] : ri1100::IniSection(path, section)) {
            std::string text;
            int number = 0;
            double real = 0;
            ReadIniFileFullPath(section, key, text, path);
            ReadIniFileFullPath(section, key, number, path);
            ReadIniFileFullPath(section, key, real, path);
        }
    }
    // Replacing a section whole keeps every comment of the file, wherever in the section it stood.
    std::string before = written ? input : ri1100::fuzzing::ReadProfileFile(path);
    if (!sections.empty()) {
        const bool replaced = ReplaceIniSection(sections.front(), "Fuzz Key=replaced", path) == 1;
        std::string after = ri1100::fuzzing::ReadProfileFile(path);
        if (replaced && CommentLines(after) != CommentLines(before)) std::abort();
        before = std::move(after);
    }

    std::string prior;
    const bool replacing = ReadIniFileFullPath("Fuzz Section", "Fuzz Key", prior, path) == 1;
    if (WriteIniFileFullPath("Fuzz Section", "Fuzz Key", std::string("value"), path) == 1) {
        if (!replacing && !KeepsLines(before, ri1100::fuzzing::ReadProfileFile(path))) std::abort();
        std::string back;
        if (!ReadIniFileFullPath("fuzz section", "FUZZ KEY", back, path) || back != "value") std::abort();
    }
    // Nothing of this input stays allocated: libFuzzer runs an input again, to look for a leak, whenever it
    // leaves more blocks allocated than it found.
    ri1100::ClearIniCache();
    return 0;
}
