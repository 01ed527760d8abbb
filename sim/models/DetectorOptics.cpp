// The lamp, balance, solvent absorbance, filter and noise of the simulated UV detectors; see the header.
#include "sim/models/DetectorOptics.h"

#include <algorithm>
#include <cmath>

#include "sim/Sample.h"

namespace ri1100::sim::optics {

namespace {

// The exponentials below grow without bound towards short wavelengths, so each solvent is capped
// here: acetonitrile at 180 nm would give exp(10/6), about 5.3 AU, and is held at 3.
constexpr double kMaxSolventAu = 3.0;

// Spreads each input bit over the whole word by wrapping unsigned arithmetic, so that consecutive
// indices give unrelated values; Noise cuts the result into four parts and needs all of them well
// mixed.
std::uint64_t SplitMix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

double SolventAbsorbanceAu(fluid::Solvent solvent, double nm) {
    switch (solvent) {
    case fluid::Solvent::Acetonitrile:
        return std::min(kMaxSolventAu, std::exp(-(nm - 190.0) / 6.0));
    case fluid::Solvent::Methanol:
        return std::min(kMaxSolventAu, std::exp(-(nm - 205.0) / 8.0));
    case fluid::Solvent::Water:
        break;
    }
    return 0.0;
}

// Shares are taken of the sum, not of 100, and channels with the same solvent add up: 60, 30, 0,
// 30 with methanol on the second and fourth gives methanol 60/120 = 0.5. Negative and non-finite
// percentages count as zero.
OrganicFractions OrganicFractionsOf(const std::array<double, 4>& percent,
                                    const std::array<fluid::Solvent, 4>& solvents) {
    OrganicFractions fractions{};
    double total = 0;
    for (double value : percent) total += std::isfinite(value) ? std::max(0.0, value) : 0.0;
    // With nothing flowing in any channel the division below would yield NaN; zero fractions are
    // returned instead.
    if (!(total > 0)) return fractions;
    for (std::size_t channel = 0; channel < 4; ++channel) {
        const double share = std::isfinite(percent[channel]) ? std::max(0.0, percent[channel]) / total : 0.0;
        if (solvents[channel] == fluid::Solvent::Methanol) fractions[0] += share;
        if (solvents[channel] == fluid::Solvent::Acetonitrile) fractions[1] += share;
    }
    // Rounding in the summed shares can pass 1 by a hair, outside the range the state visitor is
    // given.
    for (double& fraction : fractions) fraction = std::min(fraction, 1.0);
    return fractions;
}

double OrganicAbsorbanceAu(const OrganicFractions& fractions, double nm) {
    return fractions[0] * SolventAbsorbanceAu(fluid::Solvent::Methanol, nm) +
           fractions[1] * SolventAbsorbanceAu(fluid::Solvent::Acetonitrile, nm);
}

// Switching on a lit lamp keeps its start time, so ignition and warm-up do not begin again.
void Lamp::Switch(bool on, std::int64_t nowMs) {
    if (on && !On()) onSinceMs_ = nowMs;
    on_ = on;
}

// The remaining time is strictly positive, since a phase that ends exactly now falls through to
// the next; -1 means no change is due.
std::int64_t Lamp::MsToNextChange(std::int64_t nowMs) const {
    if (!On()) return -1;
    const std::int64_t since = nowMs - onSinceMs_;
    if (since < ignitionMs_) return ignitionMs_ - since;
    if (since < warmUpMs_) return warmUpMs_ - since;
    return -1;
}

void Lamp::Visit(StateVisitor& visitor) {
    visitor.Flag("lamp.on", on_);
    visitor.Moment("lamp.onSinceMs", onSinceMs_);
}

void Balance::Visit(StateVisitor& visitor) {
    visitor.Number("balance.methanol", fractions[0], {0, 1});
    visitor.Number("balance.acetonitrile", fractions[1], {0, 1});
    visitor.Moment("balance.atMs", atMs);
}

// Drift is relative to the balance, so it is zero at that moment. Times before ignition count as
// the moment of ignition.
double DriftMau(std::int64_t nowMs, std::int64_t litSinceMs, std::int64_t balanceMs) {
    auto warm = [litSinceMs](std::int64_t atMs) {
        const double minutes = static_cast<double>(std::max<std::int64_t>(0, atMs - litSinceMs)) / 60000.0;
        return kWarmUpDriftMau * std::exp(-minutes / kWarmUpDriftTauMin);
    };
    const double hours = static_cast<double>(nowMs - balanceMs) / 3.6e6;
    return warm(nowMs) - warm(balanceMs) + kDriftMauPerHour * hours;
}

// The same seed and index repeat the same value. The sum has mean 2 and variance 4/12, hence the
// scaling; results stay within about 3.46 of zero.
double Noise(std::uint64_t seed, std::uint64_t index) {
    // Four 16-bit uniforms of one hash, centred and scaled to unit variance: close enough to normal.
    const std::uint64_t bits = SplitMix(seed * 0x100000001b3ULL ^ index * 0xd6e8feb86659fd93ULL);
    double sum = 0;
    for (int part = 0; part < 4; ++part) sum += static_cast<double>((bits >> (16 * part)) & 0xffff) / 65536.0;
    return (sum - 2.0) * std::sqrt(3.0);
}

// A first-order filter rises from 10 to 90 % in 2.2 time constants: a response of 2.2 s and a 1000
// ms step give 0.63. No elapsed time changes nothing; a zero response follows at once.
double FilterFactor(double responseS, std::int64_t dtMs) {
    if (dtMs <= 0) return 0.0;
    const double tauS = responseS / 2.2;
    if (!(tauS > 0)) return 1.0;
    return 1.0 - std::exp(-static_cast<double>(dtMs) / 1000.0 / tauS);
}

void FilteredLiquid::Follow(const fluid::FluidPath& path, double responseS, std::int64_t dtMs) {
    std::vector<double> now;
    path.ConcentrationsAtDetector(now);
    const OrganicFractions liquid = OrganicFractionsOf(path.CompositionAtDetector(), path.Settings().solvents);
    const double factor = FilterFactor(responseS, dtMs);
    // Compounds seen for the first time start from zero and rise through the filter.
    ugPerMl.resize(now.size(), 0.0);
    // Held to what the saved state takes, whatever a band or the rounding gives.
    for (std::size_t i = 0; i < now.size(); ++i)
        ugPerMl[i] =
            std::clamp(ugPerMl[i] + (std::min(now[i], kMaxCellUgPerMl) - ugPerMl[i]) * factor, 0.0, kMaxCellUgPerMl);
    for (std::size_t i = 0; i < 2; ++i)
        fractions[i] = std::clamp(fractions[i] + (liquid[i] - fractions[i]) * factor, 0.0, 1.0);
}

void FilteredLiquid::Visit(StateVisitor& visitor) {
    // Gives every compound an entry even before the first Follow, so the visited names do not
    // depend on what has run.
    ugPerMl.resize(sample::Compounds().size(), 0.0);
    for (std::size_t i = 0; i < ugPerMl.size(); ++i)
        visitor.Number("cell." + std::string(sample::Compounds()[i].name), ugPerMl[i], {0, kMaxCellUgPerMl});
    visitor.Number("cell.methanol", fractions[0], {0, 1});
    visitor.Number("cell.acetonitrile", fractions[1], {0, 1});
}

}  // namespace ri1100::sim::optics
