/*
 * Keeps an INI section in memory as a vector of lines in file order, with a hash table of line
 * numbers beside it for lookups. Loading and writing go through FindOrAdd and reading goes through
 * Find; both rely on SlotOf to probe the table, which Reindex rebuilds when it must grow or when
 * lines are removed. A rack file is changed by loading its parameters, editing them in memory and
 * saving the section as one text. The remaining functions build and read numbered lists, split
 * comma-separated values, parse numbers and test whether rack and plate files exist.
 */
#include "tray/IniText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>

#include "host/Profile.h"
#include "host/Text.h"
#include "tray/BedRecordSet.h"
#include "tray/TrayNames.h"

namespace ri1100::tray {

namespace {

// FNV-1a over the bytes with ASCII letters folded.
std::size_t FoldedHash(std::string_view key) {
    std::size_t hash = 14695981039346656037ull;
    // The folding has to agree with EqualsIgnoreCase: if two keys it calls equal hashed
    // differently, SlotOf would miss the existing line and a second one would be added.
    for (const char c : key) hash = (hash ^ static_cast<unsigned char>(FoldLower(c))) * 1099511628211ull;
    return hash;
}

// Must be a power of two, since Reindex only doubles it and SlotOf uses the size minus one as a
// bit mask.
constexpr std::size_t kMinimumSlots = 16;

}  // namespace

IniSectionText IniSectionText::Load(const std::string& path, const std::string& section) {
    IniSectionText text;
    // Later repeats of a key are dropped here, so a section that is loaded and saved again has one
    // line per key.
    ForEachIniKey(path, section, [&text](std::string_view name, std::string_view value) {
        // The first occurrence of a key wins, as the profile functions read it.
        if (const auto [line, added] = text.FindOrAdd(name); added) line->assign(value);
    });
    return text;
}

// Sizes the table for one line more than there are now, so the next insert fits: 7 lines need 16
// slots, 8 lines need 18 and get 32.
void IniSectionText::Reindex() {
    std::size_t size = kMinimumSlots;
    while (size < (lines_.size() + 1) * 2) size *= 2;
    // Old slots are discarded, not moved, because their line numbers may be out of date after
    // Remove.
    slots_.assign(size, Slot{});
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const std::size_t hash = FoldedHash(lines_[i].first);
        slots_[SlotOf(lines_[i].first, hash)] =
            Slot{static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(hash)};
    }
}

// Needs a table that is not empty, as the mask would otherwise wrap around to all ones. Find
// checks for this, and FindOrAdd builds the table first.
std::size_t IniSectionText::SlotOf(std::string_view key, std::size_t hash) const {
    // The table always has an empty slot, so the probe ends. Names are compared only where the hashes agree.
    const std::size_t mask = slots_.size() - 1;
    const auto shortHash = static_cast<std::uint32_t>(hash);
    // With 16 slots, a hash ending in 0x1F starts at slot 15; if another key is there, the probe
    // goes on at (15 + 1) & 15, which is slot 0.
    std::size_t slot = hash & mask;
    while (slots_[slot].line != 0 &&
           (slots_[slot].hash != shortHash || !EqualsIgnoreCase(lines_[slots_[slot].line - 1].first, key)))
        slot = (slot + 1) & mask;
    return slot;
}

const std::string* IniSectionText::Find(std::string_view key) const {
    // A default-constructed section has no table until its first write.
    if (slots_.empty()) return nullptr;
    const std::uint32_t line = slots_[SlotOf(key, FoldedHash(key))].line;
    return line == 0 ? nullptr : &lines_[line - 1].second;
}

