/*
 * Pins down the exact text exchanged with the pump: the command lines built from method data, and
 * the values read back from replies. The tests call the protocol functions directly on literal
 * strings, so no transport or simulated module takes part. Commands are compared as whole strings,
 * which makes the order of the parts, the decimals and the separators part of what is checked.
 * Replies go from typical to cut off and garbled, where an unset field has to stay distinct from a
 * zero.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pump/PumpProtocol.h"

using namespace ri1100::pump;

namespace {

TEST(PumpCommands, InitialConditionsWithAndWithoutSelectionValves) {
    InitialConditions conditions;
    conditions.flowMlPerMin = 1.5f;
    conditions.upperPressureLimitBar = 400;
    conditions.lowerPressureLimitBar = 5;
    conditions.stopTimeMin = 12.5f;
    conditions.percentB = 30.0f;
    // 2.25 is exact in binary, so one decimal is a true tie. It goes to the even digit, giving 2.2
    // and not 2.3.
    conditions.percentC = 2.25f;
    conditions.percentD = 0.0f;
    conditions.selectionValveA = 1;
    conditions.selectionValveB = 2;

    // The valves are set above, yet the last argument alone decides whether SSVA and SSVB are
    // sent. Default channels count as in use, as no -1 appears.
    EXPECT_EQ(InitialConditionsCommand(conditions, {}, false),
              "FLOW 1.500;HIPR 400;LOPR 5;STPT 12.50;POST 0.00;COMP 30.0,2.2,0.0!");
    EXPECT_EQ(InitialConditionsCommand(conditions, {}, true),
              "FLOW 1.500;HIPR 400;LOPR 5;STPT 12.50;SSVA 1;SSVB 2;POST 0.00;COMP 30.0,2.2,0.0!");
}

TEST(PumpCommands, DisabledChannelsAreWrittenAsMinusOne) {
    struct Case {
        // The flags run A, B, C, D, but the text holds B, C and D only. A disabled channel keeps
        // its place as -1, so the values after it do not shift.
        SolventChannels channels;
        const char* text;
    };
    const Case cases[] = {
        {{true, true, true, true}, "30.0,20.0,10.0"},
        {{true, true, false, false}, "30.0,-1,-1"},
        {{true, false, true, false}, "-1,20.0,-1"},
        {{true, false, false, false}, "-1,-1,-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(CompositionText(30.0f, 20.0f, 10.0f, c.channels), c.text);
}

TEST(PumpCommands, GradientTimetableDeletesThenListsEveryEntry) {
    // An empty timetable still sends the deletes; otherwise entries from an earlier method would
    // stay in the pump.
    EXPECT_EQ(GradientTimetableCommand({}, {}), "AT:FLOW:DEL;AT:HIPR:DEL;AT:COMP:DEL!");
    const std::vector<GradientEntry> entries = {{0.0f, 1.0f, 400, 5.0f, 0.0f, 0.0f},
                                                {10.0f, 1.25f, 350, 95.0f, 0.0f, 0.0f}};
    // The limit goes out before the flow for each time, though the entry holds them the other way
    // round. C and D become -1 despite their 0.0.
    EXPECT_EQ(GradientTimetableCommand(entries, {true, true, false, false}),
              "AT:FLOW:DEL;AT:HIPR:DEL;AT:COMP:DEL"
              ";AT:HIPR 0.00,400;AT:FLOW 0.00,1.000;AT:COMP 0.00,5.0,-1,-1"
              ";AT:HIPR 10.00,350;AT:FLOW 10.00,1.250;AT:COMP 10.00,95.0,-1,-1!");
}

TEST(PumpCommands, ExternalContactsTimedAndUntimed) {
    EXPECT_EQ(ExternalContactsCommand({}), "AT:EC0:DEL;AT:EC1:DEL;AT:EC2:DEL;AT:EC3:DEL!");
    // A negative time marks an entry to be set at once, without the AT: prefix. Zeros are written
    // too, so each entry fixes all four contacts.
    const std::vector<ContactEntry> entries = {{-1.0f, {1, 0, 0, 1}}, {2.5f, {0, 1, 0, 0}}};
    EXPECT_EQ(ExternalContactsCommand(entries),
              "AT:EC0:DEL;AT:EC1:DEL;AT:EC2:DEL;AT:EC3:DEL"
              ";EC0 1;EC1 0;EC2 0;EC3 1"
              ";AT:EC0 2.50,0;AT:EC1 2.50,1;AT:EC2 2.50,0;AT:EC3 2.50,0!");
}

TEST(PumpReplies, PumpStateFromSwitchQuery) {
    EXPECT_EQ(PumpStateFromReply("RA 0000 ACT:PUMP 0"), 0);
    EXPECT_EQ(PumpStateFromReply("RA 0000 ACT:PUMP 3"), 3);
    // Only 0 to 3 are states. Anything else, a missing number included, gives -1, so it cannot
    // pass for 0.
    EXPECT_EQ(PumpStateFromReply("RA 0000 ACT:PUMP 4"), -1);
    EXPECT_EQ(PumpStateFromReply("RA 0000 ACT:PUMP"), -1);
    EXPECT_EQ(PumpStateFromReply(""), -1);
}

TEST(PumpReplies, KeywordValueNeverReadsPastTheReply) {
    EXPECT_EQ(KeywordValue("RA 0000 ACT:FLOW 1.000;ACT:PRES 12", "ACT:FLOW"), " 1.000");
    EXPECT_EQ(KeywordValue("RA 0000 ACT:PRES 12", "ACT:PRES"), " 12");
    EXPECT_EQ(KeywordValue("RA 0000 ACT:PRES", "ACT:PRES"), "");
    // The value ends at the ';', so an empty one must not pick up the 1 that belongs to the next
    // keyword.
    EXPECT_EQ(KeywordValue("ACT:PRES;ACT:FLOW 1", "ACT:PRES"), "");
    EXPECT_EQ(KeywordValue("RA 0000 ACT:PRE", "ACT:PRES"), std::nullopt);
}

const char* const kTypical =
    "RA 0000 BSTAT RUN, READY, NO_ERROR;ACT:STPT 10.00;ACT:POST 2.00;ACT:FLOW 1.000;ACT:PRES 123.6;"
    "ACT:PUMP 1;ACT:COMP 70.0,30.0,-1,-1;ACT:NRDY 0";

TEST(PumpReplies, TypicalStatusReply) {
    const StatusReply status = ParseStatusReply(kTypical, false);
    EXPECT_TRUE(status.pumpOn);
    EXPECT_EQ(status.runState, RunState::Running);
    EXPECT_TRUE(status.ready);
    EXPECT_TRUE(status.noError);
    EXPECT_FLOAT_EQ(*status.stopTimeMin, 10.0f);
    EXPECT_FLOAT_EQ(*status.postTimeMin, 2.0f);
    EXPECT_FLOAT_EQ(*status.flowMlPerMin, 1.0f);
    // Pressure is rounded to whole bar: 123.6 becomes 124.
    EXPECT_FLOAT_EQ(*status.pressureBar, 124.0f);
    EXPECT_FLOAT_EQ(*status.percent[0], 70.0f);
    EXPECT_FLOAT_EQ(*status.percent[1], 30.0f);
    EXPECT_FLOAT_EQ(*status.percent[2], 0.0f);  // -1: channel not fitted
    EXPECT_FLOAT_EQ(*status.percent[3], 0.0f);
    EXPECT_EQ(*status.notReadyWord, 0);
}

TEST(PumpReplies, StateWordsOfTheStatusReply) {
    struct Case {
        const char* reply;
        bool pumpOn;
        RunState run;
        bool ready;
        bool noError;
    };
    // The words overlap: POSTRUN and PRERUN contain RUN, and NOT_READY contains READY, so a plain
    // search for the shorter word would misread these rows. Pump states 1 and 3 count as on, 0 and
    // 2 as off. Missing words read as not ready and not free of errors.
    const Case cases[] = {
        {"RA 0000 BSTAT POSTRUN, READY, NO_ERROR;ACT:PUMP 1", true, RunState::PostRunning, true, true},
        {"RA 0000 BSTAT PRERUN, NOT_READY, NO_ERROR;ACT:PUMP 3", true, RunState::PreRun, false, true},
        {"RA 0000 BSTAT RUN, NOT_READY, ERROR;ACT:PUMP 2", false, RunState::Running, false, false},
        {"RA 0000 BSTAT IDLE;ACT:PUMP 0", false, RunState::Idle, false, false},
        {"", false, RunState::Idle, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const StatusReply status = ParseStatusReply(c.reply, false);
        EXPECT_EQ(status.pumpOn, c.pumpOn);
        EXPECT_EQ(status.runState, c.run);
        EXPECT_EQ(status.ready, c.ready);
        EXPECT_EQ(status.noError, c.noError);
    }
}

TEST(PumpReplies, CapillaryFlowIsConvertedToMillilitres) {
    // The reply carries no unit, so the caller's flag decides: 250 / 1000 = 0.25.
    EXPECT_FLOAT_EQ(*ParseStatusReply("RA 0000 ACT:FLOW 250", true).flowMlPerMin, 0.25f);
    EXPECT_FLOAT_EQ(*ParseStatusReply("RA 0000 ACT:FLOW 250", false).flowMlPerMin, 250.0f);
}

TEST(PumpReplies, TruncatedAndGarbledValuesLeaveFieldsUnsetOrZero) {
    const StatusReply missing = ParseStatusReply("RA 0000 BSTAT RUN", false);
    EXPECT_FALSE(missing.flowMlPerMin || missing.pressureBar || missing.stopTimeMin || missing.notReadyWord);
    for (const auto& percent : missing.percent) EXPECT_FALSE(percent);

    // A keyword cut off at the end of the reply reads as an empty value (0), never past the end.
    const StatusReply cut = ParseStatusReply("RA 0000 ACT:PRES 12;ACT:FLOW", false);
    EXPECT_FLOAT_EQ(*cut.flowMlPerMin, 0.0f);
    EXPECT_FLOAT_EQ(*cut.pressureBar, 12.0f);

    const StatusReply partial = ParseStatusReply("RA 0000 ACT:COMP 60.0,40.0", false);
    EXPECT_FLOAT_EQ(*partial.percent[1], 40.0f);
    EXPECT_FALSE(partial.percent[2]);

    // Out of range values are clamped, and nan reads as 0. In the list, an empty item stays unset
    // while the unreadable "x" gives 0.
    const StatusReply odd = ParseStatusReply("ACT:PRES 1e999;ACT:FLOW nan;ACT:NRDY 99999999999999;ACT:COMP ,,x", false);
    EXPECT_TRUE(std::isfinite(*odd.pressureBar));
    EXPECT_FLOAT_EQ(*odd.flowMlPerMin, 0.0f);
    EXPECT_EQ(*odd.notReadyWord, INT_MAX);
    EXPECT_FALSE(odd.percent[0]);
    EXPECT_FLOAT_EQ(*odd.percent[2], 0.0f);
}

}  // namespace
