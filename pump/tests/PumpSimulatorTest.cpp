// The exported pump (with the oven it drives) against the in-process simulated stack on the virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>

#include "comms/Comms.h"
#include "comms/LibraryState.h"
#include "host/Clock.h"
#include "host/Exceptions.h"
#include "host/Operator.h"
#include "host/Registry.h"
#include "host/method/Method.h"
#include "host/testing/HostTestSupport.h"
#include "oven/HP1100Oven.h"
#include "pump/HP1100Pump.h"
#include "pump/RI1100VidevuvPump.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"
#include "sim/models/OvenModel.h"
#include "sim/models/PumpModel.h"
#include "sim/testing/SimTestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace ri1100;

// The valid pump section with another upper pressure limit.
std::string PumpWithUpperLimit(int bar) {
    std::string text = ri1100::testing::kValidPumpSection;
    const std::string line = "upper_pressure_limit = 400\n";
    const std::size_t at = text.find(line);
    // The limit is patched by exact text, so a changed fixture has to fail here by name. EXPECT_NE
    // does not stop the function, hence the second check: replace() at npos would throw.
    EXPECT_NE(at, std::string::npos) << "the valid pump section has changed";
    if (at != std::string::npos) text.replace(at, line.size(), "upper_pressure_limit = " + std::to_string(bar) + "\n");
    return text;
}

// From the initial 40 % B to 90 % B over ten minutes, the pump section's stop time.
const char* const kGradient =
    "[[pump.gradient]]\ntime = 0.0\nflow = 1.0\nupper_pressure_limit = 400\npercent_b = 40.0\npercent_c = 0.0\n"
    "percent_d = 0.0\n"
    "[[pump.gradient]]\ntime = 10.0\nflow = 1.0\nupper_pressure_limit = 400\npercent_b = 90.0\npercent_c = 0.0\n"
    "percent_d = 0.0\n";
// Left and right differ, so a mix-up of the two zones shows in the readings.
const char* const kOven = "[oven]\nthermostat = true\nleft_temperature = 45.0\nright_temperature = 35.5\n";

// Runs each test with a fresh pump on the shared simulated stack. The scoped members are built
// before SetUp and outlive the pump. model_ and oven_ do not own anything: they point into the
// stack and are looked up again after each Reset.
class PumpOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        UnloadLibraryState();
        LoadLibraryState();
        sim::RegisterBuiltInSimulator();
        // The stack is shared by all tests, so it is reset here, before the pump connects and
        // before any module pointer is taken.
        sim::BuiltInStack().Reset(sim::Stack::DefaultModules());
        WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "sim");
        // These flags live outside the pump object, so a run left over from an earlier test would
        // otherwise carry on into this one.
        PumpOnFlag() = PumpRunningFlag() = PumpPostRunFlag() = 0;
        pump_ = std::make_unique<CRI1100VidevuvPump>();
        ASSERT_EQ(pump_->InitialiseComms(), 1);
        ASSERT_NE(pump_->Driver()->Oven(), nullptr);
        // The cast gives null if the module is absent or of another type; the asserts below then
        // end the test before its body runs.
        model_ = dynamic_cast<sim::PumpModel*>(sim::BuiltInStack().Find("G1311"));
        oven_ = dynamic_cast<sim::OvenModel*>(sim::BuiltInStack().Find("G1316"));
        ASSERT_NE(model_, nullptr);
        ASSERT_NE(oven_, nullptr);
    }
    void TearDown() override {
        // The pump goes first, while the library state and the transport it uses still exist.
        pump_.reset();
        UnloadLibraryState();
        RegisterSimulatorTransport(nullptr);
    }
    std::string WriteMethod(const std::string& text) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anyone loads it. The name returned leaves out ".HP1100.toml".
        std::ofstream(directory_.File("method.HP1100.toml")) << text;
        return directory_.File("method");
    }
    CInletSystemStatus Poll() {
        CInletSystemStatus status;
        EXPECT_EQ(pump_->ReadStatus(status), 1);
        return status;
    }
    // Polls until the pump is on and ready, at most `polls` times.
    CInletSystemStatus PollUntilReady(int polls = 40) {
        CInletSystemStatus status = Poll();
        // The last status is returned even if the pump never became ready, so callers have to
        // check it themselves.
        for (int i = 0; i < polls && (status.GetNotReady() != 0 || status.GetPumpOn() == 0); ++i) status = Poll();
        return status;
    }
    // Minutes to milliseconds on the virtual clock: 0.1 becomes 6000, with no real waiting.
    void Wait(double minutes) { clock_.clock().Advance(static_cast<std::int64_t>(minutes * 60000)); }

    ri1100::testing::ScopedSettingsStore settings_;
    ri1100::testing::ScopedOperatorSink operatorSink_;
    ri1100::testing::ScopedDataDirectory directory_{"pump-sim"};
    ScopedVirtualClock clock_;
    std::unique_ptr<CRI1100VidevuvPump> pump_;
    sim::PumpModel* model_ = nullptr;
    sim::OvenModel* oven_ = nullptr;
};

