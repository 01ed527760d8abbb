/*
 * Turns diode-array scans into one trace per chosen wavelength plus a max-plot, and draws the
 * traces, the pump's curves and the peak marks as one SVG text. ChromatogramsOfRawFile passes the
 * scans of a raw file to a ChromatogramBuilder, which appends one point to each signal per scan,
 * so its signals stay equally long. SampleChromatogramSvg first gathers the ranges of the data,
 * fixes the axes from them, and then maps values to pixels through lambdas over those axes; what
 * is written later is painted on top. NaN marks a missing value: ranges skip it and lines break at
 * it.
 */
#include "app/batch/Chromatogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "host/StringF.h"
#include "host/rawdata/RawFile.h"

namespace ri1100::batch {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Colours of the signals in order, the max-plot last in grey.
constexpr const char* kSignalColours[] = {"#1f5fa8", "#d62728", "#2e9e44", "#8a55b5", "#e8731a", "#17becf"};
constexpr const char* kMaxPlotColour = "#7f7f7f";

// Pixel coordinates are rounded to a tenth: 123.456 is written as 123.5.
std::string Number(double value) { return CStringF::Format("%.1f", value); }

// Starts inverted (low above high), so the first finite value sets both ends and no separate flag
// is needed for an empty range.
struct Range {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    void Add(double v) {
        // An infinite value would stretch the axis without bound; NaN gaps are passed over here
        // too.
        if (!std::isfinite(v)) return;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // One single value (low equal to high) is not empty; the negated form also counts a NaN bound
    // as empty.
    bool Empty() const { return !(low <= high); }
};

// An axis from a nice tick below the data to one above it.
struct Axis {
    double start = 0, end = 1, step = 1;
};
// With a range of 3 to 47, 10 ticks and fromZero, low becomes 0, the step 5, and the axis runs
// from 0 to 50.
Axis AxisFor(Range range, int ticks, bool fromZero) {
    if (range.Empty()) range = {0, 1};
    if (fromZero) range.low = std::min(0.0, range.low);
    // A flat signal has no extent to divide into ticks, so it gets one unit above its value.
    if (range.high - range.low < 1e-9) range.high = range.low + 1;
    // Noise that dips a little below zero does not open a whole tick below it.
    if (fromZero && range.low < 0 && -range.low < 0.02 * (range.high - range.low)) range.low = 0;
    Axis axis;
    axis.step = NiceStep(range.high - range.low, ticks);
    // Both ends are rounded outwards to multiples of the step, so the data stay inside the panel
    // and the ticks fall on round numbers.
    axis.start = std::floor(range.low / axis.step) * axis.step;
    axis.end = std::ceil(range.high / axis.step) * axis.step;
    // The pixel mappings divide by end - start, so the length must stay above zero.
    if (axis.end <= axis.start) axis.end = axis.start + axis.step;
    return axis;
}

// Polyline(s) of one series: a gap (NaN) starts a new line.
void Polylines(std::ostringstream& svg, const std::vector<double>& t, const std::vector<double>& v, auto x, auto y,
               const char* colour, double width, const char* dash = nullptr) {
    std::string points;
    auto flush = [&] {
        // Two gaps in a row, or a gap at the very start, leave nothing to write.
        if (points.empty()) return;
        svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"" << width << "\"";
        if (dash != nullptr) svg << " stroke-dasharray=\"" << dash << "\"";
        svg << " points=\"" << points << "\"/>\n";
        points.clear();
    };
    // Series of unequal length are drawn up to the end of the shorter one.
    const std::size_t n = std::min(t.size(), v.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(t[i]) || !std::isfinite(v[i])) {
            flush();
            continue;
        }
        points += Number(x(t[i])) + "," + Number(y(v[i])) + " ";
    }
    // The last stretch has no gap after it that would write it out.
    flush();
}

}  // namespace

// The step is the smallest of 1, 2, 5 or 10 times the power of ten at or below range / ticks that
// reaches that quotient. For 47 and 10 ticks the quotient is 4.7 and the power 1, so the step is
// 5.
double NiceStep(double range, int ticks) {
    // The negated comparison also catches a NaN range.
    if (!(range > 0) || ticks < 1) return 1;
    const double raw = range / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    // The small tolerance keeps rounding from skipping a factor that fits exactly: 0.3 over 6
    // ticks needs 0.05, and 5 times 0.01 must be accepted even if it comes out a hair lower.
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw * (1 - 1e-12)) return m * power;
    return 10 * power;
}

