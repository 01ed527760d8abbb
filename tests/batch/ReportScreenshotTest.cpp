// The batch report as a browser draws it: a headless Chromium takes a screenshot of a report with one run's
// chromatogram, and the picture must show the plot's lines in their colours across the plot, not an empty
// or broken page. Skipped when no chromium is installed (Debian's package "chromium").
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/batch/BatchReport.h"
#include "app/batch/Chromatogram.h"
#include "app/batch/Peaks.h"

namespace ri1100::batch {
namespace {

namespace fs = std::filesystem;

// A decoded picture without alpha. DecodePng fills it and SpreadOf reads it pixel by pixel.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, row after row
    // No range check: x and y must lie inside the picture. At width 1100, pixel (5, 2) starts at
    // byte (2 · 1100 + 5) · 3 = 6615. The cast makes the product 64 bits wide on a 64-bit
    // platform.
    const std::uint8_t* At(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// Each byte passes through uint8_t first, because a plain char may be signed and a byte such as
// 0x89 would then spread its sign bit over the higher ones. The bytes 00 00 04 4C give 1100. The
// caller makes sure that at + 3 is inside the string.
std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3]));
}

// PNG's Paeth predictor: of left (a), above (b) and above left (c), the one nearest to a + b - c.
// Ties must go to a, then b, then c, or the decoded bytes drift from the encoder's. With a = 10, b
// = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is returned.
int Paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// An 8-bit RGB or RGBA PNG without interlacing, as Chromium writes its screenshots; nothing otherwise.
std::optional<Image> DecodePng(const std::string& file) {
    // The eight signature bytes hold no zero, so comparing with a C string covers them all.
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
    Image image;
    int channels = 0;
    std::string compressed;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC: 12 bytes besides the
    // data. The CRC is stepped over without being compared.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = BigEndian32(file, at);
        const std::string type = file.substr(at + 4, 4);
        // A chunk that claims more data than the file holds ends the decoding before its data is
        // read.
        if (at + 12 + length > file.size()) return std::nullopt;
        const std::size_t data = at + 8;
        // Within the header, width is at byte 0, height at 4, bit depth at 8, colour type at 9 (2
        // is RGB, 6 is RGBA) and the interlace method at 12.
        if (type == "IHDR") {
            image.width = static_cast<int>(BigEndian32(file, data));
            image.height = static_cast<int>(BigEndian32(file, data + 4));
            const int depth = static_cast<std::uint8_t>(file[data + 8]),
                      colour = static_cast<std::uint8_t>(file[data + 9]);
            if (depth != 8 || (colour != 2 && colour != 6) || file[data + 12] != 0) return std::nullopt;
            channels = colour == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            // The IDAT chunks are pieces of one zlib stream, so they are joined in file order and
            // inflated once.
            compressed.append(file, data, length);
        }
        at += 12 + length;
    }
    // channels stays 0 when no header chunk was met; a width or height beyond the range of int
    // turns negative in the cast and is refused here too.
    if (channels == 0 || image.width <= 0 || image.height <= 0) return std::nullopt;
    const std::size_t stride = static_cast<std::size_t>(image.width) * channels;
    // Each row carries one filter byte ahead of its pixels: 1100 RGBA pixels take 4401 bytes, and
    // 2400 such rows 10,562,400.
    std::vector<std::uint8_t> raw((stride + 1) * static_cast<std::size_t>(image.height));
    // Goes in as the room in raw and comes back as the bytes written; a stream that inflates to
    // less than the full picture is refused below.
    uLongf size = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                   static_cast<uLong>(compressed.size())) != Z_OK ||
        size != raw.size())
        return std::nullopt;
    std::vector<std::uint8_t> pixels(stride * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &pixels[y * stride];
        // Points at the row above as already decoded, not as filtered, so rows must be worked from
        // top to bottom.
        const std::uint8_t* up = y > 0 ? &pixels[(y - 1) * stride] : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            // "Left" is the same channel one pixel back, hence channels bytes, not one. Neighbours
            // outside the picture count as 0.
            const int a = i >= static_cast<std::size_t>(channels) ? out[i - channels] : 0;
            const int b = up != nullptr ? up[i] : 0;
            const int c = up != nullptr && i >= static_cast<std::size_t>(channels) ? up[i - channels] : 0;
            int predicted = 0;
            switch (filter) {
            case 0:
                predicted = 0;
                break;
            case 1:
                predicted = a;
                break;
            case 2:
                predicted = b;
                break;
            case 3:
                predicted = (a + b) / 2;
                break;
            case 4:
                predicted = Paeth(a, b, c);
                break;
            default:
                return std::nullopt;
            }
            // Filtering works modulo 256, and the cast does the wrap: 250 + 10 becomes 4.
            out[i] = static_cast<std::uint8_t>(in[i] + predicted);
        }
    }
    image.rgb.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
    // Steps by whole pixels and copies three bytes of each, which drops the alpha of an RGBA
    // picture.
    for (std::size_t p = 0; p < pixels.size(); p += channels)
        image.rgb.insert(image.rgb.end(), pixels.begin() + static_cast<std::ptrdiff_t>(p),
                         pixels.begin() + static_cast<std::ptrdiff_t>(p) + 3);
    return image;
}

