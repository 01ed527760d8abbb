// The signals a command-line program takes: Ctrl-C and the request to end, and a closed output pipe.
//
// The handlers given here run as signal handlers (POSIX) or on a thread of their own (Windows): they may
// only store into a lock-free atomic or a volatile std::sig_atomic_t.
#pragma once

namespace ri1100 {

using SignalNote = void (*)(int signal);

// Calls `note` for SIGINT and SIGTERM; reads and writes that a signal interrupted resume. With
// `secondEndsAtOnce`, a signal of the kind finds its default action again once it was noted (a second Ctrl-C
// ends the program); without, every one is only noted. A later call replaces the earlier one's choice. On
// Windows Ctrl-C and Ctrl-Break of the console and a request from AskToInterrupt are noted as SIGINT.
void CatchInterrupts(SignalNote note, bool secondEndsAtOnce);
// CatchInterrupts(note, true).
void CatchInterruptsOnce(SignalNote note);
// Gives SIGINT and SIGTERM back the handling they had before the first CatchInterrupts.
void RestoreInterrupts();
// Asks the process to end what it does as Ctrl-C would (SIGINT). False when it cannot be asked.
bool AskToInterrupt(long pid);

// A write to a pipe whose reader has gone fails (EPIPE) instead of ending the program: SIGPIPE is ignored.
// Windows has no such signal, and there a write to a standard output pipe that was closed fails as well; in
// addition `note` is called once (with 13, SIGPIPE's usual number), within a tenth of a second of the reader
// of a standard output pipe leaving, whether the program writes or not. On POSIX systems `note` is not called.
void WatchClosedOutput(SignalNote note);
// From now on what is written to the descriptor (a standard stream's) goes nowhere: the null device takes
// its place.
void SendWritesNowhere(int descriptor);

}  // namespace ri1100
