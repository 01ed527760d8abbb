// What the two simulated UV detectors (sim/models/UVDetectorModel.h, DiodeArrayModel.h) share: the lamp with
// its ignition and warm-up, the balance (the reference the absorbance is measured against), the light the
// liquid leaving the column absorbs, the response filter and the seeded noise.
//
// Absorbance at a wavelength, mAU, of the liquid in the 10 mm cell:
//   1000 * (sum over compounds of absorptivity(nm) * concentration (µg/ml))
//   + 1000 * (sum over methanol and acetonitrile of (fraction now - fraction at balance) * solvent(nm))
//   + drift: the lamp's warm-up (kWarmUpDriftMau falling with kWarmUpDriftTauMin after ignition) and
//     kDriftMauPerHour, both counted from the balance
//   + noise: seeded, kNoiseMau at one second of response, more at short response times and in the deep UV.
// The solvents absorb only at low wavelengths: 1 cm of acetonitrile exp(-(nm - 190) / 6) AU, of methanol
// exp(-(nm - 205) / 8) AU (at most 3 AU each), water nothing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/Engine.h"
#include "sim/FluidPath.h"

namespace ri1100::sim::optics {

// Absorbance of 1 cm of a pure solvent, AU.
double SolventAbsorbanceAu(fluid::Solvent solvent, double nm);

// Fractions (0..1) of the organic solvents in a liquid: [0] methanol, [1] acetonitrile.
using OrganicFractions = std::array<double, 2>;
OrganicFractions OrganicFractionsOf(const std::array<double, 4>& percent,
                                    const std::array<fluid::Solvent, 4>& solvents);
double OrganicAbsorbanceAu(const OrganicFractions& fractions, double nm);

inline constexpr double kWarmUpDriftMau = 2.0;
inline constexpr double kWarmUpDriftTauMin = 5.0;
inline constexpr double kDriftMauPerHour = 0.3;
inline constexpr double kNoiseMau = 0.01;

// A deuterium lamp: switched on, it ignites, then warms up; the detector is not ready until it has.
class Lamp {
public:
    Lamp(std::int64_t ignitionMs, std::int64_t warmUpMs) : ignitionMs_(ignitionMs), warmUpMs_(warmUpMs) {}
    bool On() const { return on_ != 0; }
    void Switch(bool on, std::int64_t nowMs);
    bool Igniting(std::int64_t nowMs) const { return On() && nowMs - onSinceMs_ < ignitionMs_; }
    bool WarmingUp(std::int64_t nowMs) const { return On() && !Igniting(nowMs) && nowMs - onSinceMs_ < warmUpMs_; }
    // Light to measure with: on and ignited.
    bool Lit(std::int64_t nowMs) const { return On() && !Igniting(nowMs); }
    std::int64_t LitSinceMs() const { return onSinceMs_ + ignitionMs_; }
    // Milliseconds until ignition or warm-up ends; -1 when neither is ahead.
    std::int64_t MsToNextChange(std::int64_t nowMs) const;
    void Visit(StateVisitor& visitor);

private:
    std::int64_t ignitionMs_;
    std::int64_t warmUpMs_;
    bool on_ = false;
    std::int64_t onSinceMs_ = -1;
};

// The liquid the detector saw at its last balance, and when.
struct Balance {
    OrganicFractions fractions{};
    std::int64_t atMs = 0;
    void Visit(StateVisitor& visitor);
};

// Drift (mAU) at nowMs of a lamp lit since litSinceMs, counted from the balance.
double DriftMau(std::int64_t nowMs, std::int64_t litSinceMs, std::int64_t balanceMs);

// A unit normal deviate for (seed, index): the same numbers on every platform, with no state to save.
double Noise(std::uint64_t seed, std::uint64_t index);

// First-order response: 10 to 90 % of a step in `responseS` (time constant responseS / 2.2), an exact update
// for an input held over the step.
double FilterFactor(double responseS, std::int64_t dtMs);

// The concentrations and solvent fractions at the detector after its response filter (what the absorbance
// is computed from: the absorbance is linear in them, so filtering them filters every wavelength).
inline constexpr double kMaxCellUgPerMl = 1e9;
struct FilteredLiquid {
    std::vector<double> ugPerMl;  // per compound of sample::Compounds()
    OrganicFractions fractions{};
    // Follows the liquid leaving the path's column over dtMs.
    void Follow(const fluid::FluidPath& path, double responseS, std::int64_t dtMs);
    void Visit(StateVisitor& visitor);
};

}  // namespace ri1100::sim::optics
