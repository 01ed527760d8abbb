// Feeds arbitrary bytes to the profile file reader and writer: nothing may crash, and a write must keep
// every line of the file it changed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/Profile.h"
#include "host/testing/FuzzSupport.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Comment lines (';' or '#' first after blanks), each without a "\r" ending.
std::vector<std::string> CommentLines(const std::string& text) {
    std::vector<std::string> comments;
    for (std::string line : Lines(text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && (line[first] == ';' || line[first] == '#')) comments.push_back(line);
    }
    std::sort(comments.begin(), comments.end());
    return comments;
}

// True when every line of before appears in after, in the same order.
bool KeepsLines(const std::string& before, const std::string& after) {
    const auto old = Lines(before);
    const auto now = Lines(after);
    std::size_t at = 0;
    for (const auto& line : now) {
        if (at < old.size() && line == old[at]) ++at;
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FuzzFile();
    const std::string input(reinterpret_cast<const char*>(data), size);
    bool written = false;
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        written = std::fwrite(input.data(), 1, input.size(), file) == input.size();
        written = std::fclose(file) == 0 && written;
    }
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
    std::string before = written ? input : ReadAll(path);
    if (!sections.empty()) {
        const std::vector<std::string> comments = CommentLines(before);
        const bool replaced = ReplaceIniSection(sections.front(), "Fuzz Key=replaced", path) == 1;
        before = ReadAll(path);
        if (replaced && CommentLines(before) != comments) std::abort();
    }

    std::string prior;
    const bool replacing = ReadIniFileFullPath("Fuzz Section", "Fuzz Key", prior, path) == 1;
    if (WriteIniFileFullPath("Fuzz Section", "Fuzz Key", std::string("value"), path) == 1) {
        if (!replacing && !KeepsLines(before, ReadAll(path))) std::abort();
        std::string back;
        if (!ReadIniFileFullPath("fuzz section", "FUZZ KEY", back, path) || back != "value") std::abort();
    }
    // Nothing of this input stays allocated: libFuzzer runs an input again, to look for a leak, whenever it
    // leaves more blocks allocated than it found.
    ri1100::ClearIniCache();
    return 0;
}
