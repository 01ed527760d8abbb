// The pump and oven drivers against scripted units: the exact lines they send and what they make of the
// replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "comms/Configuration.h"
#include "comms/ModuleText.h"
#include "comms/testing/CommsTestSupport.h"
#include "host/Exceptions.h"
#include "host/Operator.h"
#include "host/Registry.h"
#include "host/SharedStatus.h"
#include "host/method/Method.h"
#include "oven/HP1100Oven.h"
#include "oven/RI1100VidevuvOven.h"
#include "pump/HP1100Pump.h"
#include "pump/PumpProtocol.h"
#include "pump/RI1100VidevuvPump.h"

namespace ri1100::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Kept without a trailing backslash because the tests append to it in two ways: "\\TimeOut" for a
// value below the key, and "Oven Address" joined straight on.
const std::string kCommunications = "Inlets\\InletKernel\\RI1100Videvuv\\Communications";

// A pump method's first table: the pump's initial conditions with channels A and B.
const std::string kPump = kValidPumpSection;
// The line those initial conditions make for a pump without selection valves.
const char* const kInitialConditions = "FLOW 1.000;HIPR 400;LOPR 0;STPT 10.00;POST 0.00;COMP 40.0,-1,-1!";

// A link whose units are replaced by scripted ones that answer every write with "RA 0000".
struct ScriptedLink {
    // Takes the command lines: what the driver sends collects in written, and each write uses up
    // one entry of answerOnWrite.
    ScriptedUnit* in = nullptr;
    // Carries the module's unasked "EE" lines, which tests push into replies rather than tie to a
    // write.
    ScriptedUnit* events = nullptr;
};

// Common ground for the driver tests: resets the shared pump flags, replaces a link's two units by
// scripted ones and builds methods from text. A test usually opens the control, scripts the link,
// queues replies, calls the driver and then compares the written lines.
class PumpDriverTest : public CommsTest {
protected:
    // The flags are reached through references that outlive a single pump object, so a value left
    // by an earlier test would show up in the next. A stale 1 in PumpOnFlag(), for example, makes
    // SwitchPump(SwitchOn) return -1 without sending anything.
    void SetUp() override {
        CommsTest::SetUp();
        PumpOnFlag() = PumpRunningFlag() = PumpPostRunFlag() = 0;
        for (int channel = 0; channel < 4; ++channel) PumpChannelEnabled(channel) = 1;
    }
    // answers is the number of lines the command unit will accept with "RA 0000"; a write beyond
    // that gets no reply. Pass 0 when the test queues its own replies, because entries are used in
    // order and the default ones would be taken first.
    ScriptedLink ScriptLink(CHP1100Comms& link, int answers = 16) {
        ScriptedLink scripted{Script(link, "IN"), Script(link, "EV")};
        for (int i = 0; i < answers; ++i) scripted.in->answerOnWrite.push_back({"RA 0000"});
        return scripted;
    }
    // An initialised pump (with the oven when the stack has one) whose links are scripted.
    std::unique_ptr<CHP1100Pump> InitialisedPump() {
        auto pump = std::make_unique<CHP1100Pump>();
        // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
        // returning void. Callers that need the oven therefore assert on Oven() themselves.
        EXPECT_EQ(pump->Initialise(), 1);
        return pump;
    }
    // A method from its text, with the values of `changes` (method file tables) put over it.
    HP1100Method Method(const std::string& text, const std::string& changes = "") {
        // The text must load and the changes must apply, or the test is marked as failed with the
        // method's own error text. Mode 1 makes the overlay take effect; with mode 0 it would
        // succeed but change nothing.
        HP1100Method method;
        EXPECT_EQ(method.LoadFromString(text), 1) << method.LastError();
        if (!changes.empty()) {
            EXPECT_EQ(method.Overlay(changes, 1), 1) << method.LastError();
        }
        return method;
    }
    // Texts of the message boxes shown so far, in order. They pile up until the operator's list is
    // cleared, so a loop that checks them per round has to clear them first.
    std::vector<std::string> BoxTexts() {
        std::vector<std::string> texts;
        for (const MessageBoxEvent& box : Operator().boxes) texts.push_back(box.text);
        return texts;
    }
};

