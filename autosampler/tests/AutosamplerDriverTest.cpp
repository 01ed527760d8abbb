// The autosampler driver against scripted units and a tray store of the built-in beds: the exact lines it
// sends, what it makes of the replies, and how its failures reach the operator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "autosampler/HP1100AutoSampler.h"
#include "comms/Configuration.h"
#include "comms/ModuleText.h"
#include "comms/testing/CommsTestSupport.h"
#include "host/Exceptions.h"
#include "host/InletContext.h"
#include "host/Profile.h"
#include "host/Registry.h"
#include "host/method/Method.h"
#include "tray/RackControl.h"

namespace ri1100::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests append a value name to these paths, for example "\\PauseTime" here or "\\Cooled
// Sampler NRMD" below, so neither path ends in a separator.
const std::string kCommunications = "Inlets\\InletKernel\\RI1100Videvuv\\Communications";
const std::string kConfiguration = "Inlets\\InletKernel\\RI1100Videvuv\\Configuration";

// Positions on the built-in 100-vial bed: vessel n of the first column is "1,1,n,1".
const char* const kSamplerMethod = R"([autosampler]
vial = 12
draw_speed = 199.9
injection_volume = 5.0
next_injection_volume = 0.0
eject_speed = 150
injection_position = 1.5
stop_time = 10.0
sample_temperature = 4.7
thermostat = true
vial_reference = "1,1:5"
next_vial_reference = ""
[autosampler.injector]
injection_mode = 0
bypass = false
overlap = false
overlap_time_given = false
overlap_time = 0.0
wtad = 0.25
sfof = 0.5
mprm = [1.0, 2.0, 3.0]
[autosampler.wash]
wash_1 = 4
wash_vial_reference = "1,1:10"
wash_2 = 5
wash_3 = 6
program_wash = false
pre_draw_wash_1 = 1
pre_draw_wash_vial_reference = "1,1:9"
pre_draw_wash_2 = 2
pre_draw_wash_3 = 3
)";

// Each test starts on the built-in 100-vial bed. A test calls InitialisedSampler before it touches
// `in_` or `events_`, because both are null until then.
class AutosamplerDriverTest : public CommsTest {
protected:
    // The base class comes first because the rack defaults and the bed choice both go into the
    // data it sets up. The defaults then come before UseBed, which selects one of the beds they
    // hold.
    void SetUp() override {
        CommsTest::SetUp();
        CHP1100RackControl defaults;
        defaults.SetDefaults();
        UseBed("100100100100");
    }
    // A failing ASSERT leaves only this helper, not the calling test, so a test whose bed was not
    // selected still runs on and reports further failures.
    static void UseBed(const std::string& bed) {
        CHP1100RackControl rack;
        ASSERT_EQ(rack.SetCurrentBed(bed), 1);
    }
    // A well-plate sampler (type 2, thermostatted) beside a pump, identified, with scripted units that
    // answer `answers` writes with "RA 0000".
    std::unique_ptr<CHP1100AutoSampler> InitialisedSampler(int answers = 16) {
        UseModules({{"G1311A", "DE10000001 A.06.10 quaternary pump"}, {"G1367A", "DE10000002 A.06.10 sampler"}});
        OpenControl();
        auto sampler = std::make_unique<CHP1100AutoSampler>();
        EXPECT_EQ(sampler->Initialise(), 1);
        // The scripts are attached after Initialise, so the identification exchange does not show
        // up in `in_->written` and the tests can compare that list from its first entry.
        in_ = Script(sampler->Link(), "IN");
        events_ = Script(sampler->Link(), "EV");
        // Each entry answers one write, in order. Tests that script their own replies pass 0, as
        // an entry left over from here would be used up before theirs.
        for (int i = 0; i < answers; ++i) in_->answerOnWrite.push_back({"RA 0000"});
        return sampler;
    }
    static HP1100Method Method(const std::string& text = kSamplerMethod) {
        HP1100Method method;
        EXPECT_EQ(method.LoadFromString(text), 1) << method.LastError();
        return method;
    }
    std::vector<std::string> BoxTexts() {
        std::vector<std::string> texts;
        for (const MessageBoxEvent& box : Operator().boxes) texts.push_back(box.text);
        return texts;
    }
    // The text of the communication failure `call` throws (deleting it), or "<none>".
    template <typename F>
    static std::string FailureOf(F&& call) {
        // The driver throws a pointer, so the handler has to own it. The message is copied into
        // the return value before `owned` deletes the exception. Other exception types pass
        // through and fail the test.
        try {
            call();
        } catch (CCommunicationsException* e) {
            std::unique_ptr<CCommunicationsException> owned(e);
            return e->GetErrorMessage();
        }
        return "<none>";
    }

