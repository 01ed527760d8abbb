#include "app/PumpCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/AppContext.h"
#include "app/CommandSupport.h"
#include "app/SamplerCommands.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/Profile.h"
#include "host/StringF.h"
#include "host/method/Method.h"
#include "interfaces/InletSystemStatus.h"
#include "oven/HP1100Oven.h"
#include "pump/HP1100Pump.h"
#include "pump/RI1100VidevuvPump.h"

namespace ri1100::app {

namespace {

// Refuses a method file that does not load, before anything is sent.
void CheckMethod(const std::string& path) {
    const std::string problem = HP1100Method::Validate(path);
    if (!problem.empty()) throw CLI::RuntimeError("method not loaded, nothing sent: " + problem, 1);
}

std::unique_ptr<CRI1100VidevuvPump> OpenPump() {
    StartHost();
    ConnectInstrument();
    auto pump = std::make_unique<CRI1100VidevuvPump>();
    if (pump->Driver() == nullptr || pump->InitialiseComms() != 1)
        throw CLI::RuntimeError("no pump found on " + InstrumentDescription(), 2);
    return pump;
}

bool HasOven(CRI1100VidevuvPump& pump) { return pump.Driver() != nullptr && pump.Driver()->Oven() != nullptr; }

CInletSystemStatus Poll(CRI1100VidevuvPump& pump) {
    CInletSystemStatus status;
    if (pump.ReadStatus(status) != 1) throw CLI::RuntimeError("the pump did not answer the status query", 2);
    return status;
}

std::string RunState(CInletSystemStatus& status) {
    if (status.GetRunning()) return "run, stop time " + CStringF::Format("%.2f", status.GetTime()) + " min";
    if (status.GetPostRunning()) return "post-run, post time " + CStringF::Format("%.2f", status.GetTime()) + " min";
    return "idle";
}

std::string Composition(CInletSystemStatus& status) {
    return "A " + CStringF::Format("%.1f", status.GetPercentA()) + " %  B " +
           CStringF::Format("%.1f", status.GetPercentB()) + " %  C " + CStringF::Format("%.1f", status.GetPercentC()) +
           " %  D " + CStringF::Format("%.1f", status.GetPercentD()) + " %";
}

void PrintStatus(CInletSystemStatus& status, bool oven, CRI1100VidevuvAutoSampler* sampler) {
    std::cout << "Pump:   " << (status.GetPumpOn() ? "on" : "off") << ", " << RunState(status) << "\n"
              << "        flow " << CStringF::Format("%.3f", status.GetFlow()) << " ml/min, pressure "
              << CStringF::Format("%.0f", status.GetHighPressure()) << " bar\n"
              << "        composition " << Composition(status) << "\n";
    if (oven)
        std::cout << "Oven:   left " << CStringF::Format("%.2f", status.GetTemperatureLeft()) << " °C, right "
                  << CStringF::Format("%.2f", status.GetTemperatureRight()) << " °C\n";
    if (sampler != nullptr) std::cout << SamplerStatusLine(*sampler) << "\n";
    std::cout << "Ready:  " << (status.GetNotReady() ? "not ready" : "ready") << "\n";
    std::istringstream lines(status.GetNotReadyInfo());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) std::cout << "        " << line << "\n";
    std::cout << "Error:  " << (status.GetError() == 1 ? "" : "none") << "\n";
    if (status.GetError() == 1) {
        std::istringstream error(status.GetErrorInfo());
        for (std::string line; std::getline(error, line);)
            if (!line.empty()) std::cout << "        " << line << "\n";
    }
}

// One line for a live display.
std::string LiveLine(CInletSystemStatus& status, bool oven) {
    std::string line = std::string(status.GetPumpOn() ? "on " : "off") + " " +
                       (status.GetRunning()       ? "RUN    "
                        : status.GetPostRunning() ? "POSTRUN"
                                                  : "idle   ") +
                       "  " + CStringF::Format("%6.3f", status.GetFlow()) + " ml/min " +
                       CStringF::Format("%4.0f", status.GetHighPressure()) + " bar  " + Composition(status);
    if (oven)
        line += "  oven " + CStringF::Format("%.1f", status.GetTemperatureLeft()) + "/" +
                CStringF::Format("%.1f", status.GetTemperatureRight()) + " °C";
    line += status.GetNotReady() ? "  NOT READY" : "  ready";
    if (status.GetError() == 1) line += "  ERROR";
    return line;
}

void StatusCommand(bool watch, double interval, int count) {
    auto pump = OpenPump();
    const bool oven = HasOven(*pump);
    const auto sampler = OpenSampler();
    CInletSystemStatus status = Poll(*pump);
    if (!watch) {
        PrintStatus(status, oven, sampler.get());
        return;
    }
    const bool terminal = Terminal();
    for (int polls = 1;; ++polls) {
        ShowLive(LiveLine(status, oven), terminal);
        if (count > 0 && polls >= count) break;
        Wait(interval);
        status = Poll(*pump);
    }
    if (terminal) std::cout << "\n";
    // Texts of the last poll, in full.
    PrintStatus(status, oven, sampler.get());
}

void SwitchCommand(bool on) {
    auto pump = OpenPump();
    CInletSystemStatus status = Poll(*pump);  // so that "already on" reflects the pump as it is
    const int state = pump->SwitchPump(on ? SwitchOn : SwitchOff);
    if (on && state == -1 && status.GetPumpOn()) {
        Say("The pump is already on.");
        return;
    }
    static const char* const kStates[] = {"off", "on", "standby", "on (initialising)"};
    if (state < 0 || state > 3) throw CLI::RuntimeError("the pump gave no valid state after switching", 2);
    Say(std::string("Pump ") + kStates[state] + ".");
}

void MethodCheckCommand(const std::string& file) {
    StartHost();  // the data directory and settings only: no instrument is contacted
    const std::string path = ResolveMethod(file);
    CheckMethod(path);
    HP1100Method method;
    method.GetMethodFromDiskFile(path);
    std::cout << path << ": valid method\n";
    if (const PumpInitialCons* pump = method.GetPumpInitialCons()) {
        std::cout << "  pump: flow " << CStringF::Format("%.3f", pump->flow) << " ml/min, stop time "
                  << CStringF::Format("%.2f", pump->stopTime) << " min, " << method.GetPumpGradient()->Count()
                  << " gradient entries\n";
    }
    if (const OvenParams* oven = method.GetOven())
        std::cout << "  oven: " << (oven->thermostat ? "thermostatted" : "not thermostatted") << ", left "
                  << CStringF::Format("%.2f", oven->leftTemperature) << " °C, right "
                  << CStringF::Format("%.2f", oven->rightTemperature) << " °C\n";
    std::cout << "  external events: " << method.GetExternalEvents()->Count() << " entries\n";
    std::cout << "  run length: " << CStringF::Format("%.2f", method.GetRunLength()) << " min\n";
}

void MethodLoadCommand(const std::string& file) {
    const std::string path = ResolveMethod(file);
    CheckMethod(path);
    auto pump = OpenPump();
    if (pump->LoadMethod(path) != 1) throw CLI::RuntimeError("the method download did not complete", 2);
    HP1100Method method;
    method.GetMethodFromDiskFile(path);
    Say(std::string("Downloaded the pump section") +
        (HasOven(*pump) && method.HasOven() ? " and the oven section" : "") + " of " + path + ".");
}

std::string FileStem(const std::string& path) {
    std::string stem = std::filesystem::path(path).filename().string();
    if (const std::size_t dot = stem.find('.'); dot != std::string::npos) stem.resize(dot);
    for (char& c : stem)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    return stem.empty() ? std::string("method") : stem;
}

void PumpRunCommand(const std::string& file, double interval) {
    const std::string path = ResolveMethod(file);
    CheckMethod(path);
    auto pump = OpenPump();
    const bool oven = HasOven(*pump);
    float length = 0;
    pump->GetMethodLength(path, length);
    if (length <= 0) throw CLI::RuntimeError("the method has no stop time, so its run would not end by itself", 1);
    if (pump->LoadMethod(path) != 1) throw CLI::RuntimeError("the method download did not complete", 2);

    Clock& clock = CurrentClock();
    const bool terminal = Terminal();
    CInletSystemStatus status = Poll(*pump);
    if (!status.GetPumpOn()) pump->SwitchPump(SwitchOn);
    // Equilibrate: wait until everything is ready, at most ten minutes.
    const std::int64_t readyBy = clock.NowMs() + 10 * 60000;
    LiveThrottle waiting(terminal);
    for (status = Poll(*pump); status.GetNotReady() && clock.NowMs() < readyBy; status = Poll(*pump)) {
        if (status.GetError() == 1) throw CLI::RuntimeError("pump error before the run: " + status.GetErrorInfo(), 2);
        waiting.Show("waiting for ready: " + LiveLine(status, oven), "waiting");
        Wait(interval);
    }
    if (terminal) std::cout << "\n";
    if (status.GetNotReady()) std::cerr << "note: not ready after ten minutes; starting all the same\n";

    pump->StartMethod();
    const std::int64_t startMs = clock.NowMs();
    const std::int64_t limitMs = startMs + static_cast<std::int64_t>((length + 10.0) * 60000.0);
    std::vector<PumpTracePoint> trace;
    bool seenRun = false;
    std::string stopReason = "the run ended";
    LiveThrottle live(terminal);
    for (;;) {
        status = Poll(*pump);
        PumpTracePoint point;
        point.timeMin = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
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
        trace.push_back(point);
        live.Show(CStringF::Format("%6.2f min  ", point.timeMin) + LiveLine(status, oven),
                  std::to_string(point.running) + std::to_string(point.postRunning) +
                      std::to_string(status.GetNotReady()) + std::to_string(status.GetError()));
        seenRun = seenRun || point.running;
        if (status.GetError() == 1) {
            stopReason = "the pump reported an error";
            break;
        }
        if (seenRun && !point.running && !point.postRunning) break;
        if (!seenRun && point.timeMin > 1.0) {
            stopReason = "the run did not start";
            break;
        }
        if (clock.NowMs() > limitMs) {
            pump->StopMethod();
            stopReason = "the run outlasted its length by ten minutes and was stopped";
            break;
        }
        Wait(interval);
    }
    if (terminal) std::cout << "\n";

    const std::string base = "pump-run-" + FileStem(path) + "-" + FileTimestamp();
    const std::string csvPath = DataFilePath(base + ".csv");
    const std::string svgPath = DataFilePath(base + ".svg");
    std::ofstream(csvPath) << PumpTraceCsv(trace);
    std::ofstream(svgPath) << PumpTraceSvg(trace, "Pump run: " + FileStem(path));
    double maxPressure = 0;
    for (const PumpTracePoint& point : trace) maxPressure = std::max(maxPressure, point.pressureBar);
    std::string clockNote;
    if (InstrumentIsSimulator() && GlobalOptions().speed != 1.0)
        clockNote = " (simulated, clock accelerated x" + CStringF::Format("%g", GlobalOptions().speed) + ")";
    Say("Run: " + stopReason + " after " + CStringF::Format("%.2f", trace.empty() ? 0.0 : trace.back().timeMin) +
        " min" + clockNote + ", " + std::to_string(trace.size()) + " samples, highest pressure " +
        CStringF::Format("%.0f", maxPressure) + " bar.");
    std::cout << "Trace: " << csvPath << "\n";
    std::cout << "Plot:  " << svgPath << "\n";
    if (status.GetError() == 1) {
        std::cerr << status.GetErrorInfo() << "\n";
        throw CLI::RuntimeError("the run ended with a pump error", 2);
    }
}

// Tick step of about `count` ticks over 0..range: 1, 2 or 5 times a power of ten.
double NiceStep(double range, int count) {
    if (range <= 0) return 1;
    const double rough = range / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double factor : {1.0, 2.0, 5.0, 10.0})
        if (factor * power >= rough) return factor * power;
    return 10 * power;
}

}  // namespace

