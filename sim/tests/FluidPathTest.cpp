/*
 * Checks the simulated liquid path, from the viscosity of a mixture up to a whole stack catching
 * up on a week. Liquid enters at the pump outlet, crosses the dwell volume and then the column,
 * and leaves at the detector; most flow tests push a front of one composition in and ask where it
 * stands. Back pressure follows from the flow of the last step, the liquid in the column and its
 * temperature. The catch-up tests save a stack, restore it into a second one and count the steps
 * that one takes. The settings tests swap the process-wide settings store and put the old one
 * back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <numeric>
#include <vector>

#include "host/Clock.h"
#include "host/Registry.h"
#include "sim/FluidPath.h"
#include "sim/GenericModule.h"
#include "sim/Stack.h"
#include "sim/testing/SimTestSupport.h"

namespace ri1100::sim::fluid {
namespace {

const std::array<double, 4> kAllA{100, 0, 0, 0};
const std::array<double, 4> kAllB{0, 100, 0, 0};

// Runs the pump for some minutes at a flow with one composition, in steps of dtMs.
void Pump(FluidPath& path, double minutes, double flow, const std::array<double, 4>& percent, std::int64_t dtMs) {
    // Time is rounded to whole steps: 0.37 minutes in steps of 7 ms is 22200 / 7 = 3171.4, so 3171
    // steps are taken and 22197 ms pass.
    const auto steps = static_cast<std::int64_t>(std::llround(minutes * 60000.0 / static_cast<double>(dtMs)));
    for (std::int64_t n = 0; n < steps; ++n) path.Step(dtMs, flow, percent);
}

// Adds up the parcels of the dwell volume and the column together. The path is always full, so
// this sum has to stay at the two volumes' total whatever was pumped.
double HeldMl(const FluidPath& path) {
    const auto state = path.GetState();
    return std::accumulate(state.parcelVolumesMl.begin(), state.parcelVolumesMl.end(), 0.0);
}

// --------------------------------------------------------------------------------------------------------
// Viscosity and back pressure.

TEST(Viscosity, At25CKeepsTheMixtureTables) {
    struct Case {
        Solvent organic;
        double fraction;
        double cp;
    };
    // Fractions outside 0 to 1 are held at the ends: methanol at -0.5 reads as 0.0 and
    // acetonitrile at 1.5 as 1.0. Water as the "organic" part stays at 0.89 at any fraction.
    const Case cases[] = {
        {Solvent::Water, 0.7, 0.89},         {Solvent::Methanol, 0.0, 0.89},     {Solvent::Methanol, 0.45, 1.62},
        {Solvent::Methanol, 0.25, 1.48},     {Solvent::Methanol, 1.0, 0.55},     {Solvent::Acetonitrile, 0.2, 1.01},
        {Solvent::Acetonitrile, 0.55, 0.78}, {Solvent::Acetonitrile, 1.0, 0.35}, {Solvent::Methanol, -0.5, 0.89},
        {Solvent::Acetonitrile, 1.5, 0.35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "organic " << static_cast<int>(c.organic) << " fraction " << c.fraction);
        EXPECT_NEAR(MixtureViscosityCp(c.organic, c.fraction, 25.0), c.cp, 1e-9);
    }

    const std::array<Solvent, 4> solvents = DefaultFluidSettings().solvents;  // water, ACN, water, methanol
    struct Mixture {
        std::array<double, 4> percent;
        double cp;
    };
    // Channels with the same solvent are added before the table is read: 20/0/40/40 is 60 % water
    // and 40 % methanol, the same 1.62 cP as 60/-1/-1/40. All zeros count as plain water.
    const Mixture mixtures[] = {
        {{100, 0, 0, 0}, 0.89},   {{50, 50, 0, 0}, 0.83}, {{20, 0, 40, 40}, 1.62},  // water on two channels
        {{40, 30, 0, 30}, 1.135},  // ternary: both curves at 60 % organic, half each
        {{60, -1, -1, 40}, 1.62},  // channels not in use
        {{0, 0, 0, 0}, 0.89},
    };
    for (const Mixture& m : mixtures) {
        SCOPED_TRACE(testing::Message() << m.percent[0] << "/" << m.percent[1] << "/" << m.percent[2] << "/"
                                        << m.percent[3]);
        EXPECT_NEAR(MixtureViscosityCp(m.percent, solvents, 25.0), m.cp, 1e-9);
    }
}

TEST(Viscosity, FallsWithTemperatureAsLiquidsDo) {
    // Water: 0.65 cP at 40 °C.
    EXPECT_NEAR(MixtureViscosityCp(Solvent::Water, 0, 40.0), 0.653, 0.01);
    const std::array<Solvent, 4> solvents = DefaultFluidSettings().solvents;
    // The mixtures cover plain water, each organic solvent at two strengths and both together, so
    // a temperature rule that fits only one of the curves fails here.
    const std::array<double, 4> mixtures[] = {{100, 0, 0, 0}, {50, 50, 0, 0}, {40, 60, 0, 0},
                                              {50, 0, 0, 50}, {30, 0, 0, 70}, {40, 30, 0, 30}};
    for (const auto& percent : mixtures) {
        SCOPED_TRACE(testing::Message() << percent[0] << "/" << percent[1] << "/" << percent[3]);
        const double at25 = MixtureViscosityCp(percent, solvents, 25.0);
        const double at35 = MixtureViscosityCp(percent, solvents, 35.0);
        const double at45 = MixtureViscosityCp(percent, solvents, 45.0);
        EXPECT_LT(at35, at25);
        EXPECT_LT(at45, at35);
        // The ratio is bounded on both sides: twenty degrees must take off between 22 % and 38 %
        // of the viscosity, so neither a model that hardly reacts nor one that overreacts passes.
        EXPECT_GT(at45 / at25, 0.62);
        EXPECT_LT(at45 / at25, 0.78);
    }
    // Outside the liquid range the model is held at its ends.
    EXPECT_DOUBLE_EQ(MixtureViscosityCp(Solvent::Water, 0, 500.0), MixtureViscosityCp(Solvent::Water, 0, 100.0));
}

TEST(BackPressure, FollowsDarcysLawFromTheReferenceColumn) {
    struct Case {
        Column column;
        double flow;
        double viscosity;
        double bar;
    };
    // The column's share grows with flow, viscosity and length and falls with the square of the
    // inner diameter and of the particle size; 3 um instead of 5 gives 89 * 25 / 9 = 247.2 bar.
    // The system's 3 bar scale with flow and viscosity but not with the column, so the second case
    // gives 324 + 10.9 bar.
    const Case cases[] = {
        {Column{}, 1.0, 0.89, 92.0},  // 100 bar per ml/min and cP, plus 3 bar of the system
        {Column{}, 2.0, 1.62, 324.0 + 2 * 3.0 * 1.62 / 0.89},
        {Column{250, 4.6, 5}, 1.0, 0.89, 89.0 * 250 / 150 + 3.0},
        {Column{150, 2.1, 5}, 0.2, 0.89, 0.2 * 89.0 * (4.6 / 2.1) * (4.6 / 2.1) + 0.6},
        {Column{150, 4.6, 3}, 1.0, 0.89, 89.0 * 25.0 / 9.0 + 3.0},
        {Column{}, 0.0, 0.89, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column.lengthMm << "x" << c.column.innerDiameterMm << " "
                                        << c.column.particleUm << "um at " << c.flow);
        EXPECT_NEAR(BackPressureBar(c.flow, c.viscosity, c.column), c.bar, 1e-9);
    }
}

TEST(BackPressure, AWarmColumnNeedsLessPressure) {
    FluidPath path;
    // Filling first puts the mixture in the whole path at once; the short step that follows then
    // changes no composition and only gives the path a flow, without which the back pressure would
    // be zero.
    path.Fill({50, 0, 0, 50});
    path.Step(100, 1.0, {50, 0, 0, 50});
    const double cold = path.BackPressureBar();
    const double coldViscosity = path.ColumnViscosityCp();
    EXPECT_NEAR(cold, BackPressureBar(1.0, 1.62, Column{}), 1e-9) << "25 °C: as the table";
    // The new temperature shows in viscosity and pressure straight away, with no further step. The
    // pressure is compared as a whole, so the system's share has to fall along with the column's.
    path.SetColumnTemperatureC(45.0);
    EXPECT_LT(path.ColumnViscosityCp(), 0.78 * coldViscosity);
    EXPECT_LT(path.BackPressureBar(), 0.78 * cold);
    EXPECT_GT(path.BackPressureBar(), 0.6 * cold);
}

// --------------------------------------------------------------------------------------------------------
// The moving liquid.

TEST(FluidPathGeometry, TheColumnHoldsItsEmptyVolumeTimesThePorosity) {
    EXPECT_NEAR(Column{}.VolumeMl(), 1.6203, 1e-3);  // pi * 2.3^2 * 150 mm^3 * 0.65
    EXPECT_NEAR((Column{250, 2.1, 3}.VolumeMl()), 0.5628, 1e-3);
    FluidPath path;
    EXPECT_DOUBLE_EQ(path.DwellDelayMin(1.0), 0.9);
    EXPECT_DOUBLE_EQ(path.DwellDelayMin(2.0), 0.45);
    // Without flow the liquid never arrives, and callers get infinity rather than an error or
    // zero.
    EXPECT_TRUE(std::isinf(path.DwellDelayMin(0.0)));
    // A new path is already full, 0.9 + 1.6203 = 2.5203 ml, before anything has been pumped.
    EXPECT_NEAR(HeldMl(path), 0.9 + Column{}.VolumeMl(), 1e-9);
}

TEST(FluidPathFlow, ACompositionStepReachesTheColumnAfterTheDwellVolumeAndFillsItOverTheColumnVolume) {
    struct Case {
        double dwellMl;
        double flow;
        std::int64_t dtMs;
    };
    // The cases vary one thing at a time: flow above and below 1 ml/min, a coarse step, a step of
    // 7 ms that does not divide the times evenly, and no dwell volume at all.
    const Case cases[] = {{0.9, 1.0, 100}, {0.9, 2.0, 100}, {0.9, 0.5, 1000}, {0.4, 1.0, 7}, {0.0, 1.0, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dwell " << c.dwellMl << " ml, " << c.flow << " ml/min, steps of " << c.dtMs
                                        << " ms");
        FluidSettings settings;
        settings.dwellVolumeMl = c.dwellMl;
        FluidPath path(settings);
        path.Fill(kAllA);
        const double dwellMin = c.dwellMl / c.flow;
        const double columnMin = Column{}.VolumeMl() / c.flow;
        const double slackMin = 0.03;  // a step and the parcel size, in minutes of flow

        double elapsed = 0;
        // Takes minutes since the start, not a duration, so the calls must go forward in time.
        // With 0.9 ml at 1 ml/min the first call pumps 0.87 minutes and the second only the 0.06
        // up to 0.93.
        auto runTo = [&](double minute) {
            Pump(path, minute - elapsed, c.flow, kAllB, c.dtMs);
            elapsed = minute;
        };
        // Without a dwell volume this moment would lie at -0.03 minutes. Nothing would be pumped,
        // but elapsed would turn negative and the next call would pump 0.06 minutes instead of
        // 0.03.
        if (c.dwellMl > 0) {
            runTo(dwellMin - slackMin);
            EXPECT_NEAR(path.CompositionAtColumnInlet()[1], 0.0, 1e-6) << "still the old liquid at the inlet";
            EXPECT_NEAR(path.CompositionInColumn()[1], 0.0, 1e-6);
        }
        runTo(dwellMin + slackMin);
        EXPECT_NEAR(path.CompositionAtColumnInlet()[1], 100.0, 1e-6);
        // The front moves as a plug and the column reports its average by volume, so a quarter of
        // the column volume past the inlet gives 25 % B. The tolerance of 2 leaves room for the
        // step and parcel size.
        runTo(dwellMin + columnMin / 4);
        EXPECT_NEAR(path.CompositionInColumn()[1], 25.0, 2.0);
        runTo(dwellMin + columnMin / 2);
        EXPECT_NEAR(path.CompositionInColumn()[1], 50.0, 2.0);
        EXPECT_NEAR(path.CompositionInColumn()[0], 50.0, 2.0);
        // In the first case the front leaves the column at 0.9 + 1.6203 = 2.5203 minutes; the
        // detector is read at 2.4903, still all A, and at 2.5503, all B.
        runTo(dwellMin + columnMin - slackMin);
        EXPECT_NEAR(path.CompositionAtDetector()[1], 0.0, 1e-6) << "not through the column yet";
        runTo(dwellMin + columnMin + slackMin);
        EXPECT_NEAR(path.CompositionInColumn()[1], 100.0, 1e-6);
        EXPECT_NEAR(path.CompositionAtDetector()[1], 100.0, 1e-6);
        EXPECT_NEAR(HeldMl(path), c.dwellMl + Column{}.VolumeMl(), 1e-9) << "what enters, leaves";
    }
}

TEST(FluidPathFlow, AtZeroFlowNothingMoves) {
    FluidPath path;
    path.Fill(kAllA);
    Pump(path, 1.5, 1.0, kAllB, 100);  // the front is in the column
    // With 1.5 ml pumped the front is 0.6 ml past the column inlet, so even a small movement would
    // change a parcel, and the viscosity too.
    const auto before = path.GetState();
    const double viscosity = path.ColumnViscosityCp();
    // Three ways to stand still: zero flow, negative flow and a step of no length. Methanol is
    // offered each time because the path holds none, and the parcels are compared exactly, not
    // within a tolerance.
    path.Step(10 * 60000, 0.0, {0, 0, 0, 100});
    path.Step(10 * 60000, -1.0, {0, 0, 0, 100});
    path.Step(0, 1.0, {0, 0, 0, 100});
    const auto after = path.GetState();
    EXPECT_EQ(after.parcelVolumesMl, before.parcelVolumesMl);
    EXPECT_EQ(after.parcelPercent, before.parcelPercent);
    EXPECT_DOUBLE_EQ(path.ColumnViscosityCp(), viscosity);
    // The back pressure goes by the flow of the latest step, and the last one above was given 1
    // ml/min, so a step at zero flow has to come first.
    path.Step(100, 0.0, kAllB);
    EXPECT_EQ(path.BackPressureBar(), 0.0);
}

TEST(FluidPathFlow, NegativeChannelsCountAsNothingAndTheRestIsScaledTo100) {
    FluidPath path;
    // The two used channels add up to 80, so 60 becomes 60 / 80 = 75 % and 20 becomes 25 %. All
    // zeros cannot be scaled and are taken as pure A.
    path.Fill({60, -1, -1, 20});
    EXPECT_EQ(path.CompositionInColumn(), (std::array<double, 4>{75, 0, 0, 25}));
    path.Fill({0, 0, 0, 0});
    EXPECT_EQ(path.CompositionAtDetector(), kAllA);
}

TEST(FluidPathFlow, ParcelsStayFewAndTheVolumeStaysPutOverALongGradientRun) {
    struct Case {
        std::int64_t dtMs;
        double flow;
        double minutes;  // each run pushes the path's volume through several times
    };
    // The path holds about 2.52 ml. Even the shortest run, 1.5 minutes at 5 ml/min, pushes 7.5 ml
    // through, about three times the volume, and it does so in 90000 steps of 1 ms.
    const Case cases[] = {{100, 1.0, 60}, {1, 5.0, 1.5}, {100, 0.05, 240}, {5000, 3.0, 60}, {37, 2.2, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dtMs << " ms steps at " << c.flow << " ml/min");
        FluidPath path;
        const auto runMs = static_cast<std::int64_t>(c.minutes * 60000);
        std::size_t most = 0;
        for (std::int64_t t = 0; t < runMs; t += c.dtMs) {
            // A saw-tooth gradient that changes every step, and a flow that stops now and then.
            const double b = static_cast<double>(t % 300000) / 3000.0;
            // The saw-tooth climbs from 0 to almost 100 % B in five minutes and drops back. The
            // flow stands still in minutes 6, 13, 20 and so on, counted from 0.
            const double flow = (t / 60000) % 7 == 6 ? 0.0 : c.flow;
            path.Step(c.dtMs, flow, {100 - b, b, 0, 0});
            // The count is taken after each step, since a peak in the middle of the run would not
            // show at its end.
            most = std::max(most, path.ParcelCount());
        }
        // The limit depends on the resolution and not on the number of steps: small plugs must be
        // merged, or the list would grow with every step of a changing gradient.
        EXPECT_LE(most, 2 * FluidPath::kParcelResolution + 4);
        EXPECT_NEAR(HeldMl(path), 0.9 + Column{}.VolumeMl(), 1e-9);
        const auto column = path.CompositionInColumn();
        EXPECT_NEAR(column[0] + column[1], 100.0, 1e-9);
    }
}

void ExpectSameComposition(const std::array<double, 4>& actual, const std::array<double, 4>& expected) {
    for (std::size_t channel = 0; channel < 4; ++channel) EXPECT_NEAR(actual[channel], expected[channel], 1e-9);
}

void ExpectSameParcels(const FluidPath::State& actual, const FluidPath::State& expected) {
    // ASSERT_EQ leaves only this helper, not the test that called it. It keeps the loop below from
    // reading past the shorter list.
    ASSERT_EQ(actual.parcelVolumesMl.size(), expected.parcelVolumesMl.size());
    ASSERT_EQ(actual.parcelPercent.size(), expected.parcelPercent.size());
    for (std::size_t n = 0; n < actual.parcelVolumesMl.size(); ++n) {
        EXPECT_NEAR(actual.parcelVolumesMl[n], expected.parcelVolumesMl[n], 1e-12) << "parcel " << n;
        ExpectSameComposition(actual.parcelPercent[n], expected.parcelPercent[n]);
    }
}

TEST(FluidPathState, ARestoredPathGoesOnAsTheOriginal) {
    FluidPath original;
    original.SetColumnTemperatureC(40.0);
    // 1500 steps of 0.1 s at 1 ml/min bring in 2.5 ml, nearly the whole path, with B rising by
    // 1/15 % a step. Parcels restored in the wrong order or with a wrong volume therefore show.
    for (int n = 0; n < 1500; ++n) original.Step(100, 1.0, {100.0 - n / 15.0, n / 15.0, 0, 0});

    FluidPath restored;
    restored.SetState(original.GetState());
    ExpectSameParcels(restored.GetState(), original.GetState());
    ExpectSameComposition(restored.CompositionAtColumnInlet(), original.CompositionAtColumnInlet());
    ExpectSameComposition(restored.CompositionInColumn(), original.CompositionInColumn());
    ExpectSameComposition(restored.CompositionAtDetector(), original.CompositionAtDetector());
    EXPECT_DOUBLE_EQ(restored.ColumnTemperatureC(), 40.0);
    EXPECT_NEAR(restored.BackPressureBar(), original.BackPressureBar(), 1e-9);
    // Both paths go on with the same liquid, so anything that steers later steps but is lost
    // between GetState and SetState comes out as a difference.
    for (auto* path : {&original, &restored}) Pump(*path, 1.0, 1.0, {0, 0, 0, 100}, 100);
    ExpectSameParcels(restored.GetState(), original.GetState());
    EXPECT_NEAR(restored.BackPressureBar(), original.BackPressureBar(), 1e-9);
}

TEST(FluidPathState, AStateOfAnotherVolumeIsCutOrExtendedAtTheDetectorEnd) {
    FluidPath small;
    small.Fill(kAllA);
    Pump(small, 0.5, 1.0, kAllB, 100);  // 0.5 ml of B from the pump outlet

    FluidSettings larger;
    larger.dwellVolumeMl = 2.0;
    FluidPath path(larger);
    // The saved 2.52 ml go into a path of 3.62 ml. The liquid keeps its distance from the pump
    // outlet, so the B front stays at 0.5 ml and the added 1.1 ml lie at the detector end.
    path.SetState(small.GetState());
    EXPECT_NEAR(HeldMl(path), 2.0 + Column{}.VolumeMl(), 1e-9);
    EXPECT_NEAR(path.CompositionAtColumnInlet()[0], 100.0, 1e-9);
    // The front moves from 0.5 to 1.95 ml, just short of the column inlet at 2.0 ml; the next 0.1
    // ml takes it to 2.05 ml and past the inlet.
    Pump(path, 1.45, 1.0, kAllB, 100);
    EXPECT_NEAR(path.CompositionAtColumnInlet()[1], 0.0, 1e-9) << "the B front at 1.95 ml";
    Pump(path, 0.1, 1.0, kAllB, 100);
    EXPECT_NEAR(path.CompositionAtColumnInlet()[1], 100.0, 1e-9);

    FluidPath::State broken = small.GetState();
    // Negative volumes and a temperature that is not a number must not get into the path: it ends
    // up full and at 25 °C.
    broken.parcelVolumesMl.assign(broken.parcelVolumesMl.size(), -1.0);
    broken.columnTemperatureC = std::nan("");
    path.SetState(broken);
    EXPECT_NEAR(HeldMl(path), 2.0 + Column{}.VolumeMl(), 1e-9);
    EXPECT_DOUBLE_EQ(path.ColumnTemperatureC(), 25.0);
}

// A stack left with the pump on: the liquid path holds one liquid (or soon does), so a week's catch-up takes
// the engine's quiet steps once the path has been flushed, also with both detector lamps lit.
class StepCounter : public GenericModule {
public:
    using GenericModule::GenericModule;
    // The stack steps its modules together, so this one's count stands for the whole stack. The
    // length of the step does not matter here.
    void Step(std::int64_t) override { ++steps; }
    std::size_t steps = 0;
};

TEST(FluidPathCatchUp, AWeekWithThePumpOnTakesFewSteps) {
    // A default stack brings modules 0 to 4; the counter is added after them and becomes number 5.
    constexpr int kPump = 0, kUV = 3, kDad = 4, kCounter = 5;
    struct Case {
        const char* what;
        std::vector<const char*> lines;  // to the pump, a minute apart
        double detectorB;                // percent B leaving the column a week later
        std::size_t mostSteps;
    };
    // The quiet steps of a week, and what the pump and the flushing of the path take on top.
    constexpr auto kQuietSteps = static_cast<std::size_t>(Stack::kMaxCatchUpMs / Module::kQuietStepMs);
    // The allowance on top follows the time needed to flush the 2.52 ml: about 2.5 minutes at 1
    // ml/min, but 2520 minutes at 0.001 ml/min, which at about one step a minute fits into 3000.
    // In the first case the composition never changes, so 10 are enough.
    const Case cases[] = {
        {"the pump on at 1 ml/min, left alone", {"FLOW 1.000;COMP 0.0,0.0,0.0;PUMP 1"}, 0.0, kQuietSteps + 10},
        {"saved right after a composition change",
         {"FLOW 1.000;COMP 0.0,0.0,0.0;PUMP 1", "COMP 50.0,0.0,0.0"},
         50.0,
         kQuietSteps + 100},
        {"1 ul/min, saved right after a composition change",
         {"FLOW 0.001;COMP 0.0,0.0,0.0;PUMP 1", "COMP 50.0,0.0,0.0"},
         50.0,
         kQuietSteps + 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedVirtualClock clock;
        Stack stack;
        stack.Add(std::make_unique<StepCounter>(ModuleIdentity{"G9999A", "counter"}));
        for (int module : {kPump, kUV, kDad}) ASSERT_TRUE(stack.Open(module, "IN"));
        for (int module : {kUV, kDad}) {
            ASSERT_TRUE(stack.Write(module, "IN", "LAMP 1"));
            EXPECT_EQ(stack.ReadLine(module, "IN").value_or("").substr(0, 8), "RA 0000 ");
        }
        // Each reply is read before the next line is sent, and "RA 0000 " at its start means the
        // line was accepted. The state is thus saved one minute after the last command, while the
        // old liquid is still in the path.
        for (const char* line : c.lines) {
            ASSERT_TRUE(stack.Write(kPump, "IN", line));
            EXPECT_EQ(stack.ReadLine(kPump, "IN").value_or("").substr(0, 8), "RA 0000 ") << line;
            clock.clock().Advance(60000);
        }
        stack.Advance();
        RI1100_EXPECT_NOTHING_REFUSED(stack);
        const std::string saved = stack.SaveState();

        // The second stack needs the same modules in the same order before it is restored, because
        // the saved text names them by number. Its counter starts at zero and so holds the steps
        // of the catch-up alone.
        Stack restored;
        restored.Add(std::make_unique<StepCounter>(ModuleIdentity{"G9999A", "counter"}));
        restored.RestoreState(saved, Stack::kMaxCatchUpMs);
        const std::size_t steps = dynamic_cast<StepCounter&>(*restored.At(kCounter)).steps;
        EXPECT_LE(steps, c.mostSteps);
        EXPECT_NEAR(restored.Fluid().CompositionAtDetector()[1], c.detectorB, 1e-6);
        EXPECT_NEAR(restored.Fluid().CompositionInColumn()[1], c.detectorB, 1e-6);
    }
}

// A state file edited or damaged into something a module never gets to by itself must not hold the catch-up
// to the shortest step.
TEST(FluidPathCatchUp, AnImpossibleSavedStateDoesNotHoldTheCatchUpToMillisecondSteps) {
    struct Case {
        const char* what;
        const char* saved;
        const char* edited;
    };
    // Each edit changes one digit in the saved text, and the number in front of the first dot is
    // the module's place in the stack.
    const Case cases[] = {
        // a stream only starts with a run
        {"the diode array streaming without a run", "4.streaming = 0", "4.streaming = 1"},
        // the sampler has no post-run: its run goes straight back to PRERUN
        {"the sampler in a post-run", "1.run.phase = 0", "1.run.phase = 2"},
        {"the oven in a post-run", "2.run.phase = 0", "2.run.phase = 2"},
        {"the diode array in a post-run of no length", "4.run.phase = 0", "4.run.phase = 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedVirtualClock clock;
        Stack stack;
        stack.Add(std::make_unique<StepCounter>(ModuleIdentity{"G9999A", "counter"}));
        stack.Advance();
        std::string saved = stack.SaveState();
        const auto at = saved.find(c.saved);
        // If a saved name or its format changes, the test stops here with the whole text instead
        // of restoring an unedited state and passing.
        ASSERT_NE(at, std::string::npos) << saved;
        saved.replace(at, std::strlen(c.saved), c.edited);

        Stack restored;
        restored.Add(std::make_unique<StepCounter>(ModuleIdentity{"G9999A", "counter"}));
        restored.RestoreState(saved, 60000);
        // A minute in steps of 1 ms would be 60000 steps; at most 10 are allowed.
        EXPECT_LE(dynamic_cast<StepCounter&>(*restored.At(5)).steps, 10u);
    }
}

// --------------------------------------------------------------------------------------------------------
// Pump ripple.

// The ripple's amplitude at one frequency (Hz), from samples every sampleMs.
double AmplitudeAt(const std::vector<double>& ripple, double frequencyHz, std::int64_t sampleMs) {
    // One term of a Fourier transform. A sine of amplitude a adds up to about n * a / 2 over n
    // samples, hence the factor 2 / n at the end. This holds when the samples cover whole periods
    // or very many of them.
    std::complex<double> sum;
    for (std::size_t n = 0; n < ripple.size(); ++n) {
        const double seconds = static_cast<double>(n) * static_cast<double>(sampleMs) / 1000.0;
        sum += ripple[n] * std::polar(1.0, -2.0 * std::numbers::pi * frequencyHz * seconds);
    }
    return 2.0 * std::abs(sum) / static_cast<double>(ripple.size());
}

// Each call starts a new generator from the seed at time 0 and returns only the deviation from the
// steady pressure.
std::vector<double> RippleOf(std::uint32_t seed, double pressure, double flow, int samples, std::int64_t sampleMs) {
    PressureRipple ripple(seed);
    std::vector<double> values;
    for (int n = 0; n < samples; ++n) values.push_back(ripple.Apply(pressure, flow, n * sampleMs) - pressure);
    return values;
}

TEST(PressureRipple, RepeatsForASeedAndDiffersForAnother) {
    EXPECT_EQ(RippleOf(7, 150, 1.0, 500, 100), RippleOf(7, 150, 1.0, 500, 100));
    EXPECT_NE(RippleOf(7, 150, 1.0, 500, 100), RippleOf(8, 150, 1.0, 500, 100));
}

TEST(PressureRipple, PulsesAtThePistonStrokeFrequencyWithAFractionOfAPercent) {
    const double pressure = 200;
    // 20 µl strokes: 50 per minute at 1 ml/min, 75 at 1.5 ml/min.
    const auto slow = RippleOf(3, pressure, 1.0, 2400, 50);
    const auto fast = RippleOf(3, pressure, 1.5, 2400, 50);
    // 2400 samples 50 ms apart cover 120 s, exactly 100 strokes at 50 per minute and 150 at 75.
    // With whole periods of both, neither frequency leaks into the other's amplitude.
    const double slowHz = 50.0 / 60.0, fastHz = 75.0 / 60.0;
    // At 200 bar the amplitude must lie between 0.8 and 2 bar.
    EXPECT_GT(AmplitudeAt(slow, slowHz, 50), 0.004 * pressure);
    EXPECT_LT(AmplitudeAt(slow, slowHz, 50), 0.01 * pressure);
    EXPECT_GT(AmplitudeAt(fast, fastHz, 50), 0.004 * pressure);
    // Each ripple is also measured at the other flow's frequency, where under a tenth may remain;
    // a ripple of fixed frequency would fail one of the two checks.
    EXPECT_LT(AmplitudeAt(slow, fastHz, 50), 0.1 * AmplitudeAt(slow, slowHz, 50));
    EXPECT_LT(AmplitudeAt(fast, slowHz, 50), 0.1 * AmplitudeAt(fast, fastHz, 50));
    const double mean = std::accumulate(slow.begin(), slow.end(), 0.0) / static_cast<double>(slow.size());
    // The ripple swings around the set pressure and must not shift it: the average may be off by
    // 0.2 bar at most.
    EXPECT_NEAR(mean, 0.0, 0.001 * pressure);
}

TEST(PressureRipple, LeavesThePressureAloneWithoutFlow) {
    PressureRipple ripple(1);
    for (std::int64_t t = 0; t < 5000; t += 100) {
        EXPECT_EQ(ripple.Apply(123.4, 0.0, t), 123.4);
        EXPECT_EQ(ripple.Apply(3.0, -1.0, t), 3.0);
    }
    // With flow again the same object does ripple, so the equalities above do not hold merely
    // because it never changes anything.
    EXPECT_NE(ripple.Apply(123.4, 1.0, 5100), 123.4);
}

// --------------------------------------------------------------------------------------------------------
// Settings.

class FluidSettingsStore : public ::testing::Test {
protected:
    // Each test starts with an empty store in memory, and TearDown puts the earlier one back, so
    // no value reaches the real settings or the next test.
    void SetUp() override { previous_ = SetSettingsStore(SettingsStore::InMemory()); }
    void TearDown() override { SetSettingsStore(previous_); }
    static std::string Path(const char* name) { return std::string(kFluidSettingsKey) + name; }

private:
    std::shared_ptr<SettingsStore> previous_;
};

TEST_F(FluidSettingsStore, MissingValuesAreWrittenWithTheDefaults) {
    const FluidSettings loaded = LoadFluidSettings();
    EXPECT_DOUBLE_EQ(loaded.dwellVolumeMl, 0.9);
    EXPECT_DOUBLE_EQ(loaded.column.innerDiameterMm, 4.6);
    EXPECT_EQ(loaded.solvents, DefaultFluidSettings().solvents);
    struct Stored {
        const char* name;
        int value;
    };
    // The store holds whole numbers in smaller units: 0.9 ml is 900 ul, 4.6 mm is 4600 um and 5 um
    // is 5000 nm. Only the length keeps its unit.
    for (const Stored& s : {Stored{"Dwell Volume (ul)", 900}, Stored{"Column Length (mm)", 150},
                            Stored{"Column Inner Diameter (um)", 4600}, Stored{"Particle Size (nm)", 5000}}) {
        int value = -1;
        EXPECT_TRUE(ReadRegistryPath(Path(s.name), value)) << s.name;
        EXPECT_EQ(value, s.value) << s.name;
    }
    std::string solvent;
    ASSERT_TRUE(ReadRegistryPath(Path("Solvent B"), solvent));
    EXPECT_EQ(solvent, "Acetonitrile");
}

TEST_F(FluidSettingsStore, StoredValuesAreUsedAndImpossibleOnesFallBackWithoutBeingOverwritten) {
    WriteRegistryPath(Path("Dwell Volume (ul)"), 600);
    WriteRegistryPath(Path("Column Length (mm)"), 250);
    WriteRegistryPath(Path("Column Inner Diameter (um)"), 2100);
    WriteRegistryPath(Path("Particle Size (nm)"), 3500);
    // The leading blank and the small first letter are deliberate: a solvent's name is recognised
    // in spite of both.
    WriteRegistryPath(Path("Solvent C"), " methanol");
    FluidSettings loaded = LoadFluidSettings();
    EXPECT_DOUBLE_EQ(loaded.dwellVolumeMl, 0.6);
    EXPECT_DOUBLE_EQ(loaded.column.lengthMm, 250);
    EXPECT_DOUBLE_EQ(loaded.column.innerDiameterMm, 2.1);
    EXPECT_DOUBLE_EQ(loaded.column.particleUm, 3.5);
    EXPECT_EQ(loaded.solvents[2], Solvent::Methanol);

    // Every value is unusable in its own way: too large, zero, negative, a number stored as text,
    // an unknown solvent, and a number where a name belongs.
    WriteRegistryPath(Path("Dwell Volume (ul)"), 50000);
    WriteRegistryPath(Path("Column Length (mm)"), 0);
    WriteRegistryPath(Path("Column Inner Diameter (um)"), -4600);
    WriteRegistryPath(Path("Particle Size (nm)"), "3000");
    WriteRegistryPath(Path("Solvent C"), "Ethanol");
    WriteRegistryPath(Path("Solvent D"), 2);
    loaded = LoadFluidSettings();
    // The fallback is the default and not the last good value: the dwell volume returns to 0.9 ml,
    // not to the 0.6 ml loaded before.
    const FluidSettings defaults = DefaultFluidSettings();
    EXPECT_DOUBLE_EQ(loaded.dwellVolumeMl, defaults.dwellVolumeMl);
    EXPECT_DOUBLE_EQ(loaded.column.lengthMm, defaults.column.lengthMm);
    EXPECT_DOUBLE_EQ(loaded.column.innerDiameterMm, defaults.column.innerDiameterMm);
    EXPECT_DOUBLE_EQ(loaded.column.particleUm, defaults.column.particleUm);
    EXPECT_EQ(loaded.solvents, defaults.solvents);
    int dwell = 0;
    std::string particle;
    ASSERT_TRUE(ReadRegistryPath(Path("Dwell Volume (ul)"), dwell));
    EXPECT_EQ(dwell, 50000) << "the operator's value stays for them to correct";
    EXPECT_TRUE(ReadRegistryPath(Path("Particle Size (nm)"), particle)) << "a text is not replaced by a number";
}

}  // namespace
}  // namespace ri1100::sim::fluid
