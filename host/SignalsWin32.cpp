// Ctrl-C on Windows: a console control handler notes Ctrl-C and Ctrl-Break and, when asked to, lets the next
// one end the program. Another process asks for the same through a named event of this process
// ("ri1100-interrupt-<pid>"), which a thread of its own waits on while the interrupts are caught.
#include <fcntl.h>
#include <io.h>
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
volatile LONG armed = 0;       // 1 while the next Ctrl-C or request is noted, 0 once it finds the default
volatile LONG secondEnds = 1;  // 1 when a noted one gives the next one its default action
HANDLE request = nullptr;      // the named event that AskToInterrupt sets
HANDLE released = nullptr;     // set when the interrupts are given back
std::thread watcher;

constexpr int kBrokenPipeNote = 13;  // SIGPIPE's number on POSIX systems
constexpr DWORD kBrokenPipeCheckMs = 100;

std::string RequestName(long pid) { return "Local\\ri1100-interrupt-" + std::to_string(pid); }

// True when the Ctrl-C or request was noted; false when it is to end the program, as by default.
bool Note() {
    const SignalNote note = caught;
    if (note == nullptr) return false;
    if (secondEnds != 0 ? ::InterlockedExchange(&armed, 0) == 0 : armed == 0) return false;
    note(SIGINT);
    return true;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // One that is not noted finds the default handler, which ends the program.
    return Note() ? TRUE : FALSE;
}

}  // namespace

void CatchInterrupts(SignalNote note, bool secondEndsAtOnce) {
    caught = note;
    secondEnds = secondEndsAtOnce ? 1 : 0;
    ::InterlockedExchange(&armed, 1);
    if (watcher.joinable()) return;
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    request = ::CreateEventA(nullptr, FALSE, FALSE, RequestName(static_cast<long>(::GetCurrentProcessId())).c_str());
    released = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (request == nullptr || released == nullptr) return;
    watcher = std::thread([] {
        const HANDLE events[] = {request, released};
        while (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
            // A request that is not noted ends the program as Ctrl-C would.
            if (!Note()) std::_Exit(128 + SIGINT);
        }
    });
}

void CatchInterruptsOnce(SignalNote note) { CatchInterrupts(note, true); }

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
    armed = 0;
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
void WatchClosedOutput(SignalNote note) {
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

void SendWritesNowhere(int descriptor) {
    const int null = ::_open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (null < 0) return;
    ::_dup2(null, descriptor);
    ::_close(null);
}

}  // namespace ri1100
