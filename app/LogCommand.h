// log [-n N] [--follow]: the last lines of the logbook, and with --follow what is added to it from then on.
#pragma once

#include <CLI/CLI.hpp>

namespace ri1100::app {

void AddLogCommand(CLI::App& app);

}  // namespace ri1100::app
