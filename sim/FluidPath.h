// The liquid between the pump and the detectors: the mixer and tubing (the dwell volume), then the packed
// column, then the detector cells. The pump model pushes what it delivers into one end each step; the
// composition moves through as volume parcels, so a gradient reaches the column inlet one dwell volume later
// and the column holds the average over its own volume. Viscosity and back pressure follow the composition
// in the column at the column's temperature.
//
//   ri1100::sim::fluid::FluidPath path(ri1100::sim::fluid::LoadFluidSettings());
//   path.Fill(pumpPercent);                               // an equilibrated system
//   path.SetColumnTemperatureC(oven.TemperatureC());
//   path.Step(100, flowMlPerMin, pumpPercent);            // every model step
//   double bar = ripple.Apply(path.BackPressureBar(), flowMlPerMin, nowMs);
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "sim/Sample.h"

namespace ri1100::sim::fluid {

enum class Solvent { Water, Methanol, Acetonitrile };

// A packed column: length and inner diameter in mm, particle size in µm.
struct Column {
    double lengthMm = 150.0;
    double innerDiameterMm = 4.6;
    double particleUm = 5.0;
    // The liquid the packed column holds, ml: its empty volume times a total porosity of 0.65
    // (about 1.6 ml for 150 x 4.6 mm).
    double VolumeMl() const;
    bool operator==(const Column&) const = default;
};

// The temperatures the viscosity model holds for, °C; a temperature outside counts as the nearest of them.
inline constexpr double kMinTemperatureC = 0.0;
inline constexpr double kMaxTemperatureC = 100.0;

// Viscosity in cP of water mixed with an organic solvent, by volume fraction of the organic part (0..1), at a
// temperature in °C (held to 0..100). At 25 °C aqueous methanol and acetonitrile both pass through a maximum
// (about 1.6 cP near 45 % methanol, about 1.0 cP near 20 % acetonitrile). Warmer liquid is thinner: water
// loses about a quarter of its viscosity from 25 to 40 °C.
double MixtureViscosityCp(Solvent organic, double organicFraction, double temperatureC);
// Viscosity of a four-channel mixture (percent A..D, negative values count as 0) with the given solvents.
double MixtureViscosityCp(const std::array<double, 4>& percent, const std::array<Solvent, 4>& solvents,
                          double temperatureC);

// The pressure of tubing, mixer and damper at 1 ml/min of water at 25 °C.
constexpr double kSystemPressureBar = 3.0;
// Column back pressure in bar for a flow (ml/min) and viscosity (cP), plus the system's own pressure. Darcy's
// law: grows with length, falls with the square of the inner diameter and of the particle size; 100 bar per
// ml/min and cP for the 150 x 4.6 mm, 5 µm column.
double BackPressureBar(double flowMlPerMin, double viscosityCp, const Column& column);

struct FluidSettings {
    double dwellVolumeMl = 0.9;  // pump outlet to column inlet: mixer, damper, tubing
    Column column;
    std::array<Solvent, 4> solvents{Solvent::Water, Solvent::Acetonitrile, Solvent::Water, Solvent::Methanol};
    bool operator==(const FluidSettings&) const = default;
};

// A quaternary pump's 0.9 ml dwell volume, the 150 x 4.6 mm, 5 µm column; channels A water, B acetonitrile,
// C water, D methanol.
FluidSettings DefaultFluidSettings();
// The path of a capillary pump: the solvents of the given (analytical) settings, a 150 x 0.5 mm, 5 µm column
// and the capillary system's 5 µl dwell volume. The settings store's column and dwell volume are the
// analytical path's.
FluidSettings CapillaryFluidSettings(const FluidSettings& analytical);

// The settings store key that holds the simulator's fluid settings (below HKEY_LOCAL_MACHINE).
inline constexpr const char* kFluidSettingsKey = "Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\";
// Reads the fluid settings from the settings store, values below kFluidSettingsKey:
//   "Dwell Volume (ul)"           integer, 0 .. 10000
//   "Column Length (mm)"          integer, 10 .. 1000
//   "Column Inner Diameter (um)"  integer, 50 .. 50000
//   "Particle Size (nm)"          integer, 1000 .. 50000
//   "Solvent A" .. "Solvent D"    string: "Water", "Methanol" or "Acetonitrile" (any case)
// A missing value is written with its default; a value out of range, of the wrong kind or not one of the
// names is left as it is and the default is used.
FluidSettings LoadFluidSettings();

// The band of one compound of an injected sample in the column; after its centre left the column it keeps
// what the detectors need to see the rest of the peak pass.
struct Band {
    int compound = 0;            // index in sample::Compounds()
    double amountUg = 0;         // injected
    double position = 0;         // centre: 0 column inlet .. 1 outlet
    double plugVarianceMl2 = 0;  // of the injected plug, as focused at the column inlet
    double elutedAtMl = -1;      // delivered volume at which the centre left the column; -1 while inside
    double widthMl = 0;          // standard deviation at the outlet, once eluted
};

class FluidPath {
public:
    // Everything needed to put a path back where it was. Parcels run from the pump outlet (first) to the
    // detector end (last); their volumes add up to the dwell volume plus the column volume.
    struct State {
        std::vector<double> parcelVolumesMl;
        std::vector<std::array<double, 4>> parcelPercent;  // A..D, adding up to 100
        std::array<double, 4> deliveredPercent{};          // what the pump delivered last
        double flowMlPerMin = 0;
        double columnTemperatureC = 25;
        double deliveredMl = 0;
        std::vector<Band> bands;
    };

