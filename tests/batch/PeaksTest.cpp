/*
 * Checks FindPeaks against chromatograms whose true peaks are known. Synthetic adds Gaussian
 * peaks, a straight baseline and seeded noise into a Trace; the tests pass its times and values to
 * FindPeaks and compare the result with the same GaussianPeak figures, taking Area and Fwhm as the
 * exact values. Further tests cover overlapping peaks, blanks that must give no peak, and input
 * that is refused with a message. Traces are built inside the tests, which share no state and can
 * run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "app/batch/Peaks.h"

namespace ri1100::batch {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct GaussianPeak {
    double retentionMin, height, sigmaMin;
};

// A chromatogram of `minutes` at `hz` points a second: the peaks on a baseline offset + slope·t, with
// seeded white noise.
struct Trace {
    // Parallel vectors: y[i] is the intensity at t[i] minutes.
    std::vector<double> t, y;
};
Trace Synthetic(const std::vector<GaussianPeak>& peaks, double noise, double offset = 0.0, double slope = 0.0,
                double minutes = 10.0, double hz = 5.0, unsigned seed = 7) {
    Trace trace;
    std::mt19937 random(seed);
    // The distribution requires a positive deviation, so a noise of 0 gets 1.0 as a filler that is
    // never drawn from. The seed fixes the generator's numbers, but how the distribution turns
    // them into samples is left to the standard library, so exact noise values may differ between
    // platforms.
    std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
    // With the defaults 10 · 60 · 5 = 3000 points, 1/300 min apart; the last lies at 2999/300 ≈
    // 9.997 min.
    const int n = static_cast<int>(minutes * 60 * hz);
    for (int i = 0; i < n; ++i) {
        const double t = i / (60 * hz);
        double y = offset + slope * t + (noise > 0 ? gauss(random) : 0.0);
        for (const GaussianPeak& p : peaks)
            y += p.height * std::exp(-0.5 * std::pow((t - p.retentionMin) / p.sigmaMin, 2));
        trace.t.push_back(t);
        trace.y.push_back(y);
    }
    return trace;
}

// The integral of a Gaussian: height 100 and sigma 0.05 min give 100 · 0.05 · 2.5066 ≈ 12.53.
double Area(const GaussianPeak& p) { return p.height * p.sigmaMin * std::sqrt(2 * kPi); }
// About 2.355 sigma: 0.05 min gives 0.118 min, some 35 points at 5 Hz.
double Fwhm(const GaussianPeak& p) { return 2 * std::sqrt(2 * std::log(2.0)) * p.sigmaMin; }

TEST(PeaksTest, GaussiansOnADriftingNoisyBaselineGiveTheirTimeHeightAreaAndWidth) {
    struct Case {
        const char* label;
        std::vector<GaussianPeak> peaks;
        double noise, offset, slope;
    };
    const Case cases[] = {
        {"one peak, clean", {{3.0, 100.0, 0.05}}, 0.0, 0.0, 0.0},
        {"three peaks, noise, sloping baseline",
         {{2.0, 50.0, 0.04}, {4.5, 200.0, 0.06}, {7.0, 20.0, 0.05}},
         0.5,
         10.0,
         2.0},
        {"a small peak beside a large one", {{5.0, 300.0, 0.05}, {5.5, 15.0, 0.05}}, 0.3, 1.0, -0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Trace trace = Synthetic(c.peaks, c.noise, c.offset, c.slope);
        const PeakSearch search = FindPeaks(trace.t, trace.y);
        ASSERT_TRUE(search.error.empty());
        // Fatal on a mismatch, because the loop below indexes search.peaks by the wanted peaks.
        ASSERT_EQ(search.peaks.size(), c.peaks.size());
        // The 1e-9 leaves the clean case, where 15% of the noise is 0, a little room for rounding.
        EXPECT_NEAR(search.noise, c.noise, c.noise * 0.15 + 1e-9);
        for (std::size_t i = 0; i < c.peaks.size(); ++i) {
            SCOPED_TRACE(i);
            const GaussianPeak& want = c.peaks[i];
            const Peak& got = search.peaks[i];
            EXPECT_NEAR(got.retentionMin, want.retentionMin, 0.003);
            // A relative part plus a noise part: height 20 in noise 0.5 may be off by 0.6 + 1.5 =
            // 2.1.
            EXPECT_NEAR(got.height, want.height, want.height * 0.03 + 3 * c.noise);
            EXPECT_NEAR(got.area, Area(want), Area(want) * 0.04 + 0.02);
            EXPECT_NEAR(got.widthHalfHeightMin, Fwhm(want), Fwhm(want) * 0.06);
            EXPECT_LT(got.startMin, want.retentionMin - 2 * want.sigmaMin);
            EXPECT_GT(got.endMin, want.retentionMin + 2 * want.sigmaMin);
            if (c.noise > 0) {
                EXPECT_NEAR(got.signalToNoise, got.height / search.noise, 1e-9);
            }
        }
    }
}

TEST(PeaksTest, OverlappingPeaksAreSplitAtTheirValleyAndShareNoPoints) {
    // Resolution about 1: the valley between them stays well above the baseline.
    const GaussianPeak first{4.0, 100.0, 0.05}, second{4.2, 80.0, 0.05};
    // The centres lie 4 sigma apart, so midway each peak is 2 sigma down: (100 + 80) · 0.135 ≈ 24
    // above the baseline.
    const Trace trace = Synthetic({first, second}, 0.2);
    const PeakSearch search = FindPeaks(trace.t, trace.y);
    ASSERT_EQ(search.peaks.size(), 2u);
    EXPECT_NEAR(search.peaks[0].retentionMin, 4.0, 0.01);
    EXPECT_NEAR(search.peaks[1].retentionMin, 4.2, 0.01);
    EXPECT_DOUBLE_EQ(search.peaks[0].endMin, search.peaks[1].startMin) << "a drop line at the valley";
    // Compared as a sum, since a drop line gives each peak a part of its neighbour's tail.
    EXPECT_NEAR(search.peaks[0].area + search.peaks[1].area, Area(first) + Area(second),
                0.03 * (Area(first) + Area(second)));

    // Closer than their width, the two are one peak (a shoulder is not a second maximum).
    const Trace fused = Synthetic({{4.0, 100.0, 0.05}, {4.05, 80.0, 0.05}}, 0.2);
    EXPECT_EQ(FindPeaks(fused.t, fused.y).peaks.size(), 1u);
}

// The last `points` points set to zero, as a balance at the end of a run leaves them.
Trace ZeroedAtTheEnd(Trace trace, std::size_t points) {
    // In the blank test 4 points are 0.8 s at 5 Hz, and the fall from 0.13 to 0.005 is about 12
    // times the noise of 0.01, yet it must not count as a peak.
    for (std::size_t i = trace.y.size() - points; i < trace.y.size(); ++i) trace.y[i] = 0.005;
    return trace;
}

TEST(PeaksTest, ABlankHasNoPeaks) {
    struct Case {
        const char* label;
        Trace trace;
    };
    const Case cases[] = {
        {"noise only", Synthetic({}, 1.0)},
        {"noise on a drift", Synthetic({}, 0.5, 100.0, 8.0, 10.0, 5.0, 11)},
        {"flat", Synthetic({}, 0.0, 3.0)},
        {"a peak below five times the noise", Synthetic({{5.0, 2.0, 0.05}}, 1.0)},
        {"a level that drops to zero in the last second (the detector's balance at the end of a run)",
         ZeroedAtTheEnd(Synthetic({}, 0.01, 0.13), 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PeakSearch search = FindPeaks(c.trace.t, c.trace.y);
        EXPECT_TRUE(search.error.empty());
        EXPECT_THAT(search.peaks, ::testing::IsEmpty());
        EXPECT_EQ(search.baseline.size(), c.trace.t.size());
    }
}

TEST(PeaksTest, InputThatCannotBeSearchedSaysWhy) {
    // The third time repeats the second; the message counts points from 1, so index 2 is "point
    // 3".
    const std::vector<double> t = {0, 1, 1, 2, 3, 4, 5}, y = {0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(FindPeaks(t, y).error, "point 3 is not finite or not later than the one before");
    EXPECT_EQ(FindPeaks(std::vector<double>{0, 1}, std::vector<double>{0}).error,
              "times and intensities differ in number");
    const std::vector<double> nan = {0, 1, 2, std::nan(""), 4, 5, 6};
    EXPECT_EQ(FindPeaks(t, nan).error, "point 3 is not finite or not later than the one before");
    // Too short to search is not an error: the result is simply empty, even with a clear maximum
    // in the middle.
    const PeakSearch few = FindPeaks(std::vector<double>{0, 1, 2}, std::vector<double>{0, 9, 0});
    EXPECT_TRUE(few.error.empty());
    EXPECT_TRUE(few.peaks.empty()) << "fewer points than the smoothing window";
    EXPECT_TRUE(FindPeaks({}, {}).peaks.empty());
}

}  // namespace
}  // namespace ri1100::batch
