// lc1100 commands of the UV detector and the diode array detector:
//   lamp on|off [UV|DAD]            switch the lamp of one detector, or of every detector the instrument has
//                                   (the default), and show where each one is left (a lamp switched on ignites
//                                   and warms up before its detector is ready)
//   acquire METHOD VIAL VOLUME --out FILE.mzML
//                                   download the method to every module, switch pump and lamps on where they
//                                   are off, wait for ready, inject, and record the diode array's spectra for
//                                   the whole run into FILE (indexed mzML, finished and checked at the end),
//                                   with a live status line; an existing FILE is refused before anything is
//                                   sent; Ctrl-C or SIGTERM stops the run on every module and finishes FILE
//                                   with the spectra it holds
// and the detectors' lines of `lc1100 status`.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

class CRI1100VidevuvUVDetector;
class CRI1100VidevuvPDADetector;

namespace ri1100::app {

// Adds "lamp" and "acquire" to the app.
void AddDetectorCommands(CLI::App& app);

// The detectors of the open connection, initialised; null when the instrument has none.
std::unique_ptr<CRI1100VidevuvUVDetector> OpenUVDetector();
std::unique_ptr<CRI1100VidevuvPDADetector> OpenDiodeArray();

// One status poll of a detector as a line:
//   "UV:     lamp on, 254 nm, ready"
//   "DAD:    lamp off, 190 to 600 nm by 2.0 nm, idle, 0 scans, not ready: HP1100 PDA :- UV Lamp Off,VIS Lamp Off"
// with ", in error" and the error's text when the detector reports one, and "no answer to the status query"
// when it gave none. The diode array's run state is "idle" (the module's PRERUN), "run", "post-run",
// "error run", or "reading" while the spectra of a run that has ended are still being read; its scans are
// those this process has read from it in the current run.
std::string UVStatusLine(CRI1100VidevuvUVDetector& uv);
std::string DiodeArrayStatusLine(CRI1100VidevuvPDADetector& dad);

// The lines of every detector the open connection has, and what they found.
struct DetectorStatus {
    std::vector<std::string> lines;  // UVStatusLine, DiodeArrayStatusLine; none without detectors
    bool inError = false;            // a detector reports an error
    bool unanswered = false;         // a detector did not answer its status query
};
DetectorStatus PollDetectorStatus();

// `lc1100 status` with the detectors: the autosampler's line (empty without one) and the detectors' lines as
// one text (lines without a final line break, as StatusText takes the autosampler's line), and the end of the
// command after the rest of the poll was found in order: kExitCommunication for a detector that did not
// answer, kExitInstrumentError for one in error.
std::string WithDetectorLines(const std::string& samplerLine, const DetectorStatus& detectors);
void FinishDetectorStatus(const DetectorStatus& detectors);

}  // namespace ri1100::app