    // Bands the column holds at most; an injection beyond that pushes the oldest out.
    static constexpr std::size_t kMaxBands = 200;
    // An eluted band is forgotten this many standard deviations after its centre passed the detector.
    static constexpr double kBandTailSigmas = 8.0;

    // The dwell volume and the column each hold at most about twice this many parcels, whatever the steps.
    static constexpr std::size_t kParcelResolution = 100;

    // The path starts filled with channel A.
    explicit FluidPath(FluidSettings settings = DefaultFluidSettings());

    const FluidSettings& Settings() const { return settings_; }
    // The whole path filled with one composition, as after a long equilibration.
    void Fill(const std::array<double, 4>& percent);
    // The pump delivers percent A..D (negative counts as 0; the rest is scaled to 100) at a flow for dtMs:
    // that much liquid enters the dwell volume and as much leaves the column. At zero flow nothing moves.
    void Step(std::int64_t dtMs, double flowMlPerMin, const std::array<double, 4>& percent);
    void SetColumnTemperatureC(double temperatureC);
    double ColumnTemperatureC() const { return temperatureC_; }

    // Percent A..D, adding up to 100.
    std::array<double, 4> CompositionAtColumnInlet() const;
    std::array<double, 4> CompositionInColumn() const;    // averaged over the column volume
    std::array<double, 4> CompositionAtDetector() const;  // leaving the column
    // Viscosity of the liquid in the column at the column temperature.
    double ColumnViscosityCp() const;
    // Back pressure at the flow of the last step, from the column's viscosity.
    double BackPressureBar() const;
    // Minutes a change of composition takes from the pump to the column inlet (infinity at no flow).
    double DwellDelayMin(double flowMlPerMin) const;
    std::size_t ParcelCount() const { return dwell_.parcels.size() + column_.parcels.size(); }
    // The liquid the path holds from the pump outlet to the detector end, and the most one parcel holds, ml.
    double VolumeMl() const { return dwell_.capacityMl + column_.capacityMl; }
    double ParcelVolumeMl() const { return dwell_.maxParcelMl; }
    // The largest difference (percent, any channel) between a composition and the liquid at the column inlet,
    // in the column (its average) or at the detector: 0 once the path holds only that liquid.
    double DifferencePercent(const std::array<double, 4>& percent) const;

