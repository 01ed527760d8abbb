// lc1100 commands of the autosampler:
//   tray vial REF              the instrument's position text of a vial reference on the current bed
//   tray define [BED]          send a bed (default: the current bed) to the autosampler as its tray
//   inject METHOD VIAL VOLUME  download the method, define the tray when the current bed is not the one the
//                              autosampler was last given, wait for ready, inject, and follow the run to its
//                              end, writing a trace (CSV) as the samples arrive and a plot (SVG) at the end into
//                              the data directory's data/ folder (see RunFiles.h); Ctrl-C, SIGTERM or a reader
//                              of the output that goes away stops the run on every module and keeps both
// and the autosampler's line of `lc1100 status`.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

class CRI1100VidevuvAutoSampler;

// Adds "inject" to the app and "vial" and "define" to its "tray" command (added before).
void AddSamplerCommands(CLI::App& app);

namespace ri1100::app {

// The autosampler of the open connection, initialised; null when the instrument has none.
std::unique_ptr<CRI1100VidevuvAutoSampler> OpenSampler();

// Sends the current bed as the tray when the sampler takes tray positions and was not last given that bed as
// it stands now.
void DefineTrayWhenChanged(CRI1100VidevuvAutoSampler& sampler);

// The autosampler's part of a method with the sample's vial and volume filled in, as the injection start
// sends it (so the thermostat's set point goes down before the wait for ready); fails naming what was not
// taken.
void DownloadSampleMethod(CRI1100VidevuvAutoSampler& sampler, const std::string& path, const std::string& vial,
                          float volume);

// One status poll of the autosampler as a line: "Sampler: idle, thermostat 4.0 °C, ready", or with "not
// ready: " and its texts, and ", in error" with the error's text when it reports one ("Sampler: no answer to
// the status query" when its reply could not be read). The state found is logged when it changed.
std::string SamplerStatusLine(CRI1100VidevuvAutoSampler& sampler);

}  // namespace ri1100::app
