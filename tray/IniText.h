// One section of an INI file held in memory, so that several keys are read with one parse and written
// with one atomic replacement of the section (the file is then either as it was or as written, never
// half-saved). Keys keep their file order; lookups ignore case and the first occurrence wins, as the
// profile functions read them. Keys this code does not know are kept as they were, and the user's
// comments and blank lines stay with the key they precede (ReplaceIniSection keeps them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ri1100::tray {

class IniSectionText {
public:
    IniSectionText() = default;
    // The section's key=value lines; empty when the file or section is missing.
    static IniSectionText Load(const std::string& path, const std::string& section);

    bool Has(std::string_view key) const { return Find(key) != nullptr; }
    // Leave `value` untouched when the key is missing (or, for ReadInt, not an integer).
    bool ReadString(std::string_view key, std::string& value) const;
    bool ReadInt(std::string_view key, int& value) const;
    bool ReadDouble(std::string_view key, double& value) const;
    bool ReadFloat(std::string_view key, float& value) const;

    // The value is taken by value: it may be a line of this section, which adding the key can move.
    void WriteString(std::string_view key, std::string value);
    void WriteInt(std::string_view key, int value);
    // The shortest text that reads back as the same number.
    void WriteDouble(std::string_view key, double value);
    void WriteFloat(std::string_view key, float value);
    // Removes every line of the key.
    void Remove(std::string_view key);

    const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }
    // key=value lines joined by "\n", for ReplaceIniSection.
    std::string Text() const;

private:
    const std::string* Find(std::string_view key) const;
    // The value of key's line, and true when that line was added (with an empty value) for this call.
    std::pair<std::string*, bool> FindOrAdd(std::string_view key);
    // The slot that holds the line of key (of that FoldedHash), or the empty slot where it would go.
    std::size_t SlotOf(std::string_view key, std::size_t hash) const;
    void Reindex();

    std::vector<std::pair<std::string, std::string>> lines_;  // one per key, no two equal ignoring case
    // An open-addressing table over the lines, keys hashed and compared ignoring ASCII case: a lookup
    // copies nothing and an insert allocates nothing but the table's growth. Its size is a power of two, at
    // least twice the number of lines.
    struct Slot {
        std::uint32_t line = 0;  // the line's index + 1; 0 for an empty slot
        std::uint32_t hash = 0;  // the low bits of its key's hash
    };
    std::vector<Slot> slots_;
};

// A list section's text: "Total=<n>", the names as "1" ... "<n>", then the lines to keep.
std::string ListSectionText(const std::vector<std::string>& names,
                            const std::vector<std::pair<std::string, std::string>>& keep = {});
// Entries "1" ... "total" of a list section; an entry that is missing is an empty name.
std::vector<std::string> ListEntries(const IniSectionText& list, int total);

// The items of a comma-separated list value ("40,40,"), split once, read by the list rule of
// CBedRecordSet::ReturnString: item n counted from 1, the piece after the last comma standing for every
// further item, nothing for n < 1. For loops that read one item per row of a column: reading the list
// afresh for every row costs a walk over it each time.
class ListItems {
public:
    explicit ListItems(std::string list);
    // The items are views of the list it holds.
    ListItems(const ListItems&) = delete;
    ListItems& operator=(const ListItems&) = delete;

    std::string_view Item(int n) const;
    // The item read as a position (CBedRecordSet::ReturnPosition).
    int Position(int n) const;

private:
    std::string list_;
    std::vector<std::string_view> items_;
};

// An integer the way the profile functions read one: optional blanks and sign, then digits; anything
// after the digits is ignored ("12 mm" is 12). False when no digits follow or the number does not fit.
bool ParseIniInt(const std::string& text, int& value);
bool ParseIniDouble(const std::string& text, double& value);

// Full path of a layout's rack file (machine type "HP1100"); the name must have passed the safe-name
// check.
std::string RackFilePath(const std::string& rackName);

// Whether a layout's rack file exists; false for a name that cannot be a file name.
bool HasRackFile(const std::string& rackName);

// Whether a plate's file exists; false for a name that cannot be a file name.
bool HasPlateFile(const std::string& plateName);

// Replaces section "Parameters" of a rack file with the section held in memory. Nonzero on success.
int SaveRackParameters(const std::string& rackName, const IniSectionText& parameters);
// Section "Parameters" of a rack file; empty for an unsafe name or a missing file.
IniSectionText LoadRackParameters(const std::string& rackName);

}  // namespace ri1100::tray
