// The exported pump, autosampler and diode array detector over VXI-11: the simulated stack served by
// sim::Vxi11Server, reached through the gateway setting and the settings block the simulator prints, on the
// virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Comms.h"
#include "comms/LibraryState.h"
#include "detectors/HP1100DAD.h"
#include "detectors/RI1100VidevuvPDADetector.h"
#include "host/Clock.h"
#include "host/Registry.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"
#include "host/testing/HostTestSupport.h"
#include "host/testing/MethodText.h"
#include "host/transport/Vxi11Settings.h"
#include "pump/HP1100Pump.h"
#include "pump/RI1100VidevuvPump.h"
#include "sim/Stack.h"
#include "sim/Vxi11Server.h"
#include "sim/models/DiodeArrayModel.h"
#include "sim/models/PumpModel.h"
#include "sim/testing/SimTestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace ri1100;

// A path without the file ending, the form LoadMethod takes here; WriteMethod returns its path the
// same way.
const std::string kGradientMethod = std::string(EXAMPLES_DIR) + "/methods/gradient";

// Puts the stack, its VXI-11 server and the pump driver together for one test. Only the pump is
// created here; a test that needs the sampler or the detector creates it, and TearDown releases
// whichever exist.
class DriversOverVxi11 : public ::testing::Test {
protected:
    void SetUp() override {
        // The library state outlives a single fixture, so it is dropped and loaded afresh, by now
        // on top of the settings store that the member settings_ put in place.
        UnloadLibraryState();
        LoadLibraryState();
        // The server starts first because its port goes into the gateway setting below, and the
        // settings must be written before InitialiseComms looks for the pump.
        server_.Start();
        // The name hpib7 ties three settings together: this block, the gateway entry and the first
        // part of the PUMP address.
        const std::string key = std::string(kVxi11SettingsKey) + "hpib7\\";
        WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\hpib7",
                          "vxi11://127.0.0.1:" + std::to_string(server_.Port()));
        WriteRegistryPath(key + "Modules", server_.ModulesSetting());
        WriteRegistryPath(key + "Unit EV", "link:{device},1");
        WriteRegistryPath(key + "Unit RD", "link:{device},2");
        WriteRegistryPath(key + "Unit LI", "link:{device},3");
        WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "hpib7,22");
        // These functions return references to flags shared beyond the fixture; clearing them
        // keeps one test's pump state out of the next.
        PumpOnFlag() = PumpRunningFlag() = PumpPostRunFlag() = 0;
        pump_ = std::make_unique<CRI1100VidevuvPump>();
        ASSERT_EQ(pump_->InitialiseComms(), 1);
        // The cast gives null both when the stack has no such module and when it is of another
        // type, so the one assertion covers both.
        model_ = dynamic_cast<sim::PumpModel*>(stack_.Find("G1311"));
        ASSERT_NE(model_, nullptr);
    }
    void TearDown() override {
        // The drivers go while the library state and the server still exist; members are destroyed
        // only after TearDown. Resetting an empty pointer does nothing.
        dad_.reset();
        sampler_.reset();
        pump_.reset();
        UnloadLibraryState();
    }
    // The temporary stream closes at the end of its statement, so the text is on disk before a
    // driver opens it. A second call in the same test overwrites the first method.
    std::string WriteMethod(const std::string& text) {
        std::ofstream(directory_.File("method.HP1100.toml")) << text;
        return directory_.File("method");
    }
    // A failed read is reported but does not end the test; the status is returned as it stands.
    CInletSystemStatus Poll() {
        CInletSystemStatus status;
        EXPECT_EQ(pump_->ReadStatus(status), 1);
        return status;
    }
    // Moves the virtual clock without sleeping: 0.5 minutes advances it by 30000 ms. A fraction of
    // a millisecond is cut off.
    void Wait(double minutes) { clock_.clock().Advance(static_cast<std::int64_t>(minutes * 60000)); }

    // Declared first and so destroyed last: everything below is built and torn down with the
    // test's own settings in place.
    ri1100::testing::ScopedSettingsStore settings_;
    ri1100::testing::ScopedOperatorSink operatorSink_;
    ri1100::testing::ScopedDataDirectory directory_{"vxi11-drivers"};
    ScopedVirtualClock clock_;
    sim::Stack stack_;
    // Holds on to stack_, so it must stay declared after it, to be destroyed before it.
    sim::Vxi11Server server_{stack_};
    CInletRawDataManager rawData_;
    std::unique_ptr<CRI1100VidevuvPump> pump_;
    std::unique_ptr<CRI1100VidevuvAutoSampler> sampler_;
    std::unique_ptr<CRI1100VidevuvPDADetector> dad_;
    sim::PumpModel* model_ = nullptr;
};