// Runs in two passes. The first builds both drivers on an empty registry and checks the defaults
// they write; the second changes some values and checks that new drivers pick them up.
TEST_F(PumpDriverTest, SettingsAreReadWithDefaultsAndWrittenBack) {
    {
        // Building the objects is enough to write the defaults, no Initialise is called. The block
        // ends their life before the registry is checked, and the second pass needs new objects
        // because settings are taken in at construction.
        CHP1100Pump pump;
        CHP1100Oven oven;
    }
    auto text = [](const std::string& path) {
        std::string value;
        ReadRegistryPath(path, value);
        return value;
    };
    auto number = [](const std::string& path) {
        // Starts at -1, which is none of the expected values, so a value that was not read cannot
        // pass for a default.
        int value = -1;
        ReadRegistryPath(path, value);
        return value;
    };
    EXPECT_EQ(text(kCommunications + "\\Pump Address"), "hpib7,22");
    EXPECT_EQ(text("Inlets\\InletKernel\\Addresses\\PUMP"), "hpib7,22");
    EXPECT_EQ(number(kCommunications + "\\TimeOut"), 30000);
    EXPECT_EQ(number(kCommunications + "\\PauseTime"), 40);
    EXPECT_EQ(number(kCommunications + "\\Remote Sampler Delay"), 10000);
    // The oven's address lives under "Communications" run straight into "Oven Address".
    EXPECT_EQ(text(kCommunications + "Oven Address"), "hpib7,28");

    // At this point the two pump address entries both hold "hpib7,22". Only the one under
    // Addresses is changed, so the checks below show that it wins over "Pump Address" and is
    // copied into it.
    WriteRegistryPath(kCommunications + "\\TimeOut", 5000);
    WriteRegistryPath(kCommunications + "Oven Address", "hpib7,29");
    WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "tcp://127.0.0.1:1");
    CHP1100Pump pump;
    CHP1100Oven oven;
    EXPECT_EQ(pump.TimeOut(), 5000u);
    EXPECT_EQ(pump.Address(), "tcp://127.0.0.1:1");
    EXPECT_EQ(text(kCommunications + "\\Pump Address"), "tcp://127.0.0.1:1");
    EXPECT_EQ(oven.Address(), "hpib7,29");
    // The oven has no time-out entry of its own here: it follows the same "TimeOut" value as the
    // pump, changed from 30000 to 5000 above.
    EXPECT_EQ(oven.TimeOut(), 5000);
}

// Three module stacks, one after the other: a binary pump with an oven, a quaternary pump alone,
// and an oven alone. Only a missing pump makes Initialise fail; a missing oven just leaves Oven()
// null.
TEST_F(PumpDriverTest, InitialiseFindsPumpAndOvenOrGoesOnWithoutTheOven) {
    WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "sim");
    UseModules({{"G1312A", "binary"}, {"G1316A", "oven"}});
    {
        CHP1100Pump pump;
        EXPECT_EQ(pump.Initialise(), 1);
        EXPECT_NE(pump.Oven(), nullptr);
        // The gradient type comes from the module found: 2 for the binary G1312A here, 4 for the
        // quaternary G1311A below. It later decides whether the solvent selection valves are sent.
        EXPECT_EQ(GetGradient(), 2);
        std::string make;
        RegGetInstrumentMake("OVEN", make);
        EXPECT_EQ(make, "HP1100");
    }
    // Drops what the library holds about the first stack, so that the next Initialise has to look
    // for the modules again.
    UnloadLibraryState();
    UseModules({{"G1311A", "quaternary"}});
    CHP1100Pump pump;
    EXPECT_EQ(pump.Initialise(), 1);
    EXPECT_EQ(pump.Oven(), nullptr);
    EXPECT_EQ(GetGradient(), 4);
    UnloadLibraryState();
    UseModules({{"G1316A", "oven only"}});
    CHP1100Pump nothing;
    EXPECT_EQ(nothing.Initialise(), 0);
}

// The result of SwitchPump is the state the pump reports afterwards, not the state asked for: a
// reply of "ACT:PUMP 3" gives 3. A result of -1 stands for two cases, a pump already flagged as
// on, where nothing is written, and a reply without a readable state.
TEST_F(PumpDriverTest, SwitchPumpSendsAndReadsThePumpState) {
    struct Case {
        Switch state;
        int pumpOnBefore;
        int capillary;
        const char* stateReply;
        std::vector<std::string> written;
        int result;
    };
    // Only SwitchOn sends "PUMP 1"; any other value, such as the 7 here, sends "PUMP 0". On a
    // capillary system the configured flow mode goes out ahead of the switch, so the 2 written
    // below appears as "MODE 2".
    const std::vector<Case> cases = {
        {SwitchOn, 0, 0, "RA 0000 ACT:PUMP 1", {"PUMP 1", "ACT:PUMP?"}, 1},
        {SwitchOn, 1, 0, "RA 0000 ACT:PUMP 1", {}, -1},
        {SwitchOff, 1, 0, "RA 0000 ACT:PUMP 0", {"PUMP 0", "ACT:PUMP?"}, 0},
        {static_cast<Switch>(7), 0, 0, "RA 0000 ACT:PUMP 2", {"PUMP 0", "ACT:PUMP?"}, 2},
        {SwitchOn, 0, 1, "RA 0000 ACT:PUMP 3", {"MODE 2", "PUMP 1", "ACT:PUMP?"}, 3},
        {SwitchOn, 0, 0, "RA 0001 ACT:PUMP ERROR", {"PUMP 1", "ACT:PUMP?"}, -1},
    };
    OpenControl();
    WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Configuration\\CapFlowMode", 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        CHP1100Pump pump;
        ScriptedUnit* in = Script(pump.Link());  // finds the pump, which records its own capillary flag
        // Has to follow Script, which would otherwise overwrite the case's value with the flag of
        // the pump it finds.
        SetCapillaryLC(c.capillary);
        PumpOnFlag() = c.pumpOnBefore;
        // Starts at 1 because the last expected line is the state query, which gets stateReply
        // instead. For "MODE 2", "PUMP 1", "ACT:PUMP?" that queues two "RA 0000" and then the
        // state. Where nothing is written, stateReply simply stays unused.
        for (std::size_t i = 1; i < c.written.size(); ++i) in->answerOnWrite.push_back({"RA 0000"});
        in->answerOnWrite.push_back({c.stateReply});
        EXPECT_EQ(pump.SwitchPump(c.state), c.result);
        EXPECT_EQ(in->written, c.written);
    }
}

