// Window messages inside the process: message ids by name and editor views as handlers called directly.
#include <map>
#include <mutex>

#include "host/Operator.h"

namespace {

// One mutex guards all the maps and both counters, so a caller locks it before touching any
// member. messageIds and messageNames are inverses and are filled together.
struct Windows {
    std::mutex mutex;
    std::map<std::string, UINT> messageIds;
    std::map<UINT, std::string> messageNames;
    // Windows gives registered messages ids from 0xC000 to 0xFFFF; starting there keeps these ids
    // apart from system and WM_USER messages.
    UINT nextMessage = 0xC000;
    std::map<std::string, std::uintptr_t> viewHandles;
    std::map<std::uintptr_t, ri1100::WindowHandler> handlers;
    // Handles are counter values cast to HWND and must not be dereferenced. Starting above 0 keeps
    // each of them distinct from the nullptr that means "no such view".
    std::uintptr_t nextHandle = 0x100;
};

Windows& WindowState() {
    static Windows windows;
    return windows;
}

}  // namespace

namespace ri1100 {

// Registering a known name again replaces its handler but keeps its handle, so an HWND a caller
// already holds reaches the new handler.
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

// The first new name gets 0xC000, the next 0xC001, and a repeated name gets its earlier id back. 0
// means a null or empty name.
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
        // The handler is copied under the lock and called after its release: the mutex is not
        // recursive, so a handler that sends a message or registers a view would otherwise
        // deadlock.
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