    // --- Sample bands ---
    // An injection: the plug (µl) of a vial's content enters the column inlet as one band per compound. Each
    // step moves a band's centre by the delivered volume / (column volume x (1 + k)), k from the liquid where
    // the centre is; the width at the outlet follows from the plate count, with the plug's own variance
    // (narrowed by the retention at the inlet).
    void Inject(const sample::VialContent& content, double volumeUl);
    const std::vector<Band>& Bands() const { return bands_; }
    // Liquid delivered through the path since it was made, ml.
    double DeliveredMl() const { return deliveredMl_; }
    // Theoretical plates of the column at a flow: a reduced plate height 1 + 2/v + 0.1 v of the reduced
    // velocity v (diffusion coefficient 1e-9 m2/s), about 15,000 for 150 x 4.6 mm, 5 µm at 1 ml/min.
    double PlateCount(double flowMlPerMin) const;
    // Organic fraction (methanol and acetonitrile, 0..1) of a composition with this path's solvents.
    double OrganicFraction(const std::array<double, 4>& percent) const;
    // Concentration (µg/ml) of every compound of sample::Compounds() in the liquid leaving the column.
    void ConcentrationsAtDetector(std::vector<double>& ugPerMl) const;
    // How long a detector may step and still draw each peak: -1 when no band is in the path; a tenth of the
    // narrowest peak's width (5 ms to 1 s) while a peak passes; else half the time until the next peak's front
    // arrives at the present flow (at most kQuietBandMs, which is also the step when nothing flows).
    static constexpr std::int64_t kQuietBandMs = 60 * 1000;
    std::int64_t DetectorStepMs() const;

    State GetState() const;
    // Restores a state (to within rounding). Parcels with no or invalid volume are skipped; when the volumes
    // do not add up to this path's volume (other settings), the detector end is cut or extended with its last
    // composition.
    void SetState(const State& state);

private:
    struct Parcel {
        double volumeMl;
        std::array<double, 4> percent;
    };
    // One stretch of the path, parcels from its upstream end (front) to its downstream end (back), with running
    // totals so that a step costs the same however many parcels there are.
    struct Segment {
        std::deque<Parcel> parcels;
        double capacityMl = 0;
        double maxParcelMl = 0;
        double heldMl = 0;
        std::array<double, 4> amount{};  // sum of volume x percent

        // Liquid entering at the upstream end; it joins the newest parcel while that stays small (or is the
        // same liquid).
        void Enter(const Parcel& parcel);
        // What is beyond the capacity leaves at the downstream end into the next segment (null: out of the
        // path), oldest first.
        void Overflow(Segment* downstream);
        void Recount();
        std::array<double, 4> Average() const;
    };
    void Refill(std::deque<Parcel> parcels);
    // Percent A..D of the liquid `pathMl` from the pump outlet (before this step's liquid moved); below 0
    // it is the liquid being delivered.
    std::array<double, 4> PercentAtPathMl(double pathMl) const;
    void MoveBands(double movedMl);
    // Where a band's centre will leave the column (delivered volume) and its width there.
    void Elution(const Band& band, double& atMl, double& widthMl) const;

    FluidSettings settings_;
    Segment dwell_;
    Segment column_;
    std::array<double, 4> delivered_{100, 0, 0, 0};
    double flowMlPerMin_ = 0;
    double temperatureC_ = 25;
    unsigned stepsSinceRecount_ = 0;
    double deliveredMl_ = 0;
    std::vector<Band> bands_;
};

// The pressure ripple of a reciprocating pump: one pulse per piston stroke (20 µl, so 50 per minute at
// 1 ml/min), about 0.7 % of the pressure, with a small seeded noise on top. Calls with the same seed, inputs
// and times give the same values. At zero flow the pressure is returned unchanged.
class PressureRipple {
public:
    static constexpr double kStrokeVolumeMl = 0.020;
    static constexpr double kRippleFraction = 0.007;  // amplitude of the stroke pulse, of the pressure
    static constexpr double kNoiseFraction = 0.001;   // standard deviation of the noise, of the pressure

    explicit PressureRipple(std::uint32_t seed);
    // The pressure as the sensor shows it at nowMs (the piston phase advances with the flow between calls).
    double Apply(double pressureBar, double flowMlPerMin, std::int64_t nowMs);

private:
    double Noise();

    std::mt19937 random_;
    double phase_ = 0;  // piston cycle, 0..1
    std::int64_t lastMs_ = 0;
    bool started_ = false;
};

}  // namespace ri1100::sim::fluid