TEST_F(DriversOverVxi11, ThePumpSwitchedOnReportsThePressureOfTheModel) {
    // The description joins the gateway's URL and the pump's address, which shows that the
    // connection took the route set up in SetUp.
    EXPECT_EQ(ControlConnection().Describe(), "vxi11://127.0.0.1:" + std::to_string(server_.Port()) + "/hpib7,22");
    EXPECT_EQ(Poll().GetPumpOn(), 0);
    EXPECT_EQ(pump_->SwitchPump(SwitchOn), 3);
    CInletSystemStatus status = Poll();
    // At most 40 further polls, so a pump that does not become ready fails the expectations below
    // instead of hanging the test.
    for (int i = 0; i < 40 && (status.GetNotReady() != 0 || status.GetPumpOn() == 0); ++i) status = Poll();
    EXPECT_EQ(status.GetNotReady(), 0) << status.GetNotReadyInfo();
    EXPECT_FLOAT_EQ(status.GetFlow(), 1.0f);
    EXPECT_GT(status.GetHighPressure(), 50.0f);
    EXPECT_FLOAT_EQ(status.GetPercentA(), 100.0f);
    sim::ExpectNothingRefused(stack_);
}

TEST_F(DriversOverVxi11, AMethodDownloadsWithNothingRefusedAndAnErrorEventComesThroughTheEventLink) {
    std::string section = ri1100::testing::kValidPumpSection;
    const std::string limit = "upper_pressure_limit = 400\n";
    // Without this check a changed section text would make replace throw on npos rather than fail
    // with a clear message.
    ASSERT_NE(section.find(limit), std::string::npos);
    section.replace(section.find(limit), limit.size(), "upper_pressure_limit = 40\n");
    ASSERT_EQ(pump_->LoadMethod(WriteMethod(section)), 1);
    // Checked before the pump runs, so it covers the download alone.
    sim::ExpectNothingRefused(stack_);
    pump_->SwitchPump(SwitchOn);
    // Half a minute of virtual time lets the pressure climb past the lowered limit of 40.
    Wait(0.5);
    CInletSystemStatus status = Poll();
    EXPECT_EQ(status.GetError(), 1);
    EXPECT_THAT(status.GetErrorInfo(), HasSubstr("Pressure above set limit.\n"));
    EXPECT_THAT(pump_->Driver()->LastErrorText(), StartsWith("EE 2014,"));
    EXPECT_EQ(status.GetPumpOn(), 0);
    // The pump's and the oven's control links and their event links: with its events held by a link, the
    // control device gives none.
    EXPECT_GE(server_.ActiveLinks(), 2);
}

TEST_F(DriversOverVxi11, TheDiodeArrayIsFoundItsMethodDownloadedAndItsStatusRead) {
    dad_ = std::make_unique<CRI1100VidevuvPDADetector>(0, 1);
    ASSERT_EQ(dad_->InitialiseComms(), 1);
    ASSERT_EQ(dad_->Initialise(), 1);
    EXPECT_EQ(dad_->Driver()->Link().ModuleDescription().m_ProductNumber, "G1315B");
    ASSERT_EQ(dad_->LoadMethod(kGradientMethod), 1);
    // The values are read from the model itself, so they prove what reached the module, not what
    // the driver believes it sent.
    const auto* dadModel = dynamic_cast<sim::DiodeArrayModel*>(stack_.Find("G1315"));
    ASSERT_NE(dadModel, nullptr);
    EXPECT_EQ(dadModel->StartNm(), 190);
    EXPECT_EQ(dadModel->EndNm(), 600);
    EXPECT_EQ(dadModel->SpectrumPeriodMs(), 200);
    CInletSystemStatus status;
    ASSERT_EQ(dad_->ReadStatus(status), 1);
    EXPECT_EQ(status.GetStatusInfo(), "Prerun");
    sim::ExpectNothingRefused(stack_);
}

