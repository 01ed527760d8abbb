// The exported autosampler (with the pump that holds the connection) against the in-process simulated stack
// on the virtual clock: the tray definition of the current bed, a method download, an injection that starts
// the run of every module, and the error of a position without a vial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "autosampler/HP1100AutoSampler.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Comms.h"
#include "comms/Configuration.h"
#include "comms/LibraryState.h"
#include "host/Clock.h"
#include "host/Exceptions.h"
#include "host/InletContext.h"
#include "host/Registry.h"
#include "host/testing/HostTestSupport.h"
#include "pump/RI1100VidevuvPump.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"
#include "sim/models/AutosamplerModel.h"
#include "sim/testing/SimTestSupport.h"
#include "tray/RackControl.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace ri1100;

// A well-plate sampler without a thermostat, injecting from the sample's vial with a wash in a vial of the
// 10-vial tray before it; the run lasts as long as the pump's stop time.
const std::string kSamplerSections = R"([autosampler]
vial = 0
draw_speed = 200.0
injection_volume = 5.0
next_injection_volume = 0.0
eject_speed = 200
injection_position = 0.0
stop_time = 10.0
sample_temperature = 4.0
thermostat = false
vial_reference = "1,1:A,1"
next_vial_reference = ""
[autosampler.injector]
injection_mode = 0
bypass = false
overlap = false
overlap_time_given = false
overlap_time = 0.0
wtad = 0.0
sfof = 0.0
mprm = [0.0, 0.0, 0.0]
[autosampler.wash]
wash_1 = 1
wash_vial_reference = "2,1:3"
wash_2 = 0
wash_3 = 0
program_wash = false
pre_draw_wash_1 = 0
pre_draw_wash_vial_reference = ""
pre_draw_wash_2 = 0
pre_draw_wash_3 = 0
)";

class AutosamplerOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        UnloadLibraryState();
        LoadLibraryState();
        sim::RegisterBuiltInSimulator();
        sim::BuiltInStack().Reset({{"G1311A", "DE10000001 A.06.10 quaternary pump"},
                                   {"G1367A", "DE10000002 A.06.10 well-plate autosampler"},
                                   {"G1316A", "DE10000003 A.06.10 column compartment"}});
        WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "sim");
        // The built-in plates and beds, as "tray init" makes them; the two-well-plate bed is current.
        CHP1100RackControl rack;
        rack.SetDefaults();
        ASSERT_EQ(rack.SetCurrentBed("222222222222"), 1);

        pump_ = std::make_unique<CRI1100VidevuvPump>();
        ASSERT_EQ(pump_->InitialiseComms(), 1);
        sampler_ = std::make_unique<CRI1100VidevuvAutoSampler>();
        ASSERT_EQ(sampler_->InitialiseComms(), 1);
        ASSERT_EQ(GetHP1100AutosamplerType(), 2);
        model_ = dynamic_cast<sim::AutosamplerModel*>(sim::BuiltInStack().Find("G1367"));
        ASSERT_NE(model_, nullptr);

        std::ofstream(directory_.File("inject.HP1100.toml"))
            << ri1100::testing::kValidPumpSection << ri1100::testing::kValidMethodRest << kSamplerSections;
        method_ = directory_.File("inject");
    }
    void TearDown() override {
        sampler_.reset();
        pump_.reset();
        UnloadLibraryState();
        RegisterSimulatorTransport(nullptr);
    }

    CInletSystemStatus PollSampler() {
        CInletSystemStatus status;
        EXPECT_EQ(sampler_->ReadStatus(status), 1);
        return status;
    }
    CInletSystemStatus PollPump() {
        CInletSystemStatus status;
        EXPECT_EQ(pump_->ReadStatus(status), 1);
        return status;
    }
    // The oven's state words, asked on a link of its own.
    static std::string OvenState() {
        CHP1100Comms oven("OVEN");
        oven.CheckInitialised();
        return oven.SendCommand("STAT?!");
    }
    void Wait(double minutes) { clock_.clock().Advance(static_cast<std::int64_t>(minutes * 60000)); }

    // The tray position of a vial reference on the current bed, as the downloads send it.
    sim::AutosamplerModel::TrayPosition PositionOf(const std::string& reference) {
        const std::string text = sampler_->Driver()->VialPosition(reference);
        sim::AutosamplerModel::TrayPosition position;
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t comma = std::min(text.find(',', at), text.size());
            position.push_back(std::stoi(text.substr(at, comma - at)));
            at = comma + 1;
        }
        return position;
    }

    ri1100::testing::ScopedSettingsStore settings_;
    ri1100::testing::ScopedOperatorSink operatorSink_;
    ri1100::testing::ScopedDataDirectory directory_{"autosampler-sim"};
    ScopedVirtualClock clock_;
    std::unique_ptr<CRI1100VidevuvPump> pump_;
    std::unique_ptr<CRI1100VidevuvAutoSampler> sampler_;
    sim::AutosamplerModel* model_ = nullptr;
    std::string method_;
};

