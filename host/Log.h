// One logger for the library: the logbook (spdlog) and the link trace (every command, reply and event
// line, escaped, at debug level when tracing is on).
//
// A logbook line is "<date> <time>.<ms> <level> [<pid>] <text>"; the entries an operator looks for begin
// with a word that says what they are ("command:", "run end:", "file:", ...; see LogEntry below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ri1100 {

enum class LogLevel { Debug, Info, Warning, Error };

void Log(LogLevel level, const std::string& text);
inline void LogInfo(const std::string& text) { Log(LogLevel::Info, text); }
inline void LogWarning(const std::string& text) { Log(LogLevel::Warning, text); }
inline void LogError(const std::string& text) { Log(LogLevel::Error, text); }

// Into the logbook file only, never onto the terminal: for what the host shows the operator itself.
void LogToLogbook(LogLevel level, const std::string& text);

// What an operator reads the logbook for, one line each. The kind is the line's first word.
enum class LogKind {
    Command,     // "command: lc1100 pump run gradient" (the command line as typed)
    End,         // "end: exit 0 (ok)" / "end: exit 3 (communication failure): <message>"
    Instrument,  // "instrument: built-in simulator (hpib7,22)"
    Action,      // "action: pump on", "action: tray defined (bed \"2 Tray Template\")"
    Method,      // "method: loaded /path/gradient.HP1100.toml (pump, oven)"
    RunStart,    // "run start: pump run, method /path/gradient.HP1100.toml"
    RunEnd,      // "run end: the run ended after 12.00 min, 145 samples, highest pressure 210 bar"
    File,        // "file: /path/pump-run-gradient-....csv (pump trace)"
    Error,       // "instrument error: PUMP: <decoded text>" / "instrument error cleared: PUMP"
    NotReady,    // "not ready: PUMP: <decoded text>" / "ready: PUMP"
};
void LogEntry(LogKind kind, const std::string& text);

// The entries the run commands write, in the words above.
void LogCommandLine(const std::vector<std::string>& arguments);
void LogMethodLoaded(const std::string& path, const std::string& sections);
void LogRunStart(const std::string& what, const std::string& methodPath);
void LogRunEnd(const std::string& summary);
void LogFileWritten(const std::string& path, const std::string& what);

// Instrument state as a poll found it: logs an error or a not-ready state when it differs from the one
// this process last logged for the module (the first poll logs what it finds), with its decoded text.
void LogModuleState(const std::string& module, bool error, const std::string& errorText, bool notReady,
                    const std::string& notReadyText);

// Link trace. direction is ">" for a written line, "<" for a reply, "!" for an event.
bool LinkTraceEnabled();
void SetLinkTrace(bool on);
void TraceLink(std::string_view module, std::string_view unit, std::string_view direction, std::string_view line);

// Bytes as printable text: \r \n \t \\ and \xNN for the rest of the non-printables.
std::string EscapeBytes(std::string_view bytes);

// The logbook file: kLogbookFile in the logbook directory. When it reaches kLogbookRotateBytes it becomes
// lc1100.1.log (lc1100.1.log becomes lc1100.2.log, ...), and kLogbookGenerations such older files are kept.
constexpr const char* kLogbookFile = "lc1100.log";
constexpr std::size_t kLogbookRotateBytes = 5 * 1024 * 1024;
constexpr std::size_t kLogbookGenerations = 4;

// The logbook file of a generation in `directory`: 0 the current one, 1 the one before it, ...
std::string LogbookFilePath(const std::string& directory, std::size_t generation = 0);

// Sends the log to the logbook file in `directory` (and, at Warning and above, to stderr). Without this
// call the log goes to stderr at Warning and above only. False (the log then goes to stderr only) when the
// file cannot be opened; `reason` says why. Several processes may write one logbook at once: every line is
// written whole and at once, and the file is rotated (past `rotateBytes`) by one of them only.
bool OpenLogbook(const std::string& directory, std::string* reason = nullptr,
                 std::size_t rotateBytes = kLogbookRotateBytes);

// Where a reading of the current logbook file stopped: the file (device and inode) and the offset just after
// its last whole line.
struct LogbookPosition {
    bool file = false;  // there was a current file
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
};

// The last `count` lines of the logbook in `directory`, oldest first, reaching into the older generations
// when the current file holds fewer. With `stopped`, an unfinished last line of the current file is left
// out, and `stopped` says where the lines read end, for reading on from there.
std::vector<std::string> LastLogbookLines(const std::string& directory, std::size_t count,
                                          LogbookPosition* stopped = nullptr);

}  // namespace ri1100
