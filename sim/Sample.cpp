// The sample compounds, vial contents and the retention prediction; see the header.
#include "sim/Sample.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/Registry.h"
#include "host/Text.h"
#include "sim/CommandLanguage.h"
#include "sim/FluidPath.h"

namespace ri1100::sim::sample {

namespace {

// The retention factor never exceeds this (a band that would stay longer is stuck for any run).
constexpr double kMaxLogK = 6.0;

// Cuts the text at every separator and trims each part. The result holds at least one part and
// empty parts are kept: "a,,b" gives "a", "" and "b", so the callers decide what an empty part
// means.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(
            TrimCopy(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Writes number only after the range check has passed, so a refused text leaves the caller's
// variable as it was.
bool VialNumber(const std::string& text, int& number) {
    long value = 0;
    if (!ParseInt(text, value) || value < 1 || value > kMaxVialNumber) return false;
    number = static_cast<int>(value);
    return true;
}

std::string SettingPath(const char* name) { return std::string(fluid::kFluidSettingsKey) + name; }

// Tries the value as text, then as a number. The second read only finds out whether the name is
// taken: an existing numeric value stays as it is and counts as empty text, and an empty string is
// written only when both reads fail.
std::string ReadOrWriteText(const char* name) {
    std::string text;
    if (ReadRegistryPath(SettingPath(name), text, HKEY_LOCAL_MACHINE)) return text;
    int number = 0;
    if (!ReadRegistryPath(SettingPath(name), number, HKEY_LOCAL_MACHINE))
        WriteRegistryPath(SettingPath(name), "", HKEY_LOCAL_MACHINE);
    return {};
}

}  // namespace

// Caffeine (logKw 1.6, s 4.5) at a fraction of 0.2 gives 10^0.7, a k of about 5.0. A fraction that
// is not finite counts as 0, because std::clamp would pass a NaN on.
double Compound::RetentionFactor(double organicFraction) const {
    const double phi = std::isfinite(organicFraction) ? std::clamp(organicFraction, 0.0, 1.0) : 0.0;
    return std::pow(10.0, std::min(kMaxLogK, logKw - s * phi));
}

double Compound::AbsorptivityAt(double nm) const {
    double sum = 0;
    for (const AbsorptionBand& band : bands) {
        // The width is a divisor and must not be 0. One width from the centre exp(-0.5), about 61
        // %, is left: caffeine's 0.050 at 273 nm falls to 0.030 at 286 nm.
        const double z = (nm - band.centreNm) / band.widthNm;
        sum += band.absorptivity * std::exp(-0.5 * z * z);
    }
    return sum;
}

// The order matters: StandardMix, the vial contents and the sample bands in a saved state all name
// a compound by its index here, so a new one belongs at the end.
const std::vector<Compound>& Compounds() {
    // Retention on a C18 column with water and acetonitrile; spectra as in water-acetonitrile.
    static const std::vector<Compound> compounds{
        {"uracil", -3.0, 0.0, {{259, 12, 0.073}, {202, 8, 0.080}}},
        {"caffeine", 1.6, 4.5, {{273, 13, 0.050}, {205, 9, 0.120}}},
        {"acetophenone", 2.2, 4.2, {{245, 11, 0.108}, {280, 10, 0.009}, {200, 7, 0.060}}},
        {"nitrobenzene", 2.6, 4.3, {{268, 16, 0.063}, {210, 8, 0.040}}},
        {"naphthalene", 3.4, 4.4, {{221, 7, 0.860}, {275, 10, 0.044}, {311, 4, 0.002}}},
    };
    return compounds;
}

int CompoundIndex(std::string_view name) {
    const auto& compounds = Compounds();
    for (std::size_t i = 0; i < compounds.size(); ++i)
        if (EqualsIgnoreCase(TrimCopy(name), compounds[i].name)) return static_cast<int>(i);
    return -1;
}

VialContent StandardMix() { return {{0, 20}, {1, 100}, {2, 50}, {3, 100}, {4, 20}}; }

VialContent SampleSettings::ContentOf(int vialNumber) const {
    if (blankVials.count(vialNumber) != 0) return {};
    // Presence decides, not content: a vial entered with an empty mixture is empty and does not
    // fall back to the standard mix.
    if (auto found = contents.find(vialNumber); found != contents.end()) return found->second;
    return StandardMix();
}

bool ParseVialList(std::string_view text, std::set<int>& vials) {
    // Collected apart from the caller's set, so that a bad item late in the list changes nothing.
    std::set<int> read;
    if (TrimCopy(text).empty()) {
        vials.clear();
        return true;
    }
    for (const std::string& item : Split(text, ',')) {
        const std::size_t dash = item.find('-');
        int first = 0, last = 0;
        if (dash == std::string::npos) {
            if (!VialNumber(item, first)) return false;
            last = first;
        } else if (!VialNumber(TrimCopy(item.substr(0, dash)), first) ||
                   !VialNumber(TrimCopy(item.substr(dash + 1)), last) || last < first) {
            return false;
        }
        // Both ends count and overlaps merge in the set: "3, 10-12, 11" gives 3, 10, 11 and 12.
        for (int vial = first; vial <= last; ++vial) read.insert(vial);
    }
    vials = std::move(read);
    return true;
}

bool ParseVialContents(std::string_view text, std::map<int, VialContent>& contents) {
    std::map<int, VialContent> read;
    if (TrimCopy(text).empty()) {
        contents.clear();
        return true;
    }
    for (const std::string& entry : Split(text, ';')) {
        // Lets a ';' stand at the end of the text. "5:" is not an empty entry: it gives vial 5 an
        // empty mixture.
        if (entry.empty()) continue;
        const std::size_t colon = entry.find(':');
        int vial = 0;
        if (colon == std::string::npos || !VialNumber(TrimCopy(entry.substr(0, colon)), vial)) return false;
        VialContent content;
        const std::string list = TrimCopy(entry.substr(colon + 1));
        if (!list.empty()) {
            for (const std::string& item : Split(list, ',')) {
                const std::size_t equals = item.find('=');
                if (equals == std::string::npos) return false;
                const int compound = CompoundIndex(item.substr(0, equals));
                double concentration = 0;
                if (compound < 0 || !ParseDouble(TrimCopy(item.substr(equals + 1)), concentration) ||
                    !(concentration >= 0 && concentration <= kMaxConcentrationUgPerMl))
                    return false;
                content.push_back({compound, concentration});
            }
        }
        // A vial listed twice keeps its last mixture, while a compound listed twice within one
        // mixture stays as two ingredients.
        read[vial] = std::move(content);
    }
    contents = std::move(read);
    return true;
}

SampleSettings LoadSampleSettings() {
    SampleSettings settings;
    // The results can be ignored because a parser that fails leaves its target untouched, here the
    // empty default.
    ParseVialList(ReadOrWriteText(kBlankVialsValue), settings.blankVials);
    ParseVialContents(ReadOrWriteText(kVialContentsValue), settings.contents);
    return settings;
}

double GradientProgram::OrganicFractionAt(double runTimeMin) const {
    if (organicAt.empty()) return 0;
    if (runTimeMin <= organicAt.front().first) return organicAt.front().second;
    // Needs the points in ascending time. Two points at the same time make a step, and the later
    // one holds from that moment on. Between (0, 0.1) and (10, 0.6), minute 4 gives 0.1 + 0.5 * 4
    // / 10 = 0.3.
    for (std::size_t i = 1; i < organicAt.size(); ++i) {
        const auto& [t1, v1] = organicAt[i];
        const auto& [t0, v0] = organicAt[i - 1];
        if (runTimeMin < t1) return t1 > t0 ? v0 + (v1 - v0) * (runTimeMin - t0) / (t1 - t0) : v1;
    }
    return organicAt.back().second;
}

double PredictRetentionMin(const Compound& compound, const GradientProgram& program, double maxMinutes) {
    const double flow = program.flowMlPerMin;
    const double v0 = program.columnVolumeMl;
    if (!(flow > 0) || !(v0 > 0)) return std::numeric_limits<double>::infinity();
    // The band's position z (0 inlet, 1 outlet) moves at flow / (V0 (1 + k)); the liquid at z left the pump
    // (dwell + z V0) / flow earlier. Midpoint steps of a small part of the column's hold-up time.
    const double t0 = v0 / flow;
    // With 1.62 ml at 1 ml/min a step is 0.000405 min, so a band that stays inside takes about 2.5
    // million steps to reach 1000 minutes.
    const double dt = t0 / 4000.0;
    auto speed = [&](double t, double z) {
        // Negative early in the run, for liquid that was already on its way at time 0; the
        // gradient then returns its first value.
        const double left = t - (program.dwellVolumeMl + z * v0) / flow;
        return flow / (v0 * (1.0 + compound.RetentionFactor(program.OrganicFractionAt(left))));
    };
    double z = 0, t = 0;
    while (t < maxMinutes) {
        const double half = z + 0.5 * dt * speed(t, z);
        const double step = dt * speed(t + 0.5 * dt, half);
        // The last step is cut in proportion to the distance left, so the result is not rounded up
        // to a whole step.
        if (z + step >= 1.0) return t + dt * (1.0 - z) / step;
        z += step;
        t += dt;
    }
    return std::numeric_limits<double>::infinity();
}

}  // namespace ri1100::sim::sample
