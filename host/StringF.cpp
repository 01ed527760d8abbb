/*
 * Builds strings for output: printf-style text, XML escapes and local timestamps. Each function
 * returns a string of its own and keeps no state between calls.
 */
#include "host/StringF.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

std::string CStringF::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_list copy;
    va_copy(copy, args);
    char small[256];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(copy);
        return {};
    }
    // The terminator needs a byte too: length 255 fits here, 256 takes the second pass.
    if (static_cast<std::size_t>(length) < sizeof small) {
        va_end(copy);
        return std::string(small, static_cast<std::size_t>(length));
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, copy);
    va_end(copy);
    return text;
}

namespace ri1100 {

std::string EscapeXml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Reads only the source, so an added ampersand is not escaped again: "<&" becomes "&lt;&amp;".
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
            break;
        }
    }
    return escaped;
}

std::string FileTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace ri1100
