// The layout list of the rack INI file (section "Current Bed Layouts": "Total", "1" ... "N", "Current
// Bed") held in memory with an index by name, so that the current bed, a layout by name and a list entry
// are found without going through the whole list.
//
// Coherence. The list is read again whenever the rack INI file may have changed:
//   - its size or modification time differs from the read the list was built from (any writer, in this
//     process or another, including a hand edit);
//   - the list stamp in the settings store differs: every write of the list through the tray (append,
//     delete, rebuild, "Current Bed") puts a new random stamp there after writing the file, which catches
//     two writes that leave the file with the same size within one timestamp tick. The list is then read
//     from the file itself, past the profile cache, which knows the file by its size and time only.
// A list read while the file changes carries the older size and time, so it is read again on the next
// use: a list in memory is never older than the file was when it was checked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ri1100::tray {

class LayoutListIndex {
public:
    // Where the stamp is kept: key below HKEY_LOCAL_MACHINE, and its string value.
    static constexpr const char* kStampKey = "Inlets\\InletKernel\\RI1100Videvuv\\Tray";
    static constexpr const char* kStampValue = "Layout List Stamp";

    // The list as the rack INI file holds it now.
    static std::shared_ptr<const LayoutListIndex> Current();
    // To be called after every write of the list section: this process reads the list again on its next
    // use, and the new stamp tells the other processes to. False, with a warning logged, when the stamp
    // could not be written.
    static bool Changed();
    // Drops the list held in memory (tests; a benchmark's cold start).
    static void Forget();

    // "Total" read as an integer; 0 when missing or not a number.
    int Total() const { return total_; }
    // Entry `index` ("%d"); false, and `name` untouched, when the section has no such key.
    bool ReadEntry(int index, std::string& name) const;
    // "Current Bed"; false, and `name` untouched, when the section has none.
    bool ReadCurrentBed(std::string& name) const;
    // Index (1 to Total) of the first entry with exactly this name, or 0.
    int Find(const std::string& name) const;
    // Entries 1 to Total in order (a missing entry is an empty name; a Total beyond the section's lines
    // is cut to them).
    const std::vector<std::string>& Names() const { return names_; }
    // The section's key=value lines, in file order (the first occurrence of each key).
    const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }

private:
    void Build();

    std::vector<std::pair<std::string, std::string>> lines_;
    int total_ = 0;
    std::optional<std::size_t> currentBedLine_;
    std::unordered_map<int, std::size_t> entries_;  // entry number -> line
    std::vector<std::string> names_;
    std::unordered_map<std::string, int> firstIndex_;  // exact name -> first entry (1-based)
};

}  // namespace ri1100::tray
