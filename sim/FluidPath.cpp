// The liquid path of the simulated stack; behaviour in the header.
#include "sim/FluidPath.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "host/Registry.h"
#include "host/Text.h"
#include "sim/Engine.h"

namespace ri1100::sim::fluid {

namespace {

// Viscosity (cP, 25 °C) of water-organic mixtures at 0, 10, ... 100 % organic by volume.
constexpr std::array<double, 11> kMethanolWater = {0.89, 1.18, 1.40, 1.56, 1.62, 1.62, 1.54, 1.36, 1.12, 0.84, 0.55};
constexpr std::array<double, 11> kAcetonitrileWater = {0.89, 0.98, 1.01, 0.98, 0.92, 0.83,
                                                       0.73, 0.63, 0.53, 0.44, 0.35};
// Both curves start with this value, so they agree for pure water whichever organic solvent is
// named.
constexpr double kWaterViscosityCp = kMethanolWater[0];

// Temperature dependence (Andrade): viscosity(T) = viscosity(25 °C) * exp(B * (1/T - 1/298.15 K)). B in kelvin
// of the pure liquids, mixed by volume fraction; aqueous methanol near its viscosity maximum is a little more
// sensitive than the straight mix (the excess, times 4 * water fraction * methanol fraction).
struct SolventData {
    Solvent solvent;
    const char* name;
    double andradeK;
};
// Water has to stay first: AndradeK and SolventName fall back to the first entry for a solvent
// that is not listed.
constexpr SolventData kSolvents[] = {
    {Solvent::Water, "Water", 1925.0},  // 0.89 cP at 25 °C, 0.65 at 40 °C
    {Solvent::Methanol, "Methanol", 1200.0},
    {Solvent::Acetonitrile, "Acetonitrile", 850.0},
};
// 4 * water * methanol is 1 for a half and half mix, so this is the largest excess: B is then
// 962.5 + 600 + 250 = 1812.5 K.
constexpr double kMethanolWaterExcessK = 250.0;
constexpr double kReferenceK = 298.15;

// Flow resistance of the reference column (150 mm x 4.6 mm, 5 µm): bar per ml/min and cP.
constexpr double kReferenceResistance = 100.0;
constexpr double kTotalPorosity = 0.65;

// Two compositions closer than this (percent, any channel) are the same liquid.
constexpr double kSamePercent = 1e-9;
// A parcel smaller than this (ml) is gone.
constexpr double kNoVolumeMl = 1e-12;

double AndradeK(Solvent solvent) {
    for (const SolventData& data : kSolvents)
        if (data.solvent == solvent) return data.andradeK;
    return kSolvents[0].andradeK;
}

// The factor viscosity(T) / viscosity(25 °C) for fractions of water, methanol and acetonitrile (adding to 1).
double TemperatureFactor(double water, double methanol, double acetonitrile, double temperatureC) {
    // NaN would pass through std::clamp unchanged, so it is replaced first; an infinite
    // temperature becomes 25 °C too.
    if (!std::isfinite(temperatureC)) temperatureC = 25.0;
    const double kelvin = std::clamp(temperatureC, kMinTemperatureC, kMaxTemperatureC) + 273.15;
    const double b = water * AndradeK(Solvent::Water) + methanol * AndradeK(Solvent::Methanol) +
                     acetonitrile * AndradeK(Solvent::Acetonitrile) + 4.0 * water * methanol * kMethanolWaterExcessK;
    // At 25 °C the exponent is 0 and the factor 1. Water at 40 °C gives exp(1925 * -0.000161),
    // about 0.73.
    return std::exp(b * (1.0 / kelvin - 1.0 / kReferenceK));
}

double Binary25(Solvent organic, double organicFraction) {
    if (organic == Solvent::Water) return kWaterViscosityCp;
    const auto& table = organic == Solvent::Methanol ? kMethanolWater : kAcetonitrileWater;
    if (!std::isfinite(organicFraction)) organicFraction = 0;
    const double position = std::clamp(organicFraction, 0.0, 1.0) * 10.0;
    // Held to 9 so that 100 % organic uses the last stretch with part = 1 instead of reading past
    // the table. For 55 % methanol the position is 5.5, which gives 1.62 + (1.54 - 1.62) * 0.5 =
    // 1.58 cP.
    const std::size_t below = std::min<std::size_t>(static_cast<std::size_t>(position), 9);
    const double part = position - static_cast<double>(below);
    return table[below] + (table[below + 1] - table[below]) * part;
}

double Share(double percent) { return std::isfinite(percent) ? std::max(0.0, percent) : 0.0; }

// Percent A..D with negative (or invalid) channels as 0, scaled to add up to 100; nothing at all is A.
std::array<double, 4> Normalised(const std::array<double, 4>& percent) {
    std::array<double, 4> result{};
    double total = 0;
    for (std::size_t channel = 0; channel < 4; ++channel) {
        result[channel] = Share(percent[channel]);
        total += result[channel];
    }
    // Catches four unused channels as well as a sum that overflowed to infinity, so the division
    // below has a usable total.
    if (!(total > 0) || !std::isfinite(total)) return {100, 0, 0, 0};
    if (std::abs(total - 100.0) < 1e-12) return result;  // a stored composition comes back bit for bit
    // {30, 30, -1, -1} becomes {50, 50, 0, 0}. The limit of 100 takes off what rounding may add.
    for (double& value : result) value = std::min(100.0, value * 100.0 / total);
    return result;
}

// Compares channels, not solvents: two channels that carry the same solvent still count as
// different liquids.
bool SameLiquid(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    for (std::size_t channel = 0; channel < 4; ++channel)
        if (std::abs(a[channel] - b[channel]) > kSamePercent) return false;
    return true;
}

// Adds volume of one composition to an accumulated (volume, composition) pair.
void Mix(double& volumeMl, std::array<double, 4>& percent, double addedMl, const std::array<double, 4>& added) {
    const double total = volumeMl + addedMl;
    // Two empty volumes leave the pair as it is and avoid a division by zero.
    if (!(total > 0)) return;
    // Held to 0..100: a mix of two liquids of 100 % may round to a little more.
    for (std::size_t channel = 0; channel < 4; ++channel)
        percent[channel] = std::clamp((percent[channel] * volumeMl + added[channel] * addedMl) / total, 0.0, 100.0);
    // Set last, because the loop weights the old composition with the old volume. 1 ml at 20 % and
    // 3 ml at 40 % give 4 ml at 35 %.
    volumeMl = total;
}

// Also used for lengths, diameters, amounts and widths: whatever is not finite and above zero
// counts as 0, so a bad number does not spread through the calculations.
double VolumeOrZero(double volumeMl) { return std::isfinite(volumeMl) && volumeMl > 0 ? volumeMl : 0.0; }

// --- Settings store ---

// An integer setting below kFluidSettingsKey, in the unit its name gives; perUnit converts to the field's unit.
struct IntegerSetting {
    const char* name;
    int minimum;
    int maximum;
    // Stored number times perUnit gives the field: 1000 ul * 0.001 is 1 ml.
    double perUnit;
    // Returns a reference into the settings it is given, so one table entry serves both to set a
    // loaded value and to read the default.
    double& (*field)(FluidSettings&);
};
// The minimums above zero for diameter and particle size matter beyond plausibility:
// BackPressureBar divides by both.
constexpr IntegerSetting kIntegerSettings[] = {
    {"Dwell Volume (ul)", 0, 10000, 1e-3, [](FluidSettings& s) -> double& { return s.dwellVolumeMl; }},
    {"Column Length (mm)", 10, 1000, 1.0, [](FluidSettings& s) -> double& { return s.column.lengthMm; }},
    {"Column Inner Diameter (um)", 50, 50000, 1e-3,
     [](FluidSettings& s) -> double& { return s.column.innerDiameterMm; }},
    {"Particle Size (nm)", 1000, 50000, 1e-3, [](FluidSettings& s) -> double& { return s.column.particleUm; }},
};
// The position is the channel number and has to match the index into FluidSettings::solvents.
constexpr const char* kSolventSettings[] = {"Solvent A", "Solvent B", "Solvent C", "Solvent D"};

// The name is joined directly to the key, with no separator put in between.
std::string SettingPath(const char* name) { return std::string(kFluidSettingsKey) + name; }

// True when the value exists with the other kind (so it is not replaced by the default).
bool StoredAsString(const std::string& path) {
    std::string text;
    return ReadRegistryPath(path, text, HKEY_LOCAL_MACHINE) != 0;
}
bool StoredAsInteger(const std::string& path) {
    int number = 0;
    return ReadRegistryPath(path, number, HKEY_LOCAL_MACHINE) != 0;
}

// Leaves `solvent` alone when no name matches; LoadFluidSettings relies on this to keep the
// default.
bool SolventNamed(const std::string& name, Solvent& solvent) {
    for (const SolventData& data : kSolvents) {
        if (EqualsIgnoreCase(TrimCopy(name), data.name)) {
            solvent = data.solvent;
            return true;
        }
    }
    return false;
}

const char* SolventName(Solvent solvent) {
    for (const SolventData& data : kSolvents)
        if (data.solvent == solvent) return data.name;
    return kSolvents[0].name;
}

}  // namespace

// The liquid volume between the particles and in their pores, not that of the empty tube. mm³ /
// 1000 is ml: 150 mm x 4.6 mm gives 2.49 ml * 0.65 = 1.62 ml. A dimension that is invalid makes
// the volume 0.
double Column::VolumeMl() const {
    const double radiusMm = VolumeOrZero(innerDiameterMm) / 2.0;
    return std::numbers::pi * radiusMm * radiusMm * VolumeOrZero(lengthMm) / 1000.0 * kTotalPorosity;
}

double MixtureViscosityCp(Solvent organic, double organicFraction, double temperatureC) {
    // With Water as the organic part the fraction is forced to 0, so the temperature factor is
    // that of pure water.
    const double fraction = organic == Solvent::Water ? 0.0 : std::clamp(Share(organicFraction), 0.0, 1.0);
    const double methanol = organic == Solvent::Methanol ? fraction : 0.0;
    const double acetonitrile = organic == Solvent::Acetonitrile ? fraction : 0.0;
    return Binary25(organic, fraction) * TemperatureFactor(1.0 - fraction, methanol, acetonitrile, temperatureC);
}

// Sums the channels by solvent, so channels with the same solvent add up. Whatever is neither
// methanol nor acetonitrile counts as water, through `total` alone.
double MixtureViscosityCp(const std::array<double, 4>& percent, const std::array<Solvent, 4>& solvents,
                          double temperatureC) {
    double methanol = 0, acetonitrile = 0, total = 0;
    for (std::size_t channel = 0; channel < 4; ++channel) {
        const double share = Share(percent[channel]);
        total += share;
        if (solvents[channel] == Solvent::Methanol) methanol += share;
        if (solvents[channel] == Solvent::Acetonitrile) acetonitrile += share;
    }
    const double organic = methanol + acetonitrile;
    // Without any organic solvent the weighting below would divide by zero, so pure water is
    // answered directly.
    if (!(total > 0) || !(organic > 0)) return kWaterViscosityCp * TemperatureFactor(1, 0, 0, temperatureC);
    // A ternary mixture: the two binary curves at the total organic fraction, weighted by each organic's share.
    const double fraction = organic / total;
    // For 50 water, 25 methanol and 25 acetonitrile the fraction is 0.5, and the result is (25 *
    // 1.62 + 25 * 0.83) / 50 = 1.225 cP.
    const double at25 =
        (methanol * Binary25(Solvent::Methanol, fraction) + acetonitrile * Binary25(Solvent::Acetonitrile, fraction)) /
        organic;
    return at25 * TemperatureFactor(1.0 - fraction, methanol / total, acetonitrile / total, temperatureC);
}

// Pressure is proportional to flow and viscosity. The column's diameter and particle size must be
// above zero, as both are divisors.
double BackPressureBar(double flowMlPerMin, double viscosityCp, const Column& column) {
    // Halving the particle size, or the diameter, gives four times the resistance. The reference
    // column at 1 ml/min of water at 25 °C takes 0.89 * 100 = 89 bar.
    const double resistance = kReferenceResistance * (column.lengthMm / 150.0) *
                              std::pow(4.6 / column.innerDiameterMm, 2) * std::pow(5.0 / column.particleUm, 2);
    // Scaled so that 1 ml/min of water at 25 °C gives exactly kSystemPressureBar, whatever column
    // is fitted.
    const double system = kSystemPressureBar * flowMlPerMin * viscosityCp / kWaterViscosityCp;
    return flowMlPerMin * viscosityCp * resistance + system;
}

FluidSettings DefaultFluidSettings() { return FluidSettings{}; }

// Starts from the analytical settings so that the solvents carry over; just the column and the
// dwell volume (5 µl) are replaced.
FluidSettings CapillaryFluidSettings(const FluidSettings& analytical) {
    FluidSettings settings = analytical;
    settings.column = Column{150.0, 0.5, 5.0};
    settings.dwellVolumeMl = 0.005;
    return settings;
}

// Starts from the defaults and replaces what the registry holds in usable form. A value that is
// missing is written with its default, so loading may also write to HKEY_LOCAL_MACHINE.
FluidSettings LoadFluidSettings() {
    const FluidSettings defaults = DefaultFluidSettings();
    FluidSettings settings = defaults;
    for (const IntegerSetting& setting : kIntegerSettings) {
        const std::string path = SettingPath(setting.name);
        int stored = 0;
        if (ReadRegistryPath(path, stored, HKEY_LOCAL_MACHINE)) {
            // A number out of range is ignored: the default applies and the stored number stays as
            // it is.
            if (stored >= setting.minimum && stored <= setting.maximum)
                setting.field(settings) = stored * setting.perUnit;
            continue;
        }
        // A value of the wrong kind is left in place rather than overwritten; the default applies
        // for this load.
        if (StoredAsString(path)) continue;
        // The field accessor needs settings it may change, so the constant defaults are read
        // through a copy.
        FluidSettings copy = defaults;
        // Rounded because the quotient may fall just below the whole number: 4.6 / 0.001 cut off
        // could be stored as 4599 instead of 4600.
        WriteRegistryPath(path, static_cast<int>(std::lround(setting.field(copy) / setting.perUnit)),
                          HKEY_LOCAL_MACHINE);
    }
    for (std::size_t channel = 0; channel < 4; ++channel) {
        const std::string path = SettingPath(kSolventSettings[channel]);
        std::string stored;
        if (ReadRegistryPath(path, stored, HKEY_LOCAL_MACHINE)) {
            // The result is not needed: with an unknown name the channel keeps its default
            // solvent.
            SolventNamed(stored, settings.solvents[channel]);
            continue;
        }
        if (StoredAsInteger(path)) continue;
        WriteRegistryPath(path, SolventName(defaults.solvents[channel]), HKEY_LOCAL_MACHINE);
    }
    return settings;
}

// --- FluidPath ---

void FluidPath::Segment::Enter(const Parcel& parcel) {
    // heldMl and `amount` (volume times percent, per channel) are running totals over the parcels.
    // Whatever changes a parcel has to change them alike or call Recount.
    heldMl += parcel.volumeMl;
    for (std::size_t channel = 0; channel < 4; ++channel) amount[channel] += parcel.volumeMl * parcel.percent[channel];
    // The front of the queue is the newest liquid, at the inlet; the back is the oldest, at the
    // outlet.
    if (!parcels.empty()) {
        Parcel& newest = parcels.front();
        // Merging equal liquids and small neighbours keeps the queue short during long runs. A
        // merge blurs a composition step by at most maxParcelMl and leaves the totals unchanged.
        if (SameLiquid(newest.percent, parcel.percent) || newest.volumeMl + parcel.volumeMl <= maxParcelMl) {
            Mix(newest.volumeMl, newest.percent, parcel.volumeMl, parcel.percent);
            return;
        }
    }
    parcels.push_front(parcel);
}

void FluidPath::Segment::Overflow(Segment* downstream) {
    // Enter may fill a segment beyond its capacity; this call pushes the surplus out at the outlet
    // end and has to follow it.
    double excess = heldMl - capacityMl;
    while (excess > kNoVolumeMl && !parcels.empty()) {
        Parcel& oldest = parcels.back();
        // Takes whole parcels, then part of one. With 0.3 ml to shed and oldest parcels of 0.2 and
        // 0.5 ml, the first goes and the second keeps 0.4 ml.
        const double takenMl = std::min(excess, oldest.volumeMl);
        // The next segment may now be over its own capacity, so its Overflow has to come after
        // this one.
        if (downstream != nullptr) downstream->Enter({takenMl, oldest.percent});
        heldMl -= takenMl;
        for (std::size_t channel = 0; channel < 4; ++channel) amount[channel] -= takenMl * oldest.percent[channel];
        excess -= takenMl;
        oldest.volumeMl -= takenMl;
        // Done last, since `oldest` refers into the queue and is gone after the pop.
        if (oldest.volumeMl <= kNoVolumeMl) parcels.pop_back();
    }
}

void FluidPath::Segment::Recount() {
    heldMl = 0;
    amount = {};
    for (const Parcel& parcel : parcels) {
        heldMl += parcel.volumeMl;
        for (std::size_t channel = 0; channel < 4; ++channel)
            amount[channel] += parcel.volumeMl * parcel.percent[channel];
    }
}

// Divides by heldMl, so the caller has to make sure that the segment holds liquid, as
// CompositionInColumn does. The clamp removes rounding left in the running totals.
std::array<double, 4> FluidPath::Segment::Average() const {
    std::array<double, 4> average{};
    for (std::size_t channel = 0; channel < 4; ++channel)
        average[channel] = std::clamp(amount[channel] / heldMl, 0.0, 100.0);
    return average;
}

FluidPath::FluidPath(FluidSettings settings) : settings_(settings) {
    dwell_.capacityMl = VolumeOrZero(settings_.dwellVolumeMl);
    column_.capacityMl = settings_.column.VolumeMl();
    // One limit for both segments, taken from the whole path, so the parcel size does not depend
    // on how the volume is split between dwell and column.
    const double maxParcelMl = (dwell_.capacityMl + column_.capacityMl) / static_cast<double>(kParcelResolution);
    dwell_.maxParcelMl = column_.maxParcelMl = maxParcelMl;
    // The path starts full of liquid from channel A. The capacities must be set before this, as
    // Refill cuts the liquid to them.
    Fill({100, 0, 0, 0});
}

void FluidPath::Fill(const std::array<double, 4>& percent) {
    delivered_ = Normalised(percent);
    // A single parcel is enough: Refill splits it at the column inlet. The sample bands are not
    // touched.
    Refill({{dwell_.capacityMl + column_.capacityMl, delivered_}});
}

// Expects the parcels in order from the pump to the detector. Afterwards they fill dwell and
// column to capacity, whatever volume was given. delivered_ must be set first, as it fills a path
// for which no parcels are given.
void FluidPath::Refill(std::deque<Parcel> parcels) {
    // Cut or extend at the detector end to the path's volume, then split at the column inlet.
    double heldMl = 0;
    for (const Parcel& parcel : parcels) heldMl += parcel.volumeMl;
    double excess = heldMl - (dwell_.capacityMl + column_.capacityMl);
    while (excess > kNoVolumeMl && !parcels.empty()) {
        const double takenMl = std::min(excess, parcels.back().volumeMl);
        excess -= takenMl;
        parcels.back().volumeMl -= takenMl;
        if (parcels.back().volumeMl <= kNoVolumeMl) parcels.pop_back();
    }
    if (excess < -kNoVolumeMl) {
        if (parcels.empty()) parcels.push_back({0.0, delivered_});
        // `excess` is negative here, so subtracting it enlarges the parcel: 1.0 ml held in a 1.5
        // ml path adds 0.5 ml.
        parcels.back().volumeMl -= excess;
    }
    dwell_.parcels.clear();
    column_.parcels.clear();
    double dwellRoomMl = dwell_.capacityMl;
    for (Parcel parcel : parcels) {
        // A parcel that reaches across the inlet is divided: this much stays in the dwell volume
        // and the rest goes to the column with the same composition.
        const double inDwellMl = std::min(dwellRoomMl, parcel.volumeMl);
        if (inDwellMl > kNoVolumeMl) dwell_.parcels.push_back({inDwellMl, parcel.percent});
        dwellRoomMl -= inDwellMl;
        parcel.volumeMl -= inDwellMl;
        if (parcel.volumeMl > kNoVolumeMl) column_.parcels.push_back(parcel);
    }
    dwell_.Recount();
    column_.Recount();
    stepsSinceRecount_ = 0;
}

void FluidPath::SetColumnTemperatureC(double temperatureC) {
    // An invalid reading is dropped and the last good temperature stays in use.
    if (std::isfinite(temperatureC)) temperatureC_ = temperatureC;
}

void FluidPath::Step(std::int64_t dtMs, double flowMlPerMin, const std::array<double, 4>& percent) {
    // Flow and composition are stored even when no time passes or nothing flows, so that
    // BackPressureBar answers for the present flow.
    flowMlPerMin_ = std::isfinite(flowMlPerMin) && flowMlPerMin > 0 ? flowMlPerMin : 0.0;
    delivered_ = Normalised(percent);
    if (dtMs <= 0 || flowMlPerMin_ <= 0) return;
    // 1 ml/min for 600 ms moves 0.01 ml.
    const double movedMl = flowMlPerMin_ * static_cast<double>(dtMs) / 60000.0;
    // Has to come before deliveredMl_ and the parcels change: MoveBands reads the liquid as it lay
    // before this step and adds movedMl itself.
    if (!bands_.empty()) MoveBands(movedMl);
    deliveredMl_ += movedMl;
    if (movedMl >= dwell_.capacityMl + column_.capacityMl) {
        Fill(delivered_);  // everything that was in the path has left it
        return;
    }
    // New liquid enters the dwell volume, its surplus enters the column, and the column's surplus
    // leaves. In another order a segment would stay overfilled until the next step.
    dwell_.Enter({movedMl, delivered_});
    dwell_.Overflow(&column_);
    column_.Overflow(nullptr);  // on to the detectors
    // The running totals are added to and taken from every step; recounting now and then keeps rounding
    // from building up.
    if (++stepsSinceRecount_ >= 1000) {
        dwell_.Recount();
        column_.Recount();
        stepsSinceRecount_ = 0;
    }
}

std::array<double, 4> FluidPath::CompositionAtColumnInlet() const {
    if (!column_.parcels.empty()) return column_.parcels.front().percent;
    // Reached when the column holds no liquid, for instance with zero volume; the outlet of the
    // dwell volume is then the nearest liquid.
    if (!dwell_.parcels.empty()) return dwell_.parcels.back().percent;
    return delivered_;
}

std::array<double, 4> FluidPath::CompositionInColumn() const {
    // The average over the whole column, as the pressure depends on all the liquid in it and not
    // on what enters.
    return column_.heldMl > kNoVolumeMl ? column_.Average() : CompositionAtColumnInlet();
}

std::array<double, 4> FluidPath::CompositionAtDetector() const {
    return column_.parcels.empty() ? CompositionAtColumnInlet() : column_.parcels.back().percent;
}

double FluidPath::ColumnViscosityCp() const {
    return MixtureViscosityCp(CompositionInColumn(), settings_.solvents, temperatureC_);
}

double FluidPath::BackPressureBar() const {
    return fluid::BackPressureBar(flowMlPerMin_, ColumnViscosityCp(), settings_.column);
}

// The largest deviation of any channel at the inlet, in the column and at the detector, in
// percent. It reaches 0 once the given liquid is found at all three places.
double FluidPath::DifferencePercent(const std::array<double, 4>& percent) const {
    const std::array<double, 4> liquid = Normalised(percent);
    double largest = 0;
    for (const auto& there : {CompositionAtColumnInlet(), CompositionInColumn(), CompositionAtDetector()})
        for (std::size_t channel = 0; channel < 4; ++channel)
            largest = std::max(largest, std::abs(there[channel] - liquid[channel]));
    return largest;
}

// The time a change at the pump takes to reach the column inlet: 1 ml at 0.5 ml/min takes 2 min.
// Without flow it does not arrive, hence infinity.
double FluidPath::DwellDelayMin(double flowMlPerMin) const {
    if (!(flowMlPerMin > 0) || !std::isfinite(flowMlPerMin)) return std::numeric_limits<double>::infinity();
    return dwell_.capacityMl / flowMlPerMin;
}

FluidPath::State FluidPath::GetState() const {
    State state;
    // Dwell first, then column, gives the pump-to-detector order that Refill expects. The split is
    // not saved, since Refill finds it again from the capacities.
    for (const Segment* segment : {&dwell_, &column_}) {
        for (const Parcel& parcel : segment->parcels) {
            state.parcelVolumesMl.push_back(parcel.volumeMl);
            state.parcelPercent.push_back(parcel.percent);
        }
    }
    state.deliveredPercent = delivered_;
    state.flowMlPerMin = flowMlPerMin_;
    state.columnTemperatureC = temperatureC_;
    state.deliveredMl = deliveredMl_;
    state.bands = bands_;
    return state;
}

// Brings each value into its valid range instead of refusing the state. The path ends up filled to
// this object's own capacities, even if the state was taken with other settings.
void FluidPath::SetState(const State& state) {
    delivered_ = Normalised(state.deliveredPercent);
    flowMlPerMin_ = std::isfinite(state.flowMlPerMin) && state.flowMlPerMin > 0 ? state.flowMlPerMin : 0.0;
    temperatureC_ = std::isfinite(state.columnTemperatureC) ? state.columnTemperatureC : 25.0;
    deliveredMl_ = std::isfinite(state.deliveredMl) && state.deliveredMl > 0 ? state.deliveredMl : 0.0;
    bands_.clear();
    const int compounds = static_cast<int>(sample::Compounds().size());
    for (const Band& band : state.bands) {
        // Other methods use the compound as an index without checking it, so an unknown one must
        // not get in. Bands beyond kMaxBands are dropped from the end.
        if (band.compound < 0 || band.compound >= compounds || bands_.size() >= kMaxBands) continue;
        Band kept = band;
        kept.position = std::isfinite(band.position) ? std::clamp(band.position, 0.0, 1.0) : 0.0;
        kept.amountUg = VolumeOrZero(band.amountUg);
        kept.plugVarianceMl2 = VolumeOrZero(band.plugVarianceMl2);
        kept.widthMl = VolumeOrZero(band.widthMl);
        // -1 marks a band still in the column; a negative or invalid volume is brought to that one
        // mark.
        if (!(std::isfinite(band.elutedAtMl) && band.elutedAtMl >= 0)) kept.elutedAtMl = -1;
        bands_.push_back(kept);
    }
    std::deque<Parcel> parcels;
    // The two lists belong together by position; a surplus in the longer one is ignored.
    const std::size_t count = std::min(state.parcelVolumesMl.size(), state.parcelPercent.size());
    for (std::size_t n = 0; n < count; ++n) {
        const double volumeMl = VolumeOrZero(state.parcelVolumesMl[n]);
        if (volumeMl > kNoVolumeMl) parcels.push_back({volumeMl, Normalised(state.parcelPercent[n])});
    }
    Refill(std::move(parcels));
}

// --- Sample bands ---

double FluidPath::OrganicFraction(const std::array<double, 4>& percent) const {
    // Normalised first, so unused channels do not count. Each solvent other than water is organic,
    // whatever its strength.
    const std::array<double, 4> liquid = Normalised(percent);
    double organic = 0;
    for (std::size_t channel = 0; channel < 4; ++channel)
        if (settings_.solvents[channel] != Solvent::Water) organic += liquid[channel];
    return organic / 100.0;
}

double FluidPath::PlateCount(double flowMlPerMin) const {
    const Column& column = settings_.column;
    // Without flow the plate count is worked out for 1 ml/min, so that a resting band still has a
    // width.
    const double flow = std::isfinite(flowMlPerMin) && flowMlPerMin > 0 ? flowMlPerMin : 1.0;
    const double radiusMm = VolumeOrZero(column.innerDiameterMm) / 2.0;
    const double areaMm2 = std::numbers::pi * radiusMm * radiusMm * kTotalPorosity;
    const double particleMm = VolumeOrZero(column.particleUm) / 1000.0;
    if (!(areaMm2 > 0) || !(particleMm > 0) || !(column.lengthMm > 0)) return 1.0;
    constexpr double kDiffusionMm2PerS = 1e-3;
    // ml/min becomes mm³/s, and divided by the open area of the column it is the speed of the
    // liquid.
    const double velocityMmPerS = flow * 1000.0 / 60.0 / areaMm2;
    // The lower limit keeps the 2 / reduced term from growing without bound at very small flows.
    const double reduced = std::max(0.05, velocityMmPerS * particleMm / kDiffusionMm2PerS);
    // Plate height in particle diameters, least near a reduced velocity of 4.5. The 150 mm x 4.6
    // mm, 5 µm column at 1 ml/min has a reduced velocity of 7.7 and a height of 2.03, which gives
    // about 14,800 plates.
    const double plateHeight = 1.0 + 2.0 / reduced + 0.1 * reduced;
    return std::max(1.0, column.lengthMm / (plateHeight * particleMm));
}

// The distance is measured in ml of liquid from the pump. A negative one means liquid that had not
// entered the path before this step, which is what the pump delivers now.
std::array<double, 4> FluidPath::PercentAtPathMl(double pathMl) const {
    if (pathMl < 0) return delivered_;
    double at = pathMl;
    for (const Segment* segment : {&dwell_, &column_}) {
        // The dwell volume is skipped as a whole when the place lies beyond it. The column is not
        // skipped, so a place slightly past its end through rounding gets the oldest parcel.
        if (at > segment->heldMl && segment != &column_) {
            at -= segment->heldMl;
            continue;
        }
        for (const Parcel& parcel : segment->parcels) {
            if (at <= parcel.volumeMl) return parcel.percent;
            at -= parcel.volumeMl;
        }
        if (segment == &column_ && !segment->parcels.empty()) return segment->parcels.back().percent;
    }
    return CompositionAtDetector();
}

void FluidPath::Inject(const sample::VialContent& content, double volumeUl) {
    const auto& compounds = sample::Compounds();
    const double plugMl = VolumeOrZero(volumeUl) / 1000.0;
    const double inletOrganic = OrganicFraction(CompositionAtColumnInlet());
    for (const sample::Ingredient& ingredient : content) {
        if (ingredient.compound < 0 || ingredient.compound >= static_cast<int>(compounds.size())) continue;
        // 20 µl at 100 µg/ml is 0.02 ml * 100 = 2 µg.
        const double amount = VolumeOrZero(ingredient.concentrationUgPerMl) * plugMl;
        if (!(amount > 0)) continue;
        // A plug enters as a rectangle (variance V^2 / 12); retention at the inlet narrows it by 1 + k.
        const double focus =
            1.0 + compounds[static_cast<std::size_t>(ingredient.compound)].RetentionFactor(inletOrganic);
        // With the list full, the band injected earliest gives way, even if it has not reached the
        // detector.
        if (bands_.size() >= kMaxBands) bands_.erase(bands_.begin());
        // The band starts at position 0, not yet eluted. A 0.02 ml plug has a variance of
        // 0.0000333 ml²; with k = 4 at the inlet it is divided by 25.
        bands_.push_back(Band{ingredient.compound, amount, 0.0, plugMl * plugMl / 12.0 / (focus * focus), -1, 0});
    }
}

void FluidPath::MoveBands(double movedMl) {
    const auto& compounds = sample::Compounds();
    const double columnMl = column_.capacityMl;
    const double plates = PlateCount(flowMlPerMin_);
    // Sub-steps of at most a two-hundredth of the column, so that a band's speed follows the liquid around it;
    // the liquid at a place came from where it was before this step, movedMl upstream.
    // A path that holds one liquid throughout (an isocratic run, a long wait) moves each band in one part.
    bool uniform = true;
    for (const Segment* segment : {&dwell_, &column_})
        for (const Parcel& parcel : segment->parcels) uniform = uniform && SameLiquid(parcel.percent, delivered_);
    const double largest = columnMl > 0 && !uniform ? columnMl / 200.0 : movedMl;
    // For 0.05 ml moved in a 1.62 ml column, a part is at most 0.0081 ml, which makes 7 parts. The
    // limit of 2000 bounds the work of one long step.
    const auto parts = static_cast<long>(std::clamp(std::ceil(movedMl / largest), 1.0, 2000.0));
    const double partMl = movedMl / static_cast<double>(parts);
    for (Band& band : bands_) {
        // An eluted band keeps the volume and width fixed when it left the column; only its age
        // changes.
        if (band.elutedAtMl >= 0) continue;
        const sample::Compound& compound = compounds[static_cast<std::size_t>(band.compound)];
        for (long part = 0; part < parts; ++part) {
            // The liquid is looked up at the middle of the part, which stands for the whole part
            // better than either end.
            const double movedSoFar = (static_cast<double>(part) + 0.5) * partMl;
            const double pathMl = dwell_.capacityMl + band.position * columnMl - movedSoFar;
            const double k = compound.RetentionFactor(OrganicFraction(PercentAtPathMl(pathMl)));
            // A band moves 1 / (1 + k) times as fast as the liquid. With k = 4, a part of 0.01
            // column volumes advances it by 0.002. Without a column it passes in one part.
            const double step = columnMl > 0 ? partMl / (columnMl * (1.0 + k)) : 1.0;
            if (band.position + step < 1.0) {
                band.position += step;
                continue;
            }
            // The fraction of this part that the band needs to reach the end: at position 0.995
            // with a step of 0.02 it is 0.25.
            const double share = (1.0 - band.position) / step;
            band.position = 1.0;
            // Never beyond what this step delivers (as deliveredMl_ will hold it), whatever the rounding.
            band.elutedAtMl =
                std::min(deliveredMl_ + (static_cast<double>(part) + share) * partMl, deliveredMl_ + movedMl);
            const double retainedMl = columnMl * (1.0 + k);
            // Variances add: the spreading in the column, (retained volume)² / plates, and that of
            // the injected plug. The width stays fixed from here on, so later flow changes do not
            // reshape the peak.
            band.widthMl = std::sqrt(retainedMl * retainedMl / plates + band.plugVarianceMl2);
            break;
        }
    }
    // deliveredMl_ is advanced by Step after this method, so the new total is formed here to judge
    // which tails have passed.
    const double after = deliveredMl_ + movedMl;
    std::erase_if(bands_, [after](const Band& band) {
        return band.elutedAtMl >= 0 && after - band.elutedAtMl > kBandTailSigmas * band.widthMl;
    });
}

// For a band still in the column this is a forecast that assumes the liquid now around it stays.
// During a gradient the forecast moves from step to step, until MoveBands fixes the real values.
void FluidPath::Elution(const Band& band, double& atMl, double& widthMl) const {
    if (band.elutedAtMl >= 0) {
        atMl = band.elutedAtMl;
        widthMl = band.widthMl;
        return;
    }
    const sample::Compound& compound = sample::Compounds()[static_cast<std::size_t>(band.compound)];
    const double columnMl = column_.capacityMl;
    const double k =
        compound.RetentionFactor(OrganicFraction(PercentAtPathMl(dwell_.capacityMl + band.position * columnMl)));
    const double retainedMl = columnMl * (1.0 + k);
    // The rest of the column takes its share of the retained volume: half way along with 8 ml
    // retained, 4 ml are still to be delivered.
    atMl = deliveredMl_ + (1.0 - band.position) * retainedMl;
    widthMl = std::sqrt(retainedMl * retainedMl / PlateCount(flowMlPerMin_) + band.plugVarianceMl2);
}

void FluidPath::ConcentrationsAtDetector(std::vector<double>& ugPerMl) const {
    // One place per compound, cleared first. Bands of the same compound, such as those of two
    // injections, add up in it.
    ugPerMl.assign(sample::Compounds().size(), 0.0);
    for (const Band& band : bands_) {
        double atMl = 0, widthMl = 0;
        Elution(band, atMl, widthMl);
        if (!(widthMl > 0)) continue;
        const double z = (deliveredMl_ - atMl) / widthMl;
        if (std::abs(z) > kBandTailSigmas) continue;
        // A normal curve over the delivered volume whose area is the band's amount. 2 µg with a
        // width of 0.05 ml peaks at about 16 µg/ml.
        ugPerMl[static_cast<std::size_t>(band.compound)] +=
            band.amountUg / (widthMl * std::sqrt(2.0 * std::numbers::pi)) * std::exp(-0.5 * z * z);
    }
}

std::int64_t FluidPath::DetectorStepMs() const {
    if (bands_.empty()) return -1;
    // Without flow no band comes nearer, so a slow check is enough.
    if (!(flowMlPerMin_ > 0)) return kQuietBandMs;
    constexpr double kFrontSigmas = 6.0;
    double untilMl = std::numeric_limits<double>::infinity();
    double narrowestMl = std::numeric_limits<double>::infinity();
    for (const Band& band : bands_) {
        double atMl = 0, widthMl = 0;
        Elution(band, atMl, widthMl);
        const double front = atMl - kFrontSigmas * widthMl;
        // A band whose front has arrived sets the sampling rate through its width; one still on
        // its way sets a waiting time.
        if (deliveredMl_ >= front)
            narrowestMl = std::min(narrowestMl, widthMl);
        else
            untilMl = std::min(untilMl, front - deliveredMl_);
    }
    auto ms = [this](double ml) { return MinutesToMs(ml / flowMlPerMin_); };
    // Sampling a peak takes precedence over waiting for the next. Ten steps per width: 0.05 ml at
    // 1 ml/min gives 0.005 ml, or 300 ms.
    if (std::isfinite(narrowestMl)) return std::clamp<std::int64_t>(ms(narrowestMl / 10.0), 5, 1000);
    // Half the way to the next front: a gradient that speeds the band up is seen in time.
    return std::clamp<std::int64_t>(ms(untilMl / 2.0), 5, kQuietBandMs);
}

// --- PressureRipple ---

PressureRipple::PressureRipple(std::uint32_t seed) : random_(seed) {}

double PressureRipple::Noise() {
    // The sum of four uniform draws, centred and scaled to unit variance: close enough to normal, and the
    // same on every standard library (the engine's output is specified, the distributions are not).
    double sum = 0;
    // The divisor is 2 to the power of 32, which brings a 32-bit draw into 0..1, with 1 excluded.
    for (int n = 0; n < 4; ++n) sum += static_cast<double>(random_()) / 4294967296.0;
    // Four uniform draws have a mean of 2 and a variance of 4 / 12, hence the factor sqrt(3). The
    // result stays within about +-3.46, so there are no extreme outliers.
    return (sum - 2.0) * std::sqrt(3.0);
}

double PressureRipple::Apply(double pressureBar, double flowMlPerMin, std::int64_t nowMs) {
    const bool flowing = std::isfinite(flowMlPerMin) && flowMlPerMin > 0;
    if (started_ && nowMs > lastMs_ && flowing) {
        // The volume pumped since the last call, counted in strokes, so the ripple quickens with
        // the flow.
        const double strokes = flowMlPerMin * static_cast<double>(nowMs - lastMs_) / 60000.0 / kStrokeVolumeMl;
        // Just the place within a stroke matters; dropping whole strokes keeps phase_ accurate
        // over long runs.
        phase_ = std::fmod(phase_ + strokes, 1.0);
    }
    // Moves on without flow too, so a pause is not counted as strokes when the flow returns. A
    // call with an earlier time leaves it alone.
    if (!started_ || nowMs > lastMs_) lastMs_ = nowMs;
    started_ = true;
    // Leaves before Noise is called, so no random numbers are used up while nothing flows.
    if (!flowing || !std::isfinite(pressureBar)) return pressureBar;
    // One delivery stroke: a smooth rise and a sharper dip at the piston changeover (second harmonic); the
    // sum peaks near 1.12.
    const double angle = 2.0 * std::numbers::pi * phase_;
    const double pulse = (std::sin(angle) + 0.3 * std::sin(2.0 * angle)) / 1.12;
    const double ripple = pressureBar * (kRippleFraction * pulse + kNoiseFraction * Noise());
    // Both parts scale with the pressure, so at 0 bar there is no ripple. The limit keeps a
    // downward swing from giving a negative pressure.
    return std::max(0.0, pressureBar + ripple);
}

}  // namespace ri1100::sim::fluid
