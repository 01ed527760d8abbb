/*
 * Checks a UV detector that reports a single signal on request, in a stack with a pump and a
 * sampler on a virtual clock. Prepare lights the lamp and sets up a gradient and a vial. The test
 * then chooses wavelength and response, and Chromatogram injects and polls the signal into a trace
 * of time and absorbance. Apexes finds the peaks, which are compared with predicted retention
 * times, and blank runs show how the baseline follows the solvent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/Clock.h"
#include "sim/Sample.h"
#include "sim/Stack.h"
#include "sim/models/UVDetectorModel.h"
#include "sim/testing/SimTestSupport.h"

using namespace ri1100::sim;

namespace {

constexpr int kPump = 0, kSampler = 1, kUV = 2;

// Pump, sampler and UV detector on the virtual clock.
class UVStack {
public:
    UVStack()
        : stack_(std::vector<ri1100::ModuleIdentity>{
              {"G1311A", "DE1 pump"}, {"G1329A", "DE2 sampler"}, {"G1314A", "JP3 vwd"}}) {
        for (int module : {kPump, kSampler, kUV}) EXPECT_TRUE(stack_.Open(module, "IN"));
    }
    std::string Send(int module, const std::string& line) {
        EXPECT_TRUE(stack_.Write(module, "IN", line));
        return stack_.ReadLine(module, "IN").value_or("<nothing>");
    }
    std::string UV(const std::string& line) { return Send(kUV, line); }
    void Wait(double seconds) {
        clock_.clock().Advance(static_cast<std::int64_t>(std::llround(seconds * 1000)));
        stack_.Advance();
    }
    // Cuts off a prefix of fixed length and does not check it. A reply that leaves no number there
    // makes stod throw and ends the test.
    double Signal() { return std::stod(UV("ACT:SIG1?").substr(std::string("RA 0000 ACT:SIG1 ").size())); }
    // Lamp lit and warm, 10 % acetonitrile at 1 ml/min through an equilibrated column, a 10-minute gradient
    // to 90 % set up, vial and volume chosen.
    void Prepare(int vial) {
        // Wavelength and response are left to the caller, who must send them between this and
        // Chromatogram.
        UV("LAMP 1");
        Send(kPump, "FLOW 1.000;COMP 10.0,0.0,0.0;STPT 12.00;PUMP 1");
        Send(kPump, "AT:COMP:DEL;AT:COMP 0.00,10.0,0.0,0.0;AT:COMP 10.00,90.0,0.0,0.0");
        Send(kSampler, "IVOL 10.0;STPT 12.00;VIAL " + std::to_string(vial));
        Wait(UVDetectorModel::kWarmUpMs / 1000.0 + 300);
    }
    // Injects and polls the signal every `everyS` seconds for `minutes`: (run time min, mAU).
    std::vector<std::pair<double, double>> Chromatogram(double minutes, double everyS = 0.5) {
        Send(kSampler, "STRT");
        // The injection cycle: needle to the vial, draw, back to the seat, valve.
        std::vector<std::pair<double, double>> trace;
        double runMin = 0;
        // "PRERUN," contains "RUN," too, so the second condition is needed to keep waiting until
        // the run has really begun. Steps of 10 ms fix its start closely enough for the retention
        // times.
        while (UV("STAT?").find("RUN,") == std::string::npos || UV("STAT?").find("PRERUN") != std::string::npos)
            Wait(0.01);
        while (runMin < minutes) {
            Wait(everyS);
            // The run time is counted here and not asked for, so it is only as good as the start
            // found above.
            runMin += everyS / 60.0;
            trace.emplace_back(runMin, Signal());
        }
        return trace;
    }
    Stack& stack() { return stack_; }

private:
    // Declared before the stack, so that the virtual clock is in place when the stack is built and
    // is still there when it is destroyed.
    ri1100::ScopedVirtualClock clock_;
    Stack stack_;
};

// Run times of the local maxima above a level.
std::vector<std::pair<double, double>> Apexes(const std::vector<std::pair<double, double>>& trace, double level) {
    std::vector<std::pair<double, double>> apexes;
    // Leaves out two points at each end. An apex must be strictly higher than both neighbours on
    // either side, so a flat top is not counted.
    for (std::size_t i = 2; i + 2 < trace.size(); ++i) {
        bool apex = trace[i].second > level;
        for (std::size_t j = i - 2; j <= i + 2 && apex; ++j) apex = j == i || trace[j].second < trace[i].second;
        if (apex) apexes.push_back(trace[i]);
    }
    return apexes;
}

TEST(UVDetectorModel, TakesTheDriversLinesAndAnswersItsStatusQuery) {
    UVStack uv;
    EXPECT_EQ(uv.UV("IDN?"), "RA 0000 IDN G1314A,JP3 vwd");
    EXPECT_EQ(uv.UV("ACT:LAMP?;STAT?;ACT:NRDY?!"), "RA 0000 ACT:LAMP 0;STAT PRERUN, NOT_READY, NO_ERROR;ACT:NRDY 2048");
    EXPECT_EQ(uv.UV("SIG1 254;PKWD 2;AAT1 10;AZE1 5!"), "RA 0000 SIG1 254;PKWD 2;AAT1 10;AZE1 5");
    EXPECT_EQ(uv.UV("LAMP 1"), "RA 0000 LAMP 1");
    EXPECT_EQ(uv.UV("ACT:LAMP?;STAT?;ACT:NRDY?!"), "RA 0000 ACT:LAMP 1;STAT PRERUN, NOT_READY, NO_ERROR;ACT:NRDY 512");
    uv.Wait(UVDetectorModel::kIgnitionMs / 1000.0);
    EXPECT_EQ(uv.UV("ACT:NRDY?"), "RA 0000 ACT:NRDY 1280");  // warm-up, and the balance once lit
    uv.Wait(UVDetectorModel::kWarmUpMs / 1000.0);
    EXPECT_EQ(uv.UV("ACT:LAMP?;STAT?;ACT:NRDY?!"), "RA 0000 ACT:LAMP 1;STAT PRERUN, READY, NO_ERROR;ACT:NRDY 0");
    // Commands in one line are carried out in order: the query already sees the balance that PREP
    // has started.
    EXPECT_EQ(uv.UV("PREP;ACT:NRDY?"), "RA 0000 PREP;ACT:NRDY 256");
    EXPECT_EQ(uv.UV("LAMP 0;ACT:LAMP?"), "RA 0000 LAMP 0;ACT:LAMP 0");
    for (const char* line : {"SIG1 190;PKWD 0;AAT1 0;AZE1 0!", "SIG1 600;PKWD 7;AAT1 12;AZE1 100!"})
        EXPECT_EQ(uv.UV(line).rfind("RA 0000 ", 0), 0u) << line;
    EXPECT_TRUE(NothingRefused(uv.stack()));
}

TEST(UVDetectorModel, RefusesSettingsOutsideThePublishedRangesWithAReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"SIG1 189", "outside 190 to 600"}, {"SIG1 601", "outside 190 to 600"}, {"SIG1 254.5", "not a whole number"},
        {"PKWD 8", "outside 0 to 7"},       {"PKWD -1", "outside 0 to 7"},      {"AAT1 13", "outside 0 to 12"},
        {"AZE1 101", "outside 0 to 100"},   {"LAMP 2", "outside 0 to 1"},       {"ACT:LAMP 1", "cannot be set"},
    };
    for (const auto& [line, reason] : cases) {
        // A new stack for each case keeps the count of refusals at exactly one.
        UVStack uv;
        EXPECT_EQ(uv.UV(line).rfind("RA 0001 ", 0), 0u) << line;
        const auto refusals = uv.stack().Refusals();
        ASSERT_EQ(refusals.size(), 1u) << line;
        EXPECT_NE(refusals[0].refusal.reason.find(reason), std::string::npos)
            << line << ": " << refusals[0].refusal.reason;
    }
}

TEST(UVDetectorModel, SeesTheStandardMixAtThePredictedTimesThroughItsResponseFilter) {
    // Flow and dwell volume stay at the program's defaults, so the prediction holds only while
    // these agree with the 1 ml/min and the path of the stack.
    sample::GradientProgram program;
    program.organicAt = {{0.0, 0.10}, {10.0, 0.90}};
    program.columnVolumeMl = fluid::DefaultFluidSettings().column.VolumeMl();
    std::vector<double> predicted;
    for (const sample::Ingredient& ingredient : sample::StandardMix())
        predicted.push_back(sample::PredictRetentionMin(sample::Compounds()[ingredient.compound], program));

    UVStack fast;
    fast.Prepare(1);
    fast.UV("SIG1 254;PKWD 0");
    const auto sharp = Apexes(fast.Chromatogram(12), 5.0);
    // The peaks are matched by index, so their number has to be right first.
    ASSERT_EQ(sharp.size(), predicted.size());
    for (std::size_t i = 0; i < sharp.size(); ++i) EXPECT_NEAR(sharp[i].first, predicted[i], 0.02) << i;

    // An 8-second response smears the first, narrowest peak: lower and later.
    UVStack slow;
    // A second stack with the same injection, so that only the response differs. Three minutes are
    // enough, because just the first peak is compared.
    slow.Prepare(1);
    slow.UV("SIG1 254;PKWD 7");
    const auto smeared = Apexes(slow.Chromatogram(3), 5.0);
    ASSERT_FALSE(smeared.empty());
    // The filter spreads the same peak over more time: its top must lose over 40 % and come at
    // least 0.01 min, or 0.6 s, later.
    EXPECT_LT(smeared[0].second, 0.6 * sharp[0].second);
    EXPECT_GT(smeared[0].first, sharp[0].first + 0.01);
    EXPECT_TRUE(NothingRefused(fast.stack()));
}

TEST(UVDetectorModel, ABlanksBaselineFollowsTheGradientOnlyAtLowWavelengths) {
    auto drift = [](int nm) {
        UVStack uv;
        sample::SampleSettings samples;
        samples.blankVials = {7};
        uv.stack().SetSampleSettings(samples);
        uv.Prepare(7);
        uv.UV("SIG1 " + std::to_string(nm) + ";PKWD 4");
        // One reading every 6 s is enough for a slow drift; the result is the last reading minus
        // the first.
        const auto trace = uv.Chromatogram(11, 6);
        // The check for peaks counts only from 230 nm up. Below that the solvent itself moves the
        // baseline by far more than the 1 mAU level.
        EXPECT_TRUE(Apexes(trace, 1.0).empty() || nm < 230) << nm;
        return trace.back().second - trace.front().second;
    };
    EXPECT_GT(drift(195), 50.0);
    EXPECT_LT(std::abs(drift(254)), 1.0);
}

}  // namespace
