// lc1100 commands of the raw data files that diode-array acquisition writes (indexed mzML):
//   raw info FILE       scans, time range, wavelength range, index and checksum state
//                       (valid / invalid / unfinished)
//   raw recover FILE    makes a file left unfinished by a killed run whole again, keeping every spectrum
//                       that reached it
// FILE is taken as given, else from the data directory's data/ folder.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "host/rawdata/RawFile.h"

namespace ri1100::app {

void AddRawCommands(CLI::App& app);

// The lines "raw info" prints for a file that could be read.
std::string RawFileInfoText(const std::string& path, const RawFileSummary& summary);

}  // namespace ri1100::app