// The raw data unit's blocks (binary, with zero bytes) come through the RD link into the raw file whole.
TEST_F(DriversOverVxi11, AnInjectionRecordsItsDiodeArrayScansThroughTheRawDataLink) {
    sampler_ = std::make_unique<CRI1100VidevuvAutoSampler>();
    ASSERT_EQ(sampler_->InitialiseComms(), 1);
    dad_ = std::make_unique<CRI1100VidevuvPDADetector>(0, 1);
    ASSERT_EQ(dad_->InitialiseComms(), 1);
    ASSERT_EQ(dad_->Initialise(), 1);
    ASSERT_EQ(dad_->SwitchLamp(SwitchOn), 1);
    Poll();
    ASSERT_EQ(pump_->SwitchPump(SwitchOn), 3);
    ASSERT_EQ(pump_->LoadMethod(kGradientMethod), 1);
    ASSERT_EQ(sampler_->LoadMethod(kGradientMethod), 1);
    ASSERT_EQ(dad_->LoadMethod(kGradientMethod), 1);
    sim::ExpectNothingRefused(stack_);
    const std::string file = directory_.File("vxi11.mzML");
    // The manager is attached before the acquisition that writes through it is set up.
    dad_->InitialiseRawDataManager(&rawData_);
    ASSERT_EQ(dad_->InitialiseNewDataAcquisition(file, kGradientMethod), 1);
    ASSERT_EQ(dad_->PreStartDataAcquisition(), 1);
    // Up to 360 rounds of 5 s, 30 minutes of virtual time, for all three modules to become ready
    // together.
    for (int i = 0; i < 360; ++i) {
        CInletSystemStatus pump, sampler, dad;
        pump_->ReadStatus(pump);
        sampler_->ReadStatus(sampler);
        dad_->ReadStatus(dad);
        if (pump.GetNotReady() == 0 && sampler.GetNotReady() == 0 && dad.GetNotReady() == 0) break;
        Wait(5.0 / 60);
    }
    ASSERT_EQ(sampler_->StartMethod(kGradientMethod, "5", 10.0f), 1);
    // Before the run begins nothing is running either; without this flag the loop could stop on
    // its first round.
    bool seenRun = false;
    // 1200 rounds of 2 s give 40 minutes, ample for the 18-minute method.
    for (int i = 0; i < 40 * 30; ++i) {
        CInletSystemStatus pump, dad;
        pump_->ReadStatus(pump);
        ASSERT_EQ(dad_->ReadStatus(dad), 1);
        ASSERT_EQ(dad_->ReadData(), 1);
        EXPECT_EQ(dad.GetError(), 0) << dad.GetErrorInfo();
        // The detector may still be reading after the pump's run has ended, so both must finish
        // before the loop stops; otherwise the last scans could be missed.
        const bool running = pump.GetRunning() != 0 || dad_->Driver()->ReadingFlag() != 0;
        seenRun = seenRun || running;
        if (seenRun && !running) break;
        Wait(2.0 / 60);
    }
    EXPECT_TRUE(seenRun);
    EXPECT_EQ(dad_->TerminateDataAcquisition(), 1);
    EXPECT_EQ(dad_->ResetDataAcquisition(), 1);
    // The file is read back only once the manager has flushed what it still held.
    EXPECT_EQ(rawData_.WaitForFlush(30000), 1);
    const RawFileSummary summary = ReadRawFile(file);
    EXPECT_TRUE(summary.Complete()) << summary.error;
    // The tolerance of 0.001 min is 0.06 s, less than one 0.2 s scan, so a single scan missing at
    // the end fails here.
    EXPECT_NEAR(summary.lastTimeMin, 18.01, 0.001) << "the method's 18 min, scans every 0.2 s to its end";
    // 18 minutes at 0.2 s make about 5400 scans; the bound leaves some room below that.
    EXPECT_GT(summary.scans, 5000);
    const auto* dadModel = dynamic_cast<sim::DiodeArrayModel*>(stack_.Find("G1315"));
    ASSERT_NE(dadModel, nullptr);
    EXPECT_EQ(dadModel->LostSpectra(), 0);
    sim::ExpectNothingRefused(stack_);
}

}  // namespace
