/*
 * Checks the text form of a batch's state. A filled BatchState goes through FormatBatchState and
 * back through ParseBatchState, and the result is compared with the original and handed to
 * FirstRunToResume. A table of texts that must be refused then expects a message with the line
 * number and an unchanged state. Runs count from 1 in the text but from 0 in the runs vector and
 * the resume index.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/batch/BatchState.h"

namespace ri1100::batch {
namespace {

using ::testing::HasSubstr;

TEST(BatchStateTest, WhatIsWrittenReadsBackAndResumesAfterTheLastDoneRun) {
    BatchState state;
    // This path and the failed run's problem both contain ": ", the mark that also ends an entry's
    // name, so they read back whole only if later ones stay in the value.
    state.source = "/home/me/mix: one.csv";
    state.wavelengths = {254, 220.5};
    state.intervalSeconds = 0.5;
    state.onError = "continue";
    state.runs = {{RunOutcome::Done, ""},
                  {RunOutcome::Failed, "a module reported an error: HP1100 Error: No vial."},
                  {RunOutcome::Done, ""},
                  {RunOutcome::NotRun, "stopped by the operator"}};
    const std::string text = FormatBatchState(state);
    EXPECT_THAT(text, HasSubstr("\nrun 2: failed: a module reported an error: HP1100 Error: No vial.\n"));
    BatchState read;
    std::string error;
    ASSERT_TRUE(ParseBatchState(text, read, error)) << error;
    EXPECT_EQ(read.list, "samples.csv");
    EXPECT_EQ(read.source, state.source);
    EXPECT_EQ(read.wavelengths, state.wavelengths);
    EXPECT_EQ(read.intervalSeconds, 0.5);
    EXPECT_EQ(read.onError, "continue");
    ASSERT_EQ(read.runs.size(), 4u);
    EXPECT_EQ(read.runs[1].outcome, RunOutcome::Failed);
    EXPECT_EQ(read.runs[1].problem, state.runs[1].problem);
    EXPECT_EQ(read.runs[3].outcome, RunOutcome::NotRun);
    // After the last done run, even when an earlier one failed.
    EXPECT_EQ(FirstRunToResume(read), 3u);
    read.runs.clear();
    EXPECT_EQ(FirstRunToResume(read), 0u);
}

TEST(BatchStateTest, TextThatIsNotABatchStateSaysWhereAndWhy) {
    const std::string head = "list: samples.csv\nwavelengths: 254\n";
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {head + "run 2: done\n", "line 3: expected run 1"},
        {head + "run 1: finished\n", "line 3: \"finished\" is not how a run ended"},
        {head + "interval: 0\n", "line 3: \"0\" is not an interval in seconds"},
        {head + "on-error: ignore\n", "line 3: on-error is stop or continue, not \"ignore\""},
        {"list: samples.csv\nwavelengths: 254 x\n", "line 2: \"x\" is not a wavelength"},
        {head + "colour: blue\n", "line 3: unknown entry \"colour\""},
        {"# nothing else\n", "line 1: no list named"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BatchState state;
        // No text in the table names a source, so losing this value means the state was cleared or
        // replaced before parsing succeeded.
        state.source = "kept";
        std::string error;
        EXPECT_FALSE(ParseBatchState(c.text, state, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(state.source, "kept") << "a state that does not read leaves the old one";
    }
}

}  // namespace
}  // namespace ri1100::batch
