/*
 * Builds the names of temporaries and decides from a name and an age whether one was left behind.
 * TemporaryName and IsTemporaryName hold the two sides of one format, so they must change
 * together. IsLeftBehind checks the format first, then the age, and asks about the writer's
 * process only for a young file.
 */
#include "host/FileWriteTemporaries.h"

#include "host/FileWrite.h"

namespace ri1100::file_write {

namespace {

bool AllOf(const std::string& text, const char* characters) {
    return !text.empty() && text.find_first_not_of(characters) == std::string::npos;
}

// "<origin>-<pid>-<suffix>" split at its first two dashes; false when it has fewer.
bool Split(const std::string& rest, std::string& origin, std::string& pid, std::string& suffix) {
    const std::size_t first = rest.find('-');
    const std::size_t second = first == std::string::npos ? first : rest.find('-', first + 1);
    if (second == std::string::npos) return false;
    origin = rest.substr(0, first);
    pid = rest.substr(first + 1, second - first - 1);
    suffix = rest.substr(second + 1);
    return true;
}

// The names of earlier versions, "<pid>" alone, say nothing of where the process ran.
bool WriterHereHasEnded(const std::string& rest) {
    std::string origin;
    std::string pid;
    std::string suffix;
    if (!Split(rest, origin, pid, suffix)) return false;
    // Two systems that both report "0" would compare equal, so that origin proves nothing. Digits
    // only, and at most ten of them, keep std::stoull from throwing.
    if (origin == "0" || origin != Origin() || !AllOf(pid, "0123456789") || pid.size() > 10) return false;
    return ProcessEnded(std::stoull(pid));
}

}  // namespace

std::string TemporaryName(const std::string& path, std::uint64_t pid) {
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t value = RandomBits();
    std::string suffix(16, '0');
    // Each digit takes the lowest four bits, so 16 digits use up all 64: a value ending in 0x2A
    // gives a suffix starting "a2".
    for (char& c : suffix) {
        c = hex[value & 0x0F];
        value >>= 4;
    }
    return path + ".tmp-" + Origin() + "-" + std::to_string(pid) + "-" + suffix;
}

bool IsTemporaryName(const std::string& rest) {
    if (AllOf(rest, "0123456789")) return true;
    std::string origin;
    std::string pid;
    std::string suffix;
    return Split(rest, origin, pid, suffix) && AllOf(origin, "0123456789abcdef.") && AllOf(pid, "0123456789") &&
           AllOf(suffix, "0123456789abcdef");
}

bool IsLeftBehind(const std::string& rest, long long ageSeconds) {
    if (!IsTemporaryName(rest)) return false;
    // At exactly 300 seconds a file still counts as young.
    return ageSeconds > kStaleTemporarySeconds || WriterHereHasEnded(rest);
}

}  // namespace ri1100::file_write