// Polls one pump four times, so the order matters: the first poll leaves an error event on the
// link, the second clears the driver's error text, the third finds the old event again and the
// fourth gets no answer.
TEST_F(PumpDriverTest, StatusReadFillsTheRecordAndKeepsTheLastError) {
    UseModules({{"G1311A", "pump"}});
    OpenControl();
    CHP1100Pump pump;
    ScriptedLink link = ScriptLink(pump.Link(), 0);
    // Queues one reply for the status query and, if given, one event line, then reads the status.
    // With an empty event the driver sees only what the link already holds.
    auto poll = [&](const std::string& reply, const std::string& event, CInletSystemStatus& status) {
        link.in->answerOnWrite.push_back({reply});
        if (!event.empty()) link.events->replies.push_back(event);
        return pump.ReadStatus(status);
    };

    CInletSystemStatus first;
    // Text put in beforehand, as by another module, to show that the pump adds its own after a
    // line break instead of replacing it.
    first.SetNotReadyInfo("HP1100 UV :- Balancing");
    ASSERT_EQ(poll("RA 0000 BSTAT RUN, NOT_READY, ERROR;ACT:STPT 10.00;ACT:POST 2.00;ACT:FLOW 1.000;"
                   "ACT:PRES 99.5;ACT:PUMP 1;ACT:COMP 70.0,30.0,-1,-1;ACT:NRDY 8192",
                   "EE 2014,0,0", first),
              1);
    EXPECT_THAT(link.in->written, ElementsAre(ri1100::pump::kStatusQuery));
    EXPECT_EQ(first.GetRunning(), 1);
    EXPECT_EQ(PumpRunningFlag(), 1);
    EXPECT_EQ(PumpOnFlag(), 1);
    EXPECT_EQ(first.GetPumpOn(), 1);
    // While the run is on, the time is the "ACT:STPT" value, 10.00, and not the "ACT:POST" value,
    // 2.00. In the post-run poll further down it is the post time that is reported.
    EXPECT_FLOAT_EQ(first.GetTime(), 10.0f);
    // 99.5 bar in the reply is rounded to whole bar, giving 100.
    EXPECT_FLOAT_EQ(first.GetHighPressure(), 100.0f);
    // Channel C is reported as -1, meaning not fitted, and is stored as 0.
    EXPECT_FLOAT_EQ(first.GetPercentC(), 0.0f);
    EXPECT_EQ(first.GetNotReady(), 1);
    // The reply gives the not-ready word in decimal: 8192 is 0x2000, the single bit decoded here.
    EXPECT_EQ(first.GetNotReadyInfo(), "HP1100 UV :- Balancing\n" + ModuleNotReadyText("PUMP", 0x2000));
    EXPECT_EQ(first.GetError(), 1);
    EXPECT_EQ(pump.LastErrorText(), "EE 2014,0,0");
    EXPECT_EQ(first.GetErrorInfo(), ModuleErrorText("PUMP", "EE 2014,0,0"));
    EXPECT_THAT(first.GetErrorInfo(), HasSubstr("Pressure above set limit."));

    CInletSystemStatus second;
    // GetError() returns a reference, so this plants an error as if another module had reported
    // one. The pump's "NO_ERROR" must empty only its own error text: the record's error stays set,
    // brought down from 5 to 1.
    second.GetError() = 5;
    ASSERT_EQ(poll("RA 0000 BSTAT POSTRUN, READY, NO_ERROR;ACT:POST 2.00;ACT:PUMP 3;ACT:NRDY 0", "", second), 1);
    EXPECT_EQ(pump.LastErrorText(), "");
    EXPECT_EQ(second.GetError(), 1);  // kept, as 0 or 1
    EXPECT_EQ(second.GetPostRunning(), 1);
    EXPECT_EQ(second.GetRunning(), 0);
    EXPECT_EQ(PumpRunningFlag(), 0);
    EXPECT_EQ(PumpPostRunFlag(), 1);
    EXPECT_FLOAT_EQ(second.GetTime(), 2.0f);
    // Pump state 3 counts as on, just as 1 does.
    EXPECT_EQ(second.GetPumpOn(), 1);
    EXPECT_EQ(second.GetNotReady(), 0);
    EXPECT_EQ(second.GetNotReadyInfo(), "");

    // An error without a new event: the newest "EE" line the link still holds.
    CInletSystemStatus third;
    ASSERT_EQ(poll("RA 0000 BSTAT PRERUN, READY, ERROR;ACT:PUMP 0", "", third), 1);
    EXPECT_EQ(pump.LastErrorText(), "EE 2014,0,0");
    EXPECT_EQ(third.GetPumpOn(), 0);
    EXPECT_EQ(PumpOnFlag(), 0);

    // No reply: nothing changes.
    CInletSystemStatus untouched = third;
    // Nothing is queued for this write, so the link stays silent. The read gives 0 and the record
    // has to equal the copy taken before it, field for field.
    EXPECT_EQ(pump.ReadStatus(untouched), 0);
    EXPECT_TRUE(untouched == third);
}

