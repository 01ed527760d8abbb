#include "app/batch/Peaks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ri1100::batch {
namespace {

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    double m = values[middle];
    if (values.size() % 2 == 0)
        m = (m + *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle))) / 2;
    return m;
}

// Quadratic Savitzky-Golay smoothing over 2m+1 points; the m points at each end are kept as they are.
std::vector<double> Smooth(std::span<const double> y, int points) {
    std::vector<double> out(y.begin(), y.end());
    if (points < 5) return out;
    const long m = points / 2;
    const long n = static_cast<long>(y.size());
    if (n < 2 * m + 1) return out;
    std::vector<double> weights;
    const double norm = static_cast<double>((2 * m + 1) * (2 * m + 3) * (2 * m - 1)) / 3.0;
    for (long i = -m; i <= m; ++i) weights.push_back(static_cast<double>(3 * m * m + 3 * m - 1 - 5 * i * i) / norm);
    for (long k = m; k < n - m; ++k) {
        double sum = 0;
        for (long i = -m; i <= m; ++i)
            sum += weights[static_cast<std::size_t>(i + m)] * y[static_cast<std::size_t>(k + i)];
        out[static_cast<std::size_t>(k)] = sum;
    }
    return out;
}

// Rolling minimum or maximum over a centred window of 2h+1 points (shorter at the ends).
std::vector<double> Rolling(const std::vector<double>& y, long h, bool minimum) {
    const long n = static_cast<long>(y.size());
    std::vector<double> out(y.size());
    for (long k = 0; k < n; ++k) {
        const auto first = y.begin() + std::max(0L, k - h);
        const auto last = y.begin() + std::min(n, k + h + 1);
        out[static_cast<std::size_t>(k)] = minimum ? *std::min_element(first, last) : *std::max_element(first, last);
    }
    return out;
}

std::vector<double> MovingAverage(const std::vector<double>& y, long h) {
    const long n = static_cast<long>(y.size());
    std::vector<double> out(y.size());
    for (long k = 0; k < n; ++k) {
        const long first = std::max(0L, k - h), last = std::min(n - 1, k + h);
        double sum = 0;
        for (long i = first; i <= last; ++i) sum += y[static_cast<std::size_t>(i)];
        out[static_cast<std::size_t>(k)] = sum / static_cast<double>(last - first + 1);
    }
    return out;
}

// Time where the signal s crosses level between points a and b (linear).
double Crossing(std::span<const double> t, const std::vector<double>& s, std::size_t a, std::size_t b, double level) {
    const double span = s[b] - s[a];
    if (span == 0) return t[a];
    return t[a] + (level - s[a]) / span * (t[b] - t[a]);
}

struct Vertex {
    double time, value;
};

// The vertex of the least-squares parabola through the points first..last (time taken from the apex's);
// the apex itself when the fit does not open downwards or its vertex falls outside the points.
Vertex FitVertex(std::span<const double> t, const std::vector<double>& s, std::size_t first, std::size_t last,
                 std::size_t apex) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const double x = t[i] - t[apex], y = s[i];
        s0 += 1;
        s1 += x;
        s2 += x * x;
        s3 += x * x * x;
        s4 += x * x * x * x;
        b0 += y;
        b1 += x * y;
        b2 += x * x * y;
    }
    // Normal equations of y = a + b·x + c·x², solved by Cramer's rule.
    auto det3 = [](double a, double b, double c, double d, double e, double f, double g, double h, double i) {
        return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    };
    const double d = det3(s0, s1, s2, s1, s2, s3, s2, s3, s4);
    const Vertex fallback{t[apex], s[apex]};
    if (d == 0) return fallback;
    const double a = det3(b0, s1, s2, b1, s2, s3, b2, s3, s4) / d;
    const double b = det3(s0, b0, s2, s1, b1, s3, s2, b2, s4) / d;
    const double c = det3(s0, s1, b0, s1, s2, b1, s2, s3, b2) / d;
    if (!(c < 0)) return fallback;
    const double x = -b / (2 * c);
    if (x < t[first] - t[apex] || x > t[last] - t[apex]) return fallback;
    return {t[apex] + x, a + b * x + c * x * x};
}

}  // namespace

