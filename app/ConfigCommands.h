#pragma once

#include <CLI/CLI.hpp>

namespace ri1100::app {

// config list | get PATH | set PATH VALUE [--int] | delete PATH | vxi11 INTERFACE
void AddConfigCommands(CLI::App& app);

}  // namespace ri1100::app