// A capillary pump reports its flow in µl/min, so "ACT:FLOW 250" becomes 250 / 1000 = 0.25 ml/min
// in the record.
TEST_F(PumpDriverTest, CapillaryFlowIsReportedInMillilitres) {
    UseModules({{"G1376A", "capillary"}});
    OpenControl();
    SetCapillaryLC(1);
    CHP1100Pump pump;
    ScriptedLink link = ScriptLink(pump.Link(), 0);
    link.in->answerOnWrite.push_back({"RA 0000 BSTAT PRERUN, READY, NO_ERROR;ACT:FLOW 250;ACT:NRDY 0"});
    CInletSystemStatus status;
    ASSERT_EQ(pump.ReadStatus(status), 1);
    EXPECT_FLOAT_EQ(status.GetFlow(), 0.25f);
}

// One ReadStatus on the pump polls two links, its own and then the oven's, and both write into the
// same record. Each round therefore queues one reply on each link.
TEST_F(PumpDriverTest, OvenStatusIsReadThroughThePump) {
    OpenControl();
    auto pump = InitialisedPump();
    ASSERT_NE(pump->Oven(), nullptr);
    ScriptedLink pumpLink = ScriptLink(pump->Link(), 0);
    ScriptedLink ovenLink = ScriptLink(pump->Oven()->Link(), 0);
    struct Case {
        const char* reply;
        float left;
        float right;
        const char* notReadyInfo;
    };
    // 0x800 is the 2048 that the replies below carry in "ACT:NRDY".
    const std::string heating = ModuleNotReadyText("OVEN", 0x800);
    const Case cases[] = {
        {"RA 0000 STAT NOT_READY, NO_ERROR;ACT:TEMP 38.52;ACT:RTMP 35.00;ACT:NRDY 2048", 38.52f, 35.0f,
         heating.c_str()},
        // Without "ACT:RTMP " the temperatures and the text stay; the not-ready flag is set all the same.
        {"RA 0000 STAT NOT_READY, NO_ERROR;ACT:TEMP 38.52;ACT:NRDY 2048", -1.0f, -1.0f, ""},
        // Out of order the temperatures stay, but the not-ready word is still decoded.
        {"RA 0000 STAT NOT_READY, NO_ERROR;ACT:NRDY 2048;ACT:RTMP 35.00;ACT:TEMP 38.52", -1.0f, -1.0f, heating.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // The pump reports ready with a not-ready word of 0, so any not-ready flag or text in the
        // record comes from the oven.
        pumpLink.in->answerOnWrite.push_back({"RA 0000 BSTAT PRERUN, READY, NO_ERROR;ACT:PUMP 1;ACT:NRDY 0"});
        ovenLink.in->answerOnWrite.push_back({c.reply});
        CInletSystemStatus status;
        // Marker values: a temperature still at -1 afterwards was not written by the oven's part
        // of the read.
        status.GetTemperatureLeft() = status.GetTemperatureRight() = -1.0f;
        ASSERT_EQ(pump->ReadStatus(status), 1);
        EXPECT_EQ(ovenLink.in->written.back(), "STAT?;ACT:TEMP?;ACT:RTMP?;ACT:NRDY?!");
        EXPECT_FLOAT_EQ(status.GetTemperatureLeft(), c.left);
        EXPECT_FLOAT_EQ(status.GetTemperatureRight(), c.right);
        EXPECT_EQ(status.GetNotReady(), 1);
        EXPECT_EQ(status.GetNotReadyInfo(), c.notReadyInfo);
    }
    // Errors: the newest "EE" line of the oven's link, decoded; "NO_ERROR" forgets it.
    pumpLink.in->answerOnWrite.push_back({"RA 0000 BSTAT PRERUN, READY, NO_ERROR;ACT:PUMP 1;ACT:NRDY 0"});
    ovenLink.in->answerOnWrite.push_back({"RA 0000 STAT READY, ERROR;ACT:TEMP 40.00;ACT:RTMP 40.00;ACT:NRDY 0"});
    // The event goes to the oven's link, not the pump's, because each driver looks for its newest
    // "EE" line on its own link.
    ovenLink.events->replies.push_back("EE 2850,0,0");
    CInletSystemStatus failed;
    ASSERT_EQ(pump->ReadStatus(failed), 1);
    EXPECT_EQ(failed.GetError(), 1);
    EXPECT_EQ(pump->Oven()->LastErrorText(), "EE 2850,0,0");
    EXPECT_EQ(failed.GetErrorInfo(), ModuleErrorText("OVEN", "EE 2850,0,0"));
    EXPECT_THAT(failed.GetErrorInfo(), StartsWith("HP1100 Column Heater Error\n\n"));
    pumpLink.in->answerOnWrite.push_back({"RA 0000 BSTAT PRERUN, READY, NO_ERROR;ACT:PUMP 1;ACT:NRDY 0"});
    ovenLink.in->answerOnWrite.push_back({"RA 0000 STAT READY, NO_ERROR;ACT:TEMP 40.00;ACT:RTMP 40.00;ACT:NRDY 0"});
    // A new record, because the pump's "NO_ERROR" keeps an error already stored in it. Only from a
    // cleared start does 0 show that neither module reported an error.
    CInletSystemStatus clean;
    ASSERT_EQ(pump->ReadStatus(clean), 1);
    EXPECT_EQ(clean.GetError(), 0);
    EXPECT_EQ(pump->Oven()->LastErrorText(), "");

    // The exported oven answers with fixed values and leaves the record alone.
    CRI1100VidevuvOven facade;
    CInletSystemStatus status;
    const CInletSystemStatus before = status;
    EXPECT_EQ(facade.ReadStatus(status), 1);
    EXPECT_TRUE(status == before);
    EXPECT_EQ(facade.OvenOn(), 0);
}

// The stack holds a pump and no oven from start to end. A status read after Initialise must still
// succeed on the pump's reply alone, leave Oven() null and leave the registered make of the oven
// empty.
TEST_F(PumpDriverTest, StatusReadFindsAnOvenThatAppearedLater) {
    UseModules({{"G1311A", "pump"}});
    WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "sim");
    CHP1100Pump pump;
    ASSERT_EQ(pump.Initialise(), 1);
    EXPECT_EQ(pump.Oven(), nullptr);
    ScriptedLink link = ScriptLink(pump.Link(), 0);
    link.in->answerOnWrite.push_back({"RA 0000 BSTAT PRERUN, READY, NO_ERROR"});
    CInletSystemStatus status;
    EXPECT_EQ(pump.ReadStatus(status), 1);
    EXPECT_EQ(pump.Oven(), nullptr);
    std::string make = "unset";
    ReadRegistryPath("Inlets\\InletKernel\\Instruments\\OVEN\\Make", make);
    EXPECT_EQ(make, "");
}