    ScopedDataDirectory data_{"autosampler-driver"};
    ScriptedUnit* in_ = nullptr;
    ScriptedUnit* events_ = nullptr;
};

// Constructing a sampler is enough to store the defaults: the first one is created and destroyed
// at once, and its values are then read back from the registry.
TEST_F(AutosamplerDriverTest, SettingsAreReadWithDefaultsAndWrittenBack) {
    { CHP1100AutoSampler sampler; }
    std::string address;
    ReadRegistryPath(kCommunications + "\\Sampler Address", address);
    EXPECT_EQ(address, "hpib7,28");
    // The address is kept under two keys, and the default has to appear under both.
    ReadRegistryPath("Inlets\\InletKernel\\Addresses\\AUTOSAMPLER", address);
    EXPECT_EQ(address, "hpib7,28");
    int timeOut = 0, pauseTime = 0;
    ReadRegistryPath(kCommunications + "\\TimeOut", timeOut);
    ReadRegistryPath(kCommunications + "\\PauseTime", pauseTime);
    EXPECT_EQ(timeOut, 30000);
    EXPECT_EQ(pauseTime, 40);

    // Only the Addresses entry is changed, while Communications still holds "hpib7,28". The new
    // sampler takes the changed one and copies it over the other, so Addresses has precedence.
    WriteRegistryPath("Inlets\\InletKernel\\Addresses\\AUTOSAMPLER", "tcp://127.0.0.1:1");
    WriteRegistryPath(kCommunications + "\\PauseTime", 10);
    CHP1100AutoSampler sampler;
    EXPECT_EQ(sampler.Address(), "tcp://127.0.0.1:1");
    EXPECT_EQ(sampler.PauseTime(), 10u);
    ReadRegistryPath(kCommunications + "\\Sampler Address", address);
    EXPECT_EQ(address, "tcp://127.0.0.1:1");
}

TEST_F(AutosamplerDriverTest, InitialiseRecordsTheSamplerTypeAndFindsThePump) {
    auto sampler = InitialisedSampler();
    EXPECT_EQ(GetHP1100AutosamplerType(), 2);
    EXPECT_EQ(GetHasTempControlledAutosampler(), 1);
    EXPECT_EQ(sampler->PumpDescription().m_ProductNumber, "G1311A");

    // The library state is dropped so that the second half identifies the modules anew. With only
    // a pump in the list, Initialise finds no sampler and returns 0.
    UnloadLibraryState();
    UseModules({{"G1311A", "pump only"}});
    OpenControl();
    CHP1100AutoSampler missing;
    EXPECT_EQ(missing.Initialise(), 0);
}

TEST_F(AutosamplerDriverTest, StatusFollowsTheInjectionAndTheRun) {
    auto sampler = InitialisedSampler(0);
    // ReadStatus writes two lines on this thermostatted sampler, first the state and then the
    // temperature, so `poll` queues two replies in that order. An event is queued as a plain reply
    // on the EV unit, since no write asks for it.
    auto poll = [&](const std::string& reply, CInletSystemStatus& status, const std::string& event = "") {
        in_->answerOnWrite.push_back({reply});
        in_->answerOnWrite.push_back({"RA 0000 ACT:TEMP 4.0"});
        if (!event.empty()) events_->replies.push_back(event);
        return sampler->ReadStatus(status);
    };
    // InitialisedSampler(0) left the script empty, so this reply belongs to the start line.
    in_->answerOnWrite.push_back({"RA 0000"});
    ASSERT_EQ(sampler->Start(), 1);

    // "PRERUN" keeps the injection going, although it contains "RUN".
    CInletSystemStatus preRun;
    ASSERT_EQ(poll("RA 0000 STAT PRERUN, READY, NO_ERROR;ACT:NRDY 0", preRun), 1);
    EXPECT_THAT(in_->written, ElementsAre("STRT", "STAT?;ACT:NRDY?!", "ACT:TEMP?"));
    EXPECT_EQ(preRun.GetInjecting(), 1);
    EXPECT_EQ(preRun.GetNotReady(), 0);
    EXPECT_EQ(preRun.GetError(), 0);
    EXPECT_FLOAT_EQ(preRun.SampleTemperature(), 4.0f);

    CInletSystemStatus run;
    // The text already set stands for a module polled earlier. The sampler must add its own reason
    // after a newline and not replace what is there.
    run.SetNotReadyInfo("HP1100 PUMP :- Pump Off");
    // A plain RUN ends the injection that PRERUN kept going. The ERROR word goes with the queued
    // event "EE 0064,0,0", which the driver keeps as its last error text and turns into the
    // operator's wording.
    ASSERT_EQ(poll("RA 0000 STAT RUN, NOT_READY, ERROR;ACT:NRDY 512", run, "EE 0064,0,0"), 1);
    EXPECT_EQ(run.GetInjecting(), 0);
    EXPECT_EQ(sampler->Running(), 1);
    EXPECT_EQ(run.GetNotReady(), 1);
    EXPECT_EQ(run.GetNotReadyInfo(), "HP1100 PUMP :- Pump Off\n" + ModuleNotReadyText("AUTOSAMPLER", 512));
    EXPECT_EQ(run.GetError(), 1);
    EXPECT_EQ(sampler->LastErrorText(), "EE 0064,0,0");
    EXPECT_EQ(run.GetErrorInfo(), ModuleErrorText("AUTOSAMPLER", "EE 0064,0,0"));

    CInletSystemStatus postRun;
    postRun.SampleTemperature() = 6.0f;
    in_->answerOnWrite.push_back({"RA 0000 STAT POSTRUN, READY, NO_ERROR;ACT:NRDY 0"});
    in_->answerOnWrite.push_back({"RA 0000 ACT:TEMP"});  // cut: the temperature shown stays
    ASSERT_EQ(sampler->ReadStatus(postRun), 1);
    EXPECT_EQ(sampler->PostRunning(), 1);
    EXPECT_EQ(sampler->Running(), 0);
    // The error text of the previous poll is gone once a status reports NO_ERROR.
    EXPECT_EQ(sampler->LastErrorText(), "");
    EXPECT_FLOAT_EQ(postRun.SampleTemperature(), 6.0f);

    // No reply: nothing changes.
    CInletSystemStatus untouched = postRun;
    // The script is used up, so the status line gets no answer. ReadStatus returns 0 and leaves
    // the caller's status exactly as it was.
    EXPECT_EQ(sampler->ReadStatus(untouched), 0);
    EXPECT_TRUE(untouched == postRun);
}

