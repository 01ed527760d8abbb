// Window messages on Windows: ids from RegisterWindowMessage, and editor views as message-only windows
// whose window procedure calls the registered handler, so that the system's SendMessage delivers to
// them synchronously from the thread that registered them.
#include <windows.h>

#include <map>
#include <mutex>

#include "host/Operator.h"

namespace {

constexpr const char* kViewClass = "ri1100EditorView";

// The mutex guards both maps. Handlers are keyed by window because the window procedure receives
// only the HWND, not the name.
struct Views {
    std::mutex mutex;
    std::map<std::string, HWND> windows;
    std::map<HWND, ri1100::WindowHandler> handlers;
};

Views& ViewState() {
    static Views views;
    return views;
}

// Runs on the thread that registered the view. The handler is copied and then called without the
// lock, so it may use the functions here itself.
LRESULT CALLBACK ViewProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ri1100::WindowHandler handler;
    {
        Views& views = ViewState();
        std::lock_guard lock(views.mutex);
        const auto found = views.handlers.find(window);
        if (found != views.handlers.end()) handler = found->second;
    }
    // Ids from 0xC000 are registered messages. Lower ones, such as WM_NCCREATE, need the default
    // procedure, or creating the window would fail.
    if (handler && message >= 0xC000) return handler(message, wParam, lParam);
    return ::DefWindowProcA(window, message, wParam, lParam);
}

bool RegisterViewClass() {
    // The static runs the registration once and keeps its result, a failure included. A class that
    // already exists counts as registered.
    static const bool registered = [] {
        WNDCLASSEXA windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = ViewProcedure;
        windowClass.hInstance = ::GetModuleHandleA(nullptr);
        windowClass.lpszClassName = kViewClass;
        return ::RegisterClassExA(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

namespace ri1100 {

HWND RegisterEditorView(const std::string& name, WindowHandler handler) {
    Views& views = ViewState();
    {
        std::lock_guard lock(views.mutex);
        const auto found = views.windows.find(name);
        if (found != views.windows.end()) {
            views.handlers[found->second] = std::move(handler);
            return found->second;
        }
    }
    // The lock is released before this point because CreateWindowExA calls ViewProcedure before it
    // returns, and that takes the same mutex. Messages sent during creation find no handler yet
    // and go to the default procedure.
    if (!RegisterViewClass()) return nullptr;
    HWND window = ::CreateWindowExA(0, kViewClass, name.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleA(nullptr), nullptr);
    if (window == nullptr) return nullptr;
    std::lock_guard lock(views.mutex);
    views.windows[name] = window;
    views.handlers[window] = std::move(handler);
    return window;
}

// Call this from the thread that registered the view, since Windows lets only the creating thread
// destroy a window. The entries go first, under the lock; the window is destroyed after its
// release because DestroyWindow sends messages to ViewProcedure, which locks again.
void UnregisterEditorView(const std::string& name) {
    HWND window = nullptr;
    {
        Views& views = ViewState();
        std::lock_guard lock(views.mutex);
        const auto found = views.windows.find(name);
        if (found == views.windows.end()) return;
        window = found->second;
        views.handlers.erase(window);
        views.windows.erase(found);
    }
    ::DestroyWindow(window);
}

std::string WindowMessageName(UINT message) {
    // Registered message names share the atom table of clipboard formats.
    char name[256] = {};
    // Ids below 0xC000 have no registered name and skip the lookup; they give an empty string, as
    // does a failed lookup.
    const int length = message >= 0xC000 ? ::GetClipboardFormatNameA(message, name, sizeof name) : 0;
    return std::string(name, length > 0 ? static_cast<std::size_t>(length) : 0);
}

}  // namespace ri1100

HWND FindInletEditorViewWindow(const std::string& name) {
    Views& views = ViewState();
    std::lock_guard lock(views.mutex);
    const auto found = views.windows.find(name);
    return found == views.windows.end() ? nullptr : found->second;
}
