// Test support for the simulated stack; see the header.
#include "sim/testing/SimTestSupport.h"

namespace ri1100::sim {

::testing::AssertionResult NothingRefused(Stack& stack) {
    // The list is copied once, so the count in the message and the lines listed below it describe
    // the same moment.
    const std::vector<StackRefusal> refusals = stack.Refusals();
    if (refusals.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << refusals.size() << " refused by the simulated stack:";
    for (const StackRefusal& each : refusals) {
        failure << "\n  " << each.productNumber << " " << each.refusal.unit << " at " << each.refusal.atMs << " ms: \""
                << each.refusal.line << "\": " << each.refusal.reason;
    }
    return failure;
}

// A failure is reported at this line, not at the caller's; the header's macro expands inside the
// test and so points there.
void ExpectNothingRefused(Stack& stack) { EXPECT_TRUE(NothingRefused(stack)); }

}  // namespace ri1100::sim
