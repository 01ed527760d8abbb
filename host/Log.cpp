#include "host/Log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

namespace ri1100 {

namespace {

std::atomic<bool> linkTrace{false};
std::mutex loggerMutex;

std::shared_ptr<spdlog::logger>& LoggerSlot() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        console->set_level(spdlog::level::warn);
        console->set_pattern("%^%l%$: %v");
        auto created = std::make_shared<spdlog::logger>("ri1100", console);
        created->set_level(spdlog::level::debug);
        return created;
    }();
    return logger;
}

std::shared_ptr<spdlog::logger> Logger() {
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

}  // namespace

void Log(LogLevel level, const std::string& text) { Logger()->log(ToSpdlog(level), "{}", text); }

bool LinkTraceEnabled() { return linkTrace.load(); }
void SetLinkTrace(bool on) { linkTrace = on; }

void TraceLink(std::string_view module, std::string_view unit, std::string_view direction, std::string_view line) {
    if (!LinkTraceEnabled()) return;
    Logger()->debug("link {} {} {} {}", module, unit, direction, EscapeBytes(line));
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

void OpenLogbook(const std::string& directory) {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_level(spdlog::level::warn);
    console->set_pattern("%^%l%$: %v");
    std::vector<spdlog::sink_ptr> sinks{console};
    try {
        auto file =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(directory + "/lc1100.log", 5 * 1024 * 1024, 5);
        file->set_level(spdlog::level::debug);
        file->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %v");
        sinks.push_back(file);
    } catch (const spdlog::spdlog_ex& error) {
        console->log(spdlog::details::log_msg("ri1100", spdlog::level::warn,
                                              std::string("cannot open the logbook: ") + error.what()));
    }
    auto logger = std::make_shared<spdlog::logger>("ri1100", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::info);
    std::lock_guard lock(loggerMutex);
    LoggerSlot() = std::move(logger);
}

}  // namespace ri1100
