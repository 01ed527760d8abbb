// The signals a command-line program takes: Ctrl-C and the request to end, and a closed output pipe.
//
// The handlers given here run as signal handlers (POSIX) or on a thread of their own (Windows): they may
// only store into a volatile std::sig_atomic_t.
#pragma once

namespace ri1100 {

using SignalNote = void (*)(int signal);

// Calls `note` for the first SIGINT and the first SIGTERM, after which that signal has its default action
// again (a second Ctrl-C ends the program); reads and writes that a signal interrupted resume. On Windows
// Ctrl-C and Ctrl-Break of the console and a request from AskToInterrupt are noted as SIGINT.
void CatchInterruptsOnce(SignalNote note);
// Gives SIGINT and SIGTERM back the handling they had before CatchInterruptsOnce.
void RestoreInterrupts();
// Asks the process to end what it does as Ctrl-C would (SIGINT). False when it cannot be asked.
bool AskToInterrupt(long pid);

// Calls `note` when a write finds standard output's reader gone (SIGPIPE), instead of ending the program.
// Windows has no such signal: there `note` is called once (with 13, SIGPIPE's usual number), within a tenth
// of a second of the reader of a standard output pipe leaving, whether the program writes or not.
void CatchBrokenPipe(SignalNote note);
// Ends the program as a write to a closed pipe ends it by default, as soon as the signal handler that calls
// it returns. Safe in a signal handler.
void EndAsBrokenPipe();

}  // namespace ri1100