TEST_F(PumpOnSimulator, SwitchedOnThePressureRisesToTheModelsValue) {
    CInletSystemStatus off = Poll();
    EXPECT_EQ(off.GetPumpOn(), 0);
    EXPECT_THAT(off.GetNotReadyInfo(), HasSubstr("Pump Off"));
    EXPECT_FLOAT_EQ(off.GetHighPressure(), 0.0f);

    // SwitchPump returns the state the pump reports. State 3 already counts as on, but the pump is
    // not ready yet.
    EXPECT_EQ(pump_->SwitchPump(SwitchOn), 3);  // initialising
    CInletSystemStatus starting = Poll();
    EXPECT_EQ(starting.GetPumpOn(), 1);
    EXPECT_EQ(starting.GetNotReady(), 1);
    EXPECT_EQ(pump_->SwitchPump(SwitchOn), -1);  // already on: nothing sent

    CInletSystemStatus ready = PollUntilReady();
    EXPECT_EQ(ready.GetNotReady(), 0);
    EXPECT_EQ(ready.GetNotReadyInfo(), "");
    EXPECT_FLOAT_EQ(ready.GetFlow(), 1.0f);
    // The driver reports whole bar, so the model's value is rounded the same way before comparing.
    EXPECT_FLOAT_EQ(ready.GetHighPressure(), std::trunc(model_->SettledPressureBar() + 0.5));
    // Keeps the comparison above from passing with both sides at zero.
    EXPECT_GT(ready.GetHighPressure(), 50.0f);
    EXPECT_FLOAT_EQ(ready.GetPercentA(), 100.0f);
    EXPECT_FLOAT_EQ(ready.GetTemperatureLeft(), static_cast<float>(sim::OvenModel::kAmbientC));

    EXPECT_EQ(pump_->SwitchPump(SwitchOff), 0);
    Wait(0.1);
    EXPECT_FLOAT_EQ(Poll().GetHighPressure(), 0.0f);
}