// The pointer refers into lines_, so it holds only until the next line is added or removed.
// Callers assign through it at once.
std::pair<std::string*, bool> IniSectionText::FindOrAdd(std::string_view key) {
    // Grown before the probe, so that the slot found is where the new line goes.
    if ((lines_.size() + 1) * 2 > slots_.size()) Reindex();
    const std::size_t hash = FoldedHash(key);
    const std::size_t slot = SlotOf(key, hash);
    if (slots_[slot].line != 0) return {&lines_[slots_[slot].line - 1].second, false};
    lines_.emplace_back(std::string(key), std::string());
    // The size after the append is the new line's index + 1, which keeps 0 free to mean an empty
    // slot.
    slots_[slot] = Slot{static_cast<std::uint32_t>(lines_.size()), static_cast<std::uint32_t>(hash)};
    return {&lines_.back().second, true};
}

bool IniSectionText::ReadString(std::string_view key, std::string& value) const {
    const std::string* found = Find(key);
    if (found == nullptr) return false;
    value = *found;
    return true;
}

bool IniSectionText::ReadInt(std::string_view key, int& value) const {
    const std::string* found = Find(key);
    return found != nullptr && ParseIniInt(*found, value);
}

bool IniSectionText::ReadDouble(std::string_view key, double& value) const {
    const std::string* found = Find(key);
    return found != nullptr && ParseIniDouble(*found, value);
}

bool IniSectionText::ReadFloat(std::string_view key, float& value) const {
    // Parsed into a local so that the caller's value stays as it was on failure.
    double parsed = 0.0;
    if (!ReadDouble(key, parsed)) return false;
    value = static_cast<float>(parsed);
    return true;
}

void IniSectionText::WriteDouble(std::string_view key, double value) {
    char text[64];
    // The shortest form of a double takes at most 24 characters, so the buffer is large enough and
    // the error code needs no test.
    const auto result = std::to_chars(text, text + sizeof text, value);
    FindOrAdd(key).first->assign(text, result.ptr);
}

// Does not pass through WriteDouble: 0.1f widened to double would be written as
// 0.10000000149011612 instead of 0.1.
void IniSectionText::WriteFloat(std::string_view key, float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    FindOrAdd(key).first->assign(text, result.ptr);
}

void IniSectionText::WriteString(std::string_view key, std::string value) { *FindOrAdd(key).first = std::move(value); }

void IniSectionText::WriteInt(std::string_view key, int value) {
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, value);
    FindOrAdd(key).first->assign(text, result.ptr);
}

void IniSectionText::Remove(std::string_view key) {
    std::erase_if(lines_, [&](const auto& line) { return EqualsIgnoreCase(line.first, key); });
    // Erasing shifts the lines behind it, so the line numbers in the slots have to be rebuilt.
    Reindex();
}

std::string IniSectionText::Text() const {
    std::size_t size = 0;
    // The 4 extra characters leave room for '=', the line end and a pair of quotes. This is only a
    // reservation; a longer text still comes out right.
    for (const auto& [key, value] : lines_) size += key.size() + value.size() + 4;
    std::string text;
    text.reserve(size);
    for (const auto& [key, value] : lines_) {
        text += key;
        text += '=';
        // Two searches for one byte each: find_first_of tests every byte against the set one by one.
        if (value.find('\n') == std::string::npos && value.find('\r') == std::string::npos) {
            AppendQuotedIniValue(text, value);
        } else {
            // A line break inside a value would start a new line of the file.
            std::string line = value;
            // Each break character becomes its own space, so "a\r\nb" is written with two spaces
            // between a and b.
            for (char& c : line) {
                if (c == '\n' || c == '\r') c = ' ';
            }
            AppendQuotedIniValue(text, line);
        }
        text += '\n';
    }
    return text;
}

std::string ListSectionText(const std::vector<std::string>& names,
                            const std::vector<std::pair<std::string, std::string>>& keep) {
    IniSectionText text;
    text.WriteInt(kTotalKey, static_cast<int>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) text.WriteString(EntryKey(static_cast<int>(i + 1)), names[i]);
    // Written last and by key, so a kept line whose key is already there replaces that value
    // instead of adding a second line.
    for (const auto& [key, value] : keep) text.WriteString(key, value);
    return text.Text();
}

