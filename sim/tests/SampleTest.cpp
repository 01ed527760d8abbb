/*
 * Checks the sample side of the simulator at three levels. Text settings for vials are parsed
 * first, then retention times are predicted for a compound and a gradient, and finally an
 * injection is carried through the fluid path to the detector. The last test compares the
 * simulated peak with the same retention factor that the prediction uses, so a change to the
 * compound data moves both sides together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "sim/FluidPath.h"
#include "sim/Sample.h"

namespace ri1100::sim {
namespace {

TEST(VialSettings, ListsAndContentsAreReadOrRefusedWhole) {
    struct ListCase {
        const char* text;
        bool ok;
        std::set<int> vials;
    };
    const ListCase lists[] = {
        {"", true, {}},   {"3", true, {3}},       {" 3, 10-12 ,5", true, {3, 5, 10, 11, 12}},
        {"0", false, {}}, {"12-10", false, {}},   {"3,,4", false, {}},
        {"x", false, {}}, {"1-10001", false, {}},
    };
    for (const ListCase& c : lists) {
        // Starts from a vial number that no case contains, so a refused text that had already
        // cleared or partly filled the set would show.
        std::set<int> vials{99};
        EXPECT_EQ(sample::ParseVialList(c.text, vials), c.ok) << c.text;
        EXPECT_EQ(vials, c.ok ? c.vials : std::set<int>{99}) << c.text;
    }

    struct ContentCase {
        const char* text;
        bool ok;
        std::map<int, sample::VialContent> contents;
    };
    // The inner maps go from compound index to amount: "caffeine=50, Uracil=5" becomes {1: 50, 0:
    // 5}. A vial with nothing after its colon is accepted as empty.
    const ContentCase contents[] = {
        {"5: caffeine=50, Uracil=5; 7: naphthalene=20", true, {{5, {{1, 50}, {0, 5}}}, {7, {{4, 20}}}}},
        {"8:", true, {{8, {}}}},
        {"5: coffee=50", false, {}},
        {"5: caffeine", false, {}},
        {"5: caffeine=-1", false, {}},
        {"caffeine=5", false, {}},
    };
    for (const ContentCase& c : contents) {
        const std::map<int, sample::VialContent> before{{99, {}}};
        std::map<int, sample::VialContent> read = before;
        EXPECT_EQ(sample::ParseVialContents(c.text, read), c.ok) << c.text;
        EXPECT_EQ(read, c.ok ? c.contents : before) << c.text;
    }

    // Vial 2 is both a blank and has contents, and the blank wins. Vial 4 is in neither list and
    // falls back to the standard mix.
    sample::SampleSettings settings;
    settings.blankVials = {2};
    settings.contents = {{2, {{1, 50}}}, {3, {{1, 50}}}};
    EXPECT_TRUE(settings.ContentOf(2).empty());
    EXPECT_EQ(settings.ContentOf(3), (sample::VialContent{{1, 50}}));
    EXPECT_EQ(settings.ContentOf(4), sample::StandardMix());
}

TEST(RetentionPrediction, IsocraticElutionIsTheColumnVolumeTimesOnePlusK) {
    const sample::Compound& caffeine = sample::Compounds()[1];
    for (const double organic : {0.05, 0.2, 0.4}) {
        sample::GradientProgram program;
        program.organicAt = {{0.0, organic}};
        program.flowMlPerMin = 0.5;
        // Volume divided by flow gives minutes: at 0.5 ml/min the peak takes twice as long as at 1
        // ml/min.
        const double expected = program.columnVolumeMl * (1 + caffeine.RetentionFactor(organic)) / 0.5;
        EXPECT_NEAR(sample::PredictRetentionMin(caffeine, program), expected, 1e-3 * expected) << organic;
    }
    // A gradient elutes a compound earlier than its starting condition would, and later than its end.
    sample::GradientProgram gradient;
    gradient.organicAt = {{0.0, 0.1}, {10.0, 0.9}};
    const double retention = sample::PredictRetentionMin(caffeine, gradient);
    EXPECT_LT(retention, gradient.columnVolumeMl * (1 + caffeine.RetentionFactor(0.1)));
    EXPECT_GT(retention, gradient.columnVolumeMl * (1 + caffeine.RetentionFactor(0.9)));
    // A longer dwell volume delays the gradient's arrival, and so the peak.
    gradient.dwellVolumeMl = 2.0;
    EXPECT_GT(sample::PredictRetentionMin(caffeine, gradient), retention);
}

TEST(SampleBands, AnIsocraticInjectionElutesAsAGaussianOfItsWholeAmountWhereThePredictionSaysIt) {
    fluid::FluidPath path;
    const std::array<double, 4> liquid{70, 30, 0, 0};  // 30 % acetonitrile
    path.Fill(liquid);
    // 100 ng/µl times 10 µl makes 1000 ng.
    path.Inject({{1, 100}}, 10.0);  // 1 µg caffeine
    const double v0 = path.Settings().column.VolumeMl();
    const double expectedMl = v0 * (1 + sample::Compounds()[1].RetentionFactor(0.3));

    double area = 0, apexMl = 0, apex = 0, second = 0;
    std::vector<double> concentrations;
    // 1 ml/min is 1/60 ml per second, and a 100 ms step is a tenth of that.
    const double stepMl = 1.0 / 600.0;  // 100 ms at 1 ml/min
    // Running to three times the expected volume lets the tail leave too, which the area and the
    // empty band list at the end depend on.
    while (path.DeliveredMl() < 3 * expectedMl) {
        path.Step(100, 1.0, liquid);
        path.ConcentrationsAtDetector(concentrations);
        const double c = concentrations[1];
        area += c * stepMl;
        // The second moment is taken about the predicted volume, not the measured mean, so a
        // shifted peak also comes out as too wide.
        second += c * stepMl * (path.DeliveredMl() - expectedMl) * (path.DeliveredMl() - expectedMl);
        if (c > apex) {
            apex = c;
            apexMl = path.DeliveredMl();
        }
    }
    EXPECT_NEAR(area, 1.0, 0.01);
    EXPECT_NEAR(apexMl, expectedMl, 0.005 * expectedMl);
    // Width from the plate count: sigma = retention volume / sqrt(N).
    const double sigmaMl = std::sqrt(second / area);
    EXPECT_NEAR(sigmaMl, expectedMl / std::sqrt(path.PlateCount(1.0)), 0.05 * sigmaMl);
    // A Gaussian of area 1 has the height 1 / (sigma * sqrt(2 pi)).
    EXPECT_NEAR(apex, 1.0 / (sigmaMl * std::sqrt(2 * std::numbers::pi)), 0.05 * apex);
    EXPECT_TRUE(path.Bands().empty()) << "an eluted band is forgotten";
}

}  // namespace
}  // namespace ri1100::sim
