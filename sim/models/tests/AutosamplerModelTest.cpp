/*
 * Drives simulated autosamplers with the text lines a driver would send and checks replies, events
 * and model state. Each bench pairs a pump, module 0, with a sampler, module 1, on a virtual
 * clock, so minutes of cooling or injecting pass at once. The tests cover which command forms each
 * type accepts, how a missing vial is reported, how long an injection cycle lasts, the thermostat
 * and door, and saving in mid-cycle. A reply starting with RA 0000 means the line was accepted and
 * RA 0001 that it was refused; refusals also collect in the stack until cleared, so a test that
 * provokes one must clear it before checking that nothing was refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Clock.h"
#include "sim/Stack.h"
#include "sim/models/AutosamplerModel.h"
#include "sim/testing/SimTestSupport.h"

using namespace ri1100::sim;

namespace {

// A pump and one sampler in a stack on the virtual clock.
class SamplerStack {
public:
    // The module order matters: Pump writes to index 0, while Send, Events and sampler() use index
    // 1. Both channels are opened on both modules before a test sends anything.
    explicit SamplerStack(const char* sampler)
        : stack_(std::vector<ri1100::ModuleIdentity>{{"G1311A", "DE10000001 pump"}, {sampler, "DE10000002 sampler"}}) {
        for (int module : {0, 1}) EXPECT_TRUE(stack_.Open(module, "IN") && stack_.Open(module, "EV"));
    }
    // Returns a single reply line. A missing reply becomes "<nothing>", so the caller's comparison
    // fails with readable text instead of reading an empty optional.
    std::string Send(const std::string& line) {
        EXPECT_TRUE(stack_.Write(1, "IN", line));
        return stack_.ReadLine(1, "IN").value_or("<nothing>");
    }
    std::string Pump(const std::string& line) {
        EXPECT_TRUE(stack_.Write(0, "IN", line));
        return stack_.ReadLine(0, "IN").value_or("<nothing>");
    }
    // Empties the event channel, so a second call returns only what has arrived since the first.
    std::vector<std::string> Events() {
        std::vector<std::string> events;
        while (auto event = stack_.ReadLine(1, "EV")) events.push_back(*event);
        return events;
    }
    // Moving the clock alone does not bring the stack up to date; Advance then lets the modules
    // work through the elapsed time. Fractions of a millisecond are cut off.
    void Wait(double seconds) {
        clock_.clock().Advance(static_cast<std::int64_t>(seconds * 1000));
        stack_.Advance();
    }
    // The cast is unchecked, so the bench must be built with a product that the stack models as an
    // AutosamplerModel.
    AutosamplerModel& sampler() { return *static_cast<AutosamplerModel*>(stack_.At(1)); }
    Stack& stack() { return stack_; }

private:
    // Declared before the stack so that the virtual clock is in place when the stack is built and
    // outlives it on destruction.
    ri1100::ScopedVirtualClock clock_;
    Stack stack_;
};

// Starts with the separator because it is normally appended to another command; kTail ends with
// the "!" that closes the line. Together with an OVLP command between them they complete an
// injector program line.
const std::string kPump = ";VCFG \"G1311A:DE10000001\"";
const std::string kTail = ";VBYP 0;WTAD 0.25;MPRM 1.00,2.00,3.00;SFOF 0.50!";

// The bed of two 96-well plates in column 1 beside a 10-vial tray, as the driver defines it.
const std::vector<std::string> kThreePlateBed = {
    "USET; DELU!",
    "DFUX \"Agilent96WellPlate\",127.70,85.60,11.30,14.40,9.00,9.00,0.00,8,12,3,8.50,14.30,11.20,500.00,1",
    "DEFU \"10VialsPlate\",21.00,174.00,11.00,10.50,17.00,0.00,0.00,10,1,1,13.00,30.00,11.00,2000.00",
    "STUX 1,1,\"Agilent96WellPlate\",1,3,4.00,88.00,1",
    "STUX 1,2,\"Agilent96WellPlate\",1,3,4.00,1.00,1",
};
// Two 40-vial trays side by side; and a column with locations that hold no plate.
const std::vector<std::string> kTwoTrayBed = {
    "USET; DELU!",
    "DEFU \"40VialsPlate\",75.50,184.00,15.00,8.50,17.00,18.50,8.00,10,4,1,13.00,37.00,13.00,2000.00",
    "DEFU \"40VialsPlate\",75.50,184.00,15.00,8.50,17.00,18.50,8.00,10,4,1,13.00,37.00,13.00,2000.00",
    "SETU 1,1,\"40VialsPlate\",1,3,0,0",
};

// Takes the first list by value, so the shared status and bed lists stay unchanged and calls can
// be nested.
std::vector<std::string> Join(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Sends each type its accepted lines in order on one bench, so plates are defined before later
// lines place or use them. The refused lines follow on the same bench and must each give RA 0001
// and a recorded refusal with a reason.
TEST(AutosamplerModel, EachTypeTakesItsDriversLinesAndRefusesAnotherTypesForm) {
    struct Case {
        const char* product;
        int type;
        std::vector<std::string> accepted;
        std::vector<std::string> refused;
    };
    // Joined in front of every type's own lines, so each case begins with the status queries, a
    // stop and a reset.
    const std::vector<std::string> status = {"STAT?;ACT:NRDY?!", "IDN?", "STOP", "RSET"};
    const std::vector<std::string> thermostat = {"ACT:TEMP?"};
    // Many lines appear on both sides for different types. The THRM:PWR and TEMP ending is
    // accepted by the G1329A and refused by the G1313A; MPRM with two values is accepted by the
    // G1389A, which refuses three, and refused by the G1367A, which takes three.
    const Case cases[] = {
        {"G1313A",
         0,
         Join(status, {"DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00!"}),
         {"DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00;THRM:PWR 1;TEMP 4!", "ACT:TEMP?", "UDSP 199;UESP 150",
          "APOS 1,1,5,1!"}},
        {"G1329A",
         1,
         Join(status, {"DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00;THRM:PWR 1;TEMP 4!",
                       "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00;THRM:PWR 0;NRMD 1!", "ACT:TEMP?"}),
         {"APOS 1,1,5,1", "MPRM 1.00,2.00!", "USET; DELU!", "IPRG -4" + kPump + ";OVLP 0,1,0.0" + kTail}},
        {"G1367A",
         2,
         Join(Join(status, kThreePlateBed),
              {"IPRG -4" + kPump + ";OVLP 0,1,0.0" + kTail, "IPRG -4" + kPump + ";OVLP 1,2,0.50" + kTail,
               "IPRG -4" + kPump + ";OVLP 1,1,0.0;NAPS 1,1,6,1;NVOL 2.5" + kTail,
               "COSY:NEW 1,1;COSY:ISEQ 1, 'WEQT';COSY:ISEQ 1, 'WASH 1,2,3,1.5,1,1,9,1';"
               "COSY:ISEQ 1, 'DRAW 5.0,199,0';COSY:ISEQ 1, 'WEQT';COSY:ISEQ 1, 'WASH 4,5,6,1.5,1,1,10,1';IPRG 1" +
                   kPump + ";OVLP 0,1,0.0" + kTail,
               "WSPA 4,5,6;WPOS 1,1,10,1!", "WSPA 0,5,6!",
               "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;APOS 1,1,5,1;STPT 10.00;THRM:PWR 1;NRMD 1;TEMP 4!",
               "SETU 4,1,\"NoPlate\",1,3,0,0", "SETU 6,1,\"\",1,3,0,0", "ACT:TEMP?",
               // Injection mode 2 with no program: the line begins with the next command's separator.
               kPump + ";OVLP 0,1,0.0" + kTail}),
         {"DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00!", "UDSP 199", "MPRM 1.00,2.00!",
          // Text that a driver forgot to quote, a program step that does not exist, an undefined plate.
          "DEFU 10VialsPlate,21.00,174.00,11.00,10.50,17.00,0.00,0.00,10,1,1,13.00,30.00,11.00,2000.00",
          "COSY:NEW 1,1;COSY:ISEQ 1, 'SPIN 5'", "SETU 1,1,\"NoSuchPlate\",1,3,0,0", "IPRG 1"}},
        {"G1389A",
         3,
         Join(status, {"MPRM 1.00,2.00!", "UDSP 199;UESP 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00!",
                       "UDSP 199;UESP 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00;THRM:PWR 1;TEMP 4!"}),
         {"DSPD 199;ESPD 150", "MPRM 1.00,2.00,3.00!", "APOS 1,1,5,1", "WSPA 4,5,6"}},
        {"G1377A",
         4,
         Join(Join(status, kTwoTrayBed),
              {"IPRG 33" + kPump + ";OVLP 0,1,0.0" + kTail, "IPRG -5" + kPump + ";OVLP 0,1,0.0" + kTail,
               "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;APOS 2,1,7,1;STPT 10.00;THRM:PWR 1;NRMD 0;TEMP 4!"}),
         {"UESP 150", "VIAL 12", "VCFG G1311A:DE10000001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        SamplerStack bench(c.product);
        EXPECT_EQ(bench.sampler().Type(), c.type);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the reply begins with this prefix.
        for (const std::string& line : c.accepted) EXPECT_EQ(bench.Send(line).rfind("RA 0000 ", 0), 0u) << line;
        EXPECT_TRUE(NothingRefused(bench.stack()));
        for (const std::string& line : c.refused) {
            // Cleared before each line so that the first refusal found below belongs to this line
            // and not to the one before.
            bench.stack().ClearRefusals();
            EXPECT_EQ(bench.Send(line).rfind("RA 0001 ", 0), 0u) << line;
            const std::vector<StackRefusal> refusals = bench.stack().Refusals();
            // Must be an ASSERT, since front() on an empty list is undefined.
            ASSERT_FALSE(refusals.empty()) << line;
            EXPECT_FALSE(refusals.front().refusal.reason.empty()) << line;
        }
    }
}

// The tray as the driver defines it decides where a vial stands; the injection looks for its vial there.
TEST(AutosamplerModel, AnInjectionFromAPositionWithoutAVialRaisesNoVialFoundAndTheErrorState) {
    struct Case {
        const char* product;
        std::vector<std::string> tray;
        const char* position;  // the line that chooses the vial
        std::vector<int> removed;
        int missing;  // the position the error event names; -1 when the vial is there
    };
    // On a plate the missing position is counted down the columns: with 8 rows, row 5 of column 2
    // is 8 + 5 = 13, and row 5 of column 13 is 12 * 8 + 5 = 101. A location without a plate gives
    // 0, and the types addressed by VIAL give the vial number itself.
    const Case cases[] = {
        {"G1367A", kThreePlateBed, "APOS 1,1,5,1", {}, -1},
        {"G1367A", kThreePlateBed, "APOS 1,2,8,12", {}, -1},
        {"G1367A", kThreePlateBed, "APOS 1,3,10,1", {}, -1},   // the 10-vial tray beside the plates
        {"G1367A", kThreePlateBed, "APOS 1,1,9,1", {}, 9},     // below the last row of the 8-row plate
        {"G1367A", kThreePlateBed, "APOS 1,1,5,13", {}, 101},  // beyond its 12 columns: counted down the columns
        {"G1367A", kThreePlateBed, "APOS 1,1,5,2", {1, 1, 5, 2}, 13},
        {"G1367A", Join(kTwoTrayBed, {"SETU 2,1,\"NoPlate\",1,3,0,0"}), "APOS 2,1,7,1", {}, 0},
        {"G1377A", {"USET; DELU!"}, "APOS 1,1,1,1", {}, 0},
        {"G1329A", {}, "VIAL 12", {}, -1},
        {"G1329A", {}, "VIAL 12", {12}, 12},
        {"G1313A", {}, "VIAL 0", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " " + c.position);
        SamplerStack bench(c.product);
        for (const std::string& line : c.tray) bench.Send(line);
        // Done after the tray lines because the position refers to the bed they define.
        if (!c.removed.empty()) bench.sampler().SetVial(c.removed, false);
        // The line is accepted even when the vial is missing; the failure shows up only as an
        // event and in the status.
        EXPECT_EQ(bench.Send(std::string(c.position) + ";STRT!").rfind("RA 0000 ", 0), 0u);
        EXPECT_TRUE(NothingRefused(bench.stack()));
        const std::vector<std::string> events = bench.Events();
        // With the vial present the cycle is under way: no event, and PRERUN until the valve
        // switches.
        if (c.missing < 0) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(bench.sampler().Injecting());
            EXPECT_EQ(bench.Send("STAT?"), "RA 0000 STAT PRERUN, READY, NO_ERROR");
            continue;
        }
        // Exactly one event is expected, and the ASSERT also guards the indexing that follows.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind("EE 4019,", 0), 0u) << events[0];
        // The text after the last comma is the position that the event names.
        EXPECT_EQ(events[0].substr(events[0].rfind(',') + 1), std::to_string(c.missing)) << events[0];
        EXPECT_FALSE(bench.sampler().Injecting());
        EXPECT_EQ(bench.Send("STAT?"), "RA 0000 STAT NO_ANALYSIS, READY, ERROR");
        // In error the sampler starts nothing until the error is cleared.
        EXPECT_EQ(bench.Send("STRT").rfind("RA 0001 ", 0), 0u);
        EXPECT_EQ(bench.Send("CLEARFAULTS;STAT?!"), "RA 0000 CLEARFAULTS;STAT NO_ANALYSIS, READY, NO_ERROR");
        // Gives a start that had only been postponed time to complete; the count of 0 shows that
        // the failed one was dropped.
        bench.Wait(60);
        EXPECT_EQ(bench.sampler().Injections(), 0);
    }
}

// STRT: the needle goes to the vial, draws at the draw speed (washing where it is told to), goes back to the
// seat and the valve switches; then the run of every module starts.
TEST(AutosamplerModel, TheRunOfTheStackStartsWhenTheInjectionCycleEnds) {
    using M = AutosamplerModel;
    struct Case {
        const char* product;
        std::vector<std::string> lines;
        std::int64_t cycleMs;
        double volumeUl;
        std::vector<int> position;
    };
    // The bare numbers are draw times, volume divided by speed: 10 µl at 100 µl/min is 6000 ms and
    // 2 µl at 200 µl/min is 600 ms. The G1367A's wash position adds one wash to its plain
    // injection. In the program case DRAW's 200 µl/min counts instead of the DSPD 100 sent
    // afterwards, giving 1500 ms.
    const Case cases[] = {
        {"G1329A",
         {"DSPD 100;ESPD 200;IPOS 0.0;IVOL 10.0;VIAL 3;STPT 1.00!"},
         M::kToVialMs + 6000 + M::kToSeatMs + M::kValveMs,
         10.0,
         {3}},
        {"G1367A",
         {"WSPA 4,5,6;WPOS 1,1,10,1!", "DSPD 200;ESPD 200;IPOS 0.0;IVOL 2.0;APOS 1,1,4,1;STPT 1.00!"},
         M::kToVialMs + 600 + M::kWashMs + M::kToSeatMs + M::kValveMs,
         2.0,
         {1, 1, 4, 1}},
        // The injector program's own steps: its draw (5 µl at 200 µl/min) and washes decide the time.
        {"G1367A",
         {"COSY:NEW 1,1;COSY:ISEQ 1, 'WEQT';COSY:ISEQ 1, 'WASH 1,2,3,1.5,1,1,9,1';COSY:ISEQ 1, 'DRAW 5.0,200,0';"
          "COSY:ISEQ 1, 'WEQT';COSY:ISEQ 1, 'WASH 4,5,6,1.5,1,1,10,1';IPRG 1" +
              kPump + ";OVLP 0,1,0.0" + kTail,
          "DSPD 100;ESPD 200;IPOS 1.5;IVOL 5.0;APOS 1,1,5,1;STPT 1.00!"},
         2 * M::kEquilibrateMs + 2 * M::kWashMs + M::kToVialMs + 1500 + M::kToSeatMs + M::kValveMs,
         5.0,
         {1, 1, 5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product + (" " + c.lines.front()));
        SamplerStack bench(c.product);
        for (const std::string& line : c.lines) bench.Send(line);
        // Taken just before STRT; the virtual clock stands still while lines are sent, so this is
        // also the moment the cycle starts.
        const std::int64_t startMs = bench.stack().SimulationMs();
        EXPECT_EQ(bench.Send("STRT"), "RA 0000 STRT");
        EXPECT_EQ(bench.Send("STRT").rfind("RA 0001 ", 0), 0u) << "one injection at a time";
        // The second STRT was refused on purpose, and its entry would otherwise fail the
        // NothingRefused check at the end.
        bench.stack().ClearRefusals();
        // The two waits bracket the end of the cycle: the status is read 50 ms before it and,
        // after a further 100 ms, 50 ms past it.
        bench.Wait(static_cast<double>(c.cycleMs - 50) / 1000.0);
        EXPECT_EQ(bench.Send("STAT?"), "RA 0000 STAT PRERUN, READY, NO_ERROR");
        EXPECT_FALSE(bench.sampler().LastInjection());
        EXPECT_EQ(bench.Pump("BSTAT?").rfind("RA 0000 BSTAT PRERUN, ", 0), 0u);
        bench.Wait(0.1);
        EXPECT_EQ(bench.Send("STAT?"), "RA 0000 STAT RUN, READY, NO_ERROR");
        EXPECT_EQ(bench.Pump("BSTAT?").rfind("RA 0000 BSTAT RUN, ", 0), 0u) << "the pump's run started too";
        const auto& injection = bench.sampler().LastInjection();
        ASSERT_TRUE(injection);
        // Exact although the stack is looked at 50 ms late, because the injection carries the time
        // at which the cycle ended.
        EXPECT_EQ(injection->atMs - startMs, c.cycleMs);
        EXPECT_DOUBLE_EQ(injection->volumeUl, c.volumeUl);
        EXPECT_EQ(injection->position, c.position);
        // The sampler's run ends at its stop time; it then waits for the next injection.
        bench.Wait(61);
        // STPT is in minutes, so 1.00 ends the run 60 s after its start, which the 61 s wait
        // passes.
        EXPECT_EQ(bench.Send("STAT?"), "RA 0000 STAT PRERUN, READY, NO_ERROR");
        EXPECT_TRUE(NothingRefused(bench.stack()));
    }
}

TEST(AutosamplerModel, ThermostatIsNotReadyUntilAtItsSetPointAndAnOpenDoorHoldsTheSampler) {
    using M = AutosamplerModel;
    SamplerStack bench("G1329A");
    // As delivered the thermostat is off: ready at ambient, as the status always answered.
    EXPECT_EQ(bench.Send("STAT?;ACT:NRDY?;ACT:TEMP?!"),
              "RA 0000 STAT NO_ANALYSIS, READY, NO_ERROR;ACT:NRDY 0;ACT:TEMP 25.0");
    EXPECT_EQ(bench.Send("THRM:PWR 1;TEMP 4!"), "RA 0000 THRM:PWR 1;TEMP 4");
    EXPECT_EQ(bench.Send("ACT:NRDY?"), "RA 0000 ACT:NRDY " + std::to_string(M::kNotReadyTemperatureFalling));
    bench.Wait(60);
    // Cooling is limited to 1.5 °C per minute.
    EXPECT_GE(bench.sampler().TemperatureC(), 25.0 - 1.5 - 1e-9);
    // Together with the check above, this requires a fall of more than 1.0 °C and at most 1.5 °C
    // in the first minute; the tiny margin there allows for rounding.
    EXPECT_LT(bench.sampler().TemperatureC(), 25.0 - 1.0);
    EXPECT_EQ(bench.Send("STAT?"), "RA 0000 STAT NO_ANALYSIS, NOT_READY, NO_ERROR");
    // At the limiting rate the 21 °C from 25 to 4 would take 14 minutes, so 40 leave ample time to
    // settle.
    bench.Wait(40 * 60);
    EXPECT_NEAR(bench.sampler().TemperatureC(), 4.0, M::kReadyToleranceC);
    // The first 22 characters end just after ";ACT", leaving out the temperature value, which is
    // only known to within the tolerance.
    EXPECT_EQ(bench.Send("ACT:NRDY?;ACT:TEMP?!").substr(0, 22), "RA 0000 ACT:NRDY 0;ACT");
    // A warmer set point: rising until there.
    bench.Send("TEMP 20");
    EXPECT_EQ(bench.Send("ACT:NRDY?"), "RA 0000 ACT:NRDY " + std::to_string(M::kNotReadyTemperatureRising));
    bench.Wait(30 * 60);
    EXPECT_EQ(bench.Send("ACT:NRDY?"), "RA 0000 ACT:NRDY 0");

    bench.sampler().SetDoorOpen(true);
    // The temperature has reached its set point by now, so the door's bit must be the only one in
    // the word.
    EXPECT_EQ(bench.Send("ACT:NRDY?"), "RA 0000 ACT:NRDY " + std::to_string(M::kNotReadyDoorOpen));
    EXPECT_EQ(bench.Send("STRT").rfind("RA 0001 ", 0), 0u) << "no injection with the door open";
    bench.sampler().SetDoorOpen(false);
    EXPECT_EQ(bench.Send("STRT;STAT?!"), "RA 0000 STRT;STAT PRERUN, READY, NO_ERROR");
    // After a reset the sampler initialises for a moment.
    EXPECT_EQ(bench.Send("RSET;ACT:NRDY?!"), "RA 0000 RSET;ACT:NRDY " + std::to_string(M::kNotReadyInitializing));
    // The reset also ends the injection that the previous line started.
    EXPECT_FALSE(bench.sampler().Injecting());
    bench.Wait(static_cast<double>(M::kResetMs) / 1000.0);
    EXPECT_EQ(bench.Send("ACT:NRDY?"), "RA 0000 ACT:NRDY 0");
    EXPECT_EQ(bench.Send("TEMP 2;TEMP 41").rfind("RA 0001 ", 0), 0u) << "outside the thermostat's 4 to 40 °C";
}

// Saves a sampler while it is both cooling and injecting, restores it into a second stack with the
// same modules, and checks that the copy carries on from there. Both stacks share one virtual
// clock, which stands still between the save and the comparisons.
TEST(AutosamplerModel, SaveAndRestoreKeepTheTrayTheThermostatAndAnInjectionUnderWay) {
    ri1100::ScopedVirtualClock clock;
    const std::vector<ri1100::ModuleIdentity> modules{{"G1311A", "pump"}, {"G1367A", "sampler"}};
    Stack saved(modules);
    ASSERT_TRUE(saved.Open(1, "IN"));
    // Takes the stack as a parameter so that the saved and the restored one are driven in the same
    // way.
    auto send = [](Stack& stack, const std::string& line) {
        stack.Write(1, "IN", line);
        return stack.ReadLine(1, "IN").value_or("<nothing>");
    };
    for (const std::string& line : kThreePlateBed) send(saved, line);
    send(saved, "SETU 2,1,\"NoPlate\",1,3,0,0");
    auto& before = *static_cast<AutosamplerModel*>(saved.At(1));
    before.SetVial({1, 2, 3, 4}, false);
    // Cooling from 25 to 10 °C at no more than 1.5 °C per minute needs at least 10 minutes, so
    // after the 2 minutes below the temperature is still falling when the state is saved.
    send(saved, "THRM:PWR 1;TEMP 10;DSPD 100;IVOL 20.0;APOS 1,1,2,2;STPT 5.00!");
    clock.clock().Advance(2 * 60 * 1000);
    send(saved, "STRT");
    // Drawing 20 µl at 100 µl/min takes 12 s of the cycle, so the injection is still unfinished at
    // this point.
    clock.clock().Advance(5000);  // half way through the 20.5 s cycle
    const std::string state = saved.SaveState();

    Stack restored(modules);
    restored.RestoreState(state, 0);
    ASSERT_TRUE(restored.Open(1, "IN"));
    auto& after = *static_cast<AutosamplerModel*>(restored.At(1));
    // Saving again at once must give identical text, which shows that the restore neither lost nor
    // altered anything that is saved.
    EXPECT_EQ(restored.SaveState(), state);
    // Two plate types were defined, the 96-well plate and the 10-vial tray. The two occupied
    // locations are the STUX ones; the "NoPlate" location does not count.
    EXPECT_EQ(after.DefinedPlates(), 2);
    EXPECT_EQ(after.OccupiedLocations(), 2);
    EXPECT_TRUE(after.HoldsVial({1, 1, 8, 12}));
    EXPECT_TRUE(after.HoldsVial({1, 3, 10, 1}));
    EXPECT_FALSE(after.HoldsVial({1, 2, 3, 4})) << "the vial taken away stays away";
    EXPECT_FALSE(after.HoldsVial({2, 1, 1, 1})) << "the empty location stays empty";
    // Row 9 lies outside the 8-row plate, so the restored geometry must still rule it out.
    EXPECT_FALSE(after.HoldsVial({1, 1, 9, 1}));
    EXPECT_DOUBLE_EQ(after.TemperatureC(), before.TemperatureC());
    EXPECT_EQ(send(restored, "TEMP?;APOS?;ACT:NRDY?!"),
              "RA 0000 TEMP 10;APOS 1,1,2,2;ACT:NRDY " + std::to_string(AutosamplerModel::kNotReadyTemperatureFalling));
    EXPECT_TRUE(after.Injecting());
    // The cycle goes on where it was: 15.5 s are left of it.
    clock.clock().Advance(15 * 1000);
    restored.Advance();
    EXPECT_FALSE(after.LastInjection());
    // The first 15 s stop half a second short of the end, and this further second passes it.
    clock.clock().Advance(1000);
    restored.Advance();
    ASSERT_TRUE(after.LastInjection());
    EXPECT_DOUBLE_EQ(after.LastInjection()->volumeUl, 20.0);
    EXPECT_EQ(after.LastInjection()->position, (std::vector<int>{1, 1, 2, 2}));
    EXPECT_TRUE(NothingRefused(restored));
}

}  // namespace