// The pixels near a colour (anti-aliasing blends a line's edges): how many, and how far they reach
// across the picture.
struct ColourSpread {
    long pixels = 0;
    // With no matching pixel, rightmost - leftmost is far below zero, so a test for a minimum
    // width fails as it should.
    int leftmost = 1 << 30, rightmost = -1;
};
ColourSpread SpreadOf(const Image& image, int r, int g, int b) {
    ColourSpread spread;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = image.At(x, y);
            // The three channel differences are summed: 10 off in each makes 30 and still counts,
            // while white is 471 away from the blue (31, 95, 168).
            if (std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b) > 40) continue;
            ++spread.pixels;
            spread.leftmost = std::min(spread.leftmost, x);
            spread.rightmost = std::max(spread.rightmost, x);
        }
    return spread;
}

// The first of the two paths that exists, or an empty string, on which the test skips itself.
std::string Chromium() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(candidate)) return candidate;
    return "";
}

// A run of the standard mix: three Gaussian peaks at 254 nm on a flat baseline, a pump trace beneath.
RunResult SampleRun() {
    ChromatogramBuilder builder({254});
    const std::vector<float> nm = {250, 252, 254, 256, 258};
    // One scan a second from 0 to 9.98 min. A sigma of 0.05 min is 3 s, so a peak is about 7 scans
    // wide at half height.
    for (int i = 0; i < 600; ++i) {
        const double t = i / 60.0;
        // A small sine stands in for noise and makes each run of the test the same; the lowest
        // peak, 0.2, is 400 times its amplitude.
        double au = 0.0005 * std::sin(i * 1.7);
        for (const auto& [at, height] : {std::pair{1.6, 0.3}, std::pair{4.2, 0.5}, std::pair{7.5, 0.2}})
            au += height * std::exp(-0.5 * std::pow((t - at) / 0.05, 2));
        // All five wavelengths get the same value, which is why the max-plot lies on the 254 nm
        // trace.
        builder.AddScan(t, nm, std::vector<float>(nm.size(), static_cast<float>(au)));
    }
    PumpSeries pump;
    // 101 points from 0 to 10 min: %B climbs from 5 to 95, so its line should cross the whole
    // plot.
    for (int i = 0; i <= 100; ++i) {
        pump.timeMin.push_back(i / 10.0);
        pump.pressureBar.push_back(150 + 20 * std::sin(i / 10.0));
        pump.percentB.push_back(5 + 0.9 * i);
    }
    RunResult run;
    run.run.name = "Std mix 5 ul";
    run.run.rawFile = "Std mix 5 ul.mzML";
    run.run.method = "gradient";
    run.run.vial = "1";
    run.run.injectionVolume = 5;
    run.run.injection = run.run.injections = 1;
    run.outcome = RunOutcome::Done;
    const Signal& signal = builder.Signals().front();
    // Only the peaks are kept; a search that failed would show as a count other than the three the
    // test asserts.
    run.peaks = FindPeaks(signal.timeMin, signal.values).peaks;
    run.peakSignal = signal.label;
    run.chromatogramSvg =
        SampleChromatogramSvg(builder.Signals(), pump,
                              {"Std mix 5 ul", "today", "simulator", "gradient", "x500", run.run.rawFile}, run.peaks);
    return run;
}

TEST(ReportScreenshot, ABrowserDrawsTheChromatogramAndThePumpTraceOfTheReport) {
    const std::string chromium = Chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    std::string pattern = (fs::temp_directory_path() / "report-shot-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so pattern must be a writable string
    // and folder is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;

    BatchInfo batch;
    batch.title = "standard-mix.csv";
    batch.methods = {{"gradient", "Pump\n  Flow 1.000 ml/min\n"}};
    const RunResult run = SampleRun();
    ASSERT_EQ(run.peaks.size(), 3u);
    const std::string html = BatchReportHtml(batch, {run});
    // The temporary stream is closed at the end of this statement, so the page is completely on
    // disk before the browser opens it.
    std::ofstream(folder / "report.html") << html;
    const fs::path png = folder / "report.png";
    // timeout ends a browser that hangs and gives a non-zero status, which fails the assertion
    // below. The profile lies in the temporary folder, so the run leaves the user's own browser
    // profile alone. Paths stand in single quotes for the shell.
    const std::string command =
        "timeout 120 '" + chromium + "' --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir='" +
        (folder / "profile").string() + "' --screenshot='" + png.string() + "' --window-size=1100,2400 'file://" +
        (folder / "report.html").string() + "' > '" + (folder / "chromium.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << std::ifstream(folder / "chromium.log").rdbuf();
    std::ifstream in(png, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A missing screenshot leaves bytes empty, which DecodePng turns down at its signature check.
    const std::optional<Image> image = DecodePng(bytes.str());
    ASSERT_TRUE(image.has_value()) << "the screenshot is not a PNG this test reads";
    SCOPED_TRACE("the screenshot: " + png.string());
    EXPECT_EQ(image->width, 1100);

    // The 254 nm trace and the pressure (blue) and %B (orange) run across the plots' width (760 px of the
    // 900 px picture, 0 to 10 min); the max-plot (grey, dashed) lies on the 254 nm trace here and is left out.
    const ColourSpread signal = SpreadOf(*image, 0x1f, 0x5f, 0xa8);
    const ColourSpread percentB = SpreadOf(*image, 0xe8, 0x73, 0x1a);
    // Count and reach are tested together: the count asks for more than a few stray pixels, the
    // reach for a line that spans over 700 of the 760 px.
    EXPECT_GT(signal.pixels, 600);
    EXPECT_GT(signal.rightmost - signal.leftmost, 700);
    EXPECT_GT(percentB.pixels, 150);
    EXPECT_GT(percentB.rightmost - percentB.leftmost, 700);
    std::error_code ignored;
    // After a failure the folder stays, with the report, the browser's log and any screenshot for
    // inspection. An error while removing it does not fail the test.
    if (!HasFailure()) fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace ri1100::batch
