// What the operator sees: message boxes and the progress display, both delivered to sinks that the host
// program installs (lc1100 prints them and records them in the logbook; tests capture them), and the
// window messages that notify the host's editor views.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/Platform.h"

#if !defined(_WIN32)
// Message box styles used by the instrument code (on Windows: <windows.h>).
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONEXCLAMATION = 0x30;  // 48: warning with an exclamation icon
constexpr int IDOK = 1;
#endif

// Shows a message box and returns the operator's answer (IDOK when the sink gives none).
RI1100_EXPORT int SendMessageBox(const std::string& text, UINT style);

// A progress display that lasts as long as the object: Progress(title) opens it, SetProgress updates
// it, destruction closes it.
class RI1100_EXPORT Progress {
public:
    explicit Progress(const std::string& title);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void SetProgress(int percent, const std::string& text);
};

namespace ri1100 {

struct MessageBoxEvent {
    std::string text;
    UINT style;
};

class OperatorSink {
public:
    virtual ~OperatorSink() = default;
    virtual int MessageBox(const std::string& text, UINT style) = 0;
    virtual void ProgressOpen(const std::string& title) = 0;
    virtual void ProgressUpdate(int percent, const std::string& text) = 0;
    virtual void ProgressClose() = 0;
};

// Installs the process-wide sink (null: messages go to the log only). Returns the previous one.
std::shared_ptr<OperatorSink> SetOperatorSink(std::shared_ptr<OperatorSink> sink);

}  // namespace ri1100

// Window messages. RegisterWindowMessage gives one id (from 0xC000) per name for the process, the same
// id for the same name. Editor views are windows that the host registers by name; SendMessage delivers
// synchronously to the window's handler and returns its result (0 for an unknown window). On Windows
// both are the system's calls and an editor view is a message-only window of the registering thread.
#if !defined(_WIN32)
RI1100_EXPORT UINT RegisterWindowMessage(const char* name);
RI1100_EXPORT LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
#endif
RI1100_EXPORT HWND FindInletEditorViewWindow(const std::string& name);

namespace ri1100 {

using WindowHandler = std::function<LRESULT(UINT message, WPARAM wParam, LPARAM lParam)>;
// Registers an editor view under a name; returns its handle. Registering a name again replaces it.
HWND RegisterEditorView(const std::string& name, WindowHandler handler);
void UnregisterEditorView(const std::string& name);
// The name a message id was registered under, or an empty string.
std::string WindowMessageName(UINT message);

}  // namespace ri1100
