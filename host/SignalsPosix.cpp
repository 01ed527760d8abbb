/*
 * Routes SIGINT and SIGTERM to a caller's function and can put back the handling found before. The
 * first catch saves the old actions, later ones leave them alone, and a restore makes the next
 * catch save afresh.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "host/Signals.h"

namespace ri1100 {

namespace {

// True while previousInt and previousTerm hold the actions to give back.
bool installed = false;
struct sigaction previousInt {};
struct sigaction previousTerm {};

}  // namespace

void CatchInterrupts(SignalNote note, bool secondEndsAtOnce) {
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes resume; with SA_RESETHAND the default action is back for the next one.
    action.sa_flags = SA_RESTART | (secondEndsAtOnce ? SA_RESETHAND : 0);
    ::sigaction(SIGINT, &action, installed ? nullptr : &previousInt);
    ::sigaction(SIGTERM, &action, installed ? nullptr : &previousTerm);
    installed = true;
}

void CatchInterruptsOnce(SignalNote note) { CatchInterrupts(note, true); }

void RestoreInterrupts() {
    if (!installed) return;
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    installed = false;
}

// Zero or a negative pid would make kill address a whole process group.
bool AskToInterrupt(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGINT) == 0; }

void WatchClosedOutput(SignalNote) { ::signal(SIGPIPE, SIG_IGN); }

void SendWritesNowhere(int descriptor) {
    // The flag stays with this temporary descriptor; dup2 does not copy it.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, descriptor);
    ::close(null);
}

}  // namespace ri1100