// The same method is downloaded for gradient types 4 and 2. Only type 2 puts "SSVA" and "SSVB"
// into the line, between the stop time and the post time; type 4 leaves them out although the
// method sets the valves.
TEST_F(PumpDriverTest, InitialConditionsWithAndWithoutSelectionValves) {
    UseModules({{"G1311A", "pump"}});
    OpenControl();
    struct Case {
        int gradient;
        const char* line;
    };
    const Case cases[] = {
        {4, "FLOW 1.500;HIPR 400;LOPR 5;STPT 10.00;POST 0.00;COMP 40.0,-1,-1!"},
        {2, "FLOW 1.500;HIPR 400;LOPR 5;STPT 10.00;SSVA 1;SSVB 2;POST 0.00;COMP 40.0,-1,-1!"},
    };
    for (const Case& c : cases) {
        CHP1100Pump pump;
        ScriptedLink link = ScriptLink(pump.Link());  // finds the pump, which records its gradient type
        // Set after Script, which finds a G1311A and would put its own gradient type in place of
        // the case's value.
        SetGradient(c.gradient);
        // Valve B is raised to 2 while valve A keeps the table's 1, so swapped valves would show
        // up in the line.
        HP1100Method method = Method(kPump, "[pump]\nflow = 1.5\nlower_pressure_limit = 5\nsolvent_valve_b = 2\n");
        EXPECT_EQ(pump.DownloadInitialConditions(method), 1);
        EXPECT_THAT(link.in->written, ElementsAre(c.line));
    }
}

// Checks the splitting of a long command without fixing where the cuts fall: each piece must fit
// the limit and end with "!", and the pieces put together again must give the whole command.
TEST_F(PumpDriverTest, LongGradientTimetableReachesThePumpInLinesEndingWithBang) {
    UseModules({{"G1311A", "pump"}});
    OpenControl();
    std::string gradient;
    // Six entries, at 0 to 10 minutes in steps of 2 and with B rising from 10 to 60 percent,
    // enough to exceed one line.
    for (int entry = 0; entry < 6; ++entry)
        gradient += "[[pump.gradient]]\ntime = " + std::to_string(entry * 2) +
                    ".0\nflow = 1.0\nupper_pressure_limit = 400\npercent_b = " + std::to_string(10 + entry * 10) +
                    ".0\npercent_c = 0.0\npercent_d = 0.0\n";
    HP1100Method method = Method(kPump + gradient);
    CHP1100Pump pump;
    ScriptedLink link = ScriptLink(pump.Link());
    EXPECT_EQ(pump.DownloadGradientTimetable(method), 1);

    // The same six entries built directly, with channels C and D off as in the method's pump
    // table. The two lists have to be kept in step.
    const std::string whole = ri1100::pump::GradientTimetableCommand({{0, 1, 400, 10, 0, 0},
                                                                      {2, 1, 400, 20, 0, 0},
                                                                      {4, 1, 400, 30, 0, 0},
                                                                      {6, 1, 400, 40, 0, 0},
                                                                      {8, 1, 400, 50, 0, 0},
                                                                      {10, 1, 400, 60, 0, 0}},
                                                                     {true, true, false, false});
    // These two assertions guard the test itself: if the command fitted into one line, the loop
    // below would pass without any splitting having happened.
    ASSERT_GT(whole.size(), 251u);
    ASSERT_GT(link.in->written.size(), 1u);
    std::string joined;
    for (const std::string& line : link.in->written) {
        EXPECT_LE(line.size(), 251u);
        EXPECT_EQ(line.back(), '!');
        // A cut replaces the ";" between two commands by "!", so putting it back gives the
        // original text: "a!" and "b!" join to "a;b", and the final "!" is added in the
        // comparison.
        if (!joined.empty()) joined += ';';
        joined.append(line, 0, line.size() - 1);
    }
    EXPECT_EQ(joined + "!", whole);
    EXPECT_THAT(link.in->written.front(), StartsWith("AT:FLOW:DEL;AT:HIPR:DEL;AT:COMP:DEL;AT:HIPR 0.00,400"));

    // An empty timetable still clears the three tables.
    CHP1100Pump empty;
    ScriptedLink emptyLink = ScriptLink(empty.Link());
    HP1100Method isocratic = Method(kPump);
    EXPECT_EQ(empty.DownloadGradientTimetable(isocratic), 1);
    EXPECT_THAT(emptyLink.in->written, ElementsAre("AT:FLOW:DEL;AT:HIPR:DEL;AT:COMP:DEL!"));
}