TEST_F(AutosamplerOnSimulator, TheCurrentBedDefinedTheInjectionStartsTheRunOfEveryModule) {
    ASSERT_EQ(sampler_->GenericOp(0, 1), 1);
    // The well plate at the two locations of the plate column; the 10-vial tray in the fixed place beside it.
    EXPECT_EQ(model_->DefinedPlates(), 2);
    EXPECT_EQ(model_->OccupiedLocations(), 2);

    ASSERT_EQ(pump_->LoadMethod(method_), 1);
    ASSERT_EQ(sampler_->LoadMethod(method_), 1);
    EXPECT_EQ(pump_->SwitchPump(SwitchOn), 3);
    Wait(1.0);
    EXPECT_EQ(PollSampler().GetInjecting(), 0);

    ASSERT_EQ(sampler_->StartMethod(method_, "1,1:B,3", 2.5f), 1);
    EXPECT_EQ(sampler_->Injecting(), 1);
    EXPECT_EQ(PollSampler().GetInjecting(), 1) << "the needle is on its way to the vial";
    Wait(1.0);
    CInletSystemStatus sampler = PollSampler();
    EXPECT_EQ(sampler.GetError(), 0) << sampler.GetErrorInfo();
    EXPECT_EQ(sampler.GetInjecting(), 0) << "the injection has gone on to the run";
    EXPECT_EQ(sampler_->MethodRunning(), 1);
    EXPECT_EQ(PollPump().GetRunning(), 1);
    EXPECT_THAT(OvenState(), HasSubstr("RUN"));
    EXPECT_THAT(OvenState(), Not(HasSubstr("PRERUN")));

    ASSERT_TRUE(model_->LastInjection().has_value());
    EXPECT_EQ(model_->LastInjection()->position, PositionOf("1,1:B,3"));
    EXPECT_DOUBLE_EQ(model_->LastInjection()->volumeUl, 2.5);
    EXPECT_EQ(model_->Injections(), 1);

    Wait(12.0);
    PollSampler();
    EXPECT_EQ(PollPump().GetRunning(), 0) << "the run ended at its stop time";
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
}

TEST_F(AutosamplerOnSimulator, AnInjectionFromAPositionWithoutAVialReportsTheNoVialError) {
    ASSERT_EQ(sampler_->GenericOp(0, 1), 1);
    ASSERT_EQ(sampler_->LoadMethod(method_), 1);
    const sim::AutosamplerModel::TrayPosition empty = PositionOf("1,1:C,4");
    model_->SetVial(empty, false);

    ASSERT_EQ(sampler_->StartMethod(method_, "1,1:C,4", 2.0f), 1);
    Wait(0.5);
    CInletSystemStatus status = PollSampler();
    EXPECT_EQ(status.GetError(), 1);
    // The position is the vial's number on its plate of 8 rows, counted down the columns.
    const int number = (empty[3] - 1) * 8 + empty[2];
    EXPECT_THAT(status.GetErrorInfo(), HasSubstr("No vial found at position " + std::to_string(number) + "."));
    EXPECT_THAT(sampler_->Driver()->LastErrorText(), HasSubstr("4019"));
    EXPECT_EQ(model_->Injections(), 0) << "no injection happened";
    EXPECT_EQ(PollPump().GetRunning(), 0);
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
}

}  // namespace
