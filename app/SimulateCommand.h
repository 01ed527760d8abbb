#pragma once

#include <CLI/CLI.hpp>

namespace ri1100::app {

// simulate [--listen HOST:PORT] [--vxi11 HOST:PORT [--portmapper]] [--modules LIST] [--fault MODULE=PLAN]
//          [--seed N]
void AddSimulateCommand(CLI::App& app);

}  // namespace ri1100::app
