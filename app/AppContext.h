// What every lc1100 command shares: the data directory, the settings store, the logbook, the operator
// sinks on the terminal, the clock, and the connection to the instrument.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace ri1100::app {

struct Options {
    std::string home;     // data directory override
    std::string address;  // instrument address for this run, instead of the configured one
    bool trace = false;   // link trace into the logbook
    double speed = 1.0;   // accelerated clock, built-in simulator only
    bool quiet = false;
    bool fresh = false;  // the built-in simulator starts as a new instrument instead of where it was left
};

Options& GlobalOptions();

// Adds the global options to the top-level app.
void AddGlobalOptions(CLI::App& app);

// Opens the data directory, settings store and logbook, installs the terminal sinks, registers the
// built-in simulator. Called once, before a subcommand runs.
void StartHost();

// The address lc1100 connects to: --address, else the configured address of the module holding the PC
// connection ("Inlets\\InletKernel\\Addresses\\<module>", default "hpib7,22").
std::string InstrumentAddress();

// Opens the control connection (once) and prints which instrument it is, e.g.
// "Instrument: built-in simulator (hpib7,22)". Throws CLI::RuntimeError with the reason on failure.
void ConnectInstrument();

// "built-in simulator" / "tcp://..." of the open connection.
std::string InstrumentDescription();
bool InstrumentIsSimulator();

// Prints a line unless --quiet.
void Say(const std::string& line);

// Path of a new file in the data directory's data/ folder.
std::string DataFilePath(const std::string& fileName);

}  // namespace ri1100::app
