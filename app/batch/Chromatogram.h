// A sample's chromatograms from its diode-array scans, and the sample's plot: the absorbance at chosen
// wavelengths and the max-plot above, the pump's pressure and %B beneath on the same time axis, and a
// footer that says where the data came from.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "app/batch/Peaks.h"

namespace ri1100::batch {

// One signal over the run; values may hold NaN where a scan did not cover the signal (left as a gap).
struct Signal {
    std::string label;  // "254 nm", "Max plot"
    std::vector<double> timeMin;
    std::vector<double> values;  // mAU
};

// Builds chromatograms scan by scan: each chosen wavelength as the mean absorbance over a band of
// bandwidthNm around it (the nearest wavelength when the band holds none, if it lies within the band's
// width), and the max-plot: the highest absorbance of each scan over all its wavelengths.
class ChromatogramBuilder {
public:
    explicit ChromatogramBuilder(std::vector<double> wavelengthsNm, double bandwidthNm = 4.0);
    // intensities in absorbance units (AU), as the raw files hold them; stored in mAU.
    void AddScan(double timeMin, std::span<const float> wavelengthsNm, std::span<const float> intensitiesAu);
    // The wavelengths in the order given, then the max-plot.
    const std::vector<Signal>& Signals() const { return signals_; }

private:
    std::vector<double> wavelengthsNm_;
    double bandwidthNm_;
    std::vector<Signal> signals_;
};

// The chromatograms of a raw data file; error says why when the file cannot be read.
std::vector<Signal> ChromatogramsOfRawFile(const std::string& path, const std::vector<double>& wavelengthsNm,
                                           std::string& error);

struct PumpSeries {
    std::vector<double> timeMin, pressureBar, percentB;
};

struct Provenance {
    std::string title;  // the sample's name
    std::string date;
    std::string instrument;
    std::string method;
    std::string speed;  // "real time", "virtual clock", "x60"
    std::string rawFile;
};

// A self-contained SVG (no fonts or scripts from elsewhere). Peaks, when given, are marked on the first
// signal with their retention time.
std::string SampleChromatogramSvg(const std::vector<Signal>& signals, const PumpSeries& pump,
                                  const Provenance& provenance, const std::vector<Peak>& peaks = {});

// A step of 1, 2 or 5 times a power of ten that divides range into at most `ticks` parts.
double NiceStep(double range, int ticks);

}  // namespace ri1100::batch
