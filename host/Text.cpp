#include "host/Text.h"

namespace ri1100 {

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

}  // namespace ri1100
