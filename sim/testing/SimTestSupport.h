// Test support for anything that drives the simulated stack: a check that no module refused anything.
//
//   EXPECT_TRUE(ri1100::sim::NothingRefused(stack));   // the failure lists product, unit, line and reason
//   ri1100::sim::ExpectNothingRefused(stack);          // the same as a non-fatal expectation
#pragma once

#include <gtest/gtest.h>

#include "sim/Stack.h"

namespace ri1100::sim {

// Success when no module of the stack recorded a refusal; the failure message lists every refusal.
::testing::AssertionResult NothingRefused(Stack& stack);
// EXPECT_TRUE(NothingRefused(stack)) at the caller's line.
#define RI1100_EXPECT_NOTHING_REFUSED(stack) EXPECT_TRUE(::ri1100::sim::NothingRefused(stack))
void ExpectNothingRefused(Stack& stack);

}  // namespace ri1100::sim
