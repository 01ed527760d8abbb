/*
 * Exercises the simulated module stack from outside: lines are written to a unit of a module, and
 * replies, events and raw blocks are read back from its queues. Time comes from a virtual clock,
 * so delays, runs and gradients take place only when a test advances it. One fixture holds a
 * single generic module for the protocol and the injected faults, the other the default five
 * modules for refusals, error states and the saving and restoring of state. Units must be opened
 * before use, which both fixtures do in their setup.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "host/Clock.h"
#include "sim/GenericModule.h"
#include "sim/Keywords.h"
#include "sim/Stack.h"
#include "sim/models/OvenModel.h"
#include "sim/models/PumpModel.h"
#include "sim/testing/SimTestSupport.h"

namespace ri1100::sim {
namespace {

// A product number no model is registered for, so the generic model answers.
const ModuleIdentity kGeneric{"G9999A", "XX00000001 B.01.00"};

// One generic module with the units IN, EV and RD open. LI stays closed, and a test below relies
// on that.
class GenericStack : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stack.Open(0, "IN") && stack.Open(0, "EV") && stack.Open(0, "RD")); }
    // Writes one line and takes one entry from the reply queue without moving the clock. A missing
    // reply becomes "<nothing>", so a comparison fails with readable text instead of an empty
    // optional.
    std::string Ask(const std::string& line) {
        EXPECT_TRUE(stack.Write(0, "IN", line));
        return stack.ReadLine(0, "IN").value_or("<nothing>");
    }

    // The clock is declared before the stack, so it is in place when the stack is built and is
    // removed only after the stack is gone.
    ScopedVirtualClock clock;
    Stack stack{std::vector<ModuleIdentity>{kGeneric}};
};

TEST_F(GenericStack, AnswersIdentificationAndCommonQueries) {
    EXPECT_EQ(Ask("IDN?"), "RA 0000 IDN G9999A,XX00000001 B.01.00");
    // Commands joined by ";" are answered in one line under a single "RA" code, with the answers
    // in the order of the commands.
    EXPECT_EQ(Ask("STAT?;ACT:NRDY?!"), "RA 0000 STAT NO_ANALYSIS, READY, NO_ERROR;ACT:NRDY 0");
    EXPECT_EQ(stack.ReadLine(0, "IN"), std::nullopt) << "one reply line per line written";
}

TEST_F(GenericStack, RejectsWhatItDoesNotKnow) {
    EXPECT_EQ(Ask("PUMP 1"), "RA 0001 PUMP 1 ERROR");
    // One refused command turns the code of the whole line into 0001, but the accepted command
    // before it still gives its answer.
    EXPECT_EQ(Ask("STAT?;FOO:BAR?!"), "RA 0001 STAT NO_ANALYSIS, READY, NO_ERROR;FOO:BAR? ERROR");
    EXPECT_EQ(Ask("IDN? 5"), "RA 0001 IDN? 5 ERROR") << "a query with arguments it does not take";
    // A line that breaks the syntax gets code 0002 and is echoed whole, with no answer for the
    // "STAT?" it begins with.
    EXPECT_EQ(Ask("STAT?! more"), "RA 0002 STAT?! more SYNTAX");
}

TEST_F(GenericStack, UnitsMustExistAndBeOpen) {
    EXPECT_FALSE(stack.Open(0, "XX"));
    EXPECT_FALSE(stack.Open(1, "IN"));
    EXPECT_FALSE(stack.Write(0, "LI", "IDN?")) << "LI was never opened";
    stack.Close(0, "IN");
    EXPECT_FALSE(stack.Write(0, "IN", "IDN?"));
    EXPECT_EQ(stack.ReadLine(0, "IN"), std::nullopt);
}

TEST_F(GenericStack, RawBlocksKeepZeroBytesAndAreTakenInPieces) {
    // The length is given because the text holds zero bytes: built from the literal alone, the
    // string would end after "RD".
    const std::string block("RD\0\x01\x02\0\xff", 7);
    // The test reaches into the module directly here, so it takes the stack's lock around the
    // call.
    stack.WithLock([&] { stack.At(0)->Queue("RD", block, 0); });
    EXPECT_EQ(stack.ReadBlock(0, "RD", 4), block.substr(0, 4));
    EXPECT_EQ(stack.ReadBlock(0, "RD", 100), block.substr(4));
    EXPECT_EQ(stack.ReadBlock(0, "RD", 100), std::nullopt);
}

TEST_F(GenericStack, AUnitThatIsNeverReadKeepsOnlyTheNewestEntries) {
    for (std::size_t n = 1; n <= Module::kMaxQueued + 1; ++n)
        ASSERT_TRUE(stack.Write(0, "IN", "X" + std::to_string(n)));
    // One line more than the limit was written, so the reply to "X1" has been pushed out and "X2"
    // is now the oldest.
    EXPECT_EQ(stack.At(0)->Waiting("IN"), Module::kMaxQueued);
    EXPECT_EQ(stack.ReadLine(0, "IN"), "RA 0001 X2 ERROR");
}

TEST_F(GenericStack, SilentAndDelayedRepliesOnTheVirtualClock) {
    // The fields are kind, probability and number of times: probability 1.0 with one time hits the
    // very next reply and then wears off.
    stack.InjectFault(0, {FaultKind::Silent, 1.0, 1});
    EXPECT_EQ(Ask("IDN?"), "<nothing>");
    EXPECT_EQ(Ask("IDN?").substr(0, 8), "RA 0000 ") << "the fault hit once only";

    FaultPlan delay{FaultKind::Delay, 1.0, 1};
    delay.delayMs = 300;
    stack.InjectFault(0, delay);
    ASSERT_TRUE(stack.Write(0, "IN", "IDN?"));
    // At 299 of 300 ms the reply is still held back. It may be read as soon as the full 300 ms
    // have passed.
    clock.clock().Advance(299);
    EXPECT_EQ(stack.ReadLine(0, "IN"), std::nullopt);
    clock.clock().Advance(1);
    EXPECT_NE(stack.ReadLine(0, "IN"), std::nullopt);
}

TEST_F(GenericStack, GarbledAndTruncatedRepliesAreRepeatableWithASeed) {
    const std::string clean = Ask("IDN?");
    // Clearing the old faults and seeding again before each run makes the random choices start
    // from the same point. Without the seed, the two garbled replies could not be compared for
    // equality.
    auto run = [&](FaultKind kind) {
        stack.ClearFaults();
        stack.Seed(7);
        stack.InjectFault(0, {kind, 1.0, 1});
        return Ask("IDN?");
    };
    std::string garbled = run(FaultKind::Garble);
    // Garbling changes characters but keeps the length, while truncation, checked below, leaves a
    // true beginning of the reply.
    EXPECT_EQ(garbled.size(), clean.size());
    EXPECT_NE(garbled, clean);
    EXPECT_EQ(run(FaultKind::Garble), garbled);
    std::string truncated = run(FaultKind::Truncate);
    EXPECT_LT(truncated.size(), clean.size());
    EXPECT_EQ(clean.substr(0, truncated.size()), truncated);
}

TEST_F(GenericStack, ErrorEventFaultQueuesAnEventInTheModulesForm) {
    FaultPlan error{FaultKind::ErrorEvent, 1.0, 1};
    error.errorNumber = 2014;
    stack.InjectFault(0, error);
    // The fault leaves the reply itself intact and shows up on the EV unit instead.
    EXPECT_EQ(Ask("IDN?").substr(0, 8), "RA 0000 ");
    auto event = stack.ReadLine(0, "EV");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->substr(0, 8), "EE 2014,");
    // Two commas mean three fields: the error number, a time in seconds and a last value.
    EXPECT_EQ(std::count(event->begin(), event->end(), ','), 2);
}

// (What a transport makes of it is tested with the transports.)
TEST_F(GenericStack, ADroppedConnectionFailsTheWriteThatMetItAndLosesItsReply) {
    stack.InjectFault(0, {FaultKind::Drop, 1.0, 1});
    EXPECT_THROW(stack.Write(0, "IN", "IDN?"), ConnectionDropped);
    EXPECT_EQ(stack.ReadLine(0, "IN"), std::nullopt);
    EXPECT_EQ(Ask("IDN?").substr(0, 8), "RA 0000 ") << "the fault hit once";
}

TEST(FaultPlanText, ParsesTheCommandLineForm) {
    // The parts are kind, probability, times and one last number whose meaning follows the kind:
    // milliseconds for a delay, an error number for an error. Parts left out keep their defaults.
    auto plan = ParseFaultPlan("delay:0.5:3:250");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->kind, FaultKind::Delay);
    EXPECT_DOUBLE_EQ(plan->probability, 0.5);
    EXPECT_EQ(plan->times, 3);
    EXPECT_EQ(plan->delayMs, 250);
    EXPECT_EQ(ParseFaultPlan("error:1:-1:4019")->errorNumber, 4019);
    EXPECT_EQ(ParseFaultPlan("SILENT")->kind, FaultKind::Silent);
    // Refused are an empty text, an unknown kind, a probability above 1 or not a number, a
    // negative delay, a part too many, and a number with text behind it.
    for (const char* bad : {"", "explode", "drop:2", "drop:x", "delay:1:1:-5", "drop:1:1:1:1", "delay:1:1:5ms"})
        EXPECT_FALSE(ParseFaultPlan(bad).has_value()) << bad;
}

// A model that starts the run of the whole stack when it is told "INJ".
class Injector : public GenericModule {
public:
    using GenericModule::GenericModule;

protected:
    // Only "INJ" is handled here. Other commands go to the generic model, so the module still
    // answers the common queries. The empty return value means the command was accepted, and the
    // answer itself goes back through the reference.
    std::string Answer(const Command& command, std::string& answer) override {
        if (command.keyword != "INJ") return GenericModule::Answer(command, answer);
        SignalRun(RunSignal::Start);
        answer = command.text;
        return {};
    }
};

TEST(ModelRegistry, ARunSignalOfOneModuleReachesEveryModule) {
    ScopedVirtualClock clock;
    // The empty list matters: a stack built without arguments comes with its five default modules.
    Stack stack(std::vector<ModuleIdentity>{});
    // Modules are numbered in the order they are added, so the injector is 0 and the generic
    // module is 1.
    stack.Add(std::make_unique<Injector>(ModuleIdentity{"G9998A", "injector"}));
    stack.Add(kGeneric);
    ASSERT_TRUE(stack.Open(0, "IN") && stack.Open(1, "IN"));
    ASSERT_TRUE(stack.Write(0, "IN", "INJ"));
    EXPECT_EQ(stack.ReadLine(0, "IN"), "RA 0000 INJ");
    ASSERT_TRUE(stack.Write(1, "IN", "STAT?"));
    // Module 1 was never sent "INJ", so its RUN state can only come from the signal that module 0
    // raised.
    EXPECT_EQ(stack.ReadLine(1, "IN"), "RA 0000 STAT RUN, READY, NO_ERROR");
}

// The default stack on a virtual clock, with every unit of every module open.
class FiveModuleStack : public ::testing::Test {
protected:
    void SetUp() override {
        for (int module = 0; module < stack.Count(); ++module)
            for (const std::string& unit : UnitNames()) ASSERT_TRUE(stack.Open(module, unit));
    }
    std::string Ask(int module, const std::string& line) {
        EXPECT_TRUE(stack.Write(module, "IN", line));
        return stack.ReadLine(module, "IN").value_or("<nothing>");
    }
    // Positions in the default stack, whose order a test further down pins.
    static constexpr int kPump = 0, kOven = 2;

    ScopedVirtualClock clock;
    Stack stack;
};

TEST_F(FiveModuleStack, EveryRefusalIsRecordedWithAReasonAndObserved) {
    std::vector<StackRefusal> observed;
    // The observer collects across the whole test, while the stack's own record is cleared before
    // each case.
    stack.SetRefusalObserver([&](const StackRefusal& refusal) { observed.push_back(refusal); });
    struct Case {
        int module;
        const char* line;
        const char* reason;
    };
    // The reason begins with the refused command alone, not the whole line: "FLOW 1.0;XYZ" is
    // recorded only for "XYZ". The sums are checked as well as the single values, so 60 + 50 + 0 =
    // 110 is refused although each value lies within 0 to 100.
    const Case cases[] = {
        {kPump, "FLOW 12", "FLOW 12: 12 is outside 0 to 10"},
        {kPump, "FLOW 1.0;XYZ", "XYZ: unknown command"},
        {kPump, "SETU 'open", "syntax: unterminated quoted value"},
        {kPump, "HIPR abc", "HIPR abc: 'abc' is not a number"},
        {kPump, "PUMP 1.5", "PUMP 1.5: '1.5' is not a whole number"},
        {kPump, "COMP 60,50,0", "COMP 60,50,0: B, C and D add up to 110, more than 100"},
        {kPump, "AT:FLOW 1.0", "AT:FLOW 1.0: takes 2 values, got 1"},
        {kPump, "ACT:PRES 5", "ACT:PRES 5: cannot be set"},
        {kPump, "IDN? 5", "IDN? 5: a query takes no values"},
        {kOven, "TEMP 4.9", "TEMP 4.9: 4.9 is outside 5 to 80"},
        {kOven, "AT:VALV -1,2", "AT:VALV -1,2: run time -1 is outside 0 to 99999.99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this, the refusals of earlier cases would still be there and the count of one
        // would fail.
        stack.ClearRefusals();
        Ask(c.module, c.line);
        const auto refusals = stack.Refusals();
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].productNumber, c.module == kPump ? "G1311A" : "G1316A");
        EXPECT_EQ(refusals[0].refusal.unit, "IN");
        EXPECT_EQ(refusals[0].refusal.line, c.line);
        EXPECT_EQ(refusals[0].refusal.reason, c.reason);
        EXPECT_EQ(refusals[0].refusal.atMs, stack.SimulationMs());
    }
    EXPECT_EQ(observed.size(), std::size(cases));
    // The oven's last refusal is still recorded at this point, so the check must fail and name the
    // product and unit in its message.
    EXPECT_FALSE(NothingRefused(stack));
    EXPECT_NE(std::string(NothingRefused(stack).message()).find("G1316A IN"), std::string::npos);

    // A module keeps only its newest refusals.
    for (std::size_t n = 0; n < Module::kMaxRefusals + 10; ++n) Ask(kPump, "XYZ" + std::to_string(n));
    // The loop sent ten lines more than are kept, numbered from 0, so the newest is the limit plus
    // 9.
    const auto kept = stack.At(kPump)->Refusals();
    ASSERT_EQ(kept.size(), Module::kMaxRefusals);
    EXPECT_EQ(kept.back().line, "XYZ" + std::to_string(Module::kMaxRefusals + 9));

    // So does one line with more refused groups than that, and the observer still sees every one in order.
    observed.clear();
    stack.ClearRefusals();
    std::string line = "PUMP 1";
    for (std::size_t n = 0; n < Module::kMaxRefusals + 10; ++n) line += ";XYZ" + std::to_string(n);
    Ask(kPump, line);
    const auto ofOneLine = stack.At(kPump)->Refusals();
    ASSERT_EQ(ofOneLine.size(), Module::kMaxRefusals);
    // "PUMP 1" is accepted, and of the refused groups the ten oldest, XYZ0 to XYZ9, have been
    // pushed out.
    EXPECT_EQ(ofOneLine.front().reason, "XYZ10: unknown command");
    EXPECT_EQ(ofOneLine.back().reason, "XYZ" + std::to_string(Module::kMaxRefusals + 9) + ": unknown command");
    EXPECT_EQ(ofOneLine.back().line, line);
    // The observer has no such limit: it also gets the ten refusals that the module no longer
    // holds.
    ASSERT_EQ(observed.size(), Module::kMaxRefusals + 10);
    EXPECT_EQ(observed.front().refusal.reason, "XYZ0: unknown command");
    EXPECT_EQ(observed.front().refusal.line, line);
    EXPECT_EQ(observed.back().refusal.reason, ofOneLine.back().reason);
    stack.ClearRefusals();
    EXPECT_TRUE(NothingRefused(stack));
}

TEST_F(FiveModuleStack, AnInjectedErrorEventPutsTheModuleInErrorUntilItIsCleared) {
    stack.SetStartEpoch(1700000000);
    clock.clock().Advance(5000);
    // Events are stamped with the start epoch plus the whole seconds simulated so far. With 5 s
    // simulated, that gives 1700000005.
    const std::int64_t seconds = stack.SimulationMs() / 1000;
    for (int module : {kPump, kOven}) {
        FaultPlan error{FaultKind::ErrorEvent, 1.0, 1};
        error.errorNumber = 4019;
        stack.InjectFault(module, error);
        EXPECT_NE(Ask(module, "STAT?").find("NO_ERROR"), std::string::npos) << "the reply that raised it";
        EXPECT_EQ(stack.ReadLine(module, "EV"), "EE 4019," + std::to_string(1700000000 + seconds) + ",0");
        // The comma and space are part of the search because "NO_ERROR" contains "ERROR" too. ",
        // ERROR" is not found in ", NO_ERROR".
        EXPECT_NE(Ask(module, "STAT?").find(", ERROR"), std::string::npos);
    }
    // Sent to the oven only: the pump must keep its error, since each module holds its own.
    Ask(kOven, "CLEARFAULTS");
    EXPECT_NE(Ask(kOven, "STAT?").find("NO_ERROR"), std::string::npos);
    EXPECT_NE(Ask(kPump, "BSTAT?").find(", ERROR"), std::string::npos);
    Ask(kPump, "PUMP 1");  // the pump leaves its error state when it is switched on again
    EXPECT_NE(Ask(kPump, "BSTAT?").find("NO_ERROR"), std::string::npos);
}

TEST_F(FiveModuleStack, FaultsHitEventsAndRawBlocksToo) {
    // Builds a fault that hits once on the named unit. The delay is set for each kind but is only
    // meaningful for FaultKind::Delay.
    auto plan = [](FaultKind kind, const char* unit) {
        FaultPlan fault{kind, 1.0, 1};
        fault.unit = unit;
        fault.delayMs = 500;
        return fault;
    };
    auto raise = [&] {  // an upper limit of 1 bar: the pump raises "EE 2014" once its flow is up
        Ask(kPump, "HIPR 1;FLOW 1.000;PUMP 1");
        // Covers the pump's initialisation and one further model step. The call to Advance then
        // brings the models up to the new time, so the event is raised before anything is read.
        clock.clock().Advance(PumpModel::kInitialiseMs + PumpModel::kStepMs);
        stack.Advance();
    };
    stack.InjectFault(kPump, plan(FaultKind::Delay, "EV"));
    raise();
    EXPECT_EQ(stack.ReadLine(kPump, "EV"), std::nullopt);
    clock.clock().Advance(500);
    EXPECT_EQ(stack.ReadLine(kPump, "EV").value_or("").substr(0, 8), "EE 2014,");

    stack.InjectFault(kPump, plan(FaultKind::Silent, "EV"));
    // The pump stopped in its error state after the first event. The "PUMP 1" in this helper
    // switches it on again, so the same limit can be exceeded anew.
    raise();
    EXPECT_EQ(stack.ReadLine(kPump, "EV"), std::nullopt);
    EXPECT_EQ(Ask(kPump, "ACT:PUMP?"), "RA 0000 ACT:PUMP 0") << "the event was lost, the pump still stopped";

    stack.InjectFault(kPump, plan(FaultKind::Drop, "EV"));
    raise();
    // An event has no write of its own that could fail, so the dropped connection surfaces in the
    // read that would have delivered it.
    EXPECT_THROW(stack.ReadLine(kPump, "EV"), ConnectionDropped);
    EXPECT_EQ(stack.ReadLine(kPump, "EV"), std::nullopt) << "the dropped event is gone, the next call works";

    stack.InjectFault(kPump, plan(FaultKind::Truncate, "RD"));
    // Five bytes, with the length given because of the zero byte. The block is due at the module's
    // present time, so it can be read at once.
    stack.WithLock([&] { stack.At(kPump)->Queue("RD", std::string("RD\0\1\2", 5), stack.At(kPump)->NowMs()); });
    EXPECT_LT(stack.ReadBlock(kPump, "RD", 100).value_or("").size(), 5u);

    // The part after "@" names the unit in either case, or "*". Without it the fault applies to
    // IN, and an unknown unit makes the whole text invalid.
    EXPECT_EQ(ParseFaultPlan("garble:0.5@rd")->unit, "RD");
    EXPECT_EQ(ParseFaultPlan("drop:1:1@*")->unit, "*");
    EXPECT_EQ(ParseFaultPlan("silent")->unit, "IN");
    EXPECT_FALSE(ParseFaultPlan("silent@XX").has_value());
}

// Saves a pump in the middle of a gradient run, an oven with a timed valve switch still to come
// and an event nobody has read. All of it must go on after the restore as if the time in between
// had been simulated.
TEST_F(FiveModuleStack, ASavedStateComesBackAndGoesOnByTheTimeThatPassed) {
    Ask(kPump, "FLOW 1.000;STPT 30.00;COMP 10.0,0.0,0.0;PUMP 1");
    Ask(kPump, "AT:COMP:DEL;AT:COMP 20.00,90.0,0.0,0.0");
    Ask(kOven, "TEMP 40.00;AT:VALV 3.00,2");
    clock.clock().Advance(60000);
    Ask(kPump, "RUNL");
    // The run is two minutes old when it is saved. The minute before "RUNL" does not count towards
    // it.
    clock.clock().Advance(2 * 60000);
    stack.WithLock([&] { stack.At(kPump)->Queue("EV", "EE 2014,1,0", stack.At(kPump)->NowMs()); });
    const std::string saved = stack.SaveState();
    // A mistyped setup command would only be refused, and the checks below would then run on
    // another state than intended.
    RI1100_EXPECT_NOTHING_REFUSED(stack);

    // Another process: its clock starts at 0 again; five minutes passed in between.
    ScopedVirtualClock later;
    Stack restored;
    // The second argument is the time in milliseconds that the restored stack has to catch up.
    restored.RestoreState(saved, 5 * 60000);
    EXPECT_EQ(restored.SimulationMs(), stack.SimulationMs() + 5 * 60000);
    auto* pump = dynamic_cast<PumpModel*>(restored.At(kPump));
    ASSERT_NE(pump, nullptr);
    EXPECT_EQ(pump->Phase(), RunPhase::Run);
    // Two minutes before saving plus the five caught up.
    EXPECT_NEAR(pump->RunTimeMin(), 7.0, 1e-6);
    // The gradient climbs from 10 to 90 % in 20 minutes, so after 7 minutes B stands at 10 + 80 *
    // 7 / 20 = 38 %.
    EXPECT_NEAR(pump->Composition()[1], 10.0 + 80.0 * 7.0 / 20.0, 1e-6);
    ASSERT_TRUE(restored.Open(kPump, "EV") && restored.Open(kOven, "IN"));
    EXPECT_EQ(restored.ReadLine(kPump, "EV"), "EE 2014,1,0");
    ASSERT_TRUE(restored.Write(kOven, "IN", "ACT:VALV?;TEMP?"));
    // The valve entry at 3.00 min lies between the save at 2 min and the restore at 7 min, so it
    // must have been carried out during the catch-up.
    EXPECT_EQ(restored.ReadLine(kOven, "IN"), "RA 0000 ACT:VALV 2;TEMP 40.00");
    // The original, five minutes on, holds the same liquid where the restored one does.
    const auto inColumn = restored.Fluid().CompositionInColumn();
    later.clock().Advance(5 * 60000);
    stack.Advance();
    for (std::size_t channel = 0; channel < 4; ++channel)
        EXPECT_NEAR(stack.Fluid().CompositionInColumn()[channel], inColumn[channel], 1e-6) << channel;
    // Only a lower bound, because the liquid in the column lags behind what the pump is mixing.
    EXPECT_GT(inColumn[1], 10.0 + 1.0) << "the gradient has reached the column";
}

// The saved text of a state, with the values of some fields replaced (each field must be there).
std::string WithFields(std::string text, const std::vector<std::pair<std::string, std::string>>& fields) {
    for (const auto& [key, value] : fields) {
        // The newline in front ties the key to the start of a line, so "0.error" cannot match
        // inside a longer key. It also means that a field on the very first line is not found.
        const std::size_t at = text.find("\n" + key + " = ");
        EXPECT_NE(at, std::string::npos) << key;
        // The missing key has already been reported as a failure. Going on would compute a
        // position from npos.
        if (at == std::string::npos) continue;
        // The 4 counts the newline before the key and the three characters of " = " after it.
        const std::size_t from = at + key.size() + 4;
        // Replaces up to the end of the line. A value may itself contain a newline, and some cases
        // use this to add a line such as "fluid.band.0 = ..." behind a count.
        text.replace(from, text.find('\n', from) - from, value);
    }
    return text;
}

TEST_F(FiveModuleStack, AMalformedStateIsRefusedAndTheStackStaysAsItWas) {
    Ask(kPump, "FLOW 2.000");
    const std::string saved = stack.SaveState();
    // Changes the first match in a fresh copy, so the cases do not build on each other. Unlike the
    // field helper, it can also damage the key, the " = " or the whole line.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = saved;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    auto with = [&](const std::vector<std::pair<std::string, std::string>>& fields) {
        return WithFields(saved, fields);
    };
    struct Case {
        std::string text;
        const char* message;
    };
    // The message is a part of the expected error text, so a case passes only when the state was
    // refused for the intended reason and not for some other damage.
    const Case cases[] = {
        {replaced("format = 2", "format = 9"), "line 2: format 9"},
        {replaced("0.product = G1311A", "0.product = G1312A"), "is G1312A in the state"},
        {replaced("modules = 5", "modules = 4"), "4 modules"},
        {replaced("0.setFlowMlPerMin = 2", "0.setFlowMlPerMin = fast"), "\"fast\" is not a number"},
        {replaced("0.setFlowMlPerMin = 2", "0.setFlowMlPerMin 2"), "expected \"key = value\""},
        {replaced("0.setFlowMlPerMin = 2", "0.setFlowMlPerMin = 2\n0.extra = 1"), "unknown field \"0.extra\""},
        // Of several unknown fields, the first in key order is named, wherever it stands.
        {replaced("0.setFlowMlPerMin = 2", "4.zz = 1\n0.setFlowMlPerMin = 2\n2.b = 1\n1.z = 1"),
         "unknown field \"1.z\""},
        {replaced("0.setFlowMlPerMin = 2\n", ""), "\"0.setFlowMlPerMin\" is missing"},
        // Values outside what the commands (or the engine) take: they would overflow or mislead the models.
        {with({{"simulationMs", "9223372036854775807"}}), "line 3: \"9223372036854775807\" is outside 0 to"},
        {with({{"simulationMs", "-5"}}), "\"-5\" is outside 0 to"},
        {with({{"startEpochS", "9223372036854775807"}}), "is outside"},
        {with({{"0.run.phase", "1"}, {"0.run.startMs", "-9223372036854775808"}}), "is outside"},
        {with({{"0.run.phase", "3"}}), "\"3\" is outside 0 to 2"},
        {with({{"0.onSinceMs", "1"}}), "\"1\" is outside"},  // switched on after the state's time
        {with({{"0.run.timeMin", "-1e300"}, {"0.contact0Timetable", "1.00:1"}}), "\"-1e300\" is outside 0 to"},
        {with({{"0.stopTimeMin", "1e300"}}), "\"1e300\" is outside 0 to 99999.99"},
        {with({{"0.setFlowMlPerMin", "10.5"}}), "\"10.5\" is outside 0 to 10"},
        {with({{"0.pumpCommand", "1.5"}}), "\"1.5\" is not a whole number"},
        {with({{"0.error", "2"}}), "\"2\" is outside 0 to 1"},
        {with({{"0.setCompositionB", "101"}}), "\"101\" is outside 0 to 100"},
        {with({{"0.flowMlPerMin", "-0.5"}}), "\"-0.5\" is outside 0 to 10"},
        {with({{"2.leftC", "1000"}}), "\"1000\" is outside 0 to 100"},
        {with({{"0.flowTimetable", "1.00:nan"}}), "\"1.00:nan\" is not a timetable"},
        {with({{"0.flowTimetable", "1e300:1"}}), "\"1e300:1\" is not a timetable"},
        {with({{"0.flowTimetable", "1.00:11"}}), "the entry at 1.00 min holds 11, outside 0 to 10"},
        {with({{"0.flowTimetable", "100000.00:1"}}), "the entry at 100000.00 min is outside the run times"},
        {with({{"0.compositionTimetable", "1.00:10,0"}}), "the entry at 1.00 min holds 2 values, not 3"},
        {with({{"0.compositionTimetable", "1.00:-2,0,0"}}), "holds -2, outside 0 to 100"},
        {with({{"0.contact0Timetable", "1.00:0.5"}}), "holds 0.5"},
        {with({{"fluid.flowMlPerMin", "1e300"}}), "\"1e300\" is outside 0 to 1000"},
        {with({{"fluid.columnTemperatureC", "nan"}}), "\"nan\" is not a number"},
        {with({{"fluid.delivered", "150,0,0,0"}}), "\"150,0,0,0\" is not four percentages"},
        {with({{"fluid.parcel.0", "-1 100,0,0,0"}}), "\"-1 100,0,0,0\" is not a parcel"},
        {with({{"0.queue.IN", "1\n0.queue.IN.0 = 99999999999999999 RA"}}), "is not a queue entry"},
        // Sample bands: a compound that is not there, a centre outside the column, an elution not yet delivered.
        {with({{"fluid.bands", "1\nfluid.band.0 = 9 1 0.5 0 -1 0"}}), "is not a band"},
        {with({{"fluid.bands", "1\nfluid.band.0 = 1 1 1.5 0 -1 0"}}), "is not a band"},
        {with({{"fluid.deliveredMl", "1"}, {"fluid.bands", "1\nfluid.band.0 = 1 1 1 0 5 0.1"}}), "is not a band"},
        {with({{"fluid.bands", "201"}}), "is not a number of bands"},
        // The detectors' own fields.
        {with({{"3.wavelengthNm", "700"}}), "\"700\" is outside 190 to 600"},
        {with({{"4.stepNm", "0.5"}}), "\"0.5\" is outside 1 to 100"},
        {with({{"4.lamp.onSinceMs", "99999999999"}}), "is outside"},
        {with({{"4.cell.caffeine", "-1"}}), "\"-1\" is outside 0 to"},
        {with({{"4.nextSpectrumMs", "-2"}}), "\"-2\" is outside -1 to"},
    };
    // The saved text holds a flow of 2 and the stack now runs at 3. A restore that took over some
    // fields before it met the bad one could therefore show up as 2.000.
    Ask(kPump, "FLOW 3.000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            stack.RestoreState(c.text, 0);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Asked after each case, so the text that disturbed the stack is the one named in the
        // trace.
        EXPECT_EQ(Ask(kPump, "FLOW?"), "RA 0000 FLOW 3.000");
    }
}

// What the commands take, a restore takes back.
TEST_F(FiveModuleStack, EverySettingAtEitherEndOfItsRangeIsSavedAndRestored) {
    for (int module : {kPump, kOven}) {
        for (const KeywordRule& rule : module == kPump ? PumpModel::Keywords() : OvenModel::Keywords()) {
            // Skips keywords that cannot be set, take no value or have no number of values to fill
            // in.
            if (!rule.settable || rule.kind == ValueKind::None || rule.count == 0) continue;
            for (double value : {rule.min, rule.max}) {
                std::string line = std::string(rule.keyword) + " " + (rule.timed ? "99999.99," : "");
                // Gives each value of the command the same limit. A timed keyword with three
                // values and a maximum of 100 becomes "99999.99,100,100,100".
                for (int n = 0; n < rule.count; ++n) line += (n > 0 ? "," : "") + FormatNumber("%g", value);
                SCOPED_TRACE(line);
                // Searching backwards from position 0 only tests whether the reply starts with
                // this text.
                if (Ask(module, line).rfind("RA 0000 ", 0) != 0) continue;  // refused otherwise: B + C + D > 100
                // A fresh stack for each setting, so nothing restored earlier can hide a field
                // that fails to come back.
                Stack other;
                EXPECT_NO_THROW(other.RestoreState(stack.SaveState(), 0));
            }
        }
    }
    // A run without a stop time may last longer than the longest run time of a timetable.
    Ask(kPump, "STPT 0;RUNL");
    // 70 days are 100800 minutes, just beyond the 99999.99 a timetable can hold. The LL is needed
    // because the product, about 6 billion milliseconds, does not fit in a 32-bit int.
    clock.clock().Advance(70LL * 24 * 3600 * 1000);
    Stack other;
    EXPECT_NO_THROW(other.RestoreState(stack.SaveState(), 0));
    // The cast to a reference throws if the module is not a pump, so no null check is needed.
    EXPECT_GT(dynamic_cast<PumpModel&>(*other.At(kPump)).RunTimeMin(), kMaxRunTimeMin);
}

TEST(DefaultStack, HoldsTheFiveModulesInOrder) {
    Stack stack;
    std::vector<std::string> products;
    for (const auto& module : stack.ListModules()) products.push_back(module.productNumber);
    EXPECT_EQ(products, (std::vector<std::string>{"G1311A", "G1329A", "G1316A", "G1314A", "G1315B"}));
}

// Restores a state with a peak still on the column and the detector recording, using the longest
// catch-up time the stack names. The work must finish quickly and leave a state that can be saved
// and restored again.
TEST_F(FiveModuleStack, AStateSavedWhileAnInjectionElutesCatchesUpAWeekQuickly) {
    constexpr int kSampler = 1, kUV = 3, kDad = 4;
    Ask(kPump, "FLOW 1.000;COMP 10.0,0.0,0.0;AT:COMP:DEL;AT:COMP 0.00,10.0,0.0,0.0;AT:COMP 20.00,90.0,0.0,0.0;PUMP 1");
    Ask(kUV, "LAMP 1");
    Ask(kDad, "LAMP 1");
    Ask(kDad, "WLRG 190,950,1.0;RAWF 0,271;RAWS 0;STPT 0.00;POST 0.00;PKWD 0;MEMO 7!");
    clock.clock().Advance(5 * 60000);
    Ask(kSampler, "VIAL 1;IVOL 20.0;STRT");
    clock.clock().Advance(3 * 60000);
    stack.Advance();
    // Without a band on its way, the catch-up below would have no elution to compute and the time
    // limit would prove little.
    ASSERT_FALSE(stack.Fluid().Bands().empty());
    const std::string state = stack.SaveState();

    Stack restored;
    // Real time is measured here, because the virtual clock stands still while the restore is
    // working.
    const auto started = std::chrono::steady_clock::now();
    restored.RestoreState(state, Stack::kMaxCatchUpMs);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Everything eluted long ago; the detector's buffer is full and it said so.
    EXPECT_TRUE(restored.Fluid().Bands().empty());
    // This stack is new and did not go through the fixture's setup, so the unit has to be opened
    // before it can be read.
    ASSERT_TRUE(restored.Open(kDad, "EV"));
    // Tests for the beginning of the text. With no event waiting, the empty string gives npos, so
    // the check fails as it should.
    EXPECT_EQ(restored.ReadLine(kDad, "EV").value_or("").rfind("EE 1040,", 0), 0u);
    Stack again;
    // There is no expectation on this line: a refused state would throw, and the exception would
    // fail the test.
    again.RestoreState(restored.SaveState(), 0);
}

}  // namespace
}  // namespace ri1100::sim
