/*
 * Prints what a raw data file holds, plots it as an SVG and completes a file whose writing was cut
 * off. AddRawCommands binds the command line to InfoCommand and RecoverCommand, which resolve the
 * file name, call the raw file reader and turn failures into an exception with exit code 1. For a
 * plot, RawFilePlotSvg reads the file a second time, feeding the scans to a chromatogram builder
 * and keeping the one nearest the requested time. It checks the request against the file before
 * drawing anything. Panel then maps data values to page positions, using the axes that AxisOver
 * makes.
 */
#include "app/RawCommands.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <sstream>

#include "app/AppContext.h"
#include "app/ExitCodes.h"
#include "app/RunFiles.h"
#include "app/batch/Chromatogram.h"
#include "host/DataDirectory.h"
#include "host/Log.h"
#include "host/StringF.h"
#include "host/rawdata/MzmlWriter.h"

namespace ri1100::app {

namespace {

// Since this cannot return, callers need no return after it, and the Failed case in RecoverCommand
// does not run on into the next case.
[[noreturn]] void Fail(const std::string& message) { throw CLI::RuntimeError(message, 1); }

// A raw file named on the command line: as given, else from the data directory's data/ folder.
std::string ResolveRawFile(const std::string& file) {
    // A name with a directory part is returned even when nothing is there, so ../run.mzML is not
    // looked for in the data folder.
    if (std::filesystem::exists(file) || std::filesystem::path(file).has_parent_path()) return file;
    const std::string stored = DataSubdirectory("data") + "/" + file;
    // A bare name found in neither place comes back as typed. One found in both places means the
    // file in the working directory.
    return std::filesystem::exists(stored) ? stored : file;
}

// --- The plot --------------------------------------------------------------------------------------------

// Colours of the chromatograms in order; the max-plot in grey, dashed.
constexpr const char* kColours[] = {"#1f5fa8", "#d62728", "#2e9e44", "#8a55b5", "#e8731a", "#17becf"};
constexpr const char* kMaxPlotColour = "#7f7f7f";
// RawFilePlotSvg recognises the max-plot by comparing this text with the labels of the builder's
// signals. If they differed, the max-plot would be drawn solid in one of the ordinary colours.
constexpr const char* kMaxPlotLabel = "Max plot";

std::string Coordinate(double value) { return CStringF::Format("%.1f", value); }

// An axis from a round tick at or below the data to one at or above it.
struct Axis {
    double start = 0, end = 1, step = 1;
};

// Widens the range outwards to whole multiples of the step, so that grid lines fall on round
// values and the data stay inside the frame. With a step of 2, data from 0.3 to 12.3 get an axis
// from 0 to 14.
Axis AxisOver(double low, double high, int ticks) {
    // The negated test also catches NaN and the reversed infinities of an empty ValueRange; both
    // give the axis 0 to 1.
    if (!(low <= high)) low = 0, high = 1;
    // A constant series has no extent to divide into ticks, so a flat 5 is treated as 5 to 6.
    if (high - low < 1e-9) high = low + 1;
    Axis axis;
    axis.step = batch::NiceStep(high - low, ticks);
    axis.start = std::floor(low / axis.step) * axis.step;
    axis.end = std::ceil(high / axis.step) * axis.step;
    // Panel divides by end minus start, so the two must differ.
    if (axis.end <= axis.start) axis.end = axis.start + axis.step;
    return axis;
}

// One panel of the plot: its place on the page and its two axes.
struct Panel {
    double left, top, width, height;
    Axis x, y;
    // With left 70, width 800 and an axis from 0 to 20, the value 5 lands at 270. Values beyond
    // the axis are not clipped.
    double X(double value) const { return left + (value - x.start) / (x.end - x.start) * width; }
    // SVG counts y downwards, so the scaled value is subtracted from the panel's bottom edge.
    double Y(double value) const { return top + height - (value - y.start) / (y.end - y.start) * height; }
};

// Grid, tick labels, frame and axis titles of a panel.
void DrawPanel(std::ostringstream& svg, const Panel& panel, const std::string& xTitle, const std::string& yTitle) {
    // The small allowance keeps the last grid line and its label when repeated adding of the step
    // lands just above the axis end.
    for (double x = panel.x.start; x <= panel.x.end + panel.x.step * 1e-6; x += panel.x.step)
        svg << "<line x1=\"" << Coordinate(panel.X(x)) << "\" y1=\"" << panel.top << "\" x2=\""
            << Coordinate(panel.X(x)) << "\" y2=\"" << panel.top + panel.height << "\" stroke=\"#e5e5e5\"/>\n<text x=\""
            << Coordinate(panel.X(x)) << "\" y=\"" << panel.top + panel.height + 15 << "\" text-anchor=\"middle\">"
            << CStringF::Format("%g", x) << "</text>\n";
    for (double y = panel.y.start; y <= panel.y.end + panel.y.step * 1e-6; y += panel.y.step)
        svg << "<line x1=\"" << panel.left << "\" y1=\"" << Coordinate(panel.Y(y)) << "\" x2=\""
            << panel.left + panel.width << "\" y2=\"" << Coordinate(panel.Y(y)) << "\" stroke=\"#e5e5e5\"/>\n<text x=\""
            << panel.left - 6 << "\" y=\"" << Coordinate(panel.Y(y) + 4) << "\" text-anchor=\"end\">"
            << CStringF::Format("%g", y) << "</text>\n";
    svg << "<rect x=\"" << panel.left << "\" y=\"" << panel.top << "\" width=\"" << panel.width << "\" height=\""
        << panel.height << "\" fill=\"none\" stroke=\"#333\"/>\n"
        << "<text x=\"" << panel.left + panel.width / 2 << "\" y=\"" << panel.top + panel.height + 32
        << "\" text-anchor=\"middle\">" << EscapeXml(xTitle) << "</text>\n"
        << "<text transform=\"translate(18," << panel.top + panel.height / 2
        << ") rotate(-90)\" text-anchor=\"middle\">" << EscapeXml(yTitle) << "</text>\n";
}

// A series as polylines; a value that is not finite starts a new line.
void DrawSeries(std::ostringstream& svg, const Panel& panel, const std::vector<double>& xs,
                const std::vector<double>& ys, const char* colour, bool dashed) {
    std::string points;
    auto flush = [&] {
        if (points.empty()) return;
        svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"" << (dashed ? "1.2" : "1.6") << "\""
            << (dashed ? " stroke-dasharray=\"5 3\"" : "") << " points=\"" << points << "\"/>\n";
        points.clear();
    };
    for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
        // The values 1, 2, NaN, 4, 5 give two polylines of two points each, with a visible gap
        // between them.
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) {
            flush();
            continue;
        }
        points += Coordinate(panel.X(xs[i])) + "," + Coordinate(panel.Y(ys[i])) + " ";
    }
    // The last stretch has no gap after it to trigger the flush.
    flush();
}