std::vector<std::string> ListEntries(const IniSectionText& list, int total) {
    // A total beyond the lines of the section comes from a damaged file: there is nothing more to read.
    total = std::min(total, static_cast<int>(list.Lines().size()));
    std::vector<std::string> names;
    for (int i = 1; i <= total; ++i) {
        // Declared inside the loop: ReadString leaves it alone when the key is missing, and a
        // shared variable would then repeat the previous name. A total of zero or less gives an
        // empty list.
        std::string name;
        list.ReadString(EntryKey(i), name);
        names.push_back(name);
    }
    return names;
}

ListItems::ListItems(std::string list) : list_(std::move(list)) {
    // The views must point into the member, not the parameter, which has been moved from and ends
    // with the constructor.
    const std::string_view text = list_;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            // Runs for any input, so items_ is never empty: "40,40," gives "40", "40" and "", and
            // an empty list gives one empty item.
            items_.push_back(text.substr(start));
            return;
        }
        items_.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string_view ListItems::Item(int n) const {
    if (n < 1) return {};
    // Item 5 of "40,40," is limited to the third piece, which is empty, while a list of just "10"
    // gives "10" for every n from 1 up.
    return items_[std::min(static_cast<std::size_t>(n), items_.size()) - 1];
}

int ListItems::Position(int n) const { return CBedRecordSet::ItemPosition(Item(n)); }

bool ParseIniInt(const std::string& text, int& value) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The digit must follow the sign directly, so "- 5" is refused.
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    long long number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        number = number * 10 + (text[i] - '0');
        // Allows one more than the largest int so that -2147483648 can still be read, and stops
        // long digit strings before they overflow number. The check after the sign is applied then
        // refuses +2147483648.
        if (number > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return false;
    }
    if (negative) number = -number;
    if (number > std::numeric_limits<int>::max() || number < std::numeric_limits<int>::min()) return false;
    value = static_cast<int>(number);
    return true;
}

bool ParseIniDouble(const std::string& text, double& value) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // from_chars takes a minus sign but no leading plus, so the plus is skipped here.
    if (i < text.size() && text[i] == '+') ++i;
    double number = 0.0;
    const auto result = std::from_chars(text.data() + i, text.data() + text.size(), number);
    // Text after the number is ignored, so "12.5 mm" reads as 12.5. A number out of range sets the
    // error code and value stays untouched.
    if (result.ec != std::errc() || result.ptr == text.data() + i) return false;
    value = number;
    return true;
}

std::string RackFilePath(const std::string& rackName) {
    return GetRackDirectory() + rackName + GetRackFileExtension(kMachineType);
}

bool HasRackFile(const std::string& rackName) {
    std::error_code error;
    // The name is tested first, so an unsafe one is never made into a path. With the error code
    // overload, a failed lookup counts as no file instead of throwing.
    return IsSafeName(rackName) && std::filesystem::is_regular_file(RackFilePath(rackName), error);
}

bool HasPlateFile(const std::string& plateName) {
    std::error_code error;
    return IsSafeName(plateName) &&
           std::filesystem::is_regular_file(GetPlateDirectory() + plateName + GetPlateFileExtension(), error);
}

// The whole section is replaced, so to change one key, start from LoadRackParameters; a section
// built from nothing would drop the other keys.
int SaveRackParameters(const std::string& rackName, const IniSectionText& parameters) {
    CheckSafeName(rackName, "bed");
    return ReplaceIniSection(kParameters, parameters.Text(), RackFilePath(rackName));
}

IniSectionText LoadRackParameters(const std::string& rackName) {
    // The empty section can be used as it is: reads find nothing, and the first write builds its
    // table.
    if (!IsSafeName(rackName)) return {};
    return IniSectionText::Load(RackFilePath(rackName), kParameters);
}

}  // namespace ri1100::tray
