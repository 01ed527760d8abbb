// Ctrl-C (SIGINT) and SIGTERM during a command that follows the instrument for a long time.
//
// While an InterruptScope lives, the first of these signals is only noted (the handler stores its number and
// nothing else, which is async-signal-safe); the command's loop sees it between two polls, stops what it had
// started on the instrument, closes its files and ends with the conventional status 128 + signal (130 for
// Ctrl-C, 143 for SIGTERM). The handler then gives the signal back its default action, so that a second Ctrl-C
// ends the program at once, leaving the files as far as they were written.
//
// From the first scope on, until the program ends, a signal is never lost and never ends the program while it
// saves the built-in simulator's state: once the scope is over, the handler stays, noting only. main asks for
// the signal noted (EndOfProgramSignal) after it has saved, and ends with 128 + signal when there was one, also
// when the signal came after the command's last look (its run ended by itself at the same moment).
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

// The signal noted since the first scope began (SIGINT or SIGTERM), else 0. Safe from any thread.
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }

// "Ctrl-C (SIGINT)" or "SIGTERM", for messages.
std::string InterruptName(int signal);

// The exit status of a command ended by the signal: 128 + its number.
int InterruptExitStatus(int signal);

// The longest wait a command takes, seconds: a longer one is refused on the command line (see AboveZero in
// app/CommandSupport.h) and shortened to it here, so that no wait overflows a count of milliseconds.
inline constexpr double kLongestWaitSeconds = 1e6;

// Waits on the process clock (so that --speed and the virtual clock apply) in slices of at most a tenth of a
// second of real time; false, at once, when a signal is noted before or during the wait.
bool WaitUnlessInterrupted(double seconds);

// Tells `lc1100 stop` that this run of lc1100 follows a run on the built-in simulator, which it holds: a small
// file beside the simulator's lock (simulator/run) names this process, written whole or not at all. A stop
// from elsewhere then asks this process to end the run, as Ctrl-C does; a process that holds the simulator
// without the mark is left alone. Call it once the instrument is connected (it does nothing on another
// instrument); it also sets up the handler, so that the stop's signal is only noted, whenever it comes. The
// mark stays until EndOfProgramSignal, so that a stop that comes while the state is saved still finds it.
void MarkFollowingARun();

// The process id that the mark of a followed run names, 0 when there is no mark (or it cannot be read).
long FollowingARunProcess();

// At the end of the program, after the built-in simulator's state was saved: removes this process's mark of a
// followed run and gives the signal noted at any time since the first scope began (0 when none).
int EndOfProgramSignal();

}  // namespace ri1100::app