// The limits start reversed, so the first finite value sets both. With nothing added, low stays
// above high, which AxisOver reads as no data.
struct ValueRange {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    void Add(double value) {
        if (!std::isfinite(value)) return;
        low = std::min(low, value);
        high = std::max(high, value);
    }
};

void InfoCommand(const std::string& file, const std::string& svgFile, const RawPlotRequest& plot) {
    StartHost();  // the data directory only: no instrument is contacted
    const std::string path = ResolveRawFile(file);
    const RawFileSummary summary = ReadRawFile(path);
    if (!summary.readable) Fail(summary.error);
    std::cout << RawFileInfoText(path, summary);
    // The summary is already printed here, so a plot that fails still leaves it on the output,
    // although the command then ends with exit code 1.
    if (svgFile.empty()) return;
    std::string error;
    const std::string svg = RawFilePlotSvg(path, plot, error);
    if (svg.empty()) Fail("no plot written: " + error);
    if (!WritePlot(svgFile, svg, error)) Fail("the plot " + svgFile + " was not written: " + error);
    LogFileWritten(svgFile, "raw data plot");
    std::cout << "Plot:         " << svgFile << "\n";
}

void RecoverCommand(const std::string& file) {
    // Starting the host provides the data directory in which ResolveRawFile may look, so it comes
    // first.
    StartHost();
    const std::string path = ResolveRawFile(file);
    const RawFileRecovery recovery = RecoverRawFile(path);
    switch (recovery.outcome) {
    case RawFileRecovery::Outcome::Failed:
        Fail(recovery.error);
    case RawFileRecovery::Outcome::AlreadyComplete:
        std::cout << path << ": complete already, " << recovery.scansKept << " scans; nothing changed\n";
        return;
    case RawFileRecovery::Outcome::Recovered:
        std::cout << path << ": recovered, " << recovery.scansKept << " scans kept";
        if (recovery.scansDropped > 0) std::cout << ", " << recovery.scansDropped << " damaged or cut short dropped";
        std::cout << "\n";
        return;
    }
}

}  // namespace