PeakSearch FindPeaks(std::span<const double> timeMin, std::span<const double> intensity, const PeakOptions& options) {
    PeakSearch search;
    const std::size_t n = timeMin.size();
    if (intensity.size() != n) {
        search.error = "times and intensities differ in number";
        return search;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(timeMin[i]) || !std::isfinite(intensity[i]) || (i > 0 && !(timeMin[i] > timeMin[i - 1]))) {
            search.error = "point " + std::to_string(i + 1) + " is not finite or not later than the one before";
            return search;
        }
    const int points = options.smoothingPoints < 5 ? 1 : options.smoothingPoints | 1;
    if (n < static_cast<std::size_t>(std::max(points, 5))) {
        search.baseline.assign(intensity.begin(), intensity.end());
        return search;
    }

    // Noise from the raw differences: for white noise of deviation s a difference has deviation s·√2.
    std::vector<double> differences;
    for (std::size_t i = 1; i < n; ++i) differences.push_back(intensity[i] - intensity[i - 1]);
    const double medianDifference = Median(differences);
    for (double& d : differences) d = std::fabs(d - medianDifference);
    search.noise = Median(differences) * 1.4826 / std::sqrt(2.0);

    const std::vector<double> smooth = Smooth(intensity, points);
    std::vector<double> step;
    for (std::size_t i = 1; i < n; ++i) step.push_back(timeMin[i] - timeMin[i - 1]);
    const double dt = Median(step);
    const long h = std::max(2L, std::lround(options.baselineWindowMin / dt / 2));
    // The ends are extended by point reflection, so that a sloping baseline stays straight to the end
    // instead of sagging where the windows are cut short.
    const long pad = std::min(3 * h, static_cast<long>(n) - 1);
    std::vector<double> padded;
    padded.reserve(n + 2 * static_cast<std::size_t>(pad));
    for (long i = pad; i > 0; --i) padded.push_back(2 * smooth.front() - smooth[static_cast<std::size_t>(i)]);
    padded.insert(padded.end(), smooth.begin(), smooth.end());
    for (long i = 1; i <= pad; ++i) padded.push_back(2 * smooth.back() - smooth[n - 1 - static_cast<std::size_t>(i)]);
    const std::vector<double> envelope = MovingAverage(Rolling(Rolling(padded, h, true), h, false), h);
    std::vector<double> baseline(envelope.begin() + pad, envelope.begin() + pad + static_cast<long>(n));
    std::vector<double> above(n);
    for (std::size_t i = 0; i < n; ++i) above[i] = smooth[i] - baseline[i];
    const double lift = Median(above);
    for (std::size_t i = 0; i < n; ++i) {
        baseline[i] += lift;
        above[i] -= lift;
    }
    search.baseline = baseline;

    // A floor for a noiseless signal, so that rounding is never a peak.
    double range = 0;
    for (const double a : above) range = std::max(range, std::fabs(a));
    const double noise = std::max(search.noise, range * 1e-9);
    const double threshold = options.minSignalToNoise * noise;

    // Apexes: maxima above the threshold; a neighbour that does not stand out from the valley between
    // the two by the threshold is merged into the higher.
    std::vector<std::size_t> apexes;
    for (std::size_t i = 1; i + 1 < n; ++i)
        if (above[i] > threshold && above[i] > above[i - 1] && above[i] >= above[i + 1]) apexes.push_back(i);
    auto valley = [&](std::size_t a, std::size_t b) {
        return static_cast<std::size_t>(std::min_element(above.begin() + static_cast<std::ptrdiff_t>(a),
                                                         above.begin() + static_cast<std::ptrdiff_t>(b) + 1) -
                                        above.begin());
    };
    for (bool merged = true; merged && apexes.size() > 1;) {
        merged = false;
        for (std::size_t k = 0; k + 1 < apexes.size(); ++k) {
            const std::size_t a = apexes[k], b = apexes[k + 1];
            const double low = above[valley(a, b)];
            if (std::min(above[a], above[b]) - low < threshold) {
                apexes.erase(apexes.begin() + static_cast<std::ptrdiff_t>(above[a] >= above[b] ? k + 1 : k));
                merged = true;
                break;
            }
        }
    }

    for (std::size_t k = 0; k < apexes.size(); ++k) {
        const std::size_t apex = apexes[k];
        // Bounds: where the signal meets the baseline, or the valley to a neighbour, whichever comes first.
        std::size_t start = apex, end = apex;
        const std::size_t leftLimit = k > 0 ? valley(apexes[k - 1], apex) : 0;
        const std::size_t rightLimit = k + 1 < apexes.size() ? valley(apex, apexes[k + 1]) : n - 1;
        while (start > leftLimit && above[start] > 0) --start;
        while (end < rightLimit && above[end] > 0) ++end;
        // The signal falls from a peak's apex on both sides: a level that only ends in a step (the detector's
        // balance at the end of a run sets the zero anew) or runs into the end of the data is no peak.
        if (std::min(smooth[apex] - smooth[start], smooth[apex] - smooth[end]) < threshold) continue;

        Peak peak;
        // A parabola fitted (least squares) to the top of the peak: the points around the apex above 80 %
        // of it, at least the apex and its two neighbours.
        std::size_t topFirst = apex - 1, topLast = apex + 1;
        while (topFirst > start && topFirst + 50 > apex && above[topFirst - 1] > 0.8 * above[apex]) --topFirst;
        while (topLast < end && topLast < apex + 50 && above[topLast + 1] > 0.8 * above[apex]) ++topLast;
        const Vertex vertex = FitVertex(timeMin, above, topFirst, topLast, apex);
        peak.retentionMin = vertex.time;
        peak.height = vertex.value;
        peak.signalToNoise = peak.height / noise;
        peak.startMin = timeMin[start];
        peak.endMin = timeMin[end];
        for (std::size_t i = start; i < end; ++i)
            peak.area += 0.5 * ((intensity[i] - baseline[i]) + (intensity[i + 1] - baseline[i + 1])) *
                         (timeMin[i + 1] - timeMin[i]);
        const double half = peak.height / 2;
        std::size_t left = apex, right = apex;
        while (left > start && above[left] > half) --left;
        while (right < end && above[right] > half) ++right;
        const double leftTime = above[left] <= half ? Crossing(timeMin, above, left, left + 1, half) : timeMin[left];
        const double rightTime =
            above[right] <= half ? Crossing(timeMin, above, right - 1, right, half) : timeMin[right];
        peak.widthHalfHeightMin = rightTime - leftTime;
        search.peaks.push_back(peak);
    }
    return search;
}

}  // namespace ri1100::batch
