#include "host/method/KeyDepth.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace method_file {

namespace {

// What a character is to the scan: most characters of a method file are letters of bare keys or blanks, so
// one table lookup decides each of them.
enum CharClass : std::uint8_t { kOther, kBare, kBlank, kNewline, kComment, kQuote, kDot };

constexpr std::array<std::uint8_t, 256> MakeClasses() {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 'A'; c <= 'Z'; ++c) classes[static_cast<std::size_t>(c)] = kBare;
    for (int c = 'a'; c <= 'z'; ++c) classes[static_cast<std::size_t>(c)] = kBare;
    for (int c = '0'; c <= '9'; ++c) classes[static_cast<std::size_t>(c)] = kBare;
    classes['_'] = classes['-'] = kBare;
    classes[' '] = classes['\t'] = classes['\r'] = kBlank;
    classes['\n'] = kNewline;
    classes['#'] = kComment;
    classes['"'] = classes['\''] = kQuote;
    classes['.'] = kDot;
    return classes;
}
constexpr std::array<std::uint8_t, 256> kClasses = MakeClasses();

// Where the scan of a string's text stops: at a quote of the string's kind and the end of a line, and in a
// basic string ('"') at a backslash too, which escapes the next character (a literal string has no escapes).
constexpr std::array<bool, 256> MakeStringStops(char quote) {
    std::array<bool, 256> stops{};
    stops[static_cast<unsigned char>(quote)] = stops['\n'] = true;
    if (quote == '"') stops['\\'] = true;
    return stops;
}
constexpr std::array<bool, 256> kBasicStringStops = MakeStringStops('"');
constexpr std::array<bool, 256> kLiteralStringStops = MakeStringStops('\'');

std::uint8_t ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

}  // namespace

std::string CheckKeyDepth(const std::string& whole, const std::string& sourceName) {
    constexpr int kMaxKeyParts = 16;
    const std::string_view text = whole;
    int parts = 0;           // parts of the dotted key being read
    bool afterPart = false;  // a part ended and only blanks followed
    bool afterDot = false;   // a '.' followed a part
    std::uint32_t line = 1;
    std::size_t lineStart = 0;
    // Counts a key part; false when the key is now nested too deep.
    auto part = [&] {
        parts = afterDot ? parts + 1 : 1;
        afterDot = false;
        afterPart = true;
        return parts <= kMaxKeyParts;
    };
    auto tooDeep = [&](std::size_t at) {
        return sourceName + ":" + std::to_string(line) + ":" + std::to_string(at - lineStart + 1) +
               ": keys are nested more than " + std::to_string(kMaxKeyParts) + " levels deep";
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const char c = text[i];
        switch (ClassOf(c)) {
        case kNewline:
            ++line;
            lineStart = i + 1;
            parts = 0;
            afterPart = afterDot = false;
            ++i;
            break;
        case kBlank:
            ++i;
            break;
        case kComment:
            i = std::min(n, text.find('\n', i));
            break;
        case kQuote: {
            const std::size_t start = i;
            const char quote[] = {c, c, c};
            const std::string_view triple(quote, 3);
            const bool multi = text.substr(i, 3) == triple;
            // A one-line string also ends at the end of its line.
            const std::array<bool, 256>& stops = c == '"' ? kBasicStringStops : kLiteralStringStops;
            i += multi ? 3 : 1;
            while (i < n) {
                while (i < n && !stops[static_cast<unsigned char>(text[i])]) ++i;
                if (i == n) break;
                if (text[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (text[i] == '\n') {
                    if (!multi) break;
                    ++line;
                    lineStart = i + 1;
                    ++i;
                    continue;
                }
                if (!multi || text.substr(i, 3) == triple) break;
                ++i;
            }
            i = std::min(n, i + (multi ? 3 : 1));
            if (!part()) return tooDeep(start);
            break;
        }
        case kBare: {
            const std::size_t start = i;
            while (i < n && ClassOf(text[i]) == kBare) ++i;
            if (!part()) return tooDeep(start);
            break;
        }
        case kDot:
            if (afterPart) {
                afterDot = true;
                afterPart = false;
                ++i;
                break;
            }
            [[fallthrough]];
        default:
            parts = 0;
            afterPart = afterDot = false;
            ++i;
            break;
        }
    }
    return "";
}

}  // namespace method_file
