// One section of an INI file held in memory, so that several keys are read with one parse and written
// with one atomic replacement of the section (the file is then either as it was or as written, never
// half-saved). Keys keep their file order; lookups ignore case and the first occurrence wins, as the
// profile functions read them. Keys this code does not know are kept as they were, and the user's
// comments and blank lines stay with the key they precede (ReplaceIniSection keeps them).
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ri1100::tray {

class IniSectionText {
public:
    IniSectionText() = default;
    // The section's key=value lines; empty when the file or section is missing.
    static IniSectionText Load(const std::string& path, const std::string& section);

    bool Has(const std::string& key) const { return Find(key) != nullptr; }
    // Leave `value` untouched when the key is missing (or, for ReadInt, not an integer).
    bool ReadString(const std::string& key, std::string& value) const;
    bool ReadInt(const std::string& key, int& value) const;
    bool ReadDouble(const std::string& key, double& value) const;
    bool ReadFloat(const std::string& key, float& value) const;

    void WriteString(const std::string& key, const std::string& value);
    void WriteInt(const std::string& key, int value);
    // The shortest text that reads back as the same number.
    void WriteDouble(const std::string& key, double value);
    void WriteFloat(const std::string& key, float value);
    // Removes every line of the key.
    void Remove(const std::string& key);

    const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }
    // key=value lines joined by "\n", for ReplaceIniSection.
    std::string Text() const;

private:
    const std::string* Find(const std::string& key) const;
    void Reindex();

    std::vector<std::pair<std::string, std::string>> lines_;
    // Keys hashed and compared ignoring ASCII case, so that a lookup folds nothing into a new string.
    struct FoldedHash {
        std::size_t operator()(const std::string& key) const;
    };
    struct FoldedEqual {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::unordered_map<std::string, std::size_t, FoldedHash, FoldedEqual> index_;  // key -> first line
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
    explicit ListItems(const std::string& list);
    const std::string& Item(int n) const;
    // The item read as a position (CBedRecordSet::ReturnPosition).
    int Position(int n) const;

private:
    std::vector<std::string> items_;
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
