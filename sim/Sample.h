// What the simulated vials hold and how it separates: the compounds of the standard mix, each with a
// retention law and a UV spectrum, the contents of the vials, and the retention time a compound is expected
// at for a gradient, a flow and a dwell volume.
//
// Retention: log10 k = logKw - S * organic fraction (the linear solvent strength law; methanol and
// acetonitrile count alike). A band moves through the column at the speed of the liquid divided by (1 + k)
// where it is, so under a gradient it speeds up as the stronger liquid reaches it (sim/FluidPath.h moves the
// bands of an injection; PredictRetentionMin integrates the same law over an ideal plug flow).
//
// Absorbance: each compound has one to three Gaussian bands; absorptivity in AU per (µg/ml) over 1 cm of cell.
//
// Vials: every vial holds the standard mix unless the simulator's settings say otherwise, below
// fluid::kFluidSettingsKey:
//   "Blank Vials"    string: vial numbers and ranges that hold no compounds, "3, 10-12"
//   "Vial Contents"  string: vials holding their own mixture, "5: caffeine=50, uracil=5; 7: naphthalene=20"
//                    (µg/ml; compound names in any case). A vial listed here and as a blank is a blank.
// A vial's number is the one the autosampler reports for it: the vial number of a plain-vial sampler, the
// vial's number on its plate (counted down the columns) on a well-plate sampler.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ri1100::sim::sample {

struct AbsorptionBand {
    double centreNm;
    double widthNm;       // standard deviation of the Gaussian
    double absorptivity;  // AU per (µg/ml) and cm at the centre
};

struct Compound {
    const char* name;
    double logKw;  // log10 k in water
    double s;      // fall of log10 k per unit organic fraction
    std::vector<AbsorptionBand> bands;

    // k at an organic fraction (0 to 1).
    double RetentionFactor(double organicFraction) const;
    // AU per (µg/ml) and cm at a wavelength.
    double AbsorptivityAt(double nm) const;
};

// Uracil (the unretained marker), caffeine, acetophenone, nitrobenzene, naphthalene.
const std::vector<Compound>& Compounds();
// Index in Compounds() of a name (any case), or -1.
int CompoundIndex(std::string_view name);

struct Ingredient {
    int compound;                 // index in Compounds()
    double concentrationUgPerMl;  // in the vial
    bool operator==(const Ingredient&) const = default;
};
using VialContent = std::vector<Ingredient>;

// Uracil 20, caffeine 100, acetophenone 50, nitrobenzene 100, naphthalene 20 µg/ml.
VialContent StandardMix();

struct SampleSettings {
    std::set<int> blankVials;
    std::map<int, VialContent> contents;
    // What a vial holds: nothing for a blank, its own mixture, else the standard mix.
    VialContent ContentOf(int vialNumber) const;
};

inline constexpr const char* kBlankVialsValue = "Blank Vials";
inline constexpr const char* kVialContentsValue = "Vial Contents";
// "3, 10-12": false (and nothing kept) for malformed text or a number below 1 or above kMaxVialNumber.
inline constexpr int kMaxVialNumber = 10000;
bool ParseVialList(std::string_view text, std::set<int>& vials);
// "5: caffeine=50, uracil=5; 7: naphthalene=20": false for malformed text, an unknown compound or a
// concentration outside 0 to kMaxConcentrationUgPerMl.
inline constexpr double kMaxConcentrationUgPerMl = 100000;
bool ParseVialContents(std::string_view text, std::map<int, VialContent>& contents);
// Reads both values (each written empty when missing); a value that does not parse is ignored.
SampleSettings LoadSampleSettings();

// A gradient as the column sees it, for the prediction: the organic fraction the pump delivers at run times
// (minutes), linear between the points and constant before the first and after the last; a constant flow; the
// volume from the pump to the column inlet and the liquid volume of the column. The sample enters the column
// at run time 0.
struct GradientProgram {
    std::vector<std::pair<double, double>> organicAt;  // (run time min, organic fraction 0..1)
    double flowMlPerMin = 1.0;
    double dwellVolumeMl = 0.9;
    double columnVolumeMl = 1.62;
    double OrganicFractionAt(double runTimeMin) const;
};
// Run time (minutes) at which a compound's band centre leaves the column; infinity when it would take longer
// than maxMinutes.
double PredictRetentionMin(const Compound& compound, const GradientProgram& program, double maxMinutes = 1000);

}  // namespace ri1100::sim::sample
