// Ctrl-C on Windows: a console control handler notes Ctrl-C and Ctrl-Break and lets the next one end the
// program. Another process asks for the same through a named event of this process ("ri1100-interrupt-<pid>"),
// which a thread of its own waits on while the interrupts are caught.
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/Signals.h"

namespace ri1100 {

namespace {

volatile SignalNote caught = nullptr;
volatile LONG noted = 0;    // 1 once a Ctrl-C or a request was noted
HANDLE request = nullptr;   // the named event that AskToInterrupt sets
HANDLE released = nullptr;  // set when the interrupts are given back
std::thread watcher;

constexpr int kBrokenPipeNote = 13;  // SIGPIPE's number on POSIX systems
constexpr DWORD kBrokenPipeCheckMs = 100;

std::string RequestName(long pid) { return "Local\\ri1100-interrupt-" + std::to_string(pid); }

void Note() {
    const SignalNote note = caught;
    if (note != nullptr && ::InterlockedExchange(&noted, 1) == 0) note(SIGINT);
}

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The first one is noted; the next one finds the default handler, which ends the program.
    if (noted != 0) return FALSE;
    Note();
    return TRUE;
}

}  // namespace

void CatchInterruptsOnce(SignalNote note) {
    RestoreInterrupts();
    caught = note;
    noted = 0;
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    request = ::CreateEventA(nullptr, FALSE, FALSE, RequestName(static_cast<long>(::GetCurrentProcessId())).c_str());
    released = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (request == nullptr || released == nullptr) return;
    watcher = std::thread([] {
        const HANDLE events[] = {request, released};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) Note();
    });
}

void RestoreInterrupts() {
    if (watcher.joinable()) {
        ::SetEvent(released);
        watcher.join();
    }
    for (HANDLE* handle : {&request, &released}) {
        if (*handle != nullptr) ::CloseHandle(*handle);
        *handle = nullptr;
    }
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    caught = nullptr;
}

bool AskToInterrupt(long pid) {
    if (pid <= 0) return false;
    const HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, RequestName(pid).c_str());
    if (event == nullptr) return false;
    const bool asked = ::SetEvent(event) != 0;
    ::CloseHandle(event);
    return asked;
}

// Windows tells a writer nothing when the reader of its pipe leaves, and a write then fails. A thread of its
// own writes nothing to the pipe every so often, which fails the same way, or finds that a write of the
// program's own to standard output failed, and notes it once.
void CatchBrokenPipe(SignalNote note) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE || ::GetFileType(output) != FILE_TYPE_PIPE) return;
    std::thread([output, note] {
        for (;;) {
            DWORD written = 0;
            const bool probeFailed = !::WriteFile(output, "", 0, &written, nullptr) &&
                                     (::GetLastError() == ERROR_NO_DATA || ::GetLastError() == ERROR_BROKEN_PIPE);
            // Wine lets the empty write pass; there the program's own next write fails and marks the stream.
            if (probeFailed || std::ferror(stdout) != 0) {
                note(kBrokenPipeNote);
                return;
            }
            ::Sleep(kBrokenPipeCheckMs);
        }
    }).detach();
}

void EndAsBrokenPipe() { std::_Exit(EXIT_FAILURE); }

}  // namespace ri1100