std::string RawFileInfoText(const std::string& path, const RawFileSummary& summary) {
    std::ostringstream text;
    text << "File:         " << path << "\n";
    text << "Scans:        " << summary.scans;
    // The declared count appears only when the file was finished and the count differs from the
    // scans read, as in 118 (the file says 120).
    if (summary.checksum != RawChecksumState::Unfinished && summary.declaredScans != summary.scans)
        text << " (the file says " << summary.declaredScans << ")";
    text << "\n";
    if (summary.scans > 0) {
        text << "Time:         " << CStringF::Format("%.4f", summary.firstTimeMin) << " to "
             << CStringF::Format("%.4f", summary.lastTimeMin) << " min\n";
    }
    if (summary.hasWavelengths) {
        text << "Wavelengths:  " << CStringF::Format("%.1f", summary.lowestWavelengthNm) << " to "
             << CStringF::Format("%.1f", summary.highestWavelengthNm) << " nm\n";
    }
    // One end other than zero is enough to show the window; 0 to 0 counts as not given.
    if (summary.run.windowStartNm != 0 || summary.run.windowEndNm != 0)
        text << "Window:       " << summary.run.windowStartNm << " to " << summary.run.windowEndNm << " nm\n";
    if (!summary.run.startTimeStamp.empty()) text << "Started:      " << summary.run.startTimeStamp << "\n";
    if (summary.damagedScans > 0) text << "Damaged:      " << summary.damagedScans << " spectra do not decode\n";
    if (summary.truncatedScan) text << "Cut short:    the last spectrum is incomplete\n";
    text << "Checksum:     " << RawChecksumStateName(summary.checksum);
    if (summary.checksum == RawChecksumState::Unfinished) text << " (lc1100 raw recover makes it whole)";
    text << "\n";
    if (summary.checksum != RawChecksumState::Unfinished)
        text << "Index:        " << (summary.indexMatches ? "matches the spectra" : "does not match the spectra")
             << "\n";
    return text.str();
}

