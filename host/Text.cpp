/*
 * Trims, folds and compares text. Trimming narrows a view without copying, while the folding
 * functions return new strings. Comparison and edit distance both match characters through
 * FoldLower, so case differences it folds cost nothing.
 */
#include "host/Text.h"

#include <algorithm>
#include <vector>

namespace ri1100 {

// The result points into the caller's characters and must not outlive them; all-blank text gives
// an empty view.
std::string_view Trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string TrimCopy(std::string_view text) { return std::string(Trim(text)); }

std::string ToLowerAscii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = FoldLower(c);
    return folded;
}

std::string ToUpperAscii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = FoldUpper(c);
    return folded;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldLower(a[i]) != FoldLower(b[i])) return false;
    }
    return true;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
    auto same = [](char x, char y) { return FoldLower(x) == FoldLower(y); };
    // d[i][j] is the cost of turning the first i characters of a into the first j of b.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] =
                std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            // Two swapped neighbours count as one edit: "ab" to "ba" gives d[0][0] + 1 = 1 instead
            // of 2.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace ri1100
