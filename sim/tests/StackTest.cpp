#include <gtest/gtest.h>

#include <memory>

#include "host/Clock.h"
#include "host/Exceptions.h"
#include "sim/GenericModule.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"

namespace ri1100::sim {
namespace {

// A product number no model is registered for, so the generic model answers.
const ModuleIdentity kGeneric{"G9999A", "XX00000001 B.01.00"};

class GenericStack : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stack.Open(0, "IN") && stack.Open(0, "EV") && stack.Open(0, "RD")); }
    std::string Ask(const std::string& line) {
        EXPECT_TRUE(stack.Write(0, "IN", line));
        return stack.ReadLine(0, "IN").value_or("<nothing>");
    }

    ScopedVirtualClock clock;
    Stack stack{std::vector<ModuleIdentity>{kGeneric}};
};

TEST_F(GenericStack, AnswersIdentificationAndCommonQueries) {
    EXPECT_EQ(Ask("IDN?"), "RA 0000 IDN G9999A,XX00000001 B.01.00");
    EXPECT_EQ(Ask("STAT?;ACT:NRDY?!"), "RA 0000 STAT NO_ANALYSIS, READY, NO_ERROR;ACT:NRDY 0");
    EXPECT_EQ(stack.ReadLine(0, "IN"), std::nullopt) << "one reply line per line written";
}

TEST_F(GenericStack, RejectsWhatItDoesNotKnow) {
    EXPECT_EQ(Ask("PUMP 1"), "RA 0001 PUMP 1 ERROR");
    EXPECT_EQ(Ask("STAT?;FOO:BAR?!"), "RA 0001 STAT NO_ANALYSIS, READY, NO_ERROR;FOO:BAR? ERROR");
    EXPECT_EQ(Ask("IDN? 5"), "RA 0001 IDN? 5 ERROR") << "a query with arguments it does not take";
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
    const std::string block("RD\0\x01\x02\0\xff", 7);
    stack.WithLock([&] { stack.At(0)->Queue("RD", block, 0); });
    EXPECT_EQ(stack.ReadBlock(0, "RD", 4), block.substr(0, 4));
    EXPECT_EQ(stack.ReadBlock(0, "RD", 100), block.substr(4));
    EXPECT_EQ(stack.ReadBlock(0, "RD", 100), std::nullopt);
}

TEST_F(GenericStack, AUnitThatIsNeverReadKeepsOnlyTheNewestEntries) {
    for (std::size_t n = 1; n <= Module::kMaxQueued + 1; ++n)
        ASSERT_TRUE(stack.Write(0, "IN", "X" + std::to_string(n)));
    EXPECT_EQ(stack.At(0)->Waiting("IN"), Module::kMaxQueued);
    EXPECT_EQ(stack.ReadLine(0, "IN"), "RA 0001 X2 ERROR");
}

TEST_F(GenericStack, SilentAndDelayedRepliesOnTheVirtualClock) {
    stack.InjectFault(0, {FaultKind::Silent, 1.0, 1});
    EXPECT_EQ(Ask("IDN?"), "<nothing>");
    EXPECT_EQ(Ask("IDN?").substr(0, 8), "RA 0000 ") << "the fault hit once only";

    FaultPlan delay{FaultKind::Delay, 1.0, 1};
    delay.delayMs = 300;
    stack.InjectFault(0, delay);
    ASSERT_TRUE(stack.Write(0, "IN", "IDN?"));
    clock.clock().Advance(299);
    EXPECT_EQ(stack.ReadLine(0, "IN"), std::nullopt);
    clock.clock().Advance(1);
    EXPECT_NE(stack.ReadLine(0, "IN"), std::nullopt);
}

