#include "host/Log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

namespace ri1100 {

namespace {

std::atomic<bool> linkTrace{false};
std::mutex loggerMutex;

// Two loggers: `all` writes to the terminal (Warning and above) and to the logbook file, `file` to the
// logbook file alone (they share the file's sink).
struct Loggers {
    std::shared_ptr<spdlog::logger> all;
    std::shared_ptr<spdlog::logger> file;
};

std::shared_ptr<spdlog::sinks::sink> ConsoleSink() {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_level(spdlog::level::warn);
    console->set_pattern("%^%l%$: %v");
    return console;
}

std::shared_ptr<spdlog::logger> MakeLogger(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>("ri1100", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::info);
    return logger;
}

Loggers& LoggerSlot() {
    static Loggers loggers{MakeLogger({ConsoleSink()}), MakeLogger({})};
    return loggers;
}

Loggers CurrentLoggers() {
    std::lock_guard lock(loggerMutex);
    return LoggerSlot();
}

spdlog::level::level_enum ToSpdlog(LogLevel level) {
    switch (level) {
    case LogLevel::Debug:
        return spdlog::level::debug;
    case LogLevel::Info:
        return spdlog::level::info;
    case LogLevel::Warning:
        return spdlog::level::warn;
    case LogLevel::Error:
        return spdlog::level::err;
    }
    return spdlog::level::info;
}

struct KindWord {
    LogKind kind;
    const char* word;
    LogLevel level;
};

constexpr KindWord kKindWords[] = {
    {LogKind::Command, "command", LogLevel::Info},         {LogKind::End, "end", LogLevel::Info},
    {LogKind::Instrument, "instrument", LogLevel::Info},   {LogKind::Action, "action", LogLevel::Info},
    {LogKind::Method, "method", LogLevel::Info},           {LogKind::RunStart, "run start", LogLevel::Info},
    {LogKind::RunEnd, "run end", LogLevel::Info},          {LogKind::File, "file", LogLevel::Info},
    {LogKind::Error, "instrument error", LogLevel::Error}, {LogKind::NotReady, "not ready", LogLevel::Info},
};

const KindWord& WordOf(LogKind kind) {
    for (const KindWord& entry : kKindWords)
        if (entry.kind == kind) return entry;
    return kKindWords[0];
}

// Operator texts span lines; a logbook entry is one line.
std::string OneLine(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            if (!line.empty() && line.back() != ';') line += ';';
            line += ' ';
            continue;
        }
        line += c;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ';')) line.pop_back();
    return line;
}

// Shell-like quoting of one argument, so that the logged command line can be typed again.
std::string Quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos) return argument;
    std::string quoted = "'";
    for (const char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct ModuleState {
    bool error = false;
    std::string errorText;
    bool notReady = false;
    std::string notReadyText;
};
std::mutex stateMutex;
std::map<std::string, ModuleState> loggedStates;

}  // namespace

void Log(LogLevel level, const std::string& text) { CurrentLoggers().all->log(ToSpdlog(level), "{}", text); }

void LogToLogbook(LogLevel level, const std::string& text) {
    CurrentLoggers().file->log(ToSpdlog(level), "{}", OneLine(text));
}

void LogEntry(LogKind kind, const std::string& text) {
    const KindWord& word = WordOf(kind);
    LogToLogbook(word.level, std::string(word.word) + ": " + text);
}

void LogCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + Quoted(argument);
    LogEntry(LogKind::Command, line);
}

void LogMethodLoaded(const std::string& path, const std::string& sections) {
    LogEntry(LogKind::Method, "loaded " + path + (sections.empty() ? std::string() : " (" + sections + ")"));
}

void LogRunStart(const std::string& what, const std::string& methodPath) {
    LogEntry(LogKind::RunStart, what + (methodPath.empty() ? std::string() : ", method " + methodPath));
}

void LogRunEnd(const std::string& summary) { LogEntry(LogKind::RunEnd, summary); }

void LogFileWritten(const std::string& path, const std::string& what) {
    LogEntry(LogKind::File, path + (what.empty() ? std::string() : " (" + what + ")"));
}

void LogModuleState(const std::string& module, bool error, const std::string& errorText, bool notReady,
                    const std::string& notReadyText) {
    std::lock_guard lock(stateMutex);
    const auto found = loggedStates.find(module);
    const bool first = found == loggedStates.end();
    ModuleState& last = loggedStates[module];
    if (first || error != last.error || (error && OneLine(errorText) != OneLine(last.errorText))) {
        if (error)
            LogEntry(LogKind::Error, module + ": " + (errorText.empty() ? std::string("(no text)") : errorText));
        else if (!first)
            LogToLogbook(LogLevel::Info, "instrument error cleared: " + module);
    }
    if (first || notReady != last.notReady || (notReady && OneLine(notReadyText) != OneLine(last.notReadyText))) {
        if (notReady)
            LogEntry(LogKind::NotReady,
                     module + ": " + (notReadyText.empty() ? std::string("(no text)") : notReadyText));
        else
            LogToLogbook(LogLevel::Info, "ready: " + module);
    }
    last = ModuleState{error, errorText, notReady, notReadyText};
}

bool LinkTraceEnabled() { return linkTrace.load(); }
void SetLinkTrace(bool on) { linkTrace = on; }

void TraceLink(std::string_view module, std::string_view unit, std::string_view direction, std::string_view line) {
    if (!LinkTraceEnabled()) return;
    CurrentLoggers().all->debug("link {} {} {} {}", module, unit, direction, EscapeBytes(line));
}

std::string EscapeBytes(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\r':
            out += "\\r";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte >= 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

bool OpenLogbook(const std::string& directory, std::string* reason) {
    auto console = ConsoleSink();
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file;
    try {
        file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(directory + "/" + kLogbookFile,
                                                                      kLogbookRotateBytes, kLogbookGenerations);
        file->set_level(spdlog::level::debug);
        file->set_pattern("%Y-%m-%d %H:%M:%S.%e %l [%P] %v");
    } catch (const spdlog::spdlog_ex& error) {
        if (reason != nullptr) *reason = error.what();
        file.reset();
    }
    std::vector<spdlog::sink_ptr> all{console};
    std::vector<spdlog::sink_ptr> fileOnly;
    if (file) {
        all.push_back(file);
        fileOnly.push_back(file);
    }
    Loggers loggers{MakeLogger(all), MakeLogger(fileOnly)};
    std::lock_guard lock(loggerMutex);
    LoggerSlot() = std::move(loggers);
    return file != nullptr;
}

std::vector<std::string> LastLogbookLines(const std::string& directory, std::size_t count) {
    std::deque<std::string> lines;
    // The current file first, then the older generations, each read whole; earlier lines go in front.
    for (std::size_t generation = 0; generation <= kLogbookGenerations && lines.size() < count; ++generation) {
        std::string name = directory + "/lc1100" + (generation == 0 ? "" : "." + std::to_string(generation)) + ".log";
        std::ifstream in(name, std::ios::binary);
        if (!in) continue;
        std::deque<std::string> file;
        for (std::string line; std::getline(in, line);) {
            file.push_back(std::move(line));
            if (file.size() > count) file.pop_front();
        }
        while (!file.empty() && lines.size() < count) {
            lines.push_front(std::move(file.back()));
            file.pop_back();
        }
    }
    return {lines.begin(), lines.end()};
}

}  // namespace ri1100
