#include "host/Log.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#include <spdlog/sinks/rotating_file_sink.h>
#else
#include <sys/file.h>
#endif

#include "host/FileStatus.h"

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
    logger->flush_on(spdlog::level::debug);
    return logger;
}

constexpr const char* kLogbookPattern = "%Y-%m-%d %H:%M:%S.%e %l [%P] %v";

#if !defined(O_CLOEXEC)
constexpr int O_CLOEXEC = 0;
#endif

// The whole of an open file, as far as it goes now.
std::string ReadWhole(FileReader& file) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const long long got = file.ReadAt(text.size(), buffer, sizeof buffer);
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

#if !defined(_WIN32)
// The logbook file, shared by every lc1100 process of the data directory (a `simulate` or a `status --watch`
// beside other commands). Each line goes out in one write() on a descriptor opened for appending, so that the
// lines of the processes never split or overwrite one another, and it is in the file when the call returns
// (debug lines too). The file is rotated when a line would take it past the limit, by one process at a time:
// under the lock on logbook/lock, and only while the logbook's name still leads to the file this process
// writes and that file is past the limit. When the name leads to another file (another process rotated it,
// or it was removed), this process goes on in that one.
class LogbookSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static std::shared_ptr<LogbookSink> Open(const std::string& directory, std::size_t rotateBytes,
                                             std::string& reason) {
        std::shared_ptr<LogbookSink> sink(new LogbookSink(directory, rotateBytes));
        if (!sink->OpenCurrent()) {
            reason = "cannot open " + sink->path_ + ": " + std::strerror(errno);
            return nullptr;
        }
        const std::string lock = directory + "/lock";
        sink->lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (sink->lockFd_ < 0) {
            reason = "cannot open " + lock + ": " + std::strerror(errno);
            return nullptr;
        }
        return sink;
    }

    ~LogbookSink() override {
        if (fd_ >= 0) ::close(fd_);
        if (lockFd_ >= 0) ::close(lockFd_);
    }
    LogbookSink(const LogbookSink&) = delete;
    LogbookSink& operator=(const LogbookSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        Write(std::string_view(line.data(), line.size()));
    }
    void flush_() override {}  // every line is in the file once it is logged

private:
    LogbookSink(const std::string& directory, std::size_t rotateBytes)
        : directory_(directory), path_(LogbookFilePath(directory, 0)), rotateBytes_(rotateBytes) {}

    // (Re)opens the file the logbook's name leads to now; false with errno, the file before kept.
    bool OpenCurrent() {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        device_ = opened.st_dev;
        inode_ = opened.st_ino;
        return true;
    }

    bool NameLeadsHere() const {
        struct stat named {};
        return ::stat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_;
    }

    bool Full(std::size_t adding) const {
        struct stat open {};
        if (::fstat(fd_, &open) != 0) return false;
        const auto size = static_cast<std::size_t>(open.st_size);
        return size > 0 && size + adding > rotateBytes_;
    }

    // lc1100.log becomes lc1100.1.log, lc1100.1.log lc1100.2.log, ..., and the oldest is dropped.
    void Rotate(std::size_t adding) {
        while (::flock(lockFd_, LOCK_EX) != 0)
            if (errno != EINTR) return;  // no rotation without the lock: the line goes on into the file
        if (!NameLeadsHere()) OpenCurrent();
        if (Full(adding)) {
            for (std::size_t generation = kLogbookGenerations; generation >= 1; --generation)
                ::rename(LogbookFilePath(directory_, generation - 1).c_str(),
                         LogbookFilePath(directory_, generation).c_str());
            OpenCurrent();
        }
        ::flock(lockFd_, LOCK_UN);
    }

    void Write(std::string_view line) {
        if (!NameLeadsHere()) OpenCurrent();
        if (Full(line.size())) Rotate(line.size());
        while (!line.empty()) {
            const ssize_t wrote = ::write(fd_, line.data(), line.size());
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return;  // a full disk: the logbook misses the line, the command goes on
            line.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }

    std::string directory_;
    std::string path_;
    std::size_t rotateBytes_;
    int fd_ = -1;
    int lockFd_ = -1;
    dev_t device_{};
    ino_t inode_{};
};
#endif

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

std::string LogbookFilePath(const std::string& directory, std::size_t generation) {
    const std::string file = kLogbookFile;
    const std::size_t dot = file.rfind('.');
    if (generation == 0) return directory + "/" + file;
    return directory + "/" + file.substr(0, dot) + "." + std::to_string(generation) + file.substr(dot);
}

bool OpenLogbook(const std::string& directory, std::string* reason, std::size_t rotateBytes) {
    auto console = ConsoleSink();
    spdlog::sink_ptr file;
    std::string why;
#if defined(_WIN32)
    try {
        file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(LogbookFilePath(directory, 0), rotateBytes,
                                                                      kLogbookGenerations);
    } catch (const spdlog::spdlog_ex& error) {
        why = error.what();
    }
#else
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    file = LogbookSink::Open(directory, rotateBytes, why);
#endif
    if (file) {
        file->set_level(spdlog::level::debug);
        file->set_pattern(kLogbookPattern);
    } else if (reason != nullptr) {
        *reason = why;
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

std::vector<std::string> LastLogbookLines(const std::string& directory, std::size_t count, LogbookPosition* stopped) {
    if (stopped != nullptr) *stopped = LogbookPosition{};
    std::deque<std::string> lines;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> read;  // device and inode of each file read
    // The current file first, then the older generations, each read whole; earlier lines go in front.
    for (std::size_t generation = 0; generation <= kLogbookGenerations && (generation == 0 || lines.size() < count);
         ++generation) {
        const std::unique_ptr<FileReader> reader = FileReader::Open(LogbookFilePath(directory, generation));
        if (!reader) continue;
        const FileIdentity& info = reader->Identity();
        const bool known = info.index != 0;
        const std::pair<std::uint64_t, std::uint64_t> identity{info.volume, info.index};
        // A file rotated while these are read is there under its next name too: it is read once.
        if (known && std::find(read.begin(), read.end(), identity) != read.end()) continue;
        read.push_back(identity);
        const std::string text = ReadWhole(*reader);
        std::size_t end = text.size();
        if (generation == 0 && stopped != nullptr) {
            // An unfinished last line is left to whoever goes on reading from here.
            const std::size_t whole = text.rfind('\n');
            end = whole == std::string::npos ? 0 : whole + 1;
            *stopped = LogbookPosition{true, identity.first, identity.second, end};
        }
        std::deque<std::string> file;
        for (std::size_t at = 0; at < end;) {
            std::size_t next = text.find('\n', at);
            if (next == std::string::npos || next > end) next = end;
            file.emplace_back(text, at, next - at);
            if (file.size() > count) file.pop_front();
            at = next + 1;
        }
        while (!file.empty() && lines.size() < count) {
            lines.push_front(std::move(file.back()));
            file.pop_back();
        }
    }
    return {lines.begin(), lines.end()};
}

}  // namespace ri1100
