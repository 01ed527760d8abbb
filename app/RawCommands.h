// lc1100 commands of the raw data files that diode-array acquisition writes (indexed mzML):
//   raw info FILE       scans, time range, wavelength range, index and checksum state
//                       (valid / invalid / unfinished); with --svg PLOT also a plot of the file: the
//                       chromatograms at the wavelengths of --wavelength NM (repeatable) and the max-plot
//                       (each scan's highest absorbance) against time, and with --time MIN the spectrum of
//                       the scan nearest that time
//   raw recover FILE    makes a file left unfinished by a killed run whole again, keeping every spectrum
//                       that reached it
// FILE is taken as given, else from the data directory's data/ folder.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/rawdata/RawFile.h"

namespace ri1100::app {

void AddRawCommands(CLI::App& app);

// The lines "raw info" prints for a file that could be read.
std::string RawFileInfoText(const std::string& path, const RawFileSummary& summary);

// What the plot of a raw file shows.
struct RawPlotRequest {
    std::vector<double> wavelengthsNm;      // chromatograms at these wavelengths (and always the max-plot)
    std::optional<double> spectrumTimeMin;  // the spectrum of the scan nearest this time
};

// The plot of a raw file as a self-contained SVG: the chromatograms, and the spectrum below them when asked
// for. Empty, with error saying why, for a file without scans, a wavelength outside the file's range or a time
// outside its run.
std::string RawFilePlotSvg(const std::string& path, const RawPlotRequest& request, std::string& error);

}  // namespace ri1100::app