std::string PumpTraceCsv(const std::vector<PumpTracePoint>& trace) {
    std::string csv =
        "time_min,running,post_running,flow_ml_min,pressure_bar,percent_a,percent_b,percent_c,percent_d,"
        "oven_left_c,oven_right_c\n";
    char line[256];
    for (const PumpTracePoint& p : trace) {
        std::snprintf(line, sizeof line, "%.4f,%d,%d,%.3f,%.0f,%.1f,%.1f,%.1f,%.1f,%.2f,%.2f\n", p.timeMin, p.running,
                      p.postRunning, p.flowMlPerMin, p.pressureBar, p.percent[0], p.percent[1], p.percent[2],
                      p.percent[3], p.ovenLeftC, p.ovenRightC);
        csv += line;
    }
    return csv;
}

std::string PumpTraceSvg(const std::vector<PumpTracePoint>& trace, const std::string& title) {
    constexpr double kWidth = 900, kHeight = 460, kLeft = 70, kRight = 70, kTop = 50, kBottom = 55;
    const double plotWidth = kWidth - kLeft - kRight, plotHeight = kHeight - kTop - kBottom;
    double maxTime = 0, maxPressure = 0;
    for (const PumpTracePoint& p : trace) {
        maxTime = std::max(maxTime, p.timeMin);
        maxPressure = std::max(maxPressure, p.pressureBar);
    }
    const double timeStep = NiceStep(maxTime, 8);
    const double timeEnd = std::max(timeStep, std::ceil(maxTime / timeStep) * timeStep);
    const double pressureStep = NiceStep(maxPressure * 1.1, 6);
    const double pressureEnd = std::max(pressureStep, std::ceil(maxPressure * 1.1 / pressureStep) * pressureStep);
    auto x = [&](double t) { return kLeft + t / timeEnd * plotWidth; };
    auto yPressure = [&](double p) { return kTop + plotHeight - p / pressureEnd * plotHeight; };
    auto yPercent = [&](double c) { return kTop + plotHeight - c / 100.0 * plotHeight; };

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
        << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kWidth / 2 << "\" y=\"22\" text-anchor=\"middle\" font-size=\"15\">" << EscapeXml(title)
        << "</text>\n";
    // Grid and axes.
    for (double t = 0; t <= timeEnd + 1e-9; t += timeStep) {
        svg << "<line x1=\"" << x(t) << "\" y1=\"" << kTop << "\" x2=\"" << x(t) << "\" y2=\"" << kTop + plotHeight
            << "\" stroke=\"#e5e5e5\"/>\n"
            << "<text x=\"" << x(t) << "\" y=\"" << kTop + plotHeight + 16 << "\" text-anchor=\"middle\">"
            << CStringF::Format("%g", t) << "</text>\n";
    }
    for (double p = 0; p <= pressureEnd + 1e-9; p += pressureStep) {
        svg << "<line x1=\"" << kLeft << "\" y1=\"" << yPressure(p) << "\" x2=\"" << kLeft + plotWidth << "\" y2=\""
            << yPressure(p) << "\" stroke=\"#e5e5e5\"/>\n"
            << "<text x=\"" << kLeft - 6 << "\" y=\"" << yPressure(p) + 4 << "\" text-anchor=\"end\">"
            << CStringF::Format("%g", p) << "</text>\n";
    }
    for (int c = 0; c <= 100; c += 25)
        svg << "<text x=\"" << kLeft + plotWidth + 6 << "\" y=\"" << yPercent(c) + 4 << "\">" << c << "</text>\n";
    svg << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << plotWidth << "\" height=\"" << plotHeight
        << "\" fill=\"none\" stroke=\"#333\"/>\n"
        << "<text x=\"" << kLeft + plotWidth / 2 << "\" y=\"" << kHeight - 12
        << "\" text-anchor=\"middle\">Run time (min)</text>\n"
        << "<text transform=\"translate(18," << kTop + plotHeight / 2
        << ") rotate(-90)\" text-anchor=\"middle\">Pressure (bar)</text>\n"
        << "<text transform=\"translate(" << kWidth - 18 << "," << kTop + plotHeight / 2
        << ") rotate(90)\" text-anchor=\"middle\">Composition (%)</text>\n";

    struct Series {
        const char* name;
        const char* colour;
        int channel;  // -1: pressure
    };
    const Series series[] = {{"Pressure", "#1f5fa8", -1},
                             {"A", "#2e9e44", 0},
                             {"B", "#e8731a", 1},
                             {"C", "#8a55b5", 2},
                             {"D", "#8c564b", 3}};
    double legendX = kLeft;
    for (const Series& s : series) {
        bool used = s.channel <= 0;
        for (const PumpTracePoint& p : trace)
            if (s.channel > 0 && p.percent[s.channel] > 0) used = true;
        if (!used) continue;
        svg << "<polyline fill=\"none\" stroke=\"" << s.colour << "\" stroke-width=\"" << (s.channel < 0 ? 2.2 : 1.6)
            << "\"" << (s.channel < 0 ? "" : " stroke-dasharray=\"6 3\"") << " points=\"";
        for (const PumpTracePoint& p : trace) {
            const double y = s.channel < 0 ? yPressure(p.pressureBar) : yPercent(p.percent[s.channel]);
            svg << CStringF::Format("%.1f", x(p.timeMin)) << "," << CStringF::Format("%.1f", y) << " ";
        }
        svg << "\"/>\n";
        svg << "<line x1=\"" << legendX << "\" y1=\"38\" x2=\"" << legendX + 22 << "\" y2=\"38\" stroke=\"" << s.colour
            << "\" stroke-width=\"2\"/><text x=\"" << legendX + 26 << "\" y=\"42\">"
            << (s.channel < 0 ? std::string("Pressure (bar)") : std::string("%") + s.name) << "</text>\n";
        legendX += s.channel < 0 ? 120 : 60;
    }
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace ri1100::app

void AddPumpCommands(CLI::App& app) {
    using namespace ri1100::app;

    auto* status = app.add_subcommand(
        "status", "One status poll of the pump, the column oven and the autosampler, with the operator texts");
    static bool watch = false;
    static double interval = 2.0;
    static int count = 0;
    status->add_flag("--watch", watch, "Repeat the poll with a live line");
    status->add_option("--interval", interval, "Seconds between polls with --watch")->check(AboveZero());
    status->add_option("--count", count, "Stop after this many polls with --watch (0: until interrupted)")
        ->check(ZeroOrMore());
    status->callback([] { StatusCommand(watch, interval, count); });

    auto* pump = app.add_subcommand("pump", "Switch the pump, or run a pump method and record its trace");
    pump->require_subcommand(1);
    pump->add_subcommand("on", "Switch the pump on")->callback([] { SwitchCommand(true); });
    pump->add_subcommand("off", "Switch the pump off")->callback([] { SwitchCommand(false); });
    auto* run = pump->add_subcommand("run", "Download a method, start the run, follow it and write trace and plot");
    static std::string runFile;
    static double runInterval = 5.0;
    run->add_option("FILE", runFile, "Method file (.HP1100.toml may be left out)")->required();
    run->add_option("--interval", runInterval, "Seconds of run time between samples")->check(AboveZero());
    run->callback([] { PumpRunCommand(runFile, runInterval); });

    auto* method = app.add_subcommand("method", "Check or download a method file");
    method->require_subcommand(1);
    static std::string checkFile;
    auto* check = method->add_subcommand("check", "Check a method file without touching an instrument");
    check->add_option("FILE", checkFile, "Method file")->required();
    check->callback([] { MethodCheckCommand(checkFile); });
    static std::string loadFile;
    auto* load = method->add_subcommand("load", "Download the pump and oven sections of a method");
    load->add_option("FILE", loadFile, "Method file")->required();
    load->callback([] { MethodLoadCommand(loadFile); });
}