TEST_F(GenericStack, GarbledAndTruncatedRepliesAreRepeatableWithASeed) {
    const std::string clean = Ask("IDN?");
    auto run = [&](FaultKind kind) {
        stack.ClearFaults();
        stack.Seed(7);
        stack.InjectFault(0, {kind, 1.0, 1});
        return Ask("IDN?");
    };
    std::string garbled = run(FaultKind::Garble);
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
    EXPECT_EQ(Ask("IDN?").substr(0, 8), "RA 0000 ");
    auto event = stack.ReadLine(0, "EV");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->substr(0, 8), "EE 2014,");
    EXPECT_EQ(std::count(event->begin(), event->end(), ','), 2);
}

TEST_F(GenericStack, DroppedConnectionFailsEveryLaterCallOfTheTransport) {
    InProcessTransport transport(stack);
    stack.InjectFault(0, {FaultKind::Drop, 1.0, 1});
    for (int call = 0; call < 2; ++call) {
        try {
            call == 0 ? transport.WriteLine(0, "IN", "IDN?") : transport.OpenUnit(0, "IN");
            ADD_FAILURE() << "call " << call << " did not fail";
        } catch (CCommunicationsException* e) {
            EXPECT_EQ(e->GetCode(), kTransportFailure);
            EXPECT_NE(e->GetErrorMessage().find("Built-in simulator"), std::string::npos) << e->GetErrorMessage();
            delete e;
        }
    }
    // A new connection to the same stack works (the fault hit once).
    InProcessTransport again(stack);
    EXPECT_TRUE(again.WriteLine(0, "IN", "IDN?"));
    EXPECT_TRUE(again.ReadLine(0, "IN", 1000).has_value());
}

TEST(FaultPlanText, ParsesTheCommandLineForm) {
    auto plan = ParseFaultPlan("delay:0.5:3:250");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->kind, FaultKind::Delay);
    EXPECT_DOUBLE_EQ(plan->probability, 0.5);
    EXPECT_EQ(plan->times, 3);
    EXPECT_EQ(plan->delayMs, 250);
    EXPECT_EQ(ParseFaultPlan("error:1:-1:4019")->errorNumber, 4019);
    EXPECT_EQ(ParseFaultPlan("SILENT")->kind, FaultKind::Silent);
    for (const char* bad : {"", "explode", "drop:2", "drop:x", "delay:1:1:-5", "drop:1:1:1:1", "delay:1:1:5ms"})
        EXPECT_FALSE(ParseFaultPlan(bad).has_value()) << bad;
}

// A model that starts the run of the whole stack when it is told "INJ".
class Injector : public GenericModule {
public:
    using GenericModule::GenericModule;

protected:
    bool Answer(const Command& command, std::string& answer) override {
        if (command.keyword != "INJ") return GenericModule::Answer(command, answer);
        SignalRun(RunSignal::Start);
        answer = command.text;
        return true;
    }
};

TEST(ModelRegistry, StackUsesTheRegisteredModelAndItsRunSignalReachesEveryModule) {
    RegisterModel("G9998", [](const ModuleIdentity& id) { return std::make_unique<Injector>(id); });
    ScopedVirtualClock clock;
    Stack stack(std::vector<ModuleIdentity>{{"G9998A", "injector"}, kGeneric});
    ASSERT_TRUE(stack.Open(0, "IN") && stack.Open(1, "IN"));
    ASSERT_TRUE(stack.Write(0, "IN", "INJ"));
    EXPECT_EQ(stack.ReadLine(0, "IN"), "RA 0000 INJ");
    ASSERT_TRUE(stack.Write(1, "IN", "STAT?"));
    EXPECT_EQ(stack.ReadLine(1, "IN"), "RA 0000 STAT RUN, READY, NO_ERROR");
}

TEST(DefaultStack, HoldsTheFiveModulesInOrder) {
    Stack stack;
    std::vector<std::string> products;
    for (const auto& module : stack.ListModules()) products.push_back(module.productNumber);
    EXPECT_EQ(products, (std::vector<std::string>{"G1311A", "G1329A", "G1316A", "G1314A", "G1315B"}));
}

}  // namespace
}  // namespace ri1100::sim
