/*
 * Puts a simulated pump, sampler and diode array detector on a virtual clock, talks to them in
 * text lines, and checks the replies, status, events and binary spectrum records that come back. A
 * line goes in through Send, Wait moves time, and Drain takes the waiting blocks off "RD" and has
 * Decode turn them into records. The modules share one liquid path and one run, so a start sent to
 * the pump or the sampler also starts the detector's stream. Tests that look at spectra call
 * Prepare first, as the lamp must be warm, the column equilibrated and the detector balanced
 * before a signal means anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host/Clock.h"
#include "sim/Sample.h"
#include "sim/Stack.h"
#include "sim/models/DiodeArrayModel.h"
#include "sim/testing/SimTestSupport.h"

using namespace ri1100::sim;

namespace {

constexpr int kPump = 0, kSampler = 1, kDad = 2;

// A spectrum record as the driver reads it: the kind before ';', then big-endian 32-bit fields.
struct Record {
    std::string kind;  // "RD RUN", "RD OFF", "SL BIN"
    std::size_t bytes = 0;
    // These stay 0, and mau empty, unless the kind is "SL BIN": the run and off markers are not
    // decoded further.
    std::int32_t timeMs = 0, firstMilliNm = 0, stepMilliNm = 0, points = 0;
    std::vector<double> mau;  // raw x 1000 / 2^21
};

// The value is built unsigned, so that shifting into the top bit is harmless, and turned signed at
// the end: FF FF FF FE gives -2, as a slightly negative absorbance needs. The caller must make
// sure that four bytes follow `at`.
std::int32_t BigEndian(const std::string& data, std::size_t at) {
    std::uint32_t value = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // bytes already collected.
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
    return static_cast<std::int32_t>(value);
}

Record Decode(const std::string& block) {
    Record record;
    record.bytes = block.size();
    const std::size_t semicolon = block.find(';');
    // At most six characters are taken, so a block without a semicolon (npos) still yields a short
    // kind and not the whole block.
    record.kind = block.substr(0, std::min<std::size_t>(6, semicolon));
    if (record.kind != "SL BIN") return record;
    // The offsets below count from the byte after the semicolon. In a spectrum that is byte 7,
    // followed by 88 bytes of header and then four bytes for each point.
    const std::size_t base = semicolon + 1;
    record.timeMs = BigEndian(block, base + 12);
    record.firstMilliNm = BigEndian(block, base + 20);
    record.stepMilliNm = BigEndian(block, base + 24);
    record.points = BigEndian(block, base + 84);
    // Stops at the announced number of points or at the end of the block, whichever comes first. A
    // block cut short therefore shows up as fewer values in mau than `points`, and is not read
    // past its end.
    for (std::int32_t i = 0; i < record.points && base + 88 + 4 * static_cast<std::size_t>(i) + 4 <= block.size(); ++i)
        record.mau.push_back(BigEndian(block, base + 88 + 4 * static_cast<std::size_t>(i)) * 1000.0 / 2097152.0);
    return record;
}

// Pump, sampler and diode array detector on the virtual clock.
class DadStack {
public:
    // The order of the identities must match kPump, kSampler and kDad, which are used as indexes
    // into the stack.
    explicit DadStack(ri1100::VirtualClock& clock)
        : clock_(clock),
          stack_(std::vector<ri1100::ModuleIdentity>{
              {"G1311A", "DE1 pump"}, {"G1329A", "DE2 sampler"}, {"G1315B", "DE3 dad"}}) {
        for (int module : {kPump, kSampler, kDad})
            EXPECT_TRUE(stack_.Open(module, "IN") && stack_.Open(module, "EV") && stack_.Open(module, "RD"));
    }
    // Expects the reply to be there at once. A missing reply becomes "<nothing>", which fails the
    // caller's comparison with a readable text.
    std::string Send(int module, const std::string& line) {
        EXPECT_TRUE(stack_.Write(module, "IN", line));
        return stack_.ReadLine(module, "IN").value_or("<nothing>");
    }
    std::string Dad(const std::string& line) { return Send(kDad, line); }
    // The clock has to move first, as Advance is given no time of its own. Rounding to the nearest
    // millisecond keeps a product such as 2.9999 from losing one.
    void Wait(double seconds) {
        clock_.Advance(static_cast<std::int64_t>(std::llround(seconds * 1000)));
        stack_.Advance();
    }
    // Every block waiting on "RD", read as the driver reads them (at most 5012 bytes each).
    std::vector<Record> Drain() {
        // Reading takes the blocks away, so a second call without a Wait between them finds only
        // what has been added since.
        std::vector<Record> records;
        while (auto block = stack_.ReadBlock(kDad, "RD", 5012)) records.push_back(Decode(*block));
        return records;
    }
    std::vector<std::string> Events(int module) {
        std::vector<std::string> events;
        while (auto event = stack_.ReadLine(module, "EV")) events.push_back(*event);
        return events;
    }
    // The cast is unchecked. It holds because the module at kDad is created as a G1315B.
    DiodeArrayModel& dad() { return *static_cast<DiodeArrayModel*>(stack_.At(kDad)); }
    Stack& stack() { return stack_; }

    // The lamp lit and warmed up, the pump delivering 10 % acetonitrile at 1 ml/min through an equilibrated
    // column, the detector streaming 190 to 400 nm at `peakWidthCode`.
    void Prepare(int peakWidthCode, double stopTimeMin) {
        // The lamp goes on first so that its warm-up and the equilibration of the column pass in
        // the same wait, which lasts 300 s longer than the warm-up.
        Dad("LAMP 1");
        Send(kPump, "FLOW 1.000;HIPR 400;COMP 10.0,0.0,0.0;STPT " + FormatNumber("%.2f", stopTimeMin) + ";PUMP 1");
        Wait(DiodeArrayModel::kWarmUpMs / 1000.0 + 300);
        // Clears timed balances left in the timetable. A test that wants one has to send its
        // AT:PREP after this method.
        Dad("AT:PREP:DEL");
        // 190 to 400 nm in steps of 2 gives (400 - 190) / 2 + 1 = 106 points per spectrum; the
        // point indexes used in the tests depend on it.
        Dad("WLRG 190,400,2.0;RAWF 0,271;RAWS 0;STPT " + FormatNumber("%.2f", stopTimeMin) + ";POST 0.00;PKWD " +
            std::to_string(peakWidthCode) + ";MEMO 7!");
        // Balances on the liquid now in the cell, so that 10 % acetonitrile reads as zero. The 5 s
        // let the balance finish before a run starts.
        Dad("PREP");
        Wait(5);
        // Throws away what is waiting, so that the first record a test sees belongs to its own
        // run.
        Drain();
    }

private:
    // Only a reference: the test's clock must outlive the stack, so it is declared first. Two
    // stacks may share one clock.
    ri1100::VirtualClock& clock_;
    Stack stack_;
};

// rfind with position 0 can match only at the start, so each line is checked for its "RA 0000 "
// prefix, and the values echoed after it are not compared. NothingRefused then covers the whole
// sequence on the one stack.
TEST(DiodeArrayModel, TakesEveryLineTheDriverSends) {
    ri1100::ScopedVirtualClock clock;
    DadStack dad(clock.clock());
    for (const char* line : {"RAWD:RSET", "LAMP 1", "LAMP 0", "AT:PREP:DEL", "AT:PREP 5.00,0",
                             "WLRG 190,600,2.0;RAWF 0,271;RAWS 0;STPT 5.01;POST 0.00;PKWD 2;MEMO 0!",
                             "WLRG 200,950,1.0;RAWF 0,271;RAWS 0;STPT 0.00;POST 0.00;PKWD 7;MEMO 7!", "PREP", "RUNL",
                             "RAWD:STAT?;ACT:LAMP?;STAT?;ACT:NRDY?!", "STOP;RAWD:STOP;RAWD:RSET!", "IDN?"})
        EXPECT_EQ(dad.Dad(line).rfind("RA 0000 ", 0), 0u) << line;
    EXPECT_TRUE(NothingRefused(dad.stack()));
}

TEST(DiodeArrayModel, RefusesValuesOutsideThePublishedRangesWithAReason) {
    struct Case {
        const char* line;
        const char* reason;
    };
    // The fragments also pin down which check answers. A step of 0.5 is caught by the range 1 to
    // 950, while 101 passes that one and fails at 1 to 100. 190.5 lies within the range and so
    // fails for not being whole. Start and end may not be equal either, as 400,400 shows.
    const Case cases[] = {
        {"WLRG 189,600,2.0", "outside 190 to 950"},
        {"WLRG 190,951,2.0", "outside 1 to 950"},
        {"WLRG 400,300,2.0", "below the end"},
        {"WLRG 400,400,2.0", "below the end"},
        {"WLRG 190,600,0.5", "outside 1 to 950"},
        {"WLRG 190,600,101", "outside 1 to 100"},
        {"WLRG 190.5,600,2.0", "not a whole wavelength"},
        {"WLRG 190,600", "takes 3 values"},
        {"PKWD 8", "outside 0 to 7"},
        {"MEMO 8", "outside 0 to 7"},
        {"RAWF 16,271", "outside 0 to 15"},
        {"RAWS 0.5", "not a whole number"},
        {"STPT -1", "outside 0 to"},
        {"AT:PREP 5.00,1", "outside 0 to 0"},
        {"LAMP 2", "outside 0 to 1"},
    };
    // A new stack for each case, so that exactly one refusal is on record and it belongs to this
    // line.
    for (const Case& c : cases) {
        ri1100::ScopedVirtualClock clock;
        DadStack dad(clock.clock());
        EXPECT_EQ(dad.Dad(c.line).rfind("RA 0001 ", 0), 0u) << c.line;
        const auto refusals = dad.stack().Refusals();
        // Fatal, because the next check indexes the first refusal.
        ASSERT_EQ(refusals.size(), 1u) << c.line;
        EXPECT_NE(refusals[0].refusal.reason.find(c.reason), std::string::npos)
            << c.line << ": " << refusals[0].refusal.reason;
    }
}

// The not-ready number is a sum of bits, so conditions that hold together add up: 1280 is 1024 +
// 256, and the 256 comes back alone when PREP starts a balance on a warm lamp. The waits use the
// model's own constants, so the test follows if those times change.
TEST(DiodeArrayModel, LampIgnitesWarmsUpAndBalancesBeforeItIsReady) {
    ri1100::ScopedVirtualClock clock;
    DadStack dad(clock.clock());
    const std::string status = "RAWD:STAT?;ACT:LAMP?;STAT?;ACT:NRDY?!";
    EXPECT_EQ(dad.Dad(status), "RA 0000 RAWD:STAT 0;ACT:LAMP 0;STAT PRERUN, NOT_READY, NO_ERROR;ACT:NRDY 6144");
    dad.Dad("LAMP 1");
    EXPECT_EQ(dad.Dad("ACT:NRDY?"), "RA 0000 ACT:NRDY 512");  // ignition
    dad.Wait(DiodeArrayModel::kIgnitionMs / 1000.0);
    EXPECT_EQ(dad.Dad("ACT:NRDY?"), "RA 0000 ACT:NRDY 1280");  // warm-up and the balance after ignition
    dad.Wait(DiodeArrayModel::kWarmUpMs / 1000.0);
    EXPECT_EQ(dad.Dad(status), "RA 0000 RAWD:STAT 0;ACT:LAMP 1;STAT PRERUN, READY, NO_ERROR;ACT:NRDY 0");
    dad.Dad("PREP");
    EXPECT_EQ(dad.Dad("ACT:NRDY?"), "RA 0000 ACT:NRDY 256");
}

TEST(DiodeArrayModel, StreamsOneRecordPerSpectrumBetweenRunAndOffWithinTheBlockSize) {
    ri1100::ScopedVirtualClock clock;
    DadStack dad(clock.clock());
    dad.Prepare(2, 0.5);
    // Only the pump is told to run; the detector's state on the next line shows that the start
    // reached it too.
    dad.Send(kPump, "RUNL");
    EXPECT_EQ(dad.Dad("RAWD:STAT?"), "RA 0000 RAWD:STAT 3");
    // Twice the stop time of 30 s. With POST 0.00 there is no post-run, so the detector is back in
    // PRERUN while its records still wait to be read.
    dad.Wait(60);
    EXPECT_EQ(dad.Dad("STAT?"), "RA 0000 STAT PRERUN, READY, NO_ERROR");
    // The state is 5 as long as records of the ended run are waiting and falls to 0 once Drain has
    // taken them.
    EXPECT_EQ(dad.Dad("RAWD:STAT?"), "RA 0000 RAWD:STAT 5");
    const std::vector<Record> records = dad.Drain();
    EXPECT_EQ(dad.Dad("RAWD:STAT?"), "RA 0000 RAWD:STAT 0");

    // 30 s at one spectrum per 200 ms.
    ASSERT_EQ(records.size(), 152u);
    EXPECT_EQ(records.front().kind, "RD RUN");
    EXPECT_EQ(records.back().kind, "RD OFF");
    // Leaves out the two markers. As the run marker has index 0, index i is also the number of the
    // spectrum: the first is stamped 200 ms, the 150th 30000 ms.
    for (std::size_t i = 1; i + 1 < records.size(); ++i) {
        const Record& spectrum = records[i];
        ASSERT_EQ(spectrum.kind, "SL BIN");
        EXPECT_EQ(spectrum.timeMs, static_cast<std::int32_t>(200 * i));
        EXPECT_EQ(spectrum.firstMilliNm, 190000);
        EXPECT_EQ(spectrum.stepMilliNm, 2000);
        EXPECT_EQ(spectrum.points, 106);
        // "SL BIN;" takes 7 bytes, the header 88 and the points 424, together 519.
        EXPECT_EQ(spectrum.bytes, 7u + 88 + 4 * 106);
        // Only the baseline: noise and drift of a balanced detector, well below a milli-absorbance unit.
        for (double mau : spectrum.mau) EXPECT_LT(std::abs(mau), 1.0);
    }

    // The widest range at the finest step still fits one read of the unit.
    dad.Dad("WLRG 190,950,1.0");
    dad.Send(kPump, "RUNL");
    dad.Wait(1);
    const std::vector<Record> widest = dad.Drain();
    // Index 0 is the run marker, so index 1 is the first spectrum and at least two records are
    // needed.
    ASSERT_GE(widest.size(), 2u);
    // (950 - 190) / 1 + 1 = 761 points, which makes 7 + 88 + 3044 = 3139 bytes. Comparing the size
    // of mau as well proves that the block was not cut.
    EXPECT_EQ(widest[1].points, 761);
    EXPECT_EQ(widest[1].mau.size(), 761u);
    EXPECT_LE(widest[1].bytes, 5012u);
    // Sent in the middle of a run: stopping alone would leave an off marker and unread records,
    // and the reset clears those too.
    dad.Dad("STOP;RAWD:STOP;RAWD:RSET!");
    EXPECT_TRUE(dad.Drain().empty());
    EXPECT_EQ(dad.Dad("RAWD:STAT?"), "RA 0000 RAWD:STAT 0");
    EXPECT_TRUE(NothingRefused(dad.stack()));
}

TEST(DiodeArrayModel, RunsToItsStopTimeThenPostRunsThenWaits) {
    ri1100::ScopedVirtualClock clock;
    DadStack dad(clock.clock());
    dad.Prepare(2, 0.5);
    dad.Dad("POST 0.50");
    dad.Send(kPump, "RUNL");
    EXPECT_EQ(dad.Dad("STAT?"), "RA 0000 STAT RUN, READY, NO_ERROR");
    // One second into the post-run, which lasts from 30 s to 60 s. The off marker is already
    // there, so the stream ends with the run and not with the post-run.
    dad.Wait(31);
    EXPECT_EQ(dad.Dad("STAT?"), "RA 0000 STAT POSTRUN, READY, NO_ERROR");
    const std::vector<Record> records = dad.Drain();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().kind, "RD OFF");
    EXPECT_EQ(records[records.size() - 2].timeMs, 30000);  // the last spectrum at the stop time
    // Brings the time to 61 s, just past the end of the post-run.
    dad.Wait(30);
    EXPECT_EQ(dad.Dad("STAT?"), "RA 0000 STAT PRERUN, READY, NO_ERROR");
}

TEST(DiodeArrayModel, ATimedBalanceZeroesTheGradientsBaselineInTheDeepUV) {
    ri1100::ScopedVirtualClock clock;
    DadStack dad(clock.clock());
    sample::SampleSettings samples;
    // A blank injection brings no peaks, so what the test sees at 196 nm comes from the solvent
    // alone.
    samples.blankVials = {1};
    dad.stack().SetSampleSettings(samples);
    dad.Prepare(3, 10);
    // Must follow Prepare, which empties this timetable.
    dad.Dad("AT:PREP 6.00,0");
    dad.Send(kPump, "AT:COMP:DEL;AT:COMP 0.00,10.0,0.0,0.0;AT:COMP 10.00,90.0,0.0,0.0");
    dad.Send(kSampler, "VIAL 1;IVOL 10.0;STPT 10.00;STRT");
    std::vector<Record> records;
    // The 30 s on top of the 10-minute run leave room for the injection cycle before the run
    // starts. Reading every second keeps the raw data buffer from filling.
    for (int second = 0; second < 10 * 60 + 30; ++second) {
        dad.Wait(1);
        for (Record& record : dad.Drain()) records.push_back(std::move(record));
    }
    // 196 nm is point 3; acetonitrile absorbs there, and more of it reaches the cell as the run goes on.
    auto at = [&records](double minutes) {
        // Takes the first spectrum at or after the given time. Without one the result is 0, which
        // the checks for more than 20 mAU would not accept.
        for (const Record& record : records)
            if (record.kind == "SL BIN" && record.timeMs >= minutes * 60000) return record.mau[3];
        return 0.0;
    };
    EXPECT_LT(std::abs(at(2.0)), 2.0);
    EXPECT_GT(at(5.9), 20.0);
    // The balance at 6.00 min has taken the baseline from above 20 mAU back to about zero. It then
    // climbs again, because the gradient goes on while the new zero stays where it was set.
    EXPECT_LT(std::abs(at(6.05)), 2.0);
    EXPECT_GT(at(9.9), 20.0);
    EXPECT_TRUE(NothingRefused(dad.stack()));
}

TEST(DiodeArrayModel, RawDataStopEndsTheStreamAndLeavesWhatWaits) {
    ri1100::ScopedVirtualClock clock;
    DadStack dad(clock.clock());
    // A stop time of 0 means the run does not end by itself.
    dad.Prepare(4, 0);
    dad.Send(kPump, "RUNL");
    dad.Wait(10);
    // Ends only the data stream: the module stays in RUN. The spectra already waiting can still be
    // read, closed by an off marker, and later waiting adds none.
    dad.Dad("RAWD:STOP");
    EXPECT_EQ(dad.Dad("RAWD:STAT?"), "RA 0000 RAWD:STAT 4");
    EXPECT_EQ(dad.Dad("STAT?"), "RA 0000 STAT RUN, READY, NO_ERROR");
    const std::vector<Record> records = dad.Drain();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().kind, "RD OFF");
    dad.Wait(10);
    EXPECT_TRUE(dad.Drain().empty());
}

TEST(DiodeArrayModel, AFullRawDataBufferRaisesAnErrorEventInsteadOfDroppingSilently) {
    ri1100::ScopedVirtualClock clock;
    DadStack dad(clock.clock());
    dad.Prepare(0, 0);
    dad.Send(kPump, "RUNL");
    // 20 spectra a second: the buffer is full after 200 s; nothing reads it for 300 s.
    dad.Wait(300);
    // 300 s at 20 a second are about 6000 spectra for a buffer that holds 200 s, or about 4000.
    // Some 2000 are lost, and the bound leaves a wide margin.
    EXPECT_GT(dad.dad().LostSpectra(), 1000);
    const std::vector<std::string> events = dad.Events(kDad);
    // One event for the whole overflow, not one for each lost spectrum.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("EE 1040,", 0), 0u) << events[0];
    EXPECT_EQ(dad.Dad("STAT?"), "RA 0000 STAT RUN, READY, ERROR");
    // Stopping closes the stream. The off marker is delivered although the buffer was full, so the
    // host still learns where the data ends.
    dad.Dad("STOP");
    const std::vector<Record> records = dad.Drain();
    EXPECT_EQ(records.size(), DiodeArrayModel::kRawBufferRecords + 1);
    EXPECT_EQ(records.back().kind, "RD OFF");
    dad.Dad("CLEARFAULTS");
    EXPECT_EQ(dad.Dad("STAT?"), "RA 0000 STAT PRERUN, READY, NO_ERROR");
}

// The apexes of the peaks at one point of the spectra: (run time min, mAU) of each local maximum above a level.
std::vector<std::pair<double, double>> Apexes(const std::vector<Record>& records, std::size_t point, double level) {
    std::vector<std::pair<double, double>> apexes;
    // Points into `records` and is valid only as long as that vector is unchanged.
    std::vector<const Record*> spectra;
    for (const Record& record : records)
        if (record.kind == "SL BIN" && record.mau.size() > point) spectra.push_back(&record);
    // The two spectra at each end have too few neighbours to be judged. Writing i + 2 < size
    // avoids the wrap-around that size - 2 would give for a short list.
    for (std::size_t i = 2; i + 2 < spectra.size(); ++i) {
        const double here = spectra[i]->mau[point];
        bool apex = here > level;
        // The point must be strictly higher than two neighbours on each side: 1, 4, 9, 4, 1 has an
        // apex at 9, while two equal tops in a row give none.
        for (std::size_t j = i - 2; j <= i + 2 && apex; ++j) apex = j == i || spectra[j]->mau[point] < here;
        if (apex) apexes.emplace_back(spectra[i]->timeMs / 60000.0, here);
    }
    return apexes;
}

TEST(DiodeArrayModel, AnInjectionOfTheStandardMixElutesAtThePredictedTimesAndABlankShowsNoPeaks) {
    ri1100::ScopedVirtualClock clock;
    DadStack dad(clock.clock());
    sample::SampleSettings samples;
    samples.blankVials = {2};
    dad.stack().SetSampleSettings(samples);
    dad.Prepare(1, 14);
    dad.Send(kPump, "AT:COMP:DEL;AT:COMP 0.00,10.0,0.0,0.0;AT:COMP 10.00,90.0,0.0,0.0");
    dad.Send(kSampler, "VIAL 1;IVOL 10.0;STPT 14.00");

    // The prediction, from the same gradient, flow and path volumes.
    const fluid::FluidSettings path = fluid::DefaultFluidSettings();
    // Must describe the same conditions as the lines sent above, with fractions in place of
    // percent: COMP 10.0 is 0.10 here.
    sample::GradientProgram program;
    program.organicAt = {{0.0, 0.10}, {10.0, 0.90}};
    program.flowMlPerMin = 1.0;
    program.dwellVolumeMl = path.dwellVolumeMl;
    program.columnVolumeMl = path.column.VolumeMl();
    std::vector<double> predicted;
    for (const sample::Ingredient& ingredient : sample::StandardMix())
        predicted.push_back(sample::PredictRetentionMin(sample::Compounds()[ingredient.compound], program));
    // The apexes come out in order of time and are compared by index, so the predictions have to
    // be in that order too, and the last peak must fall within the run.
    ASSERT_TRUE(std::is_sorted(predicted.begin(), predicted.end()));
    ASSERT_LT(predicted.back(), 14.0);

    auto run = [&dad] {
        dad.Send(kSampler, "STRT");
        std::vector<Record> records;
        // Read as the host does, every second of the 14-minute run and a little after.
        for (int second = 0; second < 14 * 60 + 30; ++second) {
            dad.Wait(1);
            for (Record& record : dad.Drain()) records.push_back(std::move(record));
        }
        return records;
    };
    const std::vector<Record> mix = run();
    ASSERT_FALSE(mix.empty());
    EXPECT_EQ(mix.front().kind, "RD RUN");
    EXPECT_EQ(mix.back().kind, "RD OFF");
    // 254 nm is point 32 of 190, 192, ... 400.
    const auto apexes = Apexes(mix, 32, 5.0);
    ASSERT_EQ(apexes.size(), predicted.size());
    // The allowed 0.02 min are 1.2 s, enough for the period and the filter delay together.
    for (std::size_t i = 0; i < apexes.size(); ++i) {
        // The apex is read at the spectrum period (0.1 s) and behind the response filter (0.2 s).
        EXPECT_NEAR(apexes[i].first, predicted[i], 0.02) << sample::Compounds()[sample::StandardMix()[i].compound].name;
    }

    // The second run uses the same stack and gradient, so only the vial differs. The level is
    // lowered from 5 to 1 mAU to catch small traces of a peak as well.
    dad.Send(kSampler, "VIAL 2");
    const std::vector<Record> blank = run();
    EXPECT_TRUE(Apexes(blank, 32, 1.0).empty());
    EXPECT_TRUE(NothingRefused(dad.stack()));
    EXPECT_TRUE(dad.Events(kDad).empty());
}

TEST(DiodeArrayModel, ARestoredStackGoesOnStreamingTheSameSpectra) {
    ri1100::ScopedVirtualClock clock;
    DadStack first(clock.clock());
    first.Prepare(2, 10);
    first.Send(kPump, "AT:COMP:DEL;AT:COMP 0.00,10.0,0.0,0.0;AT:COMP 10.00,90.0,0.0,0.0");
    first.Send(kSampler, "VIAL 1;IVOL 10.0;STRT");
    first.Wait(150);
    // Emptied before saving, so that both stacks start with no records waiting and their lists can
    // be compared index by index.
    first.Drain();
    const std::string state = first.stack().SaveState();

    // Gets no Prepare: lamp, settings, running gradient and liquid path have to come from the
    // saved state.
    DadStack second(clock.clock());
    second.stack().RestoreState(state, 0);
    // Both stacks are on the same clock, so this one wait covers the second as well. 200 s at 200
    // ms give about 1000 spectra.
    first.Wait(200);
    const std::vector<Record> a = first.Drain(), b = second.Drain();
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 900u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].timeMs, b[i].timeMs);
        ASSERT_EQ(a[i].mau.size(), b[i].mau.size());
        // The restored liquid path holds its parcels to within rounding.
        for (std::size_t point = 0; point < a[i].mau.size(); ++point)
            EXPECT_NEAR(a[i].mau[point], b[i].mau[point], 2e-3);
    }
}

}  // namespace