std::string RawFilePlotSvg(const std::string& path, const RawPlotRequest& request, std::string& error) {
    batch::ChromatogramBuilder chromatograms(request.wavelengthsNm);
    RawScan spectrum;
    double spectrumDistance = std::numeric_limits<double>::infinity();
    // Chromatograms and spectrum are gathered in this single pass. The summary it returns supplies
    // the ranges for the checks below, which is why a wavelength outside the file is noticed only
    // after reading.
    const RawFileSummary summary = ReadRawFile(path, [&](const RawScan& scan) {
        chromatograms.AddScan(scan.timeMin, scan.wavelengthsNm, scan.intensities);
        if (!request.spectrumTimeMin) return;
        const double distance = std::fabs(scan.timeMin - *request.spectrumTimeMin);
        // The strict comparison keeps the earlier scan on a tie: asked for 2.0 min with scans at
        // 1.5 and 2.5, it stays with 1.5. Starting from infinity lets the first scan in at any
        // finite distance.
        if (distance < spectrumDistance) {
            spectrumDistance = distance;
            spectrum = scan;
        }
    });
    if (!summary.readable) {
        error = summary.error;
        return {};
    }
    if (summary.scans == 0 || !summary.hasWavelengths) {
        error = "the file holds no scans";
        return {};
    }
    for (const double nm : request.wavelengthsNm)
        if (nm < summary.lowestWavelengthNm || nm > summary.highestWavelengthNm) {
            error = CStringF::Format("%g nm is outside the file's wavelengths, %.1f to %.1f nm", nm,
                                     summary.lowestWavelengthNm, summary.highestWavelengthNm);
            return {};
        }
    // A time within half a scan interval of the run's ends still has its scan.
    const double margin = summary.scans > 1 ? (summary.lastTimeMin - summary.firstTimeMin) / (summary.scans - 1) : 0;
    if (request.spectrumTimeMin && (*request.spectrumTimeMin < summary.firstTimeMin - margin ||
                                    *request.spectrumTimeMin > summary.lastTimeMin + margin)) {
        error = CStringF::Format("%g min is outside the file's run, %.4f to %.4f min", *request.spectrumTimeMin,
                                 summary.firstTimeMin, summary.lastTimeMin);
        return {};
    }

    constexpr double kWidth = 900, kLeft = 70, kRight = 30, kTop = 56, kChromatogramHeight = 300;
    constexpr double kGap = 70, kSpectrumHeight = 220, kFooter = 56;
    const bool withSpectrum = request.spectrumTimeMin.has_value();
    // Without a spectrum the page is 56 + 300 + 56 = 412 units high; the gap of 70 and the
    // spectrum panel of 220 make it 702.
    const double height = kTop + kChromatogramHeight + (withSpectrum ? kGap + kSpectrumHeight : 0) + kFooter;
    const std::vector<batch::Signal>& signals = chromatograms.Signals();

    // One range over all signals puts them on a common scale, so their heights can be compared.
    ValueRange absorbance;
    for (const batch::Signal& signal : signals)
        for (const double value : signal.values) absorbance.Add(value);
    // Both axes take in zero: a file whose first scan is at 3 min still shows time from 0, and the
    // absorbance has its baseline.
    Panel chromatogramPanel{kLeft,
                            kTop,
                            kWidth - kLeft - kRight,
                            kChromatogramHeight,
                            AxisOver(std::min(0.0, static_cast<double>(summary.firstTimeMin)), summary.lastTimeMin, 10),
                            AxisOver(std::min(0.0, absorbance.low), absorbance.high, 6)};

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << kWidth << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kWidth / 2 << "\" y=\"20\" text-anchor=\"middle\" font-size=\"15\">"
        << EscapeXml(std::filesystem::path(path).filename().string()) << "</text>\n";
    DrawPanel(svg, chromatogramPanel, "Run time (min)", "Absorbance (mAU)");
    double legendX = kLeft;
    std::size_t colour = 0;
    for (const batch::Signal& signal : signals) {
        const bool maxPlot = signal.label == kMaxPlotLabel;
        // The counter advances only for ordinary signals, so the max-plot uses up no colour. The
        // seventh wavelength starts the list again.
        const char* stroke = maxPlot ? kMaxPlotColour : kColours[colour++ % std::size(kColours)];
        DrawSeries(svg, chromatogramPanel, signal.timeMin, signal.values, stroke, maxPlot);
        svg << "<line x1=\"" << legendX << "\" y1=\"40\" x2=\"" << legendX + 22 << "\" y2=\"40\" stroke=\"" << stroke
            << "\" stroke-width=\"2\"/><text x=\"" << legendX + 26 << "\" y=\"44\">" << EscapeXml(signal.label)
            << "</text>\n";
        // The width of the label is estimated, not measured: 40 units for the line sample and gaps
        // plus 7 per character. Max plot takes 40 + 56 = 96.
        legendX += 40 + 7.0 * static_cast<double>(signal.label.size());
    }

    if (withSpectrum) {
        std::vector<double> nm(spectrum.wavelengthsNm.begin(), spectrum.wavelengthsNm.end());
        std::vector<double> mau;
        ValueRange wavelengths, spectrumAbsorbance;
        for (std::size_t i = 0; i < spectrum.intensities.size(); ++i) {
            // Scaled to the mAU of the axis title: 0.25 becomes 250.
            mau.push_back(1000.0 * spectrum.intensities[i]);
            spectrumAbsorbance.Add(mau.back());
            // Only wavelengths that have an intensity count towards the axis, matching DrawSeries,
            // which stops at the shorter list.
            if (i < nm.size()) wavelengths.Add(nm[i]);
        }
        const double top = kTop + kChromatogramHeight + kGap;
        Panel spectrumPanel{kLeft,
                            top,
                            kWidth - kLeft - kRight,
                            kSpectrumHeight,
                            AxisOver(wavelengths.low, wavelengths.high, 10),
                            AxisOver(std::min(0.0, spectrumAbsorbance.low), spectrumAbsorbance.high, 5)};
        // Where the spectrum lies on the time axis above.
        const double x = chromatogramPanel.X(spectrum.timeMin);
        // Marker and caption give the time of the scan that was found, which can differ from the
        // time asked for.
        svg << "<line x1=\"" << Coordinate(x) << "\" y1=\"" << kTop << "\" x2=\"" << Coordinate(x) << "\" y2=\""
            << kTop + kChromatogramHeight << "\" stroke=\"#e8731a\" stroke-dasharray=\"2 2\"/>\n"
            << "<text x=\"" << kLeft << "\" y=\"" << top - 8 << "\">"
            << EscapeXml(CStringF::Format("Spectrum at %.4f min (scan %ld)", spectrum.timeMin, spectrum.index + 1))
            << "</text>\n";
        DrawPanel(svg, spectrumPanel, "Wavelength (nm)", "Absorbance (mAU)");
        DrawSeries(svg, spectrumPanel, nm, mau, "#e8731a", false);
    }

    std::string footer = std::to_string(summary.scans) + " scans, " + CStringF::Format("%.4f", summary.firstTimeMin) +
                         " to " + CStringF::Format("%.4f", summary.lastTimeMin) + " min, " +
                         CStringF::Format("%.1f", summary.lowestWavelengthNm) + " to " +
                         CStringF::Format("%.1f", summary.highestWavelengthNm) + " nm";
    if (!summary.run.startTimeStamp.empty()) footer += ", started " + summary.run.startTimeStamp;
    // The checksum state goes onto the plot itself, so a picture passed on without its file still
    // shows it.
    footer += ", checksum " + std::string(RawChecksumStateName(summary.checksum));
    svg << "<text x=\"" << kLeft << "\" y=\"" << height - 16 << "\" font-size=\"11\" fill=\"#555\">"
        << EscapeXml(footer) << "</text>\n</svg>\n";
    return svg.str();
}