// Two calls on the pump reach two modules. Initial conditions send the pump's line and the oven's
// temperatures; external contacts send the contacts line and the oven's valve timetable, taken
// from the same events.
TEST_F(PumpDriverTest, ContactsAndTheOvenPartsGoToTheirModules) {
    OpenControl();
    auto pump = InitialisedPump();
    ASSERT_NE(pump->Oven(), nullptr);
    ScriptedLink pumpLink = ScriptLink(pump->Link());
    ScriptedLink ovenLink = ScriptLink(pump->Oven()->Link());
    // The entry at -1.0 has no time, so it becomes plain "EC0 1" and "VALV 1". The entry at 2.5
    // becomes "AT:EC0 2.50,0" and "AT:VALV 2.50,2". All four contacts are written for each entry,
    // including those that stay 0.
    const std::string events =
        "[[events]]\ntime = -1.0\ncontacts = [1, 0, 0, 0]\nvalve = 1\n"
        "[[events]]\ntime = 2.5\ncontacts = [0, 1, 0, 0]\nvalve = 2\n"
        "[[events]]\ntime = 5.0\ncontacts = [0, 0, 0, 0]\nvalve = 1\n";
    const std::string oven = "[oven]\nthermostat = true\nleft_temperature = 40.0\nright_temperature = 35.5\n";
    HP1100Method method = Method(kPump + events + oven);

    EXPECT_EQ(pump->DownloadInitialConditions(method), 1);
    EXPECT_EQ(pump->DownloadExternalContacts(method), 1);
    EXPECT_THAT(pumpLink.in->written, ElementsAre(kInitialConditions,
                                                  "AT:EC0:DEL;AT:EC1:DEL;AT:EC2:DEL;AT:EC3:DEL;EC0 1;EC1 0;EC2 0;EC3 0"
                                                  ";AT:EC0 2.50,0;AT:EC1 2.50,1;AT:EC2 2.50,0;AT:EC3 2.50,0"
                                                  ";AT:EC0 5.00,0;AT:EC1 5.00,0;AT:EC2 5.00,0;AT:EC3 5.00,0!"));
    EXPECT_THAT(ovenLink.in->written, ElementsAre("THRM 1;SEP 1;TEMP 40.00;RTMP 35.50!",
                                                  "AT:VALV:DEL;VALV 1;AT:VALV 2.50,2;AT:VALV 5.00,1!"));
}

// Runs all five downloads against all five replies. A reply "RA" with a code other than 0000 fails
// and is shown to the operator, silence fails without a box, and an "EE" line in place of the
// answer does not count as a refusal.
TEST_F(PumpDriverTest, EveryDownloadFailsWhenItsModuleRefusesALineAndTellsTheOperator) {
    struct Reply {
        const char* text;
        int result;
        bool shown;  // the operator is told of a refusal
    };
    const Reply replies[] = {
        {"RA 0000 FLOW 1.000", 1, false},
        {"RA 0001 FLOW 12 ERROR", 0, true},
        {"RA 0002 FLOW 1.0;;HIPR SYNTAX", 0, true},
        {"", 0, false},  // no answer: failed, as the link reports nothing the operator could act on
        {"EE 2014,0,0", 1, false},
    };
    struct Download {
        const char* name;
        // A member pointer, so that one loop can run three different download functions. Two of
        // them appear twice in the table, once for the pump's line and once for the oven's.
        int (CHP1100Pump::*run)(HP1100Method&);
        bool toOven;        // which module's line gets the reply; every other line is taken
        bool goesOnToOven;  // after its own line the pump sends the oven's part
    };
    const Download downloads[] = {
        {"initial conditions", &CHP1100Pump::DownloadInitialConditions, false, true},
        {"oven temperatures", &CHP1100Pump::DownloadInitialConditions, true, true},
        {"gradient timetable", &CHP1100Pump::DownloadGradientTimetable, false, false},
        {"external contacts", &CHP1100Pump::DownloadExternalContacts, false, true},
        {"valve timetable", &CHP1100Pump::DownloadExternalContacts, true, true},
    };
    HP1100Method method = Method(ValidMethodText());
    OpenControl();
    for (const Download& download : downloads) {
        for (const Reply& reply : replies) {
            SCOPED_TRACE(std::string(download.name) + " answered \"" + reply.text + "\"");
            // The boxes collect over all rounds, and a refusal from the previous reply would
            // otherwise be counted again.
            Operator().boxes.clear();
            auto pump = InitialisedPump();
            ASSERT_NE(pump->Oven(), nullptr);
            // No default answers on either link: the reply under test has to be the first one its
            // module gives. The other module gets a single "RA 0000", which stays unused when that
            // module is not reached.
            ScriptedLink pumpLink = ScriptLink(pump->Link(), 0);
            ScriptedLink ovenLink = ScriptLink(pump->Oven()->Link(), 0);
            (download.toOven ? ovenLink : pumpLink).in->answerOnWrite.push_back({reply.text});
            (download.toOven ? pumpLink : ovenLink).in->answerOnWrite.push_back({"RA 0000"});

            EXPECT_EQ(((*pump).*download.run)(method), reply.result);
            if (reply.shown) {
                // The heading names the module that refused, even though the call was made on the
                // pump in both cases.
                const std::string heading = download.toOven ? "HP1100 OVEN" : "HP1100 PUMP";
                EXPECT_THAT(BoxTexts(), ElementsAre(heading +
                                                    " Communications.\n\nThe module refused the method "
                                                    "download.\nReply: " +
                                                    reply.text));
            } else {
                EXPECT_THAT(BoxTexts(), IsEmpty());
            }
            // A pump line that was not taken ends the download before the oven's part.
            const bool ovenSent = download.toOven || (download.goesOnToOven && reply.result == 1);
            EXPECT_EQ(ovenLink.in->written.size(), ovenSent ? 1u : 0u);
        }
    }
}

