// Reader of the modules' command language; grammar in the header.
#include "sim/CommandLanguage.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "host/Text.h"

namespace ri1100::sim {
namespace {

using ri1100::Trim;

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '*' || c == '#'; }

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Tracks quoting through a text: a value quoted with '"' or '\'' ends at the same quote character; the other
// one is an ordinary character inside it.
struct QuoteState {
    char open = 0;
    // Takes one character; true when it is outside any quoted value (and not a quote itself).
    bool Outside(char c) {
        if (open != 0) {
            if (c == open) open = 0;
            return false;
        }
        if (IsQuote(c)) {
            open = c;
            return false;
        }
        return true;
    }
};

// Splits at `separator` outside quoted values.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    QuoteState quotes;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (quotes.Outside(text[i]) && text[i] == separator) {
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
    while (i < group.size() && (IsWordChar(group[i]) || group[i] == ':')) {
        if (group[i] == ':') {
            if (wordStart) {
                command.error = "empty keyword part";
                return command;
            }
            wordStart = true;
        } else {
            wordStart = false;
        }
        command.keyword.push_back(FoldUpper(group[i]));
        ++i;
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
    for (std::string_view value : SplitOutsideQuotes(argument, ',')) {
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
    // The line ends at the first "!" outside quotes; only blanks may follow it.
    QuoteState quotes;
    std::size_t end = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (quotes.Outside(line[i]) && line[i] == '!') {
            end = i;
            result.terminated = true;
            break;
        }
    }
    if (quotes.open != 0) {
        result.error = "unterminated quoted value";
        return result;
    }
    if (result.terminated && !Trim(line.substr(end + 1)).empty()) {
        result.error = "text after '!'";
        return result;
    }
    std::string_view body = Trim(line.substr(0, end));
    if (body.empty()) {
        result.error = "empty line";
        return result;
    }
    for (std::string_view group : SplitOutsideQuotes(body, ';')) result.commands.push_back(ParseGroup(Trim(group)));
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
