/*
 * Keeps the record of a pump run on disk: a CSV trace that grows as samples arrive and an SVG plot
 * drawn from the same samples at the end. RunRecord ties this together: its constructor opens the
 * trace, Add stores a point and appends its row, and Finish closes the trace and writes the plot
 * under the same base name. TraceFile owns the descriptor, with fd_ below 0 meaning not open, and
 * keeps its first failure in failure_, after which it writes no more rows. The other functions
 * turn instrument state and method data into header lines, rows and pressure limits.
 */
#include "app/RunFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "app/AppContext.h"
#include "comms/Comms.h"
#include "host/DataDirectory.h"
#include "host/FileWrite.h"
#include "host/Log.h"
#include "host/StringF.h"
#include "host/method/Method.h"
#include "interfaces/InletSystemStatus.h"

namespace ri1100::app {

namespace {

// Rows reach the disk at least this often while a run lasts (real time).
constexpr auto kSyncEvery = std::chrono::seconds(5);

// The result has 20 characters and its terminator, so it fits the buffer. gmtime_r fills the local
// struct rather than the library's shared one.
std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Joins the modules as product and serial number, separated by commas. With no modules the text is
// empty, and RunProvenance then leaves out the separator as well.
std::string Modules() {
    CSocketControl& control = ControlConnection();
    std::string modules;
    for (int index = 0; index < control.m_ModuleCount; ++index) {
        // Declared inside the loop so that no text of the previous module is left in them when
        // GetModule is called.
        std::string product;
        std::string info;
        control.GetModule(product, info, index);
        // The module's information begins with its serial number.
        const std::string serial = info.substr(0, info.find(' '));
        if (!modules.empty()) modules += ", ";
        modules += product + (serial.empty() ? "" : " " + serial);
    }
    return modules;
}

// The speed option matters only for the simulator; a real instrument is reported as real time
// whatever the option says. A simulator at speed 10 gives "simulated ×10" and the remark in
// brackets.
std::string SpeedText() {
    const double speed = GlobalOptions().speed;
    if (!InstrumentIsSimulator()) return "real time";
    if (speed == 1.0) return "simulated, real time (built-in simulator)";
    return "simulated ×" + CStringF::Format("%g", speed) + " (built-in simulator, clock accelerated)";
}

// Takes the error number as an argument, so callers must pass errno before another call can change
// it.
std::string Reason(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

void SyncDirectory(const std::string& path) { SyncDirectoryOf(path); }

// A note stays one line of the file, whatever text it quotes.
std::string NoteLine(const std::string& text) {
    std::string line = text;
    // A line break inside a note would start a line without the leading #, which a reader of the
    // trace would take for column names or data.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

bool Exists(const std::string& path) { return NameTaken(path); }

}  // namespace

Provenance RunProvenance(const std::string& methodPath) {
    Provenance provenance;
    provenance.date = UtcNow();
    std::string instrument = InstrumentDescription();
    // The address is added only when the description is not already the address, so it does not
    // appear twice.
    if (instrument != InstrumentAddress()) instrument += " (" + InstrumentAddress() + ")";
    const std::string modules = Modules();
    provenance.instrument = instrument + (modules.empty() ? "" : "; " + modules);
    std::error_code ignored;
    // The overload with an error code does not throw; on failure it returns an empty path and the
    // method is recorded as it was given.
    const std::filesystem::path absolute = std::filesystem::absolute(methodPath, ignored);
    // Normalising works on the text alone, so /a/b/../m becomes /a/m without a look at the disk.
    provenance.method = absolute.empty() ? methodPath : absolute.lexically_normal().string();
    provenance.speed = SpeedText();
    return provenance;
}

// Both the head of the trace and the footer of the plot are built from these lines, so the two
// files tell the same origin. Extra notes follow the four fixed lines.
std::vector<std::string> ProvenanceLines(const Provenance& provenance) {
    std::vector<std::string> lines{"date: " + provenance.date, "instrument: " + provenance.instrument,
                                   "method: " + provenance.method, "speed: " + provenance.speed};
    for (const auto& [key, value] : provenance.notes) lines.push_back(key + ": " + value);
    return lines;
}

// --- The trace file ----------------------------------------------------------------------------------------

TraceFile::~TraceFile() {
    // Covers a trace that was not closed, for example when an exception ends the run. A trace
    // without rows is removed; one with rows is kept and gets an end line saying that the program
    // stopped early. After Close or Discard there is nothing left to do here.
    if (fd_ < 0) return;
    if (rows_ == 0) {
        Discard();
        return;
    }
    std::string ignored;
    Close("the program ended before the run did (see its messages)", ignored);
}

// Tries the stem with its timestamp, then the same with -2, -3 and so on up to -999, and leaves
// the loop as soon as a file is created.
bool TraceFile::Open(const std::string& stem, const std::vector<std::string>& notes, const std::string& columns,
                     std::string& error) {
    const std::string directory = DataSubdirectory("data");
    const std::string first = directory + "/" + stem + "-" + FileTimestamp();
    // A name whose trace or plot an earlier run has is never taken; O_EXCL settles a race with another run.
    for (int n = 1; n < 1000 && fd_ < 0; ++n) {
        const std::string base = n == 1 ? first : first + "-" + std::to_string(n);
        // Finish derives the plot's name from the trace's, so a base whose plot exists is passed
        // over even if its CSV name is free.
        if (Exists(base + ".svg")) continue;
        path_ = base + ".csv";
        fd_ = CreateNewForAppend(path_);
        // Only a name that is already taken leads to the next number. Another error, such as
        // missing write permission, would just repeat for the other names, so it ends the search.
        if (fd_ < 0 && errno != EEXIST) {
            error = Reason("cannot create the trace file", path_, errno);
            return false;
        }
    }
    if (fd_ < 0) {
        error = "cannot create the trace file " + first + ".csv: every name for it is taken";
        return false;
    }
    std::string head;
    for (const std::string& note : notes) head += "# " + NoteLine(note) + "\n";
    head += columns + "\n";
    // The head is flushed before Open reports success, so a disk that cannot take the file is
    // noticed before the run starts. If failure_ is empty here, Write succeeded and errno comes
    // from the flush.
    if (!Write(head) || SyncToDisk(fd_) != 0) {
        error = failure_.empty() ? Reason("cannot flush", path_, errno) : failure_;
        Discard();
        return false;
    }
    // The new name is an entry of the directory, which reaches the disk separately from the file's
    // contents.
    SyncDirectory(path_);
    syncedAt_ = std::chrono::steady_clock::now();
    return true;
}

bool TraceFile::Write(const std::string& text) {
    // The first failure is final: if later rows were still accepted, the trace could have a hole
    // in the middle that nobody notices.
    if (fd_ < 0 || !failure_.empty()) return false;
    std::size_t written = 0;
    // A write may take only part of the text, so the loop goes on from where it stopped. An
    // interrupted call is simply repeated.
    while (written < text.size()) {
        const long long n = WriteSome(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The message is built before the truncation below, which could change errno.
            failure_ = n < 0 ? Reason("cannot write", path_, errno) : "cannot write " + path_ + ": nothing written";
            // What was written of this line goes again, so that the file stays valid as far as it goes.
            if (TruncateTo(fd_, length_) != 0) failure_ += " (its last line is cut off)";
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // length_ moves on only after the whole text is written, so it marks the end of the last
    // complete line. If 20 bytes of a 60-byte row get out at length 1000, the file is cut back to
    // 1000.
    length_ += static_cast<long long>(text.size());
    return true;
}

void TraceFile::Sync() {
    if (fd_ < 0 || !failure_.empty()) return;
    if (SyncToDisk(fd_) != 0) failure_ = Reason("cannot flush", path_, errno);
    syncedAt_ = std::chrono::steady_clock::now();
}

// rows_ counts only rows that were written whole; the destructor decides by it whether the trace
// is worth keeping.
void TraceFile::Append(const std::string& row) {
    if (!Write(row + "\n")) return;
    ++rows_;
    // The interval is checked when a row arrives, not by a timer. The steady clock keeps it
    // independent of changes to the system time.
    if (std::chrono::steady_clock::now() - syncedAt_ >= kSyncEvery) Sync();
}

// Safe to call after an earlier failure: Write and Sync then do nothing, the descriptor is still
// released, and error receives the first cause rather than a later one. A second call returns
// false, as the file is no longer open.
bool TraceFile::Close(const std::string& end, std::string& error) {
    if (fd_ < 0) {
        error = failure_.empty() ? "the trace file is not open" : failure_;
        return false;
    }
    Write("# end: " + NoteLine(end) + "\n");
    Sync();
    if (CloseDescriptor(fd_) != 0 && failure_.empty()) failure_ = Reason("cannot close", path_, errno);
    fd_ = -1;
    error = failure_;
    return failure_.empty();
}

void TraceFile::Discard() {
    if (fd_ < 0) return;  // never opened, or closed whole: kept
    CloseDescriptor(fd_);
    fd_ = -1;
    RemoveFile(path_);
}

// Cuts off the four characters of .csv. Before Open the path is empty and is returned as it is.
std::string TraceFile::Base() const { return path_.size() > 4 ? path_.substr(0, path_.size() - 4) : path_; }

// --- Rows and plot -----------------------------------------------------------------------------------------

PumpTracePoint PumpTracePointOf(CInletSystemStatus& status, double timeMin) {
    PumpTracePoint point;
    point.timeMin = timeMin;
    point.running = status.GetRunning();
    point.postRunning = status.GetPostRunning();
    point.flowMlPerMin = status.GetFlow();
    point.pressureBar = status.GetHighPressure();
    point.percent[0] = status.GetPercentA();
    point.percent[1] = status.GetPercentB();
    point.percent[2] = status.GetPercentC();
    point.percent[3] = status.GetPercentD();
    point.ovenLeftC = status.GetTemperatureLeft();
    point.ovenRightC = status.GetTemperatureRight();
    return point;
}

// Makes a file name part from the method's path: the name is cut at its first dot and characters
// other than letters, digits, - and _ become _. So "dir/flow test.v2.m" gives flow_test, and a
// name that begins with a dot gives method.
std::string MethodFileStem(const std::string& path) {
    std::string stem = std::filesystem::path(path).filename().string();
    if (const std::size_t dot = stem.find('.'); dot != std::string::npos) stem.resize(dot);
    for (char& c : stem)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    return stem.empty() ? std::string("method") : stem;
}

// These eleven names must stay in step, in number and order, with the format in PumpTraceRow.
std::string PumpTraceColumns() {
    return "time_min,running,post_running,flow_ml_min,pressure_bar,percent_a,percent_b,percent_c,percent_d,"
           "oven_left_c,oven_right_c";
}

// A point at 1.5 min, running, with 1 ml/min, 183.4 bar, 60 % A, 40 % B and both ovens at 40 gives
// 1.5000,1,0,1.000,183,60.0,40.0,0.0,0.0,40.00,40.00.
std::string PumpTraceRow(const PumpTracePoint& p) {
    char line[256];
    std::snprintf(line, sizeof line, "%.4f,%d,%d,%.3f,%.0f,%.1f,%.1f,%.1f,%.1f,%.2f,%.2f", p.timeMin, p.running,
                  p.postRunning, p.flowMlPerMin, p.pressureBar, p.percent[0], p.percent[1], p.percent[2], p.percent[3],
                  p.ovenLeftC, p.ovenRightC);
    return line;
}

// Reduces the method to the times at which the upper limit changes. An initial 400 bar with table
// entries of 350 at 0, 350 at 5 and 300 at 10 min becomes 350 from 0 and 300 from 10.
PressureLimits PressureLimitsOf(const HP1100Method& method) {
    PressureLimits limits;
    const PumpInitialCons* pump = method.GetPumpInitialCons();
    // An empty upperBar stands for a method without a pump section; PressureLimitsText and
    // PumpTraceSvg both test for it.
    if (pump == nullptr) return limits;
    limits.lowerBar = pump->lowerPressureLimit;
    // The list starts with a step at time 0, so front and back are valid in the loop below.
    limits.upperBar.emplace_back(0.0, pump->upperPressureLimit);
    for (const GradTimeTableEntry& entry : method.GetPumpGradient()->Entries()) {
        // An entry at time 0 applies from the start, so it replaces the initial limit instead of
        // adding a step.
        if (entry.time <= 0)
            limits.upperBar.front().second = entry.upperPressureLimit;
        else if (entry.upperPressureLimit != limits.upperBar.back().second)
            limits.upperBar.emplace_back(entry.time, entry.upperPressureLimit);
    }
    return limits;
}

// The steps above read as "350 bar, 300 bar from 10 min" after the lower limit; a step at time 0
// has no time added.
std::string PressureLimitsText(const PressureLimits& limits) {
    if (limits.upperBar.empty()) return "none (the method has no pump section)";
    std::string upper;
    for (const auto& [time, bar] : limits.upperBar)
        upper += (upper.empty() ? "" : ", ") + CStringF::Format("%g bar", bar) +
                 (time > 0 ? CStringF::Format(" from %g min", time) : std::string());
    return "lower " + CStringF::Format("%g", limits.lowerBar) + " bar, upper " + upper;
}

namespace {

// Tick step of about `count` ticks over 0..range: 1, 2 or 5 times a power of ten.
double NiceStep(double range, int count) {
    if (range <= 0) return 1;
    const double rough = range / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double factor : {1.0, 2.0, 5.0, 10.0})
        if (factor * power >= rough) return factor * power;
    return 10 * power;
}

std::string Number(double value) { return CStringF::Format("%.1f", value); }

}  // namespace

std::string PumpTraceSvg(const std::vector<PumpTracePoint>& trace, const std::string& title,
                         const PressureLimits& limits, const std::vector<std::string>& footer) {
    constexpr double kWidth = 900, kLeft = 70, kRight = 70, kTop = 50, kPlotHeight = 300, kGap = 20, kFlowHeight = 80,
                     kFooterLine = 14;
    // The plot is 900 - 70 - 70 = 760 units wide. The flow panel runs from 370 to 450 and the
    // footer starts at 508, so five footer lines make the page 508 + 70 + 6 = 584 high.
    const double plotWidth = kWidth - kLeft - kRight;
    const double flowTop = kTop + kPlotHeight + kGap;
    const double flowBottom = flowTop + kFlowHeight;
    const double footerTop = flowBottom + 58;
    const double height = footerTop + kFooterLine * static_cast<double>(footer.size()) + 6;

    double maxTime = 0, maxPressure = 0, maxFlow = 0;
    for (const PumpTracePoint& p : trace) {
        maxTime = std::max(maxTime, p.timeMin);
        maxPressure = std::max(maxPressure, p.pressureBar);
        maxFlow = std::max(maxFlow, p.flowMlPerMin);
    }
    double maxLimit = limits.lowerBar;
    for (const auto& [time, bar] : limits.upperBar) maxLimit = std::max(maxLimit, bar);
    // The scale leaves room above both the highest pressure and the highest limit. With 180 bar
    // measured and a limit of 400, the top is 420, the step 100 and the axis end 500.
    const double pressureTop = std::max(maxPressure * 1.1, maxLimit * 1.05);
    const double timeStep = NiceStep(maxTime, 8);
    const double timeEnd = std::max(timeStep, std::ceil(maxTime / timeStep) * timeStep);
    const double pressureStep = NiceStep(pressureTop, 6);
    const double pressureEnd = std::max(pressureStep, std::ceil(pressureTop / pressureStep) * pressureStep);
    const double flowStep = NiceStep(maxFlow * 1.2, 2);
    // Taking at least one step keeps the axis end above zero when no flow was recorded, since
    // yFlow divides by it. The time and pressure axes do the same.
    const double flowEnd = std::max(flowStep, std::ceil(maxFlow * 1.2 / flowStep) * flowStep);
    // Times are clamped to the axis, so a limit step that lasts beyond the plotted time ends at
    // the right edge.
    auto x = [&](double t) { return kLeft + std::clamp(t, 0.0, timeEnd) / timeEnd * plotWidth; };
    auto yPressure = [&](double p) { return kTop + kPlotHeight - p / pressureEnd * kPlotHeight; };
    auto yPercent = [&](double c) { return kTop + kPlotHeight - c / 100.0 * kPlotHeight; };
    auto yFlow = [&](double f) { return flowBottom - f / flowEnd * kFlowHeight; };

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << kWidth << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kWidth / 2 << "\" y=\"22\" text-anchor=\"middle\" font-size=\"15\">" << EscapeXml(title)
        << "</text>\n";
    // Grid and axes: time across both panels, pressure and composition above, flow below.
    for (double t = 0; t <= timeEnd + 1e-9; t += timeStep) {
        for (const auto& [top, bottom] : {std::pair{kTop, kTop + kPlotHeight}, std::pair{flowTop, flowBottom}})
            svg << "<line x1=\"" << x(t) << "\" y1=\"" << top << "\" x2=\"" << x(t) << "\" y2=\"" << bottom
                << "\" stroke=\"#e5e5e5\"/>\n";
        svg << "<text x=\"" << x(t) << "\" y=\"" << flowBottom + 16 << "\" text-anchor=\"middle\">"
            << CStringF::Format("%g", t) << "</text>\n";
    }
    // The allowance of 1e-9 keeps the last line when rounding in the repeated additions carries p
    // slightly past the end.
    for (double p = 0; p <= pressureEnd + 1e-9; p += pressureStep)
        svg << "<line x1=\"" << kLeft << "\" y1=\"" << yPressure(p) << "\" x2=\"" << kLeft + plotWidth << "\" y2=\""
            << yPressure(p) << "\" stroke=\"#e5e5e5\"/>\n"
            << "<text x=\"" << kLeft - 6 << "\" y=\"" << yPressure(p) + 4 << "\" text-anchor=\"end\">"
            << CStringF::Format("%g", p) << "</text>\n";
    // The composition has its own scale on the right, with labels but no grid lines, because the
    // horizontal lines belong to the pressure.
    for (int c = 0; c <= 100; c += 25)
        svg << "<text x=\"" << kLeft + plotWidth + 6 << "\" y=\"" << yPercent(c) + 4 << "\">" << c << "</text>\n";
    for (double f = 0; f <= flowEnd + 1e-9; f += flowStep)
        svg << "<line x1=\"" << kLeft << "\" y1=\"" << yFlow(f) << "\" x2=\"" << kLeft + plotWidth << "\" y2=\""
            << yFlow(f) << "\" stroke=\"#e5e5e5\"/>\n"
            << "<text x=\"" << kLeft - 6 << "\" y=\"" << yFlow(f) + 4 << "\" text-anchor=\"end\">"
            << CStringF::Format("%g", f) << "</text>\n";
    for (const auto& [top, panelHeight] : {std::pair{kTop, kPlotHeight}, std::pair{flowTop, kFlowHeight}})
        svg << "<rect x=\"" << kLeft << "\" y=\"" << top << "\" width=\"" << plotWidth << "\" height=\"" << panelHeight
            << "\" fill=\"none\" stroke=\"#333\"/>\n";
    svg << "<text x=\"" << kLeft + plotWidth / 2 << "\" y=\"" << flowBottom + 36
        << "\" text-anchor=\"middle\">Run time (min)</text>\n"
        << "<text transform=\"translate(18," << kTop + kPlotHeight / 2
        << ") rotate(-90)\" text-anchor=\"middle\">Pressure (bar)</text>\n"
        << "<text transform=\"translate(" << kWidth - 18 << "," << kTop + kPlotHeight / 2
        << ") rotate(90)\" text-anchor=\"middle\">Composition (%)</text>\n"
        << "<text transform=\"translate(18," << flowTop + kFlowHeight / 2
        << ") rotate(-90)\" text-anchor=\"middle\" font-size=\"11\">Flow (ml/min)</text>\n";

    // The pressure limits: the upper one as the method steps it, the lower one throughout.
    if (!limits.upperBar.empty()) {
        svg << "<polyline fill=\"none\" stroke=\"#c62828\" stroke-width=\"1.2\" stroke-dasharray=\"2 3\" points=\"";
        // Each step adds its two ends at the same height, and the line between neighbouring steps
        // gives the vertical jump. Limits of 350 from 0 and 300 from 10 min give corners at 0 and
        // 10 on 350, then at 10 and the axis end on 300.
        for (std::size_t i = 0; i < limits.upperBar.size(); ++i) {
            const double from = limits.upperBar[i].first;
            const double to = i + 1 < limits.upperBar.size() ? limits.upperBar[i + 1].first : timeEnd;
            // A run stopped early may end before later steps of the method, which are then left
            // out.
            if (from > timeEnd) break;
            svg << Number(x(from)) << "," << Number(yPressure(limits.upperBar[i].second)) << " " << Number(x(to)) << ","
                << Number(yPressure(limits.upperBar[i].second)) << " ";
        }
        svg << "\"/>\n<text x=\"" << kLeft + 4 << "\" y=\"" << yPressure(limits.upperBar.front().second) - 4
            << "\" fill=\"#c62828\" font-size=\"10\">upper limit "
            << CStringF::Format("%g", limits.upperBar.front().second) << " bar</text>\n";
    }
    // A lower limit of 0 would lie on the bottom edge of the panel, so it is not drawn.
    if (limits.lowerBar > 0)
        svg << "<line x1=\"" << kLeft << "\" y1=\"" << Number(yPressure(limits.lowerBar)) << "\" x2=\""
            << kLeft + plotWidth << "\" y2=\"" << Number(yPressure(limits.lowerBar))
            << "\" stroke=\"#c62828\" stroke-width=\"1.2\" stroke-dasharray=\"2 3\"/>\n<text x=\"" << kLeft + 4
            << "\" y=\"" << yPressure(limits.lowerBar) - 4 << "\" fill=\"#c62828\" font-size=\"10\">lower limit "
            << CStringF::Format("%g", limits.lowerBar) << " bar</text>\n";

    struct Series {
        const char* name;
        const char* colour;
        // Values from 0 up index the percent array of a point.
        int channel;  // -1: pressure, -2: flow
    };
    const Series series[] = {{"Pressure (bar)", "#1f5fa8", -1},
                             {"%A", "#2e9e44", 0},
                             {"%B", "#e8731a", 1},
                             {"%C", "#8a55b5", 2},
                             {"%D", "#8c564b", 3},
                             {"Flow (ml/min)", "#444", -2}};
    double legendX = kLeft;
    for (const Series& s : series) {
        // Pressure, flow and %A are drawn in any case; B, C and D only if a sample has more than 0
        // % of them.
        bool used = s.channel <= 0;
        for (const PumpTracePoint& p : trace)
            if (s.channel > 0 && p.percent[s.channel] > 0) used = true;
        if (!used) continue;
        svg << "<polyline fill=\"none\" stroke=\"" << s.colour << "\" stroke-width=\"" << (s.channel < 0 ? 2.2 : 1.6)
            << "\"" << (s.channel < 0 ? "" : " stroke-dasharray=\"6 3\"") << " points=\"";
        for (const PumpTracePoint& p : trace) {
            const double y = s.channel == -1   ? yPressure(p.pressureBar)
                             : s.channel == -2 ? yFlow(p.flowMlPerMin)
                                               : yPercent(p.percent[s.channel]);
            svg << Number(x(p.timeMin)) << "," << Number(y) << " ";
        }
        svg << "\"/>\n";
        svg << "<line x1=\"" << legendX << "\" y1=\"38\" x2=\"" << legendX + 22 << "\" y2=\"38\" stroke=\"" << s.colour
            << "\" stroke-width=\"2\"/><text x=\"" << legendX + 26 << "\" y=\"42\">" << s.name << "</text>\n";
        // Pressure and flow have longer names and get 120 units, the percentages 60. With A and B
        // in use the entries start at 70, 190, 250 and 310.
        legendX += s.channel < 0 ? 120 : 60;
    }
    // Where the data come from.
    for (std::size_t i = 0; i < footer.size(); ++i)
        svg << "<text x=\"" << kLeft << "\" y=\"" << footerTop + kFooterLine * static_cast<double>(i)
            << "\" font-size=\"10\" fill=\"#555\">" << EscapeXml(footer[i]) << "</text>\n";
    svg << "</svg>\n";
    return svg.str();
}

bool WritePlot(const std::string& path, const std::string& svg, std::string& error) {
    return WriteFileAtomically(path, svg, error);
}

// The provenance is moved into its member, so the body reads provenance_ and not the emptied
// parameter. The error text promises that nothing was started, so the record has to be created
// before the run.
RunRecord::RunRecord(const std::string& stem, const std::string& what, Provenance provenance,
                     const std::string& columns)
    : provenance_(std::move(provenance)) {
    std::vector<std::string> notes{what +
                                   ". Lines starting with \"#\" are notes about the run; the first other "
                                   "line names the columns."};
    for (const std::string& line : ProvenanceLines(provenance_)) notes.push_back(line);
    std::string error;
    if (!trace_.Open(stem, notes, columns, error)) throw CLI::RuntimeError(error + "; nothing was started", 1);
}

// The point is kept in memory even if the trace can no longer be written, so the plot still covers
// the whole run. The text in more is joined on directly and has to bring its own leading comma.
void RunRecord::Add(const PumpTracePoint& point, const std::string& more) {
    points_.push_back(point);
    trace_.Append(PumpTraceRow(point) + more);
}

// Tries both files even if one fails, and returns an empty text on success or the problems joined
// by semicolons. Only files written without a problem are announced and logged.
std::string RunRecord::Finish(const std::string& end, const std::string& title, const PressureLimits& limits) {
    const std::string ended = end + "; " + std::to_string(points_.size()) + " samples";
    std::string problems;
    std::string error;
    const bool traced = trace_.Close(ended, error);
    // The reason is copied into problems at once, because WritePlot is handed the same error
    // variable.
    if (!traced) problems = "the trace " + trace_.Path() + " is not complete: " + error;
    std::vector<std::string> footer = ProvenanceLines(provenance_);
    footer.push_back("end: " + ended);
    const std::string plot = trace_.Base() + ".svg";
    const bool plotted = WritePlot(plot, PumpTraceSvg(points_, title, limits, footer), error);
    if (!plotted) problems += (problems.empty() ? "" : "; ") + std::string("the plot was not written: ") + error;
    if (traced) {
        std::cout << "Trace: " << trace_.Path() << "\n";
        LogFileWritten(trace_.Path(), "run trace");
    }
    if (plotted) {
        std::cout << "Plot:  " << plot << "\n";
        LogFileWritten(plot, "run plot");
    }
    return problems;
}

}  // namespace ri1100::app
