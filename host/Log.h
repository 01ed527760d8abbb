// One logger for the library: the logbook (spdlog) and the link trace (every command, reply and event
// line, escaped, at debug level when tracing is on).
#pragma once

#include <string>
#include <string_view>

namespace ri1100 {

enum class LogLevel { Debug, Info, Warning, Error };

void Log(LogLevel level, const std::string& text);
inline void LogInfo(const std::string& text) { Log(LogLevel::Info, text); }
inline void LogWarning(const std::string& text) { Log(LogLevel::Warning, text); }
inline void LogError(const std::string& text) { Log(LogLevel::Error, text); }

// Link trace. direction is ">" for a written line, "<" for a reply, "!" for an event.
bool LinkTraceEnabled();
void SetLinkTrace(bool on);
void TraceLink(std::string_view module, std::string_view unit, std::string_view direction, std::string_view line);

// Bytes as printable text: \r \n \t \\ and \xNN for the rest of the non-printables.
std::string EscapeBytes(std::string_view bytes);

// Sends the log to a file in the logbook directory (and, at Warning and above, to stderr). Without this
// call the log goes to stderr at Warning and above only.
void OpenLogbook(const std::string& directory);

}  // namespace ri1100
