// The UV detector's command lines, method codes and status reply reading, value against expected.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>

#include "detectors/UVDetectorProtocol.h"

using namespace ri1100::detectors;

namespace {

// Only exact equality counts: 61 is not rounded to 60, and 16000 is not clamped to the code of
// 8000. Every unlisted time falls back to 1, which is also the code of 120 ms, so a result of 1
// does not show that the time was listed.
TEST(UVDetectorProtocol, ResponseTimeCodesMatchOnlyTheListedTimes) {
    struct Case {
        int milliseconds;
        int code;
    };
    const Case cases[] = {
        {60, 0},   {120, 1}, {250, 2}, {500, 3}, {1000, 4}, {2000, 5},  {4000, 6},
        {8000, 7}, {100, 1}, {0, 1},   {-60, 1}, {61, 1},   {16000, 1}, {INT_MAX, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ResponseTimeCodeOf(c.milliseconds), c.code) << c.milliseconds << " ms";
}

// The comparison is float equality and the fallback here is 0, not 1. 15.625 is exactly half of
// 31.25 yet misses, because the table holds 15.63. Floats near 1000 lie about 0.00006 apart, so
// 1000.0001f differs from 1000.0f, and NAN equals nothing.
TEST(UVDetectorProtocol, AttenuationCodesMatchOnlyTheExactSinglePrecisionValues) {
    struct Case {
        float attenuation;
        int code;
    };
    const Case cases[] = {
        {4000.0f, 12},
        {2000.0f, 11},
        {1000.0f, 10},
        {500.0f, 9},
        {250.0f, 8},
        {125.0f, 7},
        {62.5f, 6},
        {31.25f, 5},
        {15.63f, 4},
        {7.81f, 3},
        {3.91f, 2},
        {1.95f, 1},
        {15.625f, 0},
        {7.8125f, 0},
        {0.0f, 0},
        {-1000.0f, 0},
        {1000.0001f, 0},
        {8000.0f, 0},
        {NAN, 0},
        {INFINITY, 0},
        // A value read as a double and stored as a float is the same float as the constant.
        {static_cast<float>(15.63), 4},
        {static_cast<float>(1.95), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(AttenuationCodeOf(c.attenuation), c.code) << c.attenuation;
}

// Response time and attenuation go through the two code tables above, while signal and zero are
// printed unchanged and without a range check. In the first row 250 ms becomes PKWD 2 and 1000
// becomes AAT1 10; 254 and 5 appear as given.
TEST(UVDetectorProtocol, MethodLineCarriesSignalCodesAndZero) {
    struct Case {
        UVMethod method;
        const char* line;
    };
    const Case cases[] = {
        {{254, 250, 1000.0f, 5}, "SIG1 254;PKWD 2;AAT1 10;AZE1 5!"},
        {{190, 100, 15.625f, 0}, "SIG1 190;PKWD 1;AAT1 0;AZE1 0!"},
        {{600, 8000, 1.95f, -12}, "SIG1 600;PKWD 7;AAT1 1;AZE1 -12!"},
        {{-1, 60, 4000.0f, INT_MIN}, "SIG1 -1;PKWD 0;AAT1 12;AZE1 -2147483648!"},
    };
    for (const Case& c : cases) EXPECT_EQ(MethodCommand(c.method), c.line);
}

TEST(UVDetectorProtocol, LampOnlyLightsForOne) {
    // EXPECT_STREQ compares the characters; EXPECT_EQ on C strings would compare addresses.
    EXPECT_STREQ(LampCommand(1), "LAMP 1");
    // The argument is not a truth value: 2 and -1 switch the lamp off just as 0 does.
    for (int state : {0, 2, -1, INT_MAX}) EXPECT_STREQ(LampCommand(state), "LAMP 0") << state;
}

TEST(UVDetectorProtocol, StatusReplyIsReadByItsWords) {
    // The two flags are independent, since a reply may carry neither NOT_READY nor NO_ERROR and
    // then both are false.
    struct Case {
        const char* reply;
        bool lampOn;
        bool notReady;
        bool noError;
        int notReadyWord;
    };
    // Missing words have fixed results: the lamp counts as lit unless LAMP 0 is found, noError
    // needs NO_ERROR itself, and an absent NRDY number gives 0. A number too large for int ends at
    // INT_MAX instead of wrapping.
    const Case cases[] = {
        {"RA 0000 ACT:LAMP 1;STAT PRERUN, READY, NO_ERROR;ACT:NRDY 0", true, false, true, 0},
        {"RA 0000 ACT:LAMP 0;STAT PRERUN, NOT_READY, NO_ERROR;ACT:NRDY 2048", false, true, true, 2048},
        {"RA 0000 ACT:LAMP 1;STAT RUN, NOT_READY, ERROR;ACT:NRDY 1536", true, true, false, 1536},
        // The words are found wherever they stand.
        {"RA 0000 ACT:NRDY 512;STAT NOT_READY, NO_ERROR;ACT:LAMP 0", false, true, true, 512},
        // Neither NOT_READY nor NO_ERROR: only the error is reported.
        {"RA 0000 ACT:LAMP 1;STAT RUN, ERROR;ACT:NRDY 512", true, false, false, 512},
        // Garbled or cut: the lamp is reported lit, the word stops at the first character not a digit.
        {"\x01\xff garbage", true, false, false, 0},
        {"RA 0000 ACT:LAMP", true, false, false, 0},
        {"RA 0000 ACT:LAMP 0;STAT PRERUN, NOT_READY, NO_ERROR;ACT:NRDY ", false, true, true, 0},
        {"RA 0000 STAT NOT_READY;ACT:NRDY 12x34", true, true, false, 12},
        {"RA 0000 STAT NOT_READY;ACT:NRDY 99999999999999999999", true, true, false, INT_MAX},
        {"RA 0000 ACT:NRDY", true, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::optional<StatusReply> status = ParseStatusReply(c.reply);
        // Must be ASSERT: it leaves the test before the lines below dereference an empty optional.
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->lampOn, c.lampOn);
        EXPECT_EQ(status->notReady, c.notReady);
        EXPECT_EQ(status->noError, c.noError);
        EXPECT_EQ(status->notReadyWord, c.notReadyWord);
    }
}

// Contrast with the garbled reply above, which still yields a status.
TEST(UVDetectorProtocol, EmptyStatusReplyIsNoAnswer) { EXPECT_FALSE(ParseStatusReply("").has_value()); }

}  // namespace
