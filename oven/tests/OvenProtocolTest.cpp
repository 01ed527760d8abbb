#include <gtest/gtest.h>

#include "oven/OvenProtocol.h"

using namespace ri1100::oven;

namespace {

TEST(OvenCommands, TemperaturesLine) {
    EXPECT_EQ(TemperaturesCommand({1, 40.0f, 35.5f}), "THRM 1;SEP 1;TEMP 40.00;RTMP 35.50!");
    // Without the thermostat the temperatures are still sent.
    EXPECT_EQ(TemperaturesCommand({0, 25.0f, 30.0f}), "THRM 0;SEP 1;TEMP 25.00;RTMP 30.00!");
    EXPECT_EQ(TemperaturesCommand({7, 25.0f, 30.0f}), "THRM 1;SEP 1;TEMP 25.00;RTMP 30.00!");
}

TEST(OvenCommands, ValveTimetable) {
    EXPECT_EQ(ValveTimetableCommand({}), "AT:VALV:DEL!");
    EXPECT_EQ(ValveTimetableCommand({{-1.0f, 1}, {2.5f, 2}, {5.0f, 1}}),
              "AT:VALV:DEL;VALV 1;AT:VALV 2.50,2;AT:VALV 5.00,1!");
    EXPECT_EQ(ValveTimetableCommand({{0.0f, 2}}), "AT:VALV:DEL;AT:VALV 0.00,2!");
}

TEST(OvenReplies, StatusReplies) {
    struct Case {
        const char* reply;
        bool notReady;
        bool noError;
        bool word;          // the not-ready word is read
        bool temperatures;  // the temperatures are read
        float left;
        float right;
        int notReadyWord;
    };
    const Case cases[] = {
        {"RA 0000 STAT NOT_READY, NO_ERROR;ACT:TEMP 38.52;ACT:RTMP 35.00;ACT:NRDY 4", true, true, true, true, 38.52f,
         35.0f, 4},
        {"RA 0000 STAT READY, NO_ERROR;ACT:TEMP  40.00;ACT:RTMP 40.00;ACT:NRDY 0", false, true, true, true, 40.0f,
         40.0f, 0},
        // No right temperature: nothing numeric is read, the not-ready flag still is.
        {"RA 0000 STAT NOT_READY, ERROR;ACT:TEMP 38.52;ACT:NRDY 4", true, false, false, false, 0, 0, 0},
        // Keywords out of order: the word still reads, the numbers between the keywords do not.
        {"ACT:NRDY 1;ACT:RTMP 2;ACT:TEMP 3", false, false, true, false, 0, 0, 1},
        {"ACT:TEMP 3;ACT:NRDY 1;ACT:RTMP 2", false, false, true, false, 0, 0, 1},
        // Keywords crowding each other: no read before a keyword's start.
        {"ACT:TEMP ACT:RTMP ACT:NRDY ", false, false, true, true, 0, 0, 0},
        {"", false, false, false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const StatusReply status = ParseStatusReply(c.reply);
        EXPECT_EQ(status.notReady, c.notReady);
        EXPECT_EQ(status.noError, c.noError);
        ASSERT_EQ(status.notReadyWord.has_value(), c.word);
        if (c.word) {
            EXPECT_EQ(*status.notReadyWord, c.notReadyWord);
        }
        ASSERT_EQ(status.temperatures.has_value(), c.temperatures);
        if (!c.temperatures) continue;
        EXPECT_FLOAT_EQ(status.temperatures->leftC, c.left);
        EXPECT_FLOAT_EQ(status.temperatures->rightC, c.right);
    }
}

}  // namespace