// The order set here is relied on later: signal w belongs to wavelength w, and the max-plot is
// last, where AddScan reaches it with back(). Without wavelengths the max-plot is the only signal.
ChromatogramBuilder::ChromatogramBuilder(std::vector<double> wavelengthsNm, double bandwidthNm)
    : wavelengthsNm_(std::move(wavelengthsNm)), bandwidthNm_(bandwidthNm) {
    // The loop reads the member, because the parameter has been moved from by now.
    for (const double nm : wavelengthsNm_) signals_.push_back({CStringF::Format("%g nm", nm), {}, {}});
    // SampleChromatogramSvg recognises the max-plot by this exact label, so the two must change
    // together.
    signals_.push_back({"Max plot", {}, {}});
}

// Nothing is sorted here: scans must come in order of time, since FindPeaks refuses times that do
// not increase.
void ChromatogramBuilder::AddScan(double timeMin, std::span<const float> wavelengthsNm,
                                  std::span<const float> intensitiesAu) {
    const std::size_t n = std::min(wavelengthsNm.size(), intensitiesAu.size());
    for (std::size_t w = 0; w < wavelengthsNm_.size(); ++w) {
        const double centre = wavelengthsNm_[w];
        double sum = 0, nearestDistance = std::numeric_limits<double>::infinity(), nearest = kNaN;
        int count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double nm = wavelengthsNm[i], au = intensitiesAu[i];
            if (!std::isfinite(nm) || !std::isfinite(au)) continue;
            const double distance = std::fabs(nm - centre);
            // Both edges belong to the band: at 254 nm with a bandwidth of 4, points from 252 to
            // 256 nm are averaged.
            if (distance <= bandwidthNm_ / 2) {
                sum += au;
                ++count;
            }
            // At equal distance the wavelength that comes first in the scan is kept.
            if (distance < nearestDistance) {
                nearestDistance = distance;
                nearest = au;
            }
        }
        // If the band is empty, the nearest point may stand in up to a full bandwidth away. For
        // 254 nm and a bandwidth of 4, a point at 257.2 nm is taken, while one at 259 nm gives NaN
        // and so a gap.
        const double au = count > 0 ? sum / count : (nearestDistance <= bandwidthNm_ ? nearest : kNaN);
        signals_[w].timeMin.push_back(timeMin);
        // 0.125 AU is stored as 125 mAU; NaN stays NaN.
        signals_[w].values.push_back(au * 1000);
    }
    double highest = kNaN;
    // Comparisons with NaN are false, so the negated test lets the first finite value replace the
    // initial NaN. A scan without finite points keeps it and leaves a gap.
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(wavelengthsNm[i]) && std::isfinite(intensitiesAu[i]) && !(intensitiesAu[i] <= highest))
            highest = intensitiesAu[i];
    signals_.back().timeMin.push_back(timeMin);
    signals_.back().values.push_back(highest * 1000);
}

// An empty result means failure: a readable file yields at least the max-plot entry, even if that
// holds no points. Scans taken in before a failure are dropped.
std::vector<Signal> ChromatogramsOfRawFile(const std::string& path, const std::vector<double>& wavelengthsNm,
                                           std::string& error) {
    ChromatogramBuilder builder(wavelengthsNm);
    const RawFileSummary summary = ReadRawFile(
        path, [&](const RawScan& scan) { builder.AddScan(scan.timeMin, scan.wavelengthsNm, scan.intensities); });
    if (!summary.readable) {
        error = summary.error;
        return {};
    }
    error.clear();
    return builder.Signals();
}