TEST_F(PumpDriverTest, RemoteStartPulsesContactOneAfterTheSamplerDelay) {
    UseModules({{"G1311A", "pump"}});
    OpenControl();
    // Written before the pump is built, since construction is when the settings are taken from the
    // registry. The default of 10000 would also pass the lower bound below, but with a longer
    // wait.
    WriteRegistryPath(kCommunications + "\\Remote Sampler Delay", 3000);
    CHP1100Pump pump;
    ScriptedLink link = ScriptLink(pump.Link());
    // The clock's total so far is subtracted, so only the waiting inside SendRemoteStart counts.
    // The bound of 6000 is twice the 3000 set above.
    const std::int64_t before = clock_.clock().SleptMs();
    EXPECT_EQ(pump.SendRemoteStart(), 1);
    EXPECT_THAT(link.in->written, ElementsAre("EC1 1", "EC1 0"));
    EXPECT_GE(clock_.clock().SleptMs() - before, 6000);
}

// The control is not opened and the link is not scripted, so the first status read cannot start
// communications. The failure appears twice with the same text: in the exception and in one
// message box.
TEST_F(PumpDriverTest, CommunicationFailuresCarryThePumpHeading) {
    CHP1100Pump pump;
    CInletSystemStatus status;
    try {
        pump.ReadStatus(status);
        FAIL() << "no exception";
    } catch (CCommunicationsException* e) {
        // The exception is thrown as a pointer, so whoever catches it has to delete it; the
        // unique_ptr does so even if a check below fails.
        std::unique_ptr<CCommunicationsException> owned(e);
        EXPECT_EQ(e->GetErrorMessage(), "HP1100 PUMP Communications.\n\nFailed to initialize communications.\n");
    }
    EXPECT_THAT(BoxTexts(), ElementsAre("HP1100 PUMP Communications.\n\nFailed to initialize communications.\n"));
}

// For tests that go through the exported object instead of the driver. The stack is a pump alone,
// so each of the three downloads is a single line as long as the method is short, and method files
// live in a directory of their own.
class PumpFacadeTest : public PumpDriverTest {
protected:
    void SetUp() override {
        PumpDriverTest::SetUp();
        UseModules({{"G1311A", "pump"}});
        OpenControl();
    }
    std::string WriteMethod(const std::string& name, const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a test loads it. The path returned leaves out ".HP1100.toml", because
        // methods are named without it.
        std::ofstream(directory_.File(name + ".HP1100.toml")) << text;
        return directory_.File(name);
    }
    ScopedDataDirectory directory_{"pump-facade"};
};

// With 3 answers all three lines are taken. With 0 the first line fails and nothing follows; with
// 1 the second fails and the contacts are not sent. The progress goes to 100 and closes once in
// each case, so it says nothing about success.
TEST_F(PumpFacadeTest, LoadMethodStopsAfterAFailedDownloadButTheProgressReachesTheEnd) {
    const std::string name = WriteMethod("gradient", kPump);
    struct Case {
        int answers;  // how many lines the pump answers before it falls silent
        int result;
        std::size_t written;
    };
    for (const Case c : {Case{3, 1, 3}, Case{0, 0, 1}, Case{1, 0, 2}}) {
        SCOPED_TRACE(c.answers);
        CRI1100VidevuvPump pump;
        ScriptedLink link = ScriptLink(pump.Driver()->Link(), c.answers);
        // A new sink for each round, in place before LoadMethod, so that titles, percentages and
        // closes belong to this call alone.
        ScopedOperatorSink progress;
        EXPECT_EQ(pump.LoadMethod(name), c.result);
        EXPECT_EQ(link.in->written.size(), c.written);
        EXPECT_THAT(progress.sink().progressTitles, ElementsAre("Pump Parameters   "));
        std::vector<int> percents;
        for (const ProgressUpdateEvent& update : progress.sink().progressUpdates) percents.push_back(update.percent);
        EXPECT_THAT(percents, ElementsAre(33, 66, 100));
        EXPECT_EQ(progress.sink().progressCloses, 1);
    }
}

