// Ctrl-C (SIGINT) and SIGTERM during a command that follows the instrument for a long time.
//
// While an InterruptScope lives, the first of these signals is only noted (the handler stores its number and
// nothing else, which is async-signal-safe); the command's loop sees it between two polls, stops what it had
// started on the instrument, closes its files and ends with the conventional status 128 + signal (130 for
// Ctrl-C, 143 for SIGTERM). The handler then gives the signal back its default action, so that a second Ctrl-C
// ends the program at once, leaving the files as far as they were written.
#pragma once

#include <string>

namespace ri1100::app {

class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// The signal noted since the scope began (SIGINT or SIGTERM), else 0.
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }

// "Ctrl-C (SIGINT)" or "SIGTERM", for messages.
std::string InterruptName(int signal);

// The exit status of a command ended by the signal: 128 + its number.
int InterruptExitStatus(int signal);

// Waits on the process clock (so that --speed and the virtual clock apply) in slices of at most a tenth of a
// second of real time; false, at once, when a signal is noted before or during the wait.
bool WaitUnlessInterrupted(double seconds);

}  // namespace ri1100::app