void AddRawCommands(CLI::App& app) {
    auto* raw = app.add_subcommand("raw", "Raw data files of diode-array acquisition (indexed mzML)");
    raw->require_subcommand(1);

    // CLI11 keeps references to these variables and fills them while parsing, after this function
    // has returned, so locals would dangle. Static storage also lets the callbacks use them
    // without capturing.
    static std::string infoFile;
    static std::string svgFile;
    static std::vector<double> wavelengths;
    static double spectrumTime = 0;
    auto* info = raw->add_subcommand("info", "Scans, time and wavelength range, index and checksum of a raw file");
    info->add_option("FILE", infoFile, "Raw data file (as given, else in the data directory's data/ folder)")
        ->required();
    // The option handle is kept because --wavelength and --time depend on it: the parser rejects
    // them when --svg is missing.
    auto* svg = info->add_option("--svg", svgFile, "Also plot the file into this SVG: the max-plot against time");
    info->add_option("--wavelength", wavelengths, "With --svg: a chromatogram at this wavelength too (nm; repeatable)")
        ->check(NumberWithin(190, 950))
        ->needs(svg);
    auto* time =
        info->add_option("--time", spectrumTime, "With --svg: the spectrum of the scan nearest this time (min)")
            ->check(NumberWithin(0, 100000))
            ->needs(svg);
    info->callback([time] {
        RawPlotRequest plot{wavelengths, std::nullopt};
        // The count tells an absent --time from --time 0, which is a valid request; the variable
        // holds 0 in both cases.
        if (time->count() > 0) plot.spectrumTimeMin = spectrumTime;
        InfoCommand(infoFile, svgFile, plot);
    });

    static std::string recoverFile;
    auto* recover =
        raw->add_subcommand("recover", "Make a raw file left unfinished whole, keeping every spectrum it holds");
    recover->add_option("FILE", recoverFile, "Raw data file (as given, else in the data directory's data/ folder)")
        ->required();
    recover->callback([] { RecoverCommand(recoverFile); });
}

}  // namespace ri1100::app
