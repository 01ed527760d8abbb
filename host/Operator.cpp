#include "host/Operator.h"

#include <map>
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

struct Windows {
    std::mutex mutex;
    std::map<std::string, UINT> messageIds;
    std::map<UINT, std::string> messageNames;
    UINT nextMessage = 0xC000;
    std::map<std::string, std::uintptr_t> viewHandles;
    std::map<std::uintptr_t, ri1100::WindowHandler> handlers;
    std::uintptr_t nextHandle = 0x100;
};

Windows& WindowState() {
    static Windows windows;
    return windows;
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
    auto previous = SinkSlot();
    SinkSlot() = std::move(sink);
    return previous;
}

HWND RegisterEditorView(const std::string& name, WindowHandler handler) {
    Windows& windows = WindowState();
    std::lock_guard lock(windows.mutex);
    auto found = windows.viewHandles.find(name);
    std::uintptr_t handle = 0;
    if (found != windows.viewHandles.end()) {
        handle = found->second;
    } else {
        handle = windows.nextHandle++;
        windows.viewHandles[name] = handle;
    }
    windows.handlers[handle] = std::move(handler);
    return reinterpret_cast<HWND>(handle);
}

void UnregisterEditorView(const std::string& name) {
    Windows& windows = WindowState();
    std::lock_guard lock(windows.mutex);
    const auto found = windows.viewHandles.find(name);
    if (found == windows.viewHandles.end()) return;
    windows.handlers.erase(found->second);
    windows.viewHandles.erase(found);
}

std::string WindowMessageName(UINT message) {
    Windows& windows = WindowState();
    std::lock_guard lock(windows.mutex);
    const auto found = windows.messageNames.find(message);
    return found == windows.messageNames.end() ? std::string() : found->second;
}

}  // namespace ri1100

UINT RegisterWindowMessage(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    Windows& windows = WindowState();
    std::lock_guard lock(windows.mutex);
    const auto found = windows.messageIds.find(name);
    if (found != windows.messageIds.end()) return found->second;
    const UINT id = windows.nextMessage++;
    windows.messageIds[name] = id;
    windows.messageNames[id] = name;
    return id;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ri1100::WindowHandler handler;
    {
        Windows& windows = WindowState();
        std::lock_guard lock(windows.mutex);
        const auto found = windows.handlers.find(reinterpret_cast<std::uintptr_t>(window));
        if (found == windows.handlers.end()) return 0;
        handler = found->second;
    }
    return handler ? handler(message, wParam, lParam) : 0;
}

HWND FindInletEditorViewWindow(const std::string& name) {
    Windows& windows = WindowState();
    std::lock_guard lock(windows.mutex);
    const auto found = windows.viewHandles.find(name);
    return found == windows.viewHandles.end() ? nullptr : reinterpret_cast<HWND>(found->second);
}
