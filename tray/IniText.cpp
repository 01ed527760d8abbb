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

IniSectionText IniSectionText::Load(const std::string& path, const std::string& section) {
    IniSectionText text;
    text.lines_ = IniSection(path, section);
    text.Reindex();
    return text;
}

std::size_t IniSectionText::FoldedHash::operator()(const std::string& key) const {
    std::size_t hash = 14695981039346656037ull;  // FNV-1a over the upper-case bytes
    for (const char c : key) {
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        hash = (hash ^ static_cast<unsigned char>(upper)) * 1099511628211ull;
    }
    return hash;
}

bool IniSectionText::FoldedEqual::operator()(const std::string& a, const std::string& b) const {
    return EqualsIgnoreCase(a, b);
}

void IniSectionText::Reindex() {
    index_.clear();
    index_.reserve(lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) index_.emplace(lines_[i].first, i);
}

const std::string* IniSectionText::Find(const std::string& key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &lines_[found->second].second;
}

bool IniSectionText::ReadString(const std::string& key, std::string& value) const {
    const std::string* found = Find(key);
    if (found == nullptr) return false;
    value = *found;
    return true;
}

bool IniSectionText::ReadInt(const std::string& key, int& value) const {
    const std::string* found = Find(key);
    return found != nullptr && ParseIniInt(*found, value);
}

bool IniSectionText::ReadDouble(const std::string& key, double& value) const {
    const std::string* found = Find(key);
    return found != nullptr && ParseIniDouble(*found, value);
}

bool IniSectionText::ReadFloat(const std::string& key, float& value) const {
    double parsed = 0.0;
    if (!ReadDouble(key, parsed)) return false;
    value = static_cast<float>(parsed);
    return true;
}

void IniSectionText::WriteDouble(const std::string& key, double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    WriteString(key, std::string(text, result.ptr));
}

void IniSectionText::WriteFloat(const std::string& key, float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    WriteString(key, std::string(text, result.ptr));
}

void IniSectionText::WriteString(const std::string& key, const std::string& value) {
    const auto [found, added] = index_.try_emplace(key, lines_.size());
    if (!added) {
        lines_[found->second].second = value;
        return;
    }
    lines_.emplace_back(key, value);
}

void IniSectionText::WriteInt(const std::string& key, int value) { WriteString(key, std::to_string(value)); }

void IniSectionText::Remove(const std::string& key) {
    std::erase_if(lines_, [&](const auto& line) { return EqualsIgnoreCase(line.first, key); });
    Reindex();
}

std::string IniSectionText::Text() const {
    std::string text;
    for (const auto& [key, value] : lines_) {
        // A line break inside a value would start a new line of the file.
        std::string line = value;
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        text += key;
        text += '=';
        text += QuoteIniValue(line);
        text += '\n';
    }
    return text;
}

std::string ListSectionText(const std::vector<std::string>& names,
                            const std::vector<std::pair<std::string, std::string>>& keep) {
    IniSectionText text;
    text.WriteInt(kTotalKey, static_cast<int>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) text.WriteString(EntryKey(static_cast<int>(i + 1)), names[i]);
    for (const auto& [key, value] : keep) text.WriteString(key, value);
    return text.Text();
}

std::vector<std::string> ListEntries(const IniSectionText& list, int total) {
    // A total beyond the lines of the section comes from a damaged file: there is nothing more to read.
    total = std::min(total, static_cast<int>(list.Lines().size()));
    std::vector<std::string> names;
    for (int i = 1; i <= total; ++i) {
        std::string name;
        list.ReadString(EntryKey(i), name);
        names.push_back(name);
    }
    return names;
}

ListItems::ListItems(const std::string& list) {
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) {
            items_.push_back(list.substr(start));
            return;
        }
        items_.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
}

const std::string& ListItems::Item(int n) const {
    static const std::string none;
    if (n < 1) return none;
    return items_[std::min(static_cast<std::size_t>(n), items_.size()) - 1];
}

int ListItems::Position(int n) const { return CBedRecordSet::ReturnPosition(1, Item(n)); }

bool ParseIniInt(const std::string& text, int& value) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    long long number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        number = number * 10 + (text[i] - '0');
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
    if (i < text.size() && text[i] == '+') ++i;
    double number = 0.0;
    const auto result = std::from_chars(text.data() + i, text.data() + text.size(), number);
    if (result.ec != std::errc() || result.ptr == text.data() + i) return false;
    value = number;
    return true;
}

std::string RackFilePath(const std::string& rackName) {
    return GetRackDirectory() + rackName + GetRackFileExtension(kMachineType);
}

bool HasRackFile(const std::string& rackName) {
    std::error_code error;
    return IsSafeName(rackName) && std::filesystem::is_regular_file(RackFilePath(rackName), error);
}

bool HasPlateFile(const std::string& plateName) {
    std::error_code error;
    return IsSafeName(plateName) &&
           std::filesystem::is_regular_file(GetPlateDirectory() + plateName + GetPlateFileExtension(), error);
}

int SaveRackParameters(const std::string& rackName, const IniSectionText& parameters) {
    CheckSafeName(rackName, "bed");
    return ReplaceIniSection(kParameters, parameters.Text(), RackFilePath(rackName));
}

IniSectionText LoadRackParameters(const std::string& rackName) {
    if (!IsSafeName(rackName)) return {};
    return IniSectionText::Load(RackFilePath(rackName), kParameters);
}

}  // namespace ri1100::tray
