// What every lc1100 command shares: the data directory, the settings store, the logbook, the operator
// sinks on the terminal, the clock, and the connection to the instrument.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace ri1100::app {

struct Options {
    std::string home;     // data directory override
    std::string address;  // instrument address for this run, instead of the configured one
    bool trace = false;   // link trace into the logbook
    double speed = 1.0;   // accelerated clock, built-in simulator only
    bool quiet = false;
    bool verbose = false;     // say what is being done while it takes time (connecting ...)
    bool fresh = false;       // the built-in simulator starts as a new instrument instead of where it was left
    bool noSettings = false;  // settings in memory for this run only
};

Options& GlobalOptions();

// Adds the global options to the top-level app; they are accepted before and after the subcommand.
void AddGlobalOptions(CLI::App& app);

// Standard output written line by line even into a pipe or a file, and a reader that went away (a closed
// pipe) noticed instead of killing the program (SIGPIPE is ignored; the failed write says so), each stream on
// its own: once standard output is closed OutputClosed() turns true, what is still written to it goes nowhere,
// and the command is expected to end with kExitOutputClosed; once standard error is closed, only what is
// written to standard error goes nowhere. Called once at the start of main.
void SetUpOutput();
bool OutputClosed();
// Ends the command (throws, exit status kExitOutputClosed) when standard output has gone away. Not for a loop
// that follows a run: that one ends through Stopped() (app/CommandSupport.h) and stops what it started.
void StopIfOutputClosed();

// Opens the data directory, settings store and logbook, installs the terminal sinks, registers the
// built-in simulator. Called once, before a subcommand runs. A data directory that cannot be used (it is a
// file, cannot be created or written, a folder of it is a file) ends the command with its path and the
// reason, exit status kExitFailure: nothing falls back to settings that would be lost, unless --no-settings
// asked for settings in memory.
void StartHost();

// The command line as main got it; StartHost writes it into the logbook as the command's first entry.
void SetCommandLine(std::vector<std::string> arguments);
// True once StartHost has run (the logbook is open).
bool HostStarted();

// Why the data directory `home` cannot be used ("" when it can): checks it and its folders.
std::string DataDirectoryProblem(const std::string& home);

// The address lc1100 connects to: --address, else the configured address of the module holding the PC
// connection ("Inlets\\InletKernel\\Addresses\\<module>", default "hpib7,22").
std::string InstrumentAddress();

// True when the address is served by the built-in simulator: "sim", or an interface whose gateway setting
// ("Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\<interface>", default "sim") names it.
bool AddressIsBuiltInSimulator(const std::string& address);

// Opens the control connection (once) and prints which instrument it is, e.g.
// "Instrument: built-in simulator (hpib7,22)". A connection that takes longer than a second (or any, with
// --verbose) is announced on stderr with its time-out. Throws CLI::RuntimeError (kExitCommunication) with
// the reason on failure.
void ConnectInstrument();
// The time-out of one exchange with the instrument, in ms.
constexpr unsigned kInstrumentTimeoutMs = 30000;

// "built-in simulator" / "tcp://..." of the open connection.
std::string InstrumentDescription();
bool InstrumentIsSimulator();

// Prints a line unless --quiet.
void Say(const std::string& line);

// Path of a new file in the data directory's data/ folder.
std::string DataFilePath(const std::string& fileName);

// True when the operator was already shown this text as a message (lc1100 then does not repeat it as the
// command's error).
bool AlreadyShown(const std::string& text);

// Command-line check of a finite number from min to max that names the limit plainly ("is above 1000").
CLI::Validator NumberWithin(double min, double max);

// Local wall-clock time "HH:MM:SS" for live lines.
std::string ClockTime();

}  // namespace ri1100::app
