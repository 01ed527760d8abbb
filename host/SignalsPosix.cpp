#include <signal.h>

#include "host/Signals.h"

namespace ri1100 {

namespace {

struct sigaction previousInt {};
struct sigaction previousTerm {};

void Install(int signal, SignalNote note, struct sigaction& previous) {
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes resume; the default action is back for the next signal of the kind.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(signal, &action, &previous);
}

}  // namespace

void CatchInterruptsOnce(SignalNote note) {
    Install(SIGINT, note, previousInt);
    Install(SIGTERM, note, previousTerm);
}

void RestoreInterrupts() {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
}

bool AskToInterrupt(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGINT) == 0; }

void CatchBrokenPipe(SignalNote note) {
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void EndAsBrokenPipe() {
    ::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);  // held while the handler runs, then it ends the program
}

}  // namespace ri1100
