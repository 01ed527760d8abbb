#include "host/method/KeyDepth.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace method_file {

std::string CheckKeyDepth(const std::string& text, const std::string& sourceName) {
    constexpr int kMaxKeyParts = 16;
    auto isBare = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    int parts = 0;           // parts of the dotted key being read
    bool afterPart = false;  // a part ended and only blanks followed
    bool afterDot = false;   // a '.' followed a part
    std::uint32_t line = 1;
    std::size_t lineStart = 0;
    auto part = [&](std::size_t at) -> std::string {
        parts = afterDot ? parts + 1 : 1;
        afterDot = false;
        afterPart = true;
        if (parts <= kMaxKeyParts) return "";
        return sourceName + ":" + std::to_string(line) + ":" + std::to_string(at - lineStart + 1) +
               ": keys are nested more than " + std::to_string(kMaxKeyParts) + " levels deep";
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            lineStart = i + 1;
            parts = 0;
            afterPart = afterDot = false;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            const std::size_t start = i;
            const bool multi = text.compare(i, 3, std::string(3, c)) == 0;
            i += multi ? 3 : 1;
            while (i < n) {
                if (c == '"' && text[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (multi ? text.compare(i, 3, std::string(3, c)) == 0 : text[i] == c) break;
                if (!multi && text[i] == '\n') break;
                if (text[i] == '\n') {
                    ++line;
                    lineStart = i + 1;
                }
                ++i;
            }
            i = std::min(n, i + (multi ? 3 : 1));
            if (std::string error = part(start); !error.empty()) return error;
        } else if (isBare(c)) {
            const std::size_t start = i;
            while (i < n && isBare(text[i])) ++i;
            if (std::string error = part(start); !error.empty()) return error;
        } else if (c == '.' && afterPart) {
            afterDot = true;
            afterPart = false;
            ++i;
        } else {
            parts = 0;
            afterPart = afterDot = false;
            ++i;
        }
    }
    return "";
}

}  // namespace method_file
