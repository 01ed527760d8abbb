/*
 * Sends lines over an in-process transport while the simulated stack behind it drops the
 * connection once or twice. The writes that meet the fault must raise a communications failure,
 * and the first write after them must be answered normally. A helper turns the raised exception
 * into its text, so that one call can be checked for both failure and wording.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/Clock.h"
#include "host/Exceptions.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"

namespace ri1100::sim {
namespace {

const ModuleIdentity kGeneric{"G9999A", "XX00000001 B.01.00"};

// The text of the communications failure a call raises, or "" when it raised none.
template <typename Call>
std::string FailureOf(Call&& call) {
    try {
        call();
    } catch (CCommunicationsException* e) {
        std::string text = e->GetErrorMessage();
        EXPECT_EQ(e->GetCode(), kTransportFailure) << text;
        // The exception is caught by pointer, so the handler deletes it once its text is copied.
        delete e;
        return text;
    }
    return "";
}

TEST(InProcessTransport, ADroppedConnectionFailsTheExchangesItHitsAndTheNextOneAnswers) {
    for (int times : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "drop " << times << " time(s)");
        ScopedVirtualClock clock;
        Stack stack{std::vector<ModuleIdentity>{kGeneric}};
        InProcessTransport transport(stack);
        ASSERT_TRUE(transport.OpenUnit(0, "IN"));
        stack.InjectFault(0, {FaultKind::Drop, 1.0, times});

        for (int failing = 0; failing < times; ++failing) {
            const std::string text = FailureOf([&] { transport.WriteLine(0, "IN", "IDN?"); });
            EXPECT_NE(text.find("Built-in simulator"), std::string::npos) << text;
            EXPECT_NE(text.find("dropped the connection"), std::string::npos) << text;
        }
        EXPECT_EQ(transport.ReadLine(0, "IN", 1000), std::nullopt) << "the reply was lost with the connection";
        EXPECT_EQ(transport.ListModules().size(), 1u);
        EXPECT_TRUE(transport.WriteLine(0, "IN", "IDN?"));
        EXPECT_EQ(transport.ReadLine(0, "IN", 1000), "RA 0000 IDN G9999A,XX00000001 B.01.00");
        // A second reply here would be a late answer to a failed write.
        EXPECT_EQ(transport.ReadLine(0, "IN", 0), std::nullopt);
    }
}

}  // namespace
}  // namespace ri1100::sim