TEST_F(PumpOnSimulator, GradientRunMovesCompositionAndPressureAsTheTimetableSays) {
    ASSERT_EQ(pump_->LoadMethod(WriteMethod(ri1100::testing::kValidPumpSection + std::string(kGradient))), 1);
    // Besides the return value, this checks that no simulated module turned down a command.
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
    pump_->SwitchPump(SwitchOn);
    CInletSystemStatus start = PollUntilReady();
    EXPECT_FLOAT_EQ(start.GetPercentB(), 40.0f);
    EXPECT_FLOAT_EQ(start.GetPercentC(), 0.0f);  // channel not in use, reported -1

    ASSERT_EQ(pump_->StartMethod(), 1);
    Wait(5.0);
    CInletSystemStatus middle = Poll();
    EXPECT_EQ(middle.GetRunning(), 1);
    // Five minutes have passed, yet this is 10: the field holds the stop time, not the elapsed
    // time.
    EXPECT_FLOAT_EQ(middle.GetTime(), 10.0f);
    // Halfway up the ramp: 40 + (90 - 40) * 5 / 10 = 65. At 5 % per minute the tolerance allows
    // about 2.4 seconds.
    EXPECT_NEAR(middle.GetPercentB(), 65.0f, 0.2f);
    EXPECT_NEAR(middle.GetPercentA() + middle.GetPercentB(), 100.0f, 0.01f);
    // The column holds liquid the pump delivered earlier: its pressure lies between that of the initial
    // mixture and that of the one delivered now.
    auto pressureOf = [&](double percentB) {
        const double viscosity = sim::MixtureViscosityCp({100 - percentB, percentB, -1, -1}, model_->Solvents());
        return sim::BackPressureBar(1.0, viscosity, model_->GetColumn());
    };
    const double initial = pressureOf(40);
    const double delivered = pressureOf(middle.GetPercentB());
    // Neither mixture is assumed to give the higher pressure, so the bounds are sorted first. The
    // 1.5 bar margin also covers rounding to whole bar.
    const double lower = std::min(initial, delivered);
    const double upper = std::max(initial, delivered);
    EXPECT_GE(middle.GetHighPressure(), lower - 1.5);
    EXPECT_LE(middle.GetHighPressure(), upper + 1.5);
    EXPECT_NE(middle.GetHighPressure(), start.GetHighPressure());

    Wait(5.5);  // past the stop time: no post time, so back to the initial conditions
    CInletSystemStatus after = Poll();
    EXPECT_EQ(after.GetRunning(), 0);
    EXPECT_EQ(after.GetPostRunning(), 0);
    EXPECT_FLOAT_EQ(after.GetPercentB(), 40.0f);
    EXPECT_EQ(pump_->Driver()->Running(), 0);
}

TEST_F(PumpOnSimulator, PressureAboveTheLimitGivesTheDecodedErrorAndStopsThePump) {
    // 40 bar is low enough for the rising pressure to cross it within the half minute below.
    ASSERT_EQ(pump_->LoadMethod(WriteMethod(PumpWithUpperLimit(40))), 1);
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
    pump_->SwitchPump(SwitchOn);
    Wait(0.5);
    CInletSystemStatus status = Poll();
    EXPECT_EQ(status.GetError(), 1);
    EXPECT_THAT(status.GetErrorInfo(), StartsWith("HP1100 Pump Error\n\nHP1100 System Time :- "));
    EXPECT_THAT(status.GetErrorInfo(), HasSubstr("Pressure above set limit.\n"));
    // The driver keeps the module's raw error line, while the status above carries the decoded
    // text for the user.
    EXPECT_THAT(pump_->Driver()->LastErrorText(), StartsWith("EE 2014,"));
    EXPECT_EQ(status.GetPumpOn(), 0);
    EXPECT_THAT(status.GetNotReadyInfo(), HasSubstr("Pump Off"));
}

TEST_F(PumpOnSimulator, OvenReachesItsSetPointAndItsNotReadyTextClears) {
    ASSERT_EQ(pump_->LoadMethod(WriteMethod(ri1100::testing::kValidPumpSection + std::string(kOven))), 1);
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
    pump_->SwitchPump(SwitchOn);
    // Long enough for the pump to start, but too short for the oven to warm up, so the heating
    // text can be seen.
    Wait(0.5);
    CInletSystemStatus heating = Poll();
    EXPECT_THAT(heating.GetNotReadyInfo(), HasSubstr("HP1100 Column Heater :- Left heat up,Right heat up"));
    EXPECT_LT(heating.GetTemperatureLeft(), 40.0f);
    Wait(15.0);
    CInletSystemStatus ready = Poll();
    EXPECT_NEAR(ready.GetTemperatureLeft(), 45.0f, 0.5f);
    EXPECT_NEAR(ready.GetTemperatureRight(), 35.5f, 0.5f);
    // Ready covers both modules: the pump alone would not clear this while the oven is still
    // heating.
    EXPECT_EQ(ready.GetNotReady(), 0);
    EXPECT_THAT(ready.GetNotReadyInfo(), Not(HasSubstr("Column Heater")));
}

