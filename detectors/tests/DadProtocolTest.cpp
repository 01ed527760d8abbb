// The diode array detector's command lines, status reply reading and raw data record decoding, value
// against expected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "detectors/DadProtocol.h"
#include "detectors/tests/DadTestRecords.h"

using namespace ri1100::detectors::dad;
using ri1100::testing::Ramp;
using ri1100::testing::RawBlock;
using ri1100::testing::SpectrumFields;
using ri1100::testing::SpectrumRecord;
using ri1100::testing::TextRecord;
using ::testing::ElementsAre;

namespace {

// RUN is part of PRERUN, POSTRUN and ERRORRUN, so a reader that tried the short word first would
// report Running for the first three replies. A reply with none of the four words gives Unchanged,
// and so does garbled text.
TEST(DadProtocol, StatusReplyRunStateLooksForTheLongerWordsFirst) {
    struct Case {
        const char* reply;
        RunState state;
    };
    const Case cases[] = {
        {"RA 0000 RAWD:STAT 0;ACT:LAMP 1;STAT PRERUN, READY, NO_ERROR;ACT:NRDY 0", RunState::Prerun},
        {"RA 0000 STAT POSTRUN, NOT_READY, NO_ERROR", RunState::Postrun},
        {"RA 0000 STAT ERRORRUN, ERROR", RunState::Errorrun},
        {"RA 0000 STAT RUN, READY, NO_ERROR", RunState::Running},
        // Both words: PRERUN is looked for before POSTRUN.
        {"RA 0000 STAT POSTRUN, PRERUN", RunState::Prerun},
        {"RA 0000 STAT READY, NO_ERROR", RunState::Unchanged},
        {"\x7f#garbled", RunState::Unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto status = ParseStatusReply(c.reply);
        // A garbled reply must still yield a status, with its run state Unchanged. The assertion
        // also guards the dereference below; when it fails it ends the whole test, so the cases
        // after it are not run.
        ASSERT_TRUE(status);
        EXPECT_EQ(status->runState, c.state);
    }
    EXPECT_STREQ(RunStateText(RunState::Prerun), "Prerun");
    EXPECT_STREQ(RunStateText(RunState::Postrun), "Postrun");
    EXPECT_STREQ(RunStateText(RunState::Errorrun), "Errorrun");
    EXPECT_STREQ(RunStateText(RunState::Running), "Running");
    // EXPECT_STREQ compares characters, not pointers, and tells null from empty: Unchanged must
    // have an empty text, not a null pointer.
    EXPECT_STREQ(RunStateText(RunState::Unchanged), "");
}

// The fields are read independently, so a reply may lack some of them. Without a LAMP word the
// lamp counts as on; without NOT_READY the detector is not reported as not ready; without NO_ERROR
// noError stays false, even when no error word came.
TEST(DadProtocol, StatusReplyLampRawDataNotReadyAndErrorWords) {
    struct Case {
        const char* reply;
        bool lampOn;
        bool rawDataPending;
        bool notReady;
        bool noError;
        int notReadyWord;
    };
    // RAWD:STAT values 3, 4 and 5 mean that raw data is pending, while 0, 2 and 6 do not. The NRDY
    // number is held within int: 99999999999 becomes the largest int instead of wrapping, and a
    // missing number reads as 0.
    const Case cases[] = {
        {"RA 0000 RAWD:STAT 0;ACT:LAMP 1;STAT READY, NO_ERROR;ACT:NRDY 0", true, false, false, true, 0},
        {"RA 0000 RAWD:STAT 3;ACT:LAMP 0;STAT NOT_READY, NO_ERROR;ACT:NRDY 2048", false, true, true, true, 2048},
        {"RA 0000 RAWD:STAT 4;ACT:LAMP 1;STAT ERROR;ACT:NRDY 12", true, true, false, false, 12},
        {"RA 0000 RAWD:STAT 5;ACT:LAMP 1", true, true, false, false, 0},
        {"RA 0000 RAWD:STAT 2;ACT:LAMP 1", true, false, false, false, 0},
        {"RA 0000 RAWD:STAT 6;ACT:NRDY 99999999999", true, false, false, false, std::numeric_limits<int>::max()},
        {"ACT:NRDY ", true, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto status = ParseStatusReply(c.reply);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->lampOn, c.lampOn);
        EXPECT_EQ(status->rawDataPending, c.rawDataPending);
        EXPECT_EQ(status->notReady, c.notReady);
        EXPECT_EQ(status->noError, c.noError);
        EXPECT_EQ(status->notReadyWord, c.notReadyWord);
    }
    // Only an empty reply is expected to give no status at all; callers can tell it from an
    // unreadable one, which gives a status with default values.
    EXPECT_FALSE(ParseStatusReply(""));
}

TEST(DadProtocol, PeakWidthCodesFollowTheBands) {
    struct Case {
        float widthMin;
        int code;
    };
    const Case cases[] = {
        {-1.0f, 0},
        {0.0f, 0},
        {0.005f, 0},
        {0.0099f, 0},
        {0.01f, 1},
        {0.015f, 1},
        {0.02f, 1},
        {0.021f, 2},
        {0.03f, 2},
        {0.05f, 2},
        {0.1f, 3},
        {0.2f, 4},
        {0.4f, 5},
        {0.41f, 6},
        {0.85f, 6},
        {0.851f, 7},
        {1.0f, 7},
        {100.0f, 7},
        // A width read as a double and stored as a float is the same float as the band's limit.
        {static_cast<float>(0.85), 6},
        {std::nanf(""), 7},
    };
    for (const Case& c : cases) EXPECT_EQ(PeakWidthCodeOf(c.widthMin), c.code) << c.widthMin;
}

TEST(DadProtocol, MethodLinesWithTheBalancesAroundTheMainLine) {
    DadMethod plain;
    plain.stopTimeMin = 5.0f;
    // Copied from the plain method, so that the extra line and the later stop time in its expected
    // lines come from the balance alone.
    DadMethod postBalance = plain;
    postBalance.postRunBalance = true;
    DadMethod both;
    both.startNm = 200;
    both.endNm = 400;
    both.intervalNm = 0.5f;
    both.storeSpectra = 0;
    both.peakWidthMin = 0.03f;
    // The float nearest to 12.345 lies slightly above it, so two decimals give 12.35 for the
    // balance, and 12.36 for the stop time once 0.01 has been added.
    both.stopTimeMin = 12.345f;
    both.preRunBalance = true;
    both.postRunBalance = true;
    struct Case {
        const char* name;
        DadMethod method;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no balance", plain, {"AT:PREP:DEL", "WLRG 190,600,2.0;RAWF 0,271;RAWS 0;STPT 5.00;POST 0.00;PKWD 3;MEMO 0!"}},
        // The balance at the stop time, the run stopping just after it.
        {"post-run balance",
         postBalance,
         {"AT:PREP:DEL", "AT:PREP 5.00,0", "WLRG 190,600,2.0;RAWF 0,271;RAWS 0;STPT 5.01;POST 0.00;PKWD 3;MEMO 0!"}},
        {"both balances, spectra not stored",
         both,
         {"AT:PREP:DEL", "AT:PREP 12.35,0", "WLRG 200,400,0.5;RAWF 0,271;RAWS 0;STPT 12.36;POST 0.00;PKWD 2;MEMO 7!",
          "PREP"}},
    };
    // Comparing whole vectors checks the order and number of the lines as well as their text: the
    // delete line comes first even without a balance, the timed balance goes before the main line,
    // and the pre-run PREP goes after it. PKWD carries the peak width code, so 0.03 min appears as
    // 2.
    for (const Case& c : cases) EXPECT_EQ(MethodLines(c.method), c.lines) << c.name;
}

TEST(DadProtocol, RecordKindIsTheTextBeforeTheFirstSemicolon) {
    using Kind = RawRecordKind;
    struct Case {
        RawBlock block;
        Kind kind;
        std::size_t bodyBytes;
    };
    // The zero byte is appended by hand because a string made from a literal would stop at it and
    // lose the semicolon too.
    RawBlock zeroBeforeSemicolon = TextRecord("SL BIN");
    zeroBeforeSemicolon.push_back(0);
    zeroBeforeSemicolon.push_back(';');
    // The body is whatever follows the first semicolon, whether or not the kind is known: "RD;RUN"
    // is Other and still has a body of 3 bytes. Without a usable semicolon the body is empty.
    const Case cases[] = {
        {TextRecord("RD RUN;"), Kind::RunStart, 0},
        {TextRecord("RD OFF;1234"), Kind::RunEnd, 4},
        {TextRecord("SL BIN;abcd"), Kind::Spectrum, 4},
        {TextRecord("SL BIN 42;ab;cd"), Kind::Spectrum, 5},  // six characters decide; the first ";" ends the text
        {TextRecord("RD RUN"), Kind::Other, 0},              // no ";"
        {TextRecord("RD;RUN"), Kind::Other, 3},              // shorter than a kind
        {TextRecord("XX BIN;abcd"), Kind::Other, 4},
        {TextRecord("sl bin;"), Kind::Other, 0},  // the words are upper case
        {zeroBeforeSemicolon, Kind::Other, 0},    // the text ended before the ";"
        {{}, Kind::Other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.block.begin(), c.block.end()));
        const RawRecord record = ClassifyRawRecord(c.block);
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_EQ(record.body.size(), c.bodyBytes);
        // The body must end exactly where the block ends, at the same address: it is a view into
        // the block, not a copy, so the block has to outlive the record. An empty body is left out
        // because it need not point into the block.
        if (!record.body.empty()) {
            EXPECT_EQ(record.body.data() + record.body.size(), c.block.data() + c.block.size());
        }
    }
}

// A spectrum decoded into arrays of the full size.
struct Decoded {
    // Empty when the decoder refused the record; the two vectors then keep their full length and
    // their fill of -1.
    std::optional<SpectrumPoints> spectrum;
    std::vector<float> wavelengths;
    std::vector<float> intensities;
};

// Runs the same path as live data: build a record, classify it, decode its body. `room` is the
// length of both output arrays, so a small value tests the limit on kept points.
Decoded Decode(const SpectrumFields& fields, const SpectrumScale& scale, const WavelengthWindow& window,
               std::size_t room = kMaxSpectrumPoints) {
    const RawBlock block = SpectrumRecord(fields);
    const RawRecord record = ClassifyRawRecord(block);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(record.kind, RawRecordKind::Spectrum);
    Decoded decoded{std::nullopt, std::vector<float>(room, -1.0f), std::vector<float>(room, -1.0f)};
    decoded.spectrum = DecodeSpectrum(record.body, scale, window, decoded.wavelengths, decoded.intensities);
    if (decoded.spectrum) {
        // Cut to the kept points, so that tests can compare whole vectors without the unused tail.
        decoded.wavelengths.resize(static_cast<std::size_t>(decoded.spectrum->points));
        decoded.intensities.resize(static_cast<std::size_t>(decoded.spectrum->points));
    }
    return decoded;
}

TEST(DadProtocol, SpectrumKeepsOnlyThePointsInsideTheWindow) {
    // 190 nm in steps of 2 nm: 206 points up to 600 nm; 200 to 400 keeps points 5 to 105.
    const SpectrumFields fields{60000, 190000, 2000, Ramp(206), std::nullopt};
    const Decoded decoded = Decode(fields, {1000, 0, 1}, {200, 400, 2.0f});
    ASSERT_TRUE(decoded.spectrum);
    EXPECT_EQ(decoded.spectrum->points, 101);
    EXPECT_EQ(decoded.spectrum->timeMin, 1.0f);
    ASSERT_EQ(decoded.wavelengths.size(), 101u);
    for (std::size_t k = 0; k < decoded.wavelengths.size(); ++k) {
        EXPECT_EQ(decoded.wavelengths[k], 200.0f + 2.0f * static_cast<float>(k)) << k;
        // The first kept point is number 5 (190 + 5 x 2 = 200 nm), whose ramp value is 5000. The
        // expected value is worked out in double and narrowed once at the end, which the exact
        // comparison relies on.
        EXPECT_EQ(decoded.intensities[k],
                  static_cast<float>((5.0 + static_cast<double>(k)) * 1000 * kCountsToIntensity * 1000))
            << k;
    }

    // The whole default window keeps all 206, 600 nm included.
    const Decoded all = Decode(fields, {1000, 0, 1}, {});
    ASSERT_TRUE(all.spectrum);
    EXPECT_EQ(all.spectrum->points, 206);
    EXPECT_EQ(all.wavelengths.front(), 190.0f);
    EXPECT_EQ(all.wavelengths.back(), 600.0f);

    // Wavelengths that fall: the kept points keep the spectrum's order.
    const Decoded falling = Decode({0, 600000, -2000, Ramp(206), std::nullopt}, {1000, 0, 1}, {200, 400, 2.0f});
    ASSERT_TRUE(falling.spectrum);
    EXPECT_EQ(falling.spectrum->points, 101);
    // 600 - 2 x 100 = 400, so the first kept point is number 100, with a raw value of 100000, and
    // the last is number 200 at 200 nm.
    EXPECT_EQ(falling.wavelengths.front(), 400.0f);
    EXPECT_EQ(falling.wavelengths.back(), 200.0f);
    EXPECT_EQ(falling.intensities.front(), static_cast<float>(100.0 * 1000 * kCountsToIntensity * 1000));
}

// The first wavelength and the step are each truncated before they are combined. With 190999 and
// 1999 they become 190 and 1, so the second point is 191; adding the thousandths first would give
// 192.998 and so 192. Both ends of the window are inclusive, as the window from 194 to 194 shows.
TEST(DadProtocol, WavelengthFieldsAreTruncatedToWholeNanometres) {
    struct Case {
        const char* name;
        std::int32_t firstNmX1000;
        std::int32_t stepNmX1000;
        WavelengthWindow window;
        std::vector<float> wavelengths;
    };
    const Case cases[] = {
        // 0.5 nm truncates to 0: every point lies at the first wavelength.
        {"half-nanometre step", 190000, 500, {190, 600, 0.5f}, {190, 190, 190, 190}},
        {"half-nanometre step outside the window", 190000, 500, {200, 600, 0.5f}, {}},
        {"fractional first wavelength", 190999, 1999, {}, {190, 191, 192, 193}},
        {"exact thousands", 199000, 1000, {}, {199, 200, 201, 202}},
        {"negative fields truncate toward zero", -1500, -1500, {-10, 10, 1.0f}, {-1, -2, -3, -4}},
        {"window of one wavelength", 190000, 2000, {194, 194, 2.0f}, {194}},
        {"window upside down", 190000, 2000, {600, 190, 2.0f}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded decoded = Decode({0, c.firstNmX1000, c.stepNmX1000, Ramp(4), std::nullopt}, {}, c.window);
        // A window that keeps nothing is not a failure: the spectrum is present with zero points.
        ASSERT_TRUE(decoded.spectrum);
        EXPECT_EQ(decoded.wavelengths, c.wavelengths);
    }

    // 483700 nm in steps of 1,000,000 nm: the last of 2148 points, 2147483700 nm, is past the 32-bit
    // integers but rounds to the single-precision end of the widest window.
    const Decoded far = Decode({0, 483700000, 1000000000, Ramp(2148), std::nullopt}, {},
                               {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 1.0f});
    ASSERT_TRUE(far.spectrum);
    ASSERT_EQ(far.wavelengths.size(), 2148u);
    EXPECT_EQ(far.wavelengths[0], 483700.0f);
    EXPECT_EQ(far.wavelengths[2146], static_cast<float>(std::int64_t{483700} + 2146 * std::int64_t{1000000}));
    // From 2^31 up, floats are 256 apart, so both 2147483700 and the window's end, 2147483647,
    // become 2147483648 and the point counts as inside.
    EXPECT_EQ(far.wavelengths[2147], 2147483648.0f);
}

// The result is raw x kCountsToIntensity x magnify + offset. A last scale value of 0 clips
// negative results to 0, and the clipping comes after the offset: -2097 counts at magnify 1000
// give about -999.93, which an offset of 1000 lifts to about 0.07, so nothing is clipped, while an
// offset of 500 leaves it negative and gives 0.
TEST(DadProtocol, IntensitiesAreScaledOffsetAndClippedOnlyWhenAsked) {
    struct Case {
        std::int32_t raw;
        SpectrumScale scale;
        double expected;
    };
    const Case cases[] = {
        {-2097, {1000, 0, 0}, 0.0},
        {-2097, {1000, 0, 1}, -2097 * kCountsToIntensity * 1000},            // about -999.9
        {-2097, {1000, 500, 0}, 0.0},                                        // below 0 after the offset too
        {-2097, {1000, 1000, 0}, -2097 * kCountsToIntensity * 1000 + 1000},  // above 0 after it
        {2097152, {1, 5, 0}, 1005.0},                                        // 2^21 counts at magnify 1 is 1000
        {0, {1000, 20, 0}, 20.0},
        {std::numeric_limits<std::int32_t>::min(), {10000, 0, 1}, -1.024e10},
        {std::numeric_limits<std::int32_t>::max(), {10000, 10000, 1}, 2147483647 * kCountsToIntensity * 10000 + 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        // Nine points: groups of four and one left over are scaled alike.
        const Decoded decoded =
            Decode({0, 190000, 2000, std::vector<std::int32_t>(9, c.raw), std::nullopt}, c.scale, {});
        ASSERT_TRUE(decoded.spectrum);
        EXPECT_THAT(decoded.intensities, ::testing::Each(static_cast<float>(c.expected)));
        // Each also passes on an empty vector, so the count is needed to prove that all nine
        // points were checked.
        EXPECT_EQ(decoded.intensities.size(), 9u);
    }
    // Checked against a plain number because the table computes its expected values with
    // kCountsToIntensity itself and would mostly follow a change in that constant.
    EXPECT_NEAR(Decode({0, 190000, 2000, {-2097}, std::nullopt}, {1000, 0, 1}, {}).intensities.at(0), -999.9, 0.1);
}

TEST(DadProtocol, RetentionTimeIsInMinutes) {
    struct Case {
        std::int32_t ms;
        float minutes;
    };
    // Milliseconds are divided by 60000 and the sign is kept. These quotients are exact in single
    // precision, so equality is a fair test.
    const Case cases[] = {{0, 0.0f}, {60000, 1.0f}, {90000, 1.5f}, {-60000, -1.0f}, {600000, 10.0f}};
    for (const Case& c : cases) {
        const Decoded decoded = Decode({c.ms, 190000, 2000, Ramp(1), std::nullopt}, {}, {});
        ASSERT_TRUE(decoded.spectrum);
        EXPECT_EQ(decoded.spectrum->timeMin, c.minutes) << c.ms;
    }
}

// The body is an 88-byte header followed by 4 bytes per point, and the header's count must fit in
// what was carried. With 39 bytes only nine points are whole, so a claim of ten refuses the whole
// record instead of shortening it. A claim below the number carried is accepted and decides how
// many points are read.
TEST(DadProtocol, MalformedSpectraAreSkippedAndNothingIsStored) {
    struct Case {
        const char* name;
        std::size_t bodyBytes;  // the record's binary part, cut to this length
        std::int32_t claimed;
        bool decoded;
        int points;
    };
    const Case cases[] = {
        {"whole", 88 + 40, 10, true, 10},
        {"no points", 88, 0, true, 0},
        {"fewer claimed than carried", 88 + 40, 3, true, 3},
        {"bytes of a partial point are not a point", 88 + 39, 10, false, 0},
        {"more claimed than carried", 88 + 40, 11, false, 0},
        {"claimed far beyond the record", 88 + 40, std::numeric_limits<std::int32_t>::max(), false, 0},
        {"negative count", 88 + 40, -1, false, 0},
        {"header cut short", 87, 0, false, 0},
        {"nothing after the semicolon", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is built whole with ten points and then cut. The count occupies body bytes 84
        // to 87, so a body of 87 bytes loses the last byte of the count itself.
        RawBlock block = SpectrumRecord({0, 190000, 2000, Ramp(10), c.claimed});
        const std::size_t head = std::string("SL BIN;").size();
        block.resize(head + c.bodyBytes);
        // Twenty places are more than the ten points need, so a refusal cannot come from a lack of
        // room.
        std::vector<float> wavelengths(20, -1.0f);
        std::vector<float> intensities(20, -1.0f);
        const auto spectrum = DecodeSpectrum(ClassifyRawRecord(block).body, {}, {}, wavelengths, intensities);
        ASSERT_EQ(spectrum.has_value(), c.decoded);
        if (!spectrum) {
            // Refusal has to be decided before anything is written: the fill of -1 must survive in
            // both arrays.
            EXPECT_THAT(wavelengths, ::testing::Each(-1.0f));
            EXPECT_THAT(intensities, ::testing::Each(-1.0f));
            continue;
        }
        EXPECT_EQ(spectrum->points, c.points);
    }
}

// Too little room is handled differently from a bad count: the spectrum is still decoded, and only
// the first points that fit are kept, here 8 of 50.
TEST(DadProtocol, KeptPointsNeverExceedTheArrays) {
    const SpectrumFields fields{0, 190000, 1000, Ramp(50), std::nullopt};
    const Decoded decoded = Decode(fields, {}, {}, 8);
    ASSERT_TRUE(decoded.spectrum);
    EXPECT_EQ(decoded.spectrum->points, 8);
    EXPECT_THAT(decoded.wavelengths, ElementsAre(190, 191, 192, 193, 194, 195, 196, 197));
    const RawBlock block = SpectrumRecord(fields);
    std::vector<float> shorter(3);
    std::vector<float> longer(30);
    // With arrays of unequal length the shorter one sets the limit, otherwise the fourth intensity
    // would be written past its end.
    const auto uneven = DecodeSpectrum(ClassifyRawRecord(block).body, {}, {}, longer, shorter);
    ASSERT_TRUE(uneven);
    EXPECT_EQ(uneven->points, 3);
}

}  // namespace
