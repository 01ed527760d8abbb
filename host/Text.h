// Small text rules shared by the whole library: blank trimming and ASCII case folding. Names in the
// settings store, profile files and tray lists compare case-insensitively as the Windows functions do, which
// fold ASCII letters only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ri1100 {

// Blanks are spaces, tabs, carriage returns and line feeds.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text without blanks at either end.
std::string_view Trim(std::string_view text);
std::string TrimCopy(std::string_view text);

// ASCII letters folded; every other byte unchanged.
constexpr char FoldLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char FoldUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
// The two texts are equal when ASCII letters are folded.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Edits (insert, delete, replace, swap of neighbours) from a to b, letters compared without case: how far a
// misspelt name is from a known one.
std::size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace ri1100