TEST_F(AutosamplerDriverTest, DownloadsSendTheMethodWithTrayPositions) {
    auto sampler = InitialisedSampler();
    // This setting is what puts "NRMD 1" into the initial conditions below.
    WriteRegistryPath(kConfiguration + "\\Cooled Sampler NRMD", 1);
    // Whole-number fields are cut, not rounded: draw speed 199.9 goes out as 199 and temperature
    // 4.7 as 4. The reference "1,1:5" becomes the position 1,1,5,1.
    const HP1100Method method = Method();
    EXPECT_EQ(sampler->DownloadInjectorParameters(method), 1);
    EXPECT_EQ(sampler->DownloadWash(method), 1);
    EXPECT_EQ(sampler->DownloadInitialConditions(method), 1);
    // The micro download sends only the first two of the three mprm values, whereas the injector
    // parameters carry all three.
    EXPECT_EQ(sampler->DownloadMicroParameters(method), 1);
    EXPECT_THAT(in_->written,
                ElementsAre("IPRG -4;VCFG \"G1311A:DE10000001\";OVLP 0,1,0.0;VBYP 0;WTAD 0.25;MPRM 1.00,2.00,3.00;"
                            "SFOF 0.50!",
                            "WSPA 4,5,6;WPOS 1,1,10,1!",
                            "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;APOS 1,1,5,1;STPT 10.00;THRM:PWR 1;NRMD 1;TEMP 4!",
                            "MPRM 1.00,2.00!"));
    // This call returns the program as text, not 1 or 0. Its WASH step takes the wash values
    // 4,5,6, the injection position 1.5 and the position of vessel 10; the pre-draw values 1,2,3
    // do not appear.
    EXPECT_EQ(sampler->DownloadInjectorProgram(method),
              "COSY:NEW 1,1;COSY:ISEQ 1, 'DRAW 5.0,199,0';COSY:ISEQ 1, 'WEQT';"
              "COSY:ISEQ 1, 'WASH 4,5,6,1.5,1,1,10,1';IPRG 1");

    // A plain-vial sampler sends the vial number; a method without sampler tables sends nothing.
    SetAutosamplerType(0);
    in_->written.clear();
    EXPECT_EQ(sampler->DownloadInitialConditions(method), 1);
    EXPECT_EQ(sampler->DownloadInitialConditions(HP1100Method()), 1);
    EXPECT_THAT(in_->written,
                ElementsAre("DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00;THRM:PWR 1;NRMD 1;TEMP 4!"));
}

