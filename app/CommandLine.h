// What lc1100 says about a command line it cannot take: an unknown command with the closest names, a missing
// command with the list to choose from, or CLI11's own message with where to find help.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace ri1100::app {

// The message for a command line that did not parse (argv as main got it).
std::string UsageProblem(CLI::App& app, int argc, char** argv, const CLI::ParseError& error);

// The names among `names` that `typed` is probably a misspelling of, closest first (at most three).
std::vector<std::string> ClosestNames(const std::string& typed, const std::vector<std::string>& names);

}  // namespace ri1100::app
