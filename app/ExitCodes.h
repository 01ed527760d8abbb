// The exit status of lc1100, one meaning each, alike for every command (docs/lc1100.md lists them).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace ri1100::app {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,          // bad input or a refused operation: a method file, a setting, a file, the data directory
    kExitInstrumentError = 2,  // a module reported an error or refused a command
    kExitCommunication = 3,    // no connection, no reply in time, a reply that could not be read, a dropped link
    kExitUsage = 64,           // the command line is wrong: unknown command or option, missing or bad argument
    kExitInterrupted = 130,    // Ctrl-C (SIGINT)
    kExitOutputClosed = 141,   // the reader of standard output went away (SIGPIPE), e.g. `status --watch | head`
    kExitTerminated = 143,     // SIGTERM
};

// Short name of an exit status for the logbook and the help text ("communication failure").
const char* ExitCodeName(int code);

// Ends the command with a message and the exit status.
[[noreturn]] inline void FailWith(ExitCode code, const std::string& message) { throw CLI::RuntimeError(message, code); }

}  // namespace ri1100::app
