// Small text rules shared by the whole library: blank trimming and ASCII case folding. Names in the
// settings store, profile files and tray lists compare case-insensitively as the Windows functions do, which
// fold ASCII letters only.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ri1100 {

// Blanks are spaces, tabs, carriage returns and line feeds.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text without blanks at either end.
std::string_view Trim(std::string_view text);
std::string TrimCopy(std::string_view text);

// ASCII letters folded; every other byte unchanged. Folding looks the byte up in a table: the hashes and
// comparisons of names fold every byte, and a lookup costs no branch.
inline constexpr std::array<char, 256> kFoldLowerTable = [] {
    std::array<char, 256> table{};
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        table[static_cast<std::size_t>(i)] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return table;
}();
constexpr char FoldLower(char c) { return kFoldLowerTable[static_cast<unsigned char>(c)]; }
constexpr char FoldUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
// The two texts are equal when ASCII letters are folded.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Edits (insert, delete, replace, swap of neighbours) from a to b, letters compared without case: how far a
// misspelt name is from a known one.
std::size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace ri1100
