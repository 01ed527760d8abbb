/*
 * Routes message boxes and progress calls to one process-wide sink. Each call copies the shared
 * pointer under the mutex and uses the sink after releasing it, so a sink can call back in here,
 * or be replaced meanwhile, and still live until the call ends. With no sink, messages go to the
 * log and progress leaves just its title in the logbook.
 */
#include "host/Operator.h"

#include <mutex>

#include "host/Log.h"

namespace {

std::mutex sinkMutex;
std::shared_ptr<ri1100::OperatorSink>& SinkSlot() {
    static std::shared_ptr<ri1100::OperatorSink> sink;
    return sink;
}

std::shared_ptr<ri1100::OperatorSink> CurrentSink() {
    std::lock_guard lock(sinkMutex);
    return SinkSlot();
}

}  // namespace

int SendMessageBox(const std::string& text, UINT style) {
    const auto level = (style & MB_ICONEXCLAMATION) ? ri1100::LogLevel::Warning : ri1100::LogLevel::Info;
    const auto sink = CurrentSink();
    // A sink shows the message itself; the logbook keeps it in one line. Without one the log shows it.
    if (!sink) {
        ri1100::Log(level, text);
        return IDOK;
    }
    ri1100::LogToLogbook(level, "message: " + text);
    return sink->MessageBox(text, style);
}

Progress::Progress(const std::string& title) {
    ri1100::LogToLogbook(ri1100::LogLevel::Info, "progress: " + title);
    if (const auto sink = CurrentSink()) sink->ProgressOpen(title);
}

Progress::~Progress() {
    if (const auto sink = CurrentSink()) sink->ProgressClose();
}

void Progress::SetProgress(int percent, const std::string& text) {
    if (const auto sink = CurrentSink()) sink->ProgressUpdate(percent, text);
}

namespace ri1100 {

std::shared_ptr<OperatorSink> SetOperatorSink(std::shared_ptr<OperatorSink> sink) {
    std::lock_guard lock(sinkMutex);
    // The old sink leaves through the return value, so this function never destroys it while
    // holding the mutex.
    auto previous = SinkSlot();
    SinkSlot() = std::move(sink);
    return previous;
}

}  // namespace ri1100