// Shows that the mode decides whether the overlay counts. Not published and 0 both send the file's
// own flow of 1.000, mode 1 sends 2.000, and an overlay with a flow of -2.0 is rejected before any
// line is written.
TEST_F(PumpFacadeTest, ThePerSampleOverlayChangesWhatIsDownloaded) {
    const std::string name = WriteMethod("overlay", kPump);
    struct Case {
        int mode;  // shared status item 74; -1: not published
        const char* overlay;
        int result;
        const char* firstLine;  // "" when nothing is sent
    };
    const Case cases[] = {
        {-1, "[pump]\nflow = 2.0\n", 1, kInitialConditions},
        {0, "[pump]\nflow = 2.0\n", 1, kInitialConditions},
        {1, "[pump]\nflow = 2.0\n", 1, "FLOW 2.000;HIPR 400;LOPR 0;STPT 10.00;POST 0.00;COMP 40.0,-1,-1!"},
        {1, "[pump]\nflow = -2.0\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overlay);
        // Removes the mode of the previous case; without this the unpublished case would depend on
        // what was set before it.
        QvStatusClear();
        if (c.mode >= 0) QvStatusSetInt(kPumpOverlayModeStatusItem, c.mode);
        CRI1100VidevuvPump pump;
        ScriptedLink link = ScriptLink(pump.Driver()->Link());
        EXPECT_EQ(pump.LoadMethod(name, c.overlay), c.result);
        if (c.firstLine[0] == '\0')
            EXPECT_TRUE(link.in->written.empty());
        else
            EXPECT_EQ(link.in->written.at(0), c.firstLine);
    }
    // Shared status outlives the test, so the last mode must not be left behind for others.
    QvStatusClear();
}

// Uses two kinds of unreadable method: a file that does not exist and one whose flow is negative.
// Both must give 0 from each call that names a method, with nothing written to the pump.
TEST_F(PumpFacadeTest, MethodsThatCannotBeReadSendNothing) {
    CRI1100VidevuvPump pump;
    ScriptedLink link = ScriptLink(pump.Driver()->Link());
    const std::string missing = directory_.File("missing");
    const std::string broken = WriteMethod("broken", "[pump]\nflow = -1.0\n");
    for (const std::string& name : {missing, broken}) {
        // A marker: GetMethodLength must leave the caller's value alone when it fails.
        float length = 42.0f;
        EXPECT_EQ(pump.LoadMethod(name), 0);
        EXPECT_EQ(pump.StartMethod(name), 0);
        EXPECT_EQ(pump.GetMethodLength(name, length), 0);
        EXPECT_FLOAT_EQ(length, 42.0f);
    }
    EXPECT_TRUE(link.in->written.empty());

    float length = 0.0f;
    const std::string good = WriteMethod("good", kPump);
    EXPECT_EQ(pump.GetMethodLength(good, length), 1);
    // The length equals the 10.00 minutes of stop time in the pump table; this method has no
    // gradient entries.
    EXPECT_FLOAT_EQ(length, 10.0f);
    EXPECT_EQ(pump.StartMethod(good), 1);
    EXPECT_EQ(pump.StopMethod(), 1);
    // Starting by name sends only "RUNL", with none of the method's settings. The list covers the
    // whole test, so it also confirms that the failed calls above left no line.
    EXPECT_THAT(link.in->written, ElementsAre("RUNL", "STOP"));
}

// A pump object whose driver could not be made.
struct PumpWithoutDriver : CRI1100VidevuvPump {
    // Uses the protected constructor to put the object into the state left by a failed allocation,
    // which a test could not easily bring about otherwise.
    PumpWithoutDriver() : CRI1100VidevuvPump(nullptr) {}
};

// Writing the record needs only the method file, so it works and still gives 0 for a missing one.
// Reading the method length also needs only the file but gives 0 without a driver. Initialise and
// CloseDownComms return 1 although they have nothing to act on.
TEST_F(PumpFacadeTest, WithoutADriverOnlyTheExperimentRecordWorks) {
    const std::string name = WriteMethod("print", kPump);
    PumpWithoutDriver pump;
    CGenericExpRecord record;
    EXPECT_EQ(pump.WriteExpRecord(&record, name), 1);
    EXPECT_THAT(record.Text(), HasSubstr("1.000"));
    EXPECT_EQ(pump.WriteExpRecord(&record, directory_.File("missing")), 0);
    CInletSystemStatus status;
    float length = 1.0f;
    EXPECT_EQ(pump.InitialiseComms(), 0);
    EXPECT_EQ(pump.Initialise(), 1);
    EXPECT_EQ(pump.ReadStatus(status), 0);
    EXPECT_EQ(pump.SwitchPump(SwitchOn), 0);
    EXPECT_EQ(pump.LoadMethod(name), 0);
    EXPECT_EQ(pump.GetMethodLength(name, length), 0);
    EXPECT_EQ(pump.StartMethod(), 0);
    EXPECT_EQ(pump.SendRemoteStart(), 0);
    EXPECT_EQ(pump.CloseDownComms(), 1);
}

}  // namespace
}  // namespace ri1100::testing
