// Reader of the modules' command language; grammar in the header.
#include "sim/CommandLanguage.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "host/Text.h"

namespace ri1100::sim {
namespace {

using ri1100::Trim;

// What a character is to the reader: one table lookup per character, as a line is read once for its
// structure and each group once more for its keyword.
// The classes from kQuote on are the ones that matter to a line's structure.
enum CharClass : unsigned char { kPlain, kWord, kColon, kQuote, kSemicolon, kBang };

constexpr std::array<unsigned char, 256> MakeClasses() {
    std::array<unsigned char, 256> classes{};
    for (int c = 'A'; c <= 'Z'; ++c) classes[static_cast<std::size_t>(c)] = kWord;
    for (int c = 'a'; c <= 'z'; ++c) classes[static_cast<std::size_t>(c)] = kWord;
    for (int c = '0'; c <= '9'; ++c) classes[static_cast<std::size_t>(c)] = kWord;
    classes['_'] = classes['*'] = classes['#'] = kWord;
    classes[':'] = kColon;
    classes['"'] = classes['\''] = kQuote;
    classes[';'] = kSemicolon;
    classes['!'] = kBang;
    return classes;
}
constexpr std::array<unsigned char, 256> kClasses = MakeClasses();

unsigned char ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Splits at ',' outside quoted values: a value quoted with '"' or '\'' ends at the same quote character;
// the other one is an ordinary character inside it.
std::vector<std::string_view> SplitValues(std::string_view text) {
    std::vector<std::string_view> parts;
    char open = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (open != 0) {
            if (c == open) open = 0;
        } else if (IsQuote(c)) {
            open = c;
        } else if (c == ',') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

Command ParseGroup(std::string_view group) {
    Command command;
    command.text = std::string(group);
    if (group.empty()) {
        command.error = "empty command";
        return command;
    }
    std::size_t i = 0;
    bool wordStart = true;
    for (; i < group.size(); ++i) {
        const unsigned char kind = ClassOf(group[i]);
        if (kind == kWord) {
            wordStart = false;
            continue;
        }
        if (kind != kColon) break;
        if (wordStart) break;
        wordStart = true;
    }
    command.keyword.assign(group.substr(0, i));
    for (char& c : command.keyword) c = FoldUpper(c);
    if (i < group.size() && ClassOf(group[i]) == kColon) {
        command.error = "empty keyword part";
        return command;
    }
    if (command.keyword.empty()) {
        command.error = "no keyword";
        return command;
    }
    if (wordStart) {
        command.error = "keyword ends with ':'";
        return command;
    }
    if (i < group.size() && group[i] == '?') {
        command.query = true;
        ++i;
    }
    if (i == group.size()) return command;
    if (!std::isspace(static_cast<unsigned char>(group[i]))) {
        command.error = std::string("unexpected character '") + group[i] + "' after the keyword";
        return command;
    }
    std::string_view argument = Trim(group.substr(i));
    command.argument = std::string(argument);
    for (std::string_view value : SplitValues(argument)) {
        value = Trim(value);
        if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        command.values.emplace_back(value);
    }
    return command;
}

}  // namespace

CommandLine ParseCommandLine(std::string_view line) {
    CommandLine result;
    line = Trim(line);
    // One pass outside quoted values: the groups end at ';', the line at the first "!" (only blanks may
    // follow it).
    std::vector<std::size_t> semicolons;
    char open = 0;
    std::size_t end = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const unsigned char kind = ClassOf(c);
        if (kind < kQuote) continue;  // nothing that quotes, separates or ends
        if (open != 0) {
            if (c == open) open = 0;
            continue;
        }
        if (kind == kQuote) {
            open = c;
        } else if (kind == kSemicolon) {
            semicolons.push_back(i);
        } else {
            end = i;
            result.terminated = true;
            break;
        }
    }
    if (open != 0) {
        result.error = "unterminated quoted value";
        return result;
    }
    if (result.terminated && !Trim(line.substr(end + 1)).empty()) {
        result.error = "text after '!'";
        return result;
    }
    // The line up to "!" without its trailing blanks (it has none in front); every ';' lies inside it.
    const std::string_view body = Trim(line.substr(0, end));
    if (body.empty()) {
        result.error = "empty line";
        return result;
    }
    result.commands.reserve(semicolons.size() + 1);
    std::size_t start = 0;
    for (const std::size_t semicolon : semicolons) {
        result.commands.push_back(ParseGroup(Trim(body.substr(start, semicolon - start))));
        start = semicolon + 1;
    }
    result.commands.push_back(ParseGroup(Trim(body.substr(start))));
    return result;
}

namespace {

template <typename Integer>
bool ParseWhole(const std::string& value, Integer& out) {
    const char* first = value.data();
    const char* last = first + value.size();
    if (first != last && *first == '+' && first + 1 != last && first[1] != '-') ++first;
    auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last && first != last;
}

}  // namespace

bool ParseInt(const std::string& value, long& out) { return ParseWhole(value, out); }

bool ParseInt(const std::string& value, long long& out) { return ParseWhole(value, out); }

bool ParseDouble(const std::string& value, double& out) {
    const char* first = value.data();
    const char* last = first + value.size();
    if (first != last && *first == '+' && first + 1 != last && first[1] != '-') ++first;
    auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last && first != last;
}

}  // namespace ri1100::sim
