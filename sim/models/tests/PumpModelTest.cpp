/*
 * Checks the pump model twice over: alone, through a wrapper that feeds it lines and moves its
 * time by hand, and inside a stack, where its flow feeds the shared liquid path and the oven warms
 * the column. The single-pump tests cover start-up, gradient runs, pressure limits, solvent
 * channels and external contacts. The stack tests read the pressure to see which liquid fills the
 * column and at what temperature. Expected pressures come from the model's own formula or from
 * wide physical bounds.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/Clock.h"
#include "sim/Stack.h"
#include "sim/models/OvenModel.h"
#include "sim/models/PumpModel.h"
#include "sim/testing/SimTestSupport.h"

using namespace ri1100::sim;

namespace {

// Drives one pump model directly: lines in, replies out, time moved by hand.
class Pump {
public:
    explicit Pump(const char* productNumber = "G1311A") : model_(ri1100::ModuleIdentity{productNumber, "SIM"}) {
        model_.AdvanceTo(0);
    }
    std::string Send(const std::string& line) {
        Replies replies;
        model_.HandleLine("IN", line, replies);
        return replies.lines.empty() ? std::string() : replies.lines.front();
    }
    // The number that follows "<keyword> " in the reply to "<keyword>?".
    double Query(const std::string& keyword) {
        // Only the first number after the keyword is read. A refused query or a missing keyword
        // gives -999, which fails the comparisons with expected values.
        const std::string reply = Send(keyword + "?");
        const std::size_t at = reply.find(keyword + " ");
        return at == std::string::npos ? -999 : std::atof(reply.c_str() + at + keyword.size() + 1);
    }
    void Wait(double seconds) {
        now_ += static_cast<std::int64_t>(seconds * 1000);
        model_.AdvanceTo(now_);
    }
    // Whole milliseconds, for tests that must stop exactly one short of an entry.
    void WaitMs(std::int64_t ms) {
        now_ += ms;
        model_.AdvanceTo(now_);
    }
    PumpModel& model() { return model_; }

private:
    PumpModel model_;
    std::int64_t now_ = 0;
};

TEST(PumpModel, SwitchingOnInitialisesRampsAndSettlesAtTheModelPressure) {
    Pump pump;
    EXPECT_EQ(pump.Send("ACT:PUMP?;ACT:NRDY?"), "RA 0000 ACT:PUMP 0;ACT:NRDY 1024");
    EXPECT_EQ(pump.Send("FLOW 1.000;COMP 50.0,0.0,0.0;PUMP 1"), "RA 0000 FLOW 1.000;COMP 50.0,0.0,0.0;PUMP 1");
    // Switching on does not deliver at once: the pump reports state 3 while it initialises, then
    // 1.
    EXPECT_EQ(pump.Query("ACT:PUMP"), 3);
    EXPECT_EQ(pump.Query("ACT:NRDY"), PumpModel::kNotReadyInitialising);
    // Long enough for the initialisation to end, short enough to catch the flow still ramping
    // between 0 and 1.
    pump.Wait(2.5);
    EXPECT_EQ(pump.Query("ACT:PUMP"), 1);
    EXPECT_EQ(pump.Query("ACT:NRDY"), PumpModel::kNotReadyWaitPressure);
    EXPECT_GT(pump.Query("ACT:FLOW"), 0.0);
    EXPECT_LT(pump.Query("ACT:FLOW"), 1.0);
    pump.Wait(5);
    EXPECT_DOUBLE_EQ(pump.Query("ACT:FLOW"), 1.0);
    EXPECT_EQ(pump.Query("ACT:NRDY"), 0);
    // Once the path from the pump through the column holds the new liquid, the pressure is the settled one
    // within the piston's ripple.
    pump.Wait(3 * 60);
    const double settled =
        BackPressureBar(1.0, fluid::MixtureViscosityCp(fluid::Solvent::Acetonitrile, 0.5, 25.0), Column{});
    // The settled pressure carries no ripple and must match the formula almost exactly, while the
    // reported one may differ by 1.2 %.
    EXPECT_NEAR(pump.model().SettledPressureBar(), settled, 1e-9);
    EXPECT_NEAR(pump.Query("ACT:PRES"), settled, settled * 0.012);
    EXPECT_EQ(pump.Send("BSTAT?"), "RA 0000 BSTAT PRERUN, READY, NO_ERROR");
    pump.Send("PUMP 0");
    pump.Wait(2);
    EXPECT_EQ(pump.Query("ACT:FLOW"), 0.0);
}

TEST(PumpModel, GradientRunFollowsTheTimetableThenPostRunsAndReturns) {
    Pump pump;
    pump.Send("FLOW 1.000;HIPR 400;STPT 10.00;POST 2.00;COMP 10.0,0.0,0.0;PUMP 1");
    // The flow has only an entry at 8.00 min, so it climbs in a straight line from the 1.000 set
    // before the run. After 4 min it is 1 + 1 x 4 / 8 = 1.5, and B is 10 + 80 x 4 / 8 = 50 %.
    pump.Send(
        "AT:FLOW:DEL;AT:HIPR:DEL;AT:COMP:DEL;AT:COMP 0.00,10.0,0.0,0.0;AT:COMP 8.00,90.0,0.0,0.0;AT:FLOW 8.00,2.000!");
    pump.Wait(10);
    const double before = pump.Query("ACT:PRES");
    pump.Send("RUNL");
    EXPECT_NE(pump.Send("BSTAT?").find("BSTAT RUN,"), std::string::npos);
    pump.Wait(4 * 60);  // half way: 50 % B, flow 1.5
    EXPECT_EQ(pump.Send("ACT:COMP?"), "RA 0000 ACT:COMP 50.0,50.0,0.0,0.0");
    EXPECT_NEAR(pump.Query("ACT:FLOW"), 1.5, 0.01);
    EXPECT_GT(pump.Query("ACT:PRES"), before);
    // One second past the stop time of 10 min. The post-run keeps the last values of the
    // timetable, hence 90 % B.
    pump.Wait(6 * 60 + 1);
    EXPECT_NE(pump.Send("BSTAT?").find("POSTRUN"), std::string::npos);
    EXPECT_EQ(pump.Send("ACT:COMP?"), "RA 0000 ACT:COMP 90.0,10.0,0.0,0.0");
    pump.Wait(2 * 60);
    EXPECT_NE(pump.Send("BSTAT?").find("PRERUN"), std::string::npos);
    // STOP ends a run early.
    pump.Send("RUNL");
    pump.Wait(30);
    // A run that is stopped early still goes through its post-run of 2 min.
    pump.Send("STOP");
    EXPECT_NE(pump.Send("BSTAT?").find("POSTRUN"), std::string::npos);
}

TEST(PumpModel, PressureLimitsRaiseErrorEventsAndShutThePumpDown) {
    struct Case {
        const char* setup;
        const char* event;
    };
    // At 1 ml/min the pressure rises above 50 bar but stays far below 300, so the first setup
    // breaks the upper limit and the second the lower one.
    const Case cases[] = {
        {"FLOW 1.000;HIPR 50;LOPR 0;PUMP 1", "EE 2014,"},
        {"FLOW 1.000;HIPR 400;LOPR 300;PUMP 1", "EE 2015,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        Pump pump;
        pump.Send(c.setup);
        pump.Wait(20);
        const auto event = pump.model().Take("EV");
        // Fatal, because the event is dereferenced next.
        ASSERT_TRUE(event);
        EXPECT_EQ(event->rfind(c.event, 0), 0u) << *event;
        EXPECT_EQ(pump.Query("ACT:PUMP"), 0);
        EXPECT_EQ(pump.Send("BSTAT?"), "RA 0000 BSTAT PRERUN, NOT_READY, ERROR");
        // Sensible limits and switching on again are enough to clear the error.
        pump.Send("HIPR 400;LOPR 0;PUMP 1");
        EXPECT_NE(pump.Send("BSTAT?").find("NO_ERROR"), std::string::npos);
    }
}

TEST(PumpModel, ChannelsNotFittedOrNotInUseReportMinusOne) {
    Pump binary("G1312A");
    EXPECT_EQ(binary.Send("COMP 30.0,-1,-1"), "RA 0000 COMP 30.0,-1,-1");
    // COMP sets channels B, C and D, and A is what remains: 100 - 30 = 70.
    EXPECT_EQ(binary.Send("ACT:COMP?"), "RA 0000 ACT:COMP 70.0,30.0,-1,-1");
    EXPECT_EQ(binary.Send("COMP 30.0,10.0,-1"), "RA 0001 COMP 30.0,10.0,-1 ERROR");
    Pump quaternary;
    quaternary.Send("COMP 20.0,-1,5.0");
    // A channel given as -1 counts as nothing in the sum, so A is 100 - 20 - 5 = 75.
    EXPECT_EQ(quaternary.Send("ACT:COMP?"), "RA 0000 ACT:COMP 75.0,20.0,-1,5.0");
    // 60 + 50 is more than 100 %, which would leave less than nothing for A.
    EXPECT_EQ(quaternary.Send("COMP 60.0,50.0,0.0"), "RA 0001 COMP 60.0,50.0,0.0 ERROR");
    // A capillary pump reports its flow in µl/min.
    Pump capillary("G1376A");
    capillary.Send("FLOW 0.020;MODE 1;PUMP 1");
    capillary.Wait(10);
    // The flow is set in ml/min but reported in µl/min: 0.020 becomes 20.
    EXPECT_NEAR(capillary.Query("ACT:FLOW"), 20.0, 0.05);
    EXPECT_EQ(capillary.Query("MODE"), 1);
}

// Long runs take large steps (see PumpModel::kSlowStepMs); an entry still takes effect at its run time, to the
// millisecond, and interpolated values are where the timetable puts them.
TEST(PumpModel, ALongRunKeepsEachEntryAtItsRunTime) {
    Pump pump;
    // STPT 0 lets the run go on without end. The far flow entry makes a very slow ramp, which
    // shows whether large steps still interpolate properly.
    pump.Send("FLOW 1.000;STPT 0;AT:EC0:DEL;EC0 0;AT:EC0 5000.00,1;AT:FLOW 99999.00,2.000;PUMP 1");
    pump.Wait(10);
    pump.Send("RUNL");
    // One millisecond before the contact entry. The flow is then 1 + 5000 / 99999, reported as
    // 1.050.
    pump.WaitMs(5000LL * 60000 - 1);
    EXPECT_EQ(pump.model().Contact(0), 0);
    EXPECT_EQ(pump.Query("ACT:FLOW"), 1.050);
    pump.WaitMs(1);
    EXPECT_EQ(pump.model().Contact(0), 1);
    EXPECT_NEAR(pump.model().RunTimeMin(), 5000.0, 1e-9);
    EXPECT_EQ(pump.Send("BSTAT?"), "RA 0000 BSTAT RUN, READY, NO_ERROR");
}

TEST(PumpModel, ExternalContactsSetAtOnceAndByTimetable) {
    Pump pump;
    pump.Send("AT:EC0:DEL;AT:EC1:DEL;AT:EC2:DEL;AT:EC3:DEL;EC0 1;EC1 0;EC2 0;EC3 0;AT:EC2 1.00,1;AT:EC2 2.00,0!");
    EXPECT_EQ(pump.model().Contact(0), 1);
    pump.Send("RUNL");
    // 1.5 min into the run, between the entries at 1.00 and 2.00; the next wait goes to 2.5 min.
    pump.Wait(90);
    EXPECT_EQ(pump.model().Contact(2), 1);
    pump.Wait(60);
    EXPECT_EQ(pump.model().Contact(2), 0);
    EXPECT_EQ(pump.Send("EC1 1;EC1?"), "RA 0000 EC1 1;EC1 1");
    EXPECT_EQ(pump.Send("EC5 1"), "RA 0001 EC5 1 ERROR");
}

// In a stack the pump drives the stack's liquid path: a new composition reaches the column one dwell volume
// later, and the oven's column temperature thins the liquid.
TEST(PumpModel, InAStackThePressureFollowsTheLiquidInTheColumnAtTheOvensTemperature) {
    ri1100::ScopedVirtualClock clock;
    Stack stack(std::vector<ri1100::ModuleIdentity>{{"G1311A", "pump"}, {"G1316A", "oven"}});
    for (int module : {0, 1}) ASSERT_TRUE(stack.Open(module, "IN"));
    auto ask = [&](int module, const std::string& line) {
        stack.Write(module, "IN", line);
        return stack.ReadLine(module, "IN").value_or("");
    };
    auto pressure = [&] {
        const std::string reply = ask(0, "ACT:PRES?");
        // Position 8 is where the keyword begins after "RA 0000 ", so the next space is the one in
        // front of the number.
        return std::atof(reply.c_str() + reply.find(' ', 8) + 1);
    };
    // Moves only the clock. The tests count on the stack catching up when it is next asked.
    auto wait = [&](double seconds) { clock.clock().Advance(static_cast<std::int64_t>(seconds * 1000)); };
    ask(0, "FLOW 1.000;COMP 0.0,0.0,0.0;PUMP 1");
    wait(60);
    const double water = pressure();
    EXPECT_NEAR(water, 92.0, 1.5) << "water at 25 °C through the 150 x 4.6 mm column";

    ask(0, "COMP 0.0,0.0,50.0");  // half methanol: thicker than water
    const double delayS = stack.Fluid().DwellDelayMin(1.0) * 60;
    // At 80 % of the delay the new mixture is still on its way through the dwell volume, so the
    // pressure must not have moved.
    wait(delayS * 0.8);
    EXPECT_NEAR(pressure(), water, 1.5) << "the new liquid has not reached the column yet";
    // The rest of the delay, then 4 min for the mixture to fill the column.
    wait(delayS * 0.2 + 4 * 60);
    const double methanol = pressure();
    EXPECT_GT(methanol, water * 1.6);

    ask(1, "TEMP 40.00");
    wait(15 * 60);
    // Warmer liquid is thinner: at least 15 % less pressure at the same flow.
    EXPECT_LT(pressure(), methanol * 0.85);
    EXPECT_NEAR(stack.Fluid().ColumnTemperatureC(), 40.0, 0.1);
    RI1100_EXPECT_NOTHING_REFUSED(stack);
}

// The configured fluid settings are the analytical path's: in a stack with a capillary pump the path has the
// capillary column and dwell volume, with the configured solvents.
TEST(PumpModel, InAStackACapillaryPumpDrivesTheCapillaryColumn) {
    struct Case {
        const char* pump;
        const char* line;
        double flowMlPerMin;
        double minBar, maxBar;  // water at 25 °C
        double dwellVolumeMl;
        double columnInnerDiameterMm;
    };
    const Case cases[] = {
        {"G1376A", "FLOW 0.010;PUMP 1", 0.010, 65, 85, 0.005, 0.5},  // 150 x 0.5 mm, 5 µm: about 75 bar
        {"G1311A", "FLOW 1.000;PUMP 1", 1.000, 85, 100, 1.5, 4.6},   // 150 x 4.6 mm, 5 µm: about 92 bar
    };
    // Both values differ on purpose in what becomes of them. The capillary stack must replace the
    // dwell volume with its own 0.005 ml, while methanol as solvent B must be kept in both cases.
    fluid::FluidSettings configured = fluid::DefaultFluidSettings();
    configured.dwellVolumeMl = 1.5;
    configured.solvents[1] = fluid::Solvent::Methanol;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pump);
        ri1100::ScopedVirtualClock clock;
        Stack stack(std::vector<ri1100::ModuleIdentity>{{c.pump, "pump"}, {"G1316A", "oven"}});
        stack.SetFluidSettings(configured);
        ASSERT_TRUE(stack.Open(0, "IN"));
        stack.Write(0, "IN", c.line);
        EXPECT_EQ(stack.ReadLine(0, "IN"), std::string("RA 0000 ") + c.line);
        clock.clock().Advance(10 * 60000);
        stack.Write(0, "IN", "ACT:PRES?");
        const std::string reply = stack.ReadLine(0, "IN").value_or("");
        const double bar = std::atof(reply.c_str() + reply.find(' ', 8) + 1);
        EXPECT_GT(bar, c.minBar) << reply;
        EXPECT_LT(bar, c.maxBar) << reply;
        const fluid::FluidPath& path = stack.Fluid();
        EXPECT_EQ(path.Settings().dwellVolumeMl, c.dwellVolumeMl);
        EXPECT_EQ(path.Settings().column.innerDiameterMm, c.columnInnerDiameterMm);
        EXPECT_EQ(path.Settings().solvents, configured.solvents);
        // Volume over flow: 0.005 / 0.010 = 0.5 min for the capillary pump and 1.5 / 1.0 = 1.5 min
        // for the other. With the configured 1.5 ml the capillary pump would need 150 min.
        EXPECT_LT(path.DwellDelayMin(c.flowMlPerMin), 2.0) << "a change of composition reaches the column in minutes";
        RI1100_EXPECT_NOTHING_REFUSED(stack);
    }
}

}  // namespace