std::string SampleChromatogramSvg(const std::vector<Signal>& signals, const PumpSeries& pump,
                                  const Provenance& provenance, const std::vector<Peak>& peaks) {
    // The layout in pixels: the height adds up to 56 + 300 + 34 + 120 + 58 = 568, the plot is 900
    // - 70 - 70 = 760 wide, and the lower panel starts at 390.
    constexpr double kWidth = 900, kLeft = 70, kRight = 70, kTop = 56;
    constexpr double kUpperHeight = 300, kGap = 34, kLowerHeight = 120, kFooter = 58;
    constexpr double kHeight = kTop + kUpperHeight + kGap + kLowerHeight + kFooter;
    const double plotWidth = kWidth - kLeft - kRight;
    const double lowerTop = kTop + kUpperHeight + kGap;

    // Signals and pump feed one time range, which keeps the two panels aligned. %B needs no range,
    // as its scale is fixed at 0 to 100.
    Range time, absorbance, pressure;
    for (const Signal& s : signals) {
        for (const double t : s.timeMin) time.Add(t);
        for (const double v : s.values) absorbance.Add(v);
    }
    for (const double t : pump.timeMin) time.Add(t);
    for (const double p : pump.pressureBar) pressure.Add(p);
    if (time.Empty()) time = {0, 1};
    const Axis timeAxis = AxisFor({std::min(0.0, time.low), time.high}, 10, true);
    const Axis absorbanceAxis = AxisFor(absorbance, 6, true);
    const Axis pressureAxis = AxisFor(pressure, 3, true);

    // On an axis from 0 to 10 min, 2.5 min lies at 70 + 0.25 * 760 = 260.
    auto x = [&](double t) { return kLeft + (t - timeAxis.start) / (timeAxis.end - timeAxis.start) * plotWidth; };
    // SVG counts y downwards, so values are subtracted from the panel's bottom edge: 25 on an axis
    // from 0 to 50 lies at 356 - 150 = 206.
    auto yAbs = [&](double v) {
        return kTop + kUpperHeight -
               (v - absorbanceAxis.start) / (absorbanceAxis.end - absorbanceAxis.start) * kUpperHeight;
    };
    auto yPressure = [&](double p) {
        return lowerTop + kLowerHeight -
               (p - pressureAxis.start) / (pressureAxis.end - pressureAxis.start) * kLowerHeight;
    };
    auto yPercent = [&](double c) { return lowerTop + kLowerHeight - c / 100.0 * kLowerHeight; };

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
        << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kWidth / 2 << "\" y=\"20\" text-anchor=\"middle\" font-size=\"15\">"
        << EscapeXml(provenance.title) << "</text>\n";

    // Time grid over both panels, labels under each.
    for (double t = timeAxis.start; t <= timeAxis.end + timeAxis.step * 1e-6; t += timeAxis.step) {
        for (const auto& [top, height] : {std::pair{kTop, kUpperHeight}, std::pair{lowerTop, kLowerHeight}}) {
            svg << "<line x1=\"" << Number(x(t)) << "\" y1=\"" << top << "\" x2=\"" << Number(x(t)) << "\" y2=\""
                << top + height << "\" stroke=\"#e5e5e5\"/>\n";
        }
        svg << "<text x=\"" << Number(x(t)) << "\" y=\"" << lowerTop + kLowerHeight + 15 << "\" text-anchor=\"middle\">"
            << CStringF::Format("%g", t) << "</text>\n";
    }
    // Adding the step again and again gathers rounding errors, and without the small allowance the
    // last tick could be lost. The time and pressure loops do the same.
    for (double v = absorbanceAxis.start; v <= absorbanceAxis.end + absorbanceAxis.step * 1e-6;
         v += absorbanceAxis.step)
        svg << "<line x1=\"" << kLeft << "\" y1=\"" << Number(yAbs(v)) << "\" x2=\"" << kLeft + plotWidth << "\" y2=\""
            << Number(yAbs(v)) << "\" stroke=\"#e5e5e5\"/>\n<text x=\"" << kLeft - 6 << "\" y=\"" << Number(yAbs(v) + 4)
            << "\" text-anchor=\"end\">" << CStringF::Format("%g", v) << "</text>\n";
    for (double p = pressureAxis.start; p <= pressureAxis.end + pressureAxis.step * 1e-6; p += pressureAxis.step)
        svg << "<text x=\"" << kLeft - 6 << "\" y=\"" << Number(yPressure(p) + 4) << "\" text-anchor=\"end\">"
            << CStringF::Format("%g", p) << "</text>\n";
    for (int c = 0; c <= 100; c += 50)
        svg << "<text x=\"" << kLeft + plotWidth + 6 << "\" y=\"" << Number(yPercent(c) + 4) << "\">" << c
            << "</text>\n";
    // The frames come after the grid, so that they cover the ends of its lines.
    for (const auto& [top, height] : {std::pair{kTop, kUpperHeight}, std::pair{lowerTop, kLowerHeight}})
        svg << "<rect x=\"" << kLeft << "\" y=\"" << top << "\" width=\"" << plotWidth << "\" height=\"" << height
            << "\" fill=\"none\" stroke=\"#333\"/>\n";
    svg << "<text transform=\"translate(18," << kTop + kUpperHeight / 2
        << ") rotate(-90)\" text-anchor=\"middle\">Absorbance (mAU)</text>\n"
        << "<text transform=\"translate(18," << lowerTop + kLowerHeight / 2
        << ") rotate(-90)\" text-anchor=\"middle\">Pressure (bar)</text>\n"
        << "<text transform=\"translate(" << kWidth - 18 << "," << lowerTop + kLowerHeight / 2
        << ") rotate(90)\" text-anchor=\"middle\">%B</text>\n"
        << "<text x=\"" << kLeft + plotWidth / 2 << "\" y=\"" << lowerTop + kLowerHeight + 32
        << "\" text-anchor=\"middle\">Run time (min)</text>\n";

    // Signals, the max-plot dashed in grey; a legend above the upper panel.
    double legendX = kLeft;
    // Advances for wavelengths only, so the max-plot uses up no colour wherever it stands; a
    // seventh wavelength starts again with the first colour.
    std::size_t colour = 0;
    for (const Signal& s : signals) {
        const bool maxPlot = s.label == "Max plot";
        const char* stroke =
            maxPlot ? kMaxPlotColour : kSignalColours[colour++ % (sizeof kSignalColours / sizeof *kSignalColours)];
        Polylines(svg, s.timeMin, s.values, x, yAbs, stroke, maxPlot ? 1.2 : 1.6, maxPlot ? "5 3" : nullptr);
        svg << "<line x1=\"" << legendX << "\" y1=\"40\" x2=\"" << legendX + 22 << "\" y2=\"40\" stroke=\"" << stroke
            << "\" stroke-width=\"2\"/><text x=\"" << legendX + 26 << "\" y=\"44\">" << EscapeXml(s.label)
            << "</text>\n";
        // The text width is estimated at 7 pixels a character: "254 nm" moves the next entry on by
        // 40 + 42 = 82.
        legendX += 40 + 7.0 * static_cast<double>(s.label.size());
    }
    // Peaks of the first signal: a tick above the apex with the retention time.
    for (const Peak& peak : peaks) {
        const double px = x(peak.retentionMin), py = yAbs(peak.height) - 4;
        svg << "<line x1=\"" << Number(px) << "\" y1=\"" << Number(py) << "\" x2=\"" << Number(px) << "\" y2=\""
            << Number(py - 8) << "\" stroke=\"#333\"/><text x=\"" << Number(px) << "\" y=\"" << Number(py - 11)
            << "\" text-anchor=\"middle\" font-size=\"10\">" << CStringF::Format("%.2f", peak.retentionMin)
            << "</text>\n";
    }
    // Both pump curves use the time mapping of the signals, but each has its own vertical scale.
    Polylines(svg, pump.timeMin, pump.pressureBar, x, yPressure, "#1f5fa8", 1.6);
    Polylines(svg, pump.timeMin, pump.percentB, x, yPercent, "#e8731a", 1.4, "6 3");
    svg << "<text x=\"" << kLeft + 4 << "\" y=\"" << lowerTop - 6 << "\" fill=\"#1f5fa8\">Pressure (bar)</text>"
        << "<text x=\"" << kLeft + 110 << "\" y=\"" << lowerTop - 6 << "\" fill=\"#e8731a\">%B</text>\n";

    // Provenance footer.
    const double footerY = kHeight - 22;
    svg << "<text x=\"" << kLeft << "\" y=\"" << footerY << "\" font-size=\"11\" fill=\"#555\">"
        << EscapeXml(provenance.date + "  ·  " + provenance.instrument + "  ·  speed " + provenance.speed)
        << "</text>\n<text x=\"" << kLeft << "\" y=\"" << footerY + 14 << "\" font-size=\"11\" fill=\"#555\">"
        << EscapeXml("method " + provenance.method + (provenance.rawFile.empty() ? "" : "  ·  " + provenance.rawFile))
        << "</text>\n</svg>\n";
    return svg.str();
}

}  // namespace ri1100::batch