TEST_F(PumpOnSimulator, AnOvenTemperatureTheOvenRefusesFailsTheDownloadAndTellsTheOperator) {
    HP1100Method method;
    ASSERT_EQ(method.LoadFromString(ri1100::testing::ValidMethodText()), 1) << method.LastError();
    // Above what the column compartment can hold. A method file may not say so; a method changed after it
    // was read still can.
    method.GetOven()->leftTemperature = 95.0f;
    CHP1100Pump& driver = *pump_->Driver();
    // A refusal comes back as 0 plus a message box, not as an exception.
    EXPECT_EQ(driver.DownloadInitialConditions(method), 0);
    EXPECT_FALSE(sim::NothingRefused(sim::BuiltInStack()));

    // A reference into the sink, so the size check at the end also sees boxes added by the second
    // download.
    const std::vector<MessageBoxEvent>& boxes = operatorSink_.sink().boxes;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].text, StartsWith("HP1100 OVEN Communications.\n\nThe module refused the method download.\n"
                                          "Reply: RA 0001 "));
    EXPECT_THAT(boxes[0].text, HasSubstr("TEMP 95.00 ERROR"));
    EXPECT_NE(oven_->LeftSetC(), 95.0);
    // The pump's own part was taken.
    EXPECT_EQ(driver.DownloadGradientTimetable(method), 1);
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(PumpOnSimulator, ADroppedConnectionMidDownloadIsReportedAndTheDriverRecovers) {
    const std::string name = WriteMethod(ri1100::testing::kValidPumpSection + std::string(kGradient));
    sim::FaultPlan plan;
    plan.kind = sim::FaultKind::Drop;
    // The connection drops once only. The file is written beforehand so that the same name can be
    // loaded again after recovery.
    plan.times = 1;
    sim::BuiltInStack().InjectFault(sim::BuiltInStack().IndexOf("G1311"), plan);
    try {
        pump_->LoadMethod(name);
        FAIL() << "no exception";
    } catch (CCommunicationsException* e) {
        // The exception is thrown as a pointer, so the catcher owns it and has to free it.
        std::unique_ptr<CCommunicationsException> owned(e);
        EXPECT_THAT(e->GetErrorMessage(), StartsWith("HP1100 PUMP Communications.\n\n"));
    }
    EXPECT_EQ(operatorSink_.sink().boxes.size(), 1u);
    sim::BuiltInStack().ClearFaults();
    // After a drop the link is closed and opened again before the method is loaded a second time.
    EXPECT_EQ(pump_->CloseDownComms(), 1);
    ASSERT_EQ(pump_->InitialiseComms(), 1);
    EXPECT_EQ(pump_->LoadMethod(name), 1);
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
    EXPECT_EQ(Poll().GetError(), 0);
}

TEST_F(PumpOnSimulator, APumpThatStopsAnsweringFailsTheDownloadWithoutException) {
    const std::string name = WriteMethod(ri1100::testing::kValidPumpSection + std::string(kGradient));
    sim::FaultPlan plan;
    // With no count set, the silence lasts until ClearFaults, so the status read below fails as
    // well.
    plan.kind = sim::FaultKind::Silent;
    sim::BuiltInStack().InjectFault(sim::BuiltInStack().IndexOf("G1311"), plan);
    EXPECT_EQ(pump_->LoadMethod(name), 0);
    CInletSystemStatus status;
    // Called directly because Poll() expects success.
    EXPECT_EQ(pump_->ReadStatus(status), 0);
    sim::BuiltInStack().ClearFaults();
    // Unlike after a dropped connection, the download works again without reopening the link.
    EXPECT_EQ(pump_->LoadMethod(name), 1);
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
}

}  // namespace
