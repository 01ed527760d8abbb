// method check FILE: every problem of a method file, each with its file, line and column, without touching
// an instrument; for a valid method, what it sets.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace ri1100::app {

// Adds "check" to the "method" command (added before), in the place of one added earlier.
void AddMethodCheckCommand(CLI::App& app);

// The method file a name on the command line means: the name as given when that file exists, else with the
// method file extension, else the same two in the data directory's methods/ folder; the name as given when
// none exists.
std::string MethodFileOf(const std::string& name);

}  // namespace ri1100::app
