// lc1100 run SAMPLES.csv: runs a sample list on the instrument and writes the batch report.
#pragma once

#include <CLI/CLI.hpp>

void AddRunCommand(CLI::App& app);
