/*
 * Checks how detector scans become chromatograms and how these become an SVG plot. Synthetic
 * triangular spectra with known heights go either straight into ChromatogramBuilder or through an
 * mzML file and ChromatogramsOfRawFile; both give one signal per requested wavelength, in request
 * order, followed by the max plot. Scans are in AU and signals in mAU, and NaN marks a gap.
 * SampleChromatogramSvg is tested on hand-made signals, by searching its text, and NiceStep on its
 * own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app/batch/Chromatogram.h"
#include "host/rawdata/MzmlWriter.h"

namespace ri1100::batch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A scan from 200 to 300 nm every 2 nm whose absorbance (AU) is the wavelength's distance from `peakNm`,
// turned upside down: highest at peakNm.
std::vector<float> Wavelengths() {
    std::vector<float> nm;
    for (int w = 200; w <= 300; w += 2) nm.push_back(static_cast<float>(w));
    return nm;
}
// `scale` is the height at the peak. With peakNm 280 and scale 0.5, 254 nm gets 0.5 * (1 - 0.26) =
// 0.37 AU.
std::vector<float> Absorbance(float peakNm, float scale) {
    std::vector<float> au;
    for (const float nm : Wavelengths()) au.push_back(scale * (1.0f - std::fabs(nm - peakNm) / 100.0f));
    return au;
}

TEST(ChromatogramTest, WavelengthBandsAndTheMaxPlotFromScans) {
    // The band is 4 nm wide in total, so it reaches 2 nm to either side of each wavelength.
    ChromatogramBuilder builder({254, 201, 400}, 4.0);
    const std::vector<float> nm = Wavelengths();
    builder.AddScan(0.5, nm, Absorbance(254, 1.0f));
    builder.AddScan(0.6, nm, Absorbance(280, 0.5f));
    const std::vector<Signal>& signals = builder.Signals();
    ASSERT_EQ(signals.size(), 4u);
    EXPECT_EQ(signals[0].label, "254 nm");
    EXPECT_EQ(signals[3].label, "Max plot");
    EXPECT_THAT(signals[0].timeMin, ElementsAre(0.5, 0.6));
    // 252, 254 and 256 nm lie in the band: their mean, in mAU.
    EXPECT_NEAR(signals[0].values[0], 1000 * (0.98 + 1.0 + 0.98) / 3, 1e-3);
    // The band's wavelengths lie 28, 26 and 24 nm from the peak at 280, on average 26, which gives
    // 500 * 0.74 = 370 mAU.
    EXPECT_NEAR(signals[0].values[1], 500 * (1 - (28 + 26 + 24) / 300.0), 1e-3);
    // 201 nm: the band holds 200 and 202 nm.
    EXPECT_NEAR(signals[1].values[0], 1000 * (0.46 + 0.48) / 2, 1e-3);
    EXPECT_TRUE(std::isnan(signals[2].values[0])) << "a wavelength the scans do not cover is a gap";
    // The max plot takes each scan's highest value at whatever wavelength it occurs: 254 nm in the
    // first scan, 280 nm in the second.
    EXPECT_NEAR(signals[3].values[0], 1000.0, 1e-3);
    EXPECT_NEAR(signals[3].values[1], 500.0, 1e-3);

    // A scan of non-finite values leaves gaps, not zeros.
    const std::vector<float> bad(nm.size(), std::nanf(""));
    builder.AddScan(0.7, nm, bad);
    EXPECT_TRUE(std::isnan(builder.Signals()[0].values[2]));
    EXPECT_TRUE(std::isnan(builder.Signals()[3].values[2]));
}

TEST(ChromatogramTest, ARawFileReadsBackIntoTheSameChromatograms) {
    // The process id keeps test processes running at the same time from sharing a file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ri1100-chromatogram-" + std::to_string(::getpid()) + ".mzML");
    std::filesystem::remove(path);
    std::string error;
    {
        // The writer lives in an inner scope, so it is finished and destroyed before the file is
        // read.
        auto writer = rawdata::MzmlFileWriter::Create(path.string(), {}, error);
        ASSERT_TRUE(writer) << error;
        const std::vector<float> nm = Wavelengths();
        for (int i = 0; i < 3; ++i) {
            const std::vector<float> au = Absorbance(254, 0.1f * static_cast<float>(i + 1));
            ASSERT_TRUE(writer->AddScan({0.01f * static_cast<float>(i), nm, au}));
        }
        ASSERT_TRUE(writer->Finish());
    }
    const std::vector<Signal> signals = ChromatogramsOfRawFile(path.string(), {254}, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(signals.size(), 2u);
    ASSERT_EQ(signals[1].values.size(), 3u);
    // With one wavelength requested, index 1 is the max plot; the third scan peaks at 0.3 AU,
    // hence 300 mAU.
    EXPECT_NEAR(signals[1].values[2], 300.0, 1e-3);
    EXPECT_NEAR(signals[0].timeMin[1], 0.01, 1e-6);
    std::filesystem::remove(path);

    // The file is gone now, and error was still empty after the successful read, so the message
    // must come from this call.
    EXPECT_THAT(ChromatogramsOfRawFile(path.string(), {254}, error), ::testing::IsEmpty());
    EXPECT_THAT(error, Not(""));
}

TEST(ChromatogramTest, ThePlotHoldsEverySeriesEscapedTextAndItsProvenance) {
    Signal wavelength{"254 nm", {0, 1, 2, 3, 4}, {0, 10, std::nan(""), 40, 5}};
    Signal maxPlot{"Max plot", {0, 1, 2, 3, 4}, {1, 12, 30, 45, 6}};
    // The pump has its own time points, fewer than the signals have.
    PumpSeries pump{{0, 2, 4}, {120, 180, 150}, {5, 50, 95}};
    Provenance provenance{"Std <1> & \"mix\"", "2026-12-23 19:40", "simulator (built in)", "gradient", "x60",
                          "Std-1.mzML"};
    Peak peak;
    // The peak sits on the wavelength's point at 3 min, whose value is 40.
    peak.retentionMin = 3.0;
    peak.height = 40;
    const std::string svg = SampleChromatogramSvg({wavelength, maxPlot}, pump, provenance, {peak});

    EXPECT_THAT(svg, HasSubstr("Std &lt;1&gt; &amp; &quot;mix&quot;"));
    EXPECT_THAT(svg, Not(HasSubstr("<1>")));
    EXPECT_THAT(svg, HasSubstr("2026-12-23 19:40"));
    EXPECT_THAT(svg, HasSubstr("simulator (built in)"));
    EXPECT_THAT(svg, HasSubstr("method gradient"));
    EXPECT_THAT(svg, HasSubstr("speed x60"));
    EXPECT_THAT(svg, HasSubstr(">3.00</text>")) << "the peak is marked with its retention time";
    // The gap splits the wavelength's line in two; the max-plot, pressure and %B are one line each.
    EXPECT_EQ(Count(svg, "<polyline"), 5u);
    EXPECT_EQ(Count(svg, "<svg"), 1u);
    EXPECT_EQ(Count(svg, "</svg>"), 1u);
    EXPECT_THAT(svg, Not(HasSubstr("<script")));
}

TEST(ChromatogramTest, DegenerateDataStillGivesAPlotWithFiniteCoordinates) {
    // In order: no signal, a signal without points, a single point (no time range), equal values
    // (no value range), and only gaps. Scaling by a zero range would put nan or inf into the
    // coordinates.
    const std::vector<std::vector<Signal>> cases = {
        {},
        {{"254 nm", {}, {}}},
        {{"254 nm", {2}, {5}}},
        {{"254 nm", {0, 1}, {3, 3}}},
        {{"254 nm", {0, 1}, {std::nan(""), std::nan("")}}},
    };
    for (const std::vector<Signal>& signals : cases) {
        const std::string svg = SampleChromatogramSvg(signals, {}, {});
        // The whole SVG is searched, so a fixed label or attribute containing "nan" or "inf" would
        // fail here as well.
        EXPECT_THAT(svg, Not(HasSubstr("nan")));
        EXPECT_THAT(svg, Not(HasSubstr("inf")));
        EXPECT_THAT(svg, HasSubstr("</svg>"));
    }
}

TEST(ChromatogramTest, NiceStepsAreOneTwoOrFiveTimesAPowerOfTen) {
    // The arguments are a range and the number of steps wanted. The step is the first nice one not
    // below their quotient: 17 / 8 = 2.125 gives 5, and 1500 / 6 = 250 gives 500.
    EXPECT_DOUBLE_EQ(NiceStep(10, 10), 1);
    EXPECT_DOUBLE_EQ(NiceStep(17, 8), 5);
    EXPECT_DOUBLE_EQ(NiceStep(0.3, 6), 0.05);
    EXPECT_DOUBLE_EQ(NiceStep(1500, 6), 500);
    // An empty range has no quotient to round up, so the step falls back to 1.
    EXPECT_DOUBLE_EQ(NiceStep(0, 6), 1);
}

}  // namespace
}  // namespace ri1100::batch