TEST_F(AutosamplerDriverTest, ARefusedDownloadLineFailsAndTellsTheOperator) {
    auto sampler = InitialisedSampler(0);
    // A reply starting with "RA 0001" counts as a refusal. The operator sees it word for word, and
    // the download returns 0 without throwing.
    in_->answerOnWrite.push_back({"RA 0001 MPRM ERROR"});
    EXPECT_EQ(sampler->DownloadMicroParameters(Method()), 0);
    EXPECT_THAT(BoxTexts(), ElementsAre("HP1100 AUTOSAMPLER Communications.\n\nThe module refused the method "
                                        "download.\nReply: RA 0001 MPRM ERROR"));
}

TEST_F(AutosamplerDriverTest, AnUnusableVialReferenceSendsNothing) {
    auto sampler = InitialisedSampler();
    // Working on the extracted structure lets the test set references directly, without going
    // through the method text.
    ri1100::autosampler::SamplerMethod method = ri1100::autosampler::SamplerMethodOf(Method());
    method.vialReference = "1,1:101";
    // With overlap enabled the injector parameters include the next vial, so its reference has to
    // be resolved as well.
    method.overlapEnabled = 1;
    // Vessel 5 exists, but text follows the number. The whole reference is rejected; the leading 5
    // is not taken on its own. Likewise, 101 lies beyond the last vessel of the 100-vial bed.
    method.nextVialReference = "1,1:5;STRT";

    // The initial conditions report it under the autosampler's heading, the other downloads pass it on.
    const std::string invalid = "Invalid vial reference.\nVial ref. 1,1:101";
    // The initial conditions both show the message box and throw, with the same text in each.
    EXPECT_EQ(FailureOf([&] { sampler->DownloadInitialConditions(method); }),
              "HP1100 AUTOSAMPLER Communications.\n\n" + invalid);
    EXPECT_THAT(BoxTexts(), ElementsAre("HP1100 AUTOSAMPLER Communications.\n\n" + invalid));
    EXPECT_EQ(FailureOf([&] { sampler->DownloadInjectorParameters(method); }),
              "Invalid vial reference.\nVial ref. 1,1:5;STRT");
    EXPECT_THAT(in_->written, IsEmpty());

    // On this bed vessels are named by row and column: row B becomes 2 and column 3 stays 3.
    UseBed("222222222222");
    EXPECT_EQ(sampler->VialPosition("1,1:B,3"), "1,2,2,3");
    WriteIniFileFullPath("Current Bed Layouts", "Current Bed", std::string(), GetRackIniFilePath());
    EXPECT_EQ(FailureOf([&] { sampler->VialPosition("5"); }), "Failed to open specified bed layout.\n");
}

TEST_F(AutosamplerDriverTest, DefineTraySendsTheBedWithItsWaits) {
    auto sampler = InitialisedSampler();
    // One throwaway line measures how long the link itself waits per command on the test clock.
    // Clearing `written` afterwards keeps the "X" out of the comparison.
    const std::int64_t before = clock_.clock().SleptMs();
    sampler->Link().SendCommand("X");
    const std::int64_t perLine = clock_.clock().SleptMs() - before;
    in_->written.clear();

    UseBed("222222222222");
    // The five lines cost five link waits, and the two definitions and two positions add 2 * 50 +
    // 2 * 10 = 120 ms.
    const std::int64_t start = clock_.clock().SleptMs();
    EXPECT_EQ(sampler->DefineTray("222222222222"), 1);
    EXPECT_THAT(in_->written,
                ElementsAre("USET; DELU!",
                            "DFUX \"Agilent96WellPlate\",127.70,85.60,11.30,14.40,9.00,9.00,0.00,8,12,3,8.50,14.30,"
                            "11.20,500.00,1",
                            "DEFU \"10VialsPlate\",21.00,174.00,11.00,10.50,17.00,0.00,0.00,10,1,1,13.00,30.00,"
                            "11.00,2000.00",
                            "STUX 1,1,\"Agilent96WellPlate\",1,3,4.00,88.00,1",
                            "STUX 1,2,\"Agilent96WellPlate\",1,3,4.00,1.00,1"));
    // 50 ms after each definition, 10 ms after each position, besides the link's own waits.
    EXPECT_EQ(clock_.clock().SleptMs() - start, 5 * perLine + 2 * 50 + 2 * 10);

    in_->written.clear();
    // With no bed to open, DefineTray must fail before its first line. Otherwise "USET; DELU!"
    // would already have gone out with no definitions to follow it.
    WriteIniFileFullPath("Current Bed Layouts", "Current Bed", std::string(), GetRackIniFilePath());
    EXPECT_EQ(FailureOf([&] { sampler->DefineTray(""); }), "Failed to open specified bed layout.\n");
    EXPECT_THAT(in_->written, IsEmpty());
}

}  // namespace
}  // namespace ri1100::testing
