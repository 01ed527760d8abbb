#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "host/Clock.h"
#include "sim/Engine.h"
#include "sim/GenericModule.h"
#include "sim/Stack.h"
#include "sim/models/ModelTable.h"
#include "sim/testing/SimTestSupport.h"

namespace ri1100::sim {
namespace {

TEST(RunClock, RunsUntilTheStopTimeThenPostRunsForThePostTime) {
    RunClock run;
    EXPECT_EQ(run.Phase(), RunPhase::PreRun);
    ASSERT_TRUE(run.Start(1000));
    EXPECT_FALSE(run.Start(2000)) << "a second start during the run changes nothing";
    run.Step(1000 + 5 * 60000, 10, 2);
    EXPECT_EQ(run.Phase(), RunPhase::Run);
    EXPECT_DOUBLE_EQ(run.RunTimeMin(), 5.0);
    EXPECT_EQ(run.MsToNextChange(1000 + 5 * 60000, 10, 2), 5 * 60000);
    run.Step(1000 + 10 * 60000, 10, 2);
    EXPECT_EQ(run.Phase(), RunPhase::PostRun);
    run.Step(1000 + 12 * 60000 - 1, 10, 2);
    EXPECT_EQ(run.Phase(), RunPhase::PostRun);
    run.Step(1000 + 12 * 60000, 10, 2);
    EXPECT_EQ(run.Phase(), RunPhase::PreRun);

    // Stop time 0: the run lasts until it is stopped; no post time: straight back to PRERUN.
    run.Start(0);
    run.Step(1000 * 60000, 0, 0);
    EXPECT_EQ(run.Phase(), RunPhase::Run);
    EXPECT_EQ(run.MsToNextChange(1000 * 60000, 0, 0), -1);
    EXPECT_TRUE(run.Stop(1000 * 60000, 0));
    EXPECT_EQ(run.Phase(), RunPhase::PreRun);
    EXPECT_FALSE(run.Stop(1000 * 60000, 0));
}

TEST(Timetable, EntriesFireOnceBetweenTwoStepsAndValuesInterpolate) {
    Timetable table;
    table.Set(0.0, {10, -1});
    table.Set(8.0, {90, -1});
    table.Set(2.5, {50, 5});  // entries keep time order whatever order they were given in
    std::vector<double> fired;
    auto fire = [&](double from, double to) {
        fired.clear();
        table.Fire(from, to, [&](const std::vector<double>& values) { fired.push_back(values[0]); });
        return fired;
    };
    EXPECT_EQ(fire(0.0, 2.5), std::vector<double>{50}) << "(from, to]: the entry at 'from' fired before";
    EXPECT_EQ(fire(2.5, 7.99), std::vector<double>{});
    EXPECT_EQ(fire(-1.0, 100.0), (std::vector<double>{10, 50, 90}));

    EXPECT_DOUBLE_EQ(table.Interpolate(1.25, 0, 10), 30.0);
    EXPECT_DOUBLE_EQ(table.Interpolate(5.25, 0, 10), 70.0);
    EXPECT_DOUBLE_EQ(table.Interpolate(20.0, 0, 10), 90.0) << "after the last entry its value holds";
    EXPECT_DOUBLE_EQ(table.Interpolate(1.0, 1, -1), 5.0) << "a channel coming into use is not interpolated";

    Timetable copy;
    ASSERT_TRUE(copy.FromText(table.ToText()));
    EXPECT_EQ(copy, table);
    for (const char* bad : {"x", "10:", "10:1,,2", ":5", "10:1;20", "1.00:nan", "1.00:inf", "1e300:1", "nan:1"})
        EXPECT_FALSE(copy.FromText(bad)) << bad;
    EXPECT_EQ(copy, table) << "bad text leaves the table as it was";

    // What the engine's steps follow: the next entry, and how fast a value changes on its stretch.
    EXPECT_DOUBLE_EQ(table.NextMinutesAfter(0.0), 2.5);
    EXPECT_DOUBLE_EQ(table.NextMinutesAfter(2.499), 2.5);
    EXPECT_DOUBLE_EQ(table.NextMinutesAfter(2.5), 8.0);
    EXPECT_EQ(table.NextMinutesAfter(8.0), std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(table.SlopePerMin(1.0, 0, 10), 16.0);
    EXPECT_DOUBLE_EQ(table.SlopePerMin(5.0, 0, 10), 40.0 / 5.5);
    EXPECT_EQ(table.SlopePerMin(9.0, 0, 10), 0.0) << "after the last entry";
    EXPECT_EQ(table.SlopePerMin(1.0, 1, -1), 0.0) << "a channel coming into use jumps";
    // Run times far outside any run still give keys that can be compared and counted down.
    for (double minutes : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
        fired.clear();
        table.Fire(minutes, 100.0, [&](const std::vector<double>& values) { fired.push_back(values[0]); });
        EXPECT_LE(fired.size(), 3u);
    }
}

TEST(ModelTable, AnUnknownProductIsRefusedWithTheKnownPrefixes) {
    try {
        MakeModel({"G1234A", "nobody"});
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("G1234A"), std::string::npos) << message;
        for (const ModelEntry& entry : ModelTable())
            EXPECT_NE(message.find(std::string(entry.prefix)), std::string::npos) << message;
    }
    EXPECT_THROW(Stack(std::vector<ModuleIdentity>{{"G1311A", "pump"}, {"X", "?"}}), std::invalid_argument);
    // The longest matching prefix serves a product number.
    EXPECT_EQ(FindModel("G1315B")->prefix, "G1315");
    EXPECT_EQ(FindModel("G9999A")->prefix, "G999");
    EXPECT_NE(dynamic_cast<GenericModule*>(MakeModel({"G9999A", "test"}).get()), nullptr);
}

TEST(ModelTable, TheTablesKeepThePublishedRanges) {
    struct Case {
        const char* product;
        const char* keyword;
        double min, max;
    };
    const Case cases[] = {
        {"G1316A", "TEMP", 5, 80},  {"G1316A", "RTMP", 5, 80},     {"G1311A", "FLOW", 0, 10},
        {"G1312A", "HIPR", 0, 400}, {"G1311A", "LOPR", 0, 400},    {"G1311A", "AT:FLOW", 0, 10},
        {"G1311A", "COMP", 0, 100}, {"G1376A", "AT:HIPR", 0, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " " + c.keyword);
        const auto rule = AcceptedRange(c.product, c.keyword);
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ(rule->min, c.min);
        EXPECT_EQ(rule->max, c.max);
        EXPECT_TRUE(rule->settable);
    }
    EXPECT_TRUE(AcceptedRange("G1311A", "STAT").has_value()) << "the commands every module knows";
    EXPECT_FALSE(AcceptedRange("G1311A", "TEMP").has_value());
    EXPECT_FALSE(AcceptedRange("G1234A", "FLOW").has_value());
}

// Records the time of every step it is given.
class StepProbe : public GenericModule {
public:
    using GenericModule::GenericModule;
    void Step(std::int64_t) override { stepsAt.push_back(NowMs()); }
    std::vector<std::int64_t> stepsAt;
};

TEST(RunClock, ConvertsHugeTimesWithoutOverflowAndFindsTheMillisecondOfARunTime) {
    EXPECT_EQ(MinutesToMs(1e300), kMaxSimulationMs);
    EXPECT_EQ(MinutesToMs(-1e300), -kMaxSimulationMs);
    EXPECT_EQ(MinutesToMs(std::numeric_limits<double>::quiet_NaN()), 0);
    RunClock run;
    ASSERT_TRUE(run.Start(1000));
    EXPECT_GT(run.MsToNextChange(1000, 1e300, 0), 0) << "a stop time beyond any simulation time";
    EXPECT_EQ(run.MsUntilRunTime(1000, 0.07), 4200);
    EXPECT_EQ(run.MsUntilRunTime(1000 + 4200, 0.07), -1) << "that run time has come";
    // Whichever way 0.07 rounds, the step that ends there sees a run time of at least 0.07.
    run.Step(1000 + 4200, 0, 0);
    EXPECT_GE(run.RunTimeMin(), 0.07);
    EXPECT_EQ(run.MsUntilRunTime(0, std::numeric_limits<double>::infinity()), kMaxSimulationMs + 1000);
    run.Stop(5200, 0);
    EXPECT_EQ(run.MsUntilRunTime(5200, 1.0), -1) << "no run";
}

TEST(Engine, StepsEveryModuleTogetherAndTakesLargeStepsWhenNothingChanges) {
    ScopedVirtualClock clock;
    Stack stack(std::vector<ModuleIdentity>{{"G1311A", "pump"}, {"G1316A", "oven"}});
    auto first = std::make_unique<StepProbe>(ModuleIdentity{"G9999A", "probe"});
    auto second = std::make_unique<StepProbe>(ModuleIdentity{"G9998A", "probe"});
    StepProbe* probe = first.get();
    StepProbe* other = second.get();
    stack.Add(std::move(first));
    stack.Add(std::move(second));
    ASSERT_TRUE(stack.Open(0, "IN") && stack.Open(1, "IN"));
    ASSERT_TRUE(stack.Write(0, "IN", "FLOW 1.000;PUMP 1"));
    ASSERT_TRUE(stack.Write(1, "IN", "TEMP 40.00;RTMP 40.00"));
    EXPECT_EQ(stack.ReadLine(1, "IN"), "RA 0000 TEMP 40.00;RTMP 40.00");
    clock.clock().Advance(2000);
    stack.Advance();
    // While the pump initialises every module steps at the pump's pace, at the same times.
    EXPECT_EQ(probe->stepsAt.size(), 2000u / 100);
    EXPECT_EQ(probe->stepsAt, other->stepsAt);
    RI1100_EXPECT_NOTHING_REFUSED(stack);

    // Three days later: flow established, oven at its set point; the catch-up is a few thousand steps.
    probe->stepsAt.clear();
    clock.clock().Advance(3LL * 24 * 3600 * 1000);
    stack.Advance();
    EXPECT_LT(probe->stepsAt.size(), 2000u);
    EXPECT_EQ(probe->stepsAt.back(), stack.SimulationMs());
    ASSERT_TRUE(stack.Write(1, "IN", "ACT:TEMP?"));
    EXPECT_EQ(stack.ReadLine(1, "IN"), "RA 0000 ACT:TEMP 40.00");
}

// A restored stack catches up at most seven days at once: where its state only changes slowly that is a few
// thousand steps (at most one a minute), however long the change goes on, and the values come out where
// they would with small steps.
TEST(Engine, SevenDaysOfSlowChangeAreCaughtUpInLargeSteps) {
    constexpr int kPump = 0, kOven = 1;
    struct Line {
        int module;
        const char* text;
    };
    struct Case {
        const char* what;
        std::vector<Line> lines;  // a minute apart
        const char* query;        // of the pump, at the end
        const char* answer;
        double detectorB;  // percent B leaving the column at the end
    };
    const Case cases[] = {
        {"a run whose last flow entry is late",
         {{kPump, "FLOW 1.000;STPT 0;AT:FLOW 99999.00,2.000;PUMP 1"}, {kPump, "RUNL"}},
         "ACT:FLOW?",
         "RA 0000 ACT:FLOW 1.101",  // 1 + 10081 / 99999
         0.0},
        {"a run with a slow gradient",
         {{kPump, "FLOW 1.000;STPT 0;AT:COMP 99999.00,90.0,0.0,0.0;PUMP 1"}, {kPump, "RUNL"}},
         "ACT:COMP?",
         "RA 0000 ACT:COMP 90.9,9.1,0.0,0.0",
         90.0 * (10081 - 2.52) / 99999},
        {"1 µl/min after a composition change",
         {{kPump, "FLOW 0.001;PUMP 1"}, {kPump, "COMP 50.0,0.0,0.0"}},
         "ACT:COMP?",
         "RA 0000 ACT:COMP 50.0,50.0,0.0,0.0",
         50.0},
        {"a run whose valve entry is late",
         {{kPump, "FLOW 1.000;STPT 0;PUMP 1"}, {kOven, "AT:VALV 99999.00,2"}, {kPump, "RUNL"}},
         "BSTAT?",
         "RA 0000 BSTAT RUN, READY, NO_ERROR",
         0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedVirtualClock clock;
        Stack stack(std::vector<ModuleIdentity>{{"G1311A", "pump"}, {"G1316A", "oven"}});
        auto probe = std::make_unique<StepProbe>(ModuleIdentity{"G9999A", "probe"});
        StepProbe* steps = probe.get();
        stack.Add(std::move(probe));
        ASSERT_TRUE(stack.Open(kPump, "IN") && stack.Open(kOven, "IN"));
        auto ask = [&](int module, const char* line) {
            EXPECT_TRUE(stack.Write(module, "IN", line));
            return stack.ReadLine(module, "IN").value_or("<nothing>");
        };
        for (const Line& line : c.lines) {
            EXPECT_EQ(ask(line.module, line.text).substr(0, 8), "RA 0000 ") << line.text;
            clock.clock().Advance(60000);
        }
        const std::string saved = stack.SaveState();
        steps->stepsAt.clear();
        Stack restored(std::vector<ModuleIdentity>{{"G1311A", "pump"}, {"G1316A", "oven"}});
        restored.Add(std::make_unique<StepProbe>(ModuleIdentity{"G9999A", "probe"}));
        restored.RestoreState(saved, Stack::kMaxCatchUpMs);
        const auto& caughtUp = dynamic_cast<StepProbe&>(*restored.At(2)).stepsAt;
        EXPECT_LE(caughtUp.size(), static_cast<std::size_t>(Stack::kMaxCatchUpMs / 60000 + 100));
        // The original stack, moved on by the same time in one go, takes the same steps.
        clock.clock().Advance(Stack::kMaxCatchUpMs);
        stack.Advance();
        EXPECT_EQ(steps->stepsAt, caughtUp);
        EXPECT_EQ(ask(kPump, c.query), c.answer);
        EXPECT_NEAR(stack.Fluid().CompositionAtDetector()[1], c.detectorB, 0.01);
        RI1100_EXPECT_NOTHING_REFUSED(stack);
    }
}

}  // namespace
}  // namespace ri1100::sim
