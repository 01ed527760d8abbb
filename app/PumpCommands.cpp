#include "app/PumpCommands.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/AppContext.h"
#include "app/CommandSupport.h"
#include "app/Interrupt.h"
#include "app/RunFiles.h"
#include "app/SamplerCommands.h"
#include "app/StopCommand.h"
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
    // Ctrl-C ends the watch with the last poll in full (and the built-in instrument's state kept).
    const InterruptScope interrupts;
    const bool terminal = Terminal();
    for (int polls = 1;; ++polls) {
        ShowLive(LiveLine(status, oven), terminal);
        if (count > 0 && polls >= count) break;
        if (!WaitUnlessInterrupted(interval)) break;
        status = Poll(*pump);
    }
    if (terminal) std::cout << "\n";
    PrintStatus(status, oven, sampler.get());
    if (Interrupted())
        throw CLI::RuntimeError("watch ended by " + InterruptName(InterruptSignal()),
                                InterruptExitStatus(InterruptSignal()));
}

void SwitchCommand(bool on) {
    auto pump = OpenPump();
    CInletSystemStatus status = Poll(*pump);  // so that "already on" reflects the pump as it is
    if (!on && (status.GetRunning() || status.GetPostRunning()))
        Say("A run was in progress; stop sent: " + StopEveryModule(pump.get(), nullptr) + ".");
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

[[noreturn]] void InterruptedBeforeTheRun(RunRecord& record, const std::string& left) {
    record.Discard();
    const int signal = InterruptSignal();
    throw CLI::RuntimeError("interrupted by " + InterruptName(signal) + " before the run started: nothing was started" +
                                (left.empty() ? "" : "; " + left) + ", no trace was written",
                            InterruptExitStatus(signal));
}

void PumpRunCommand(const std::string& file, double interval, double readyTimeout) {
    const std::string path = ResolveMethod(file);
    CheckMethod(path);
    const InterruptScope interrupts;
    auto pump = OpenPump();
    const bool oven = HasOven(*pump);
    float length = 0;
    pump->GetMethodLength(path, length);
    if (length <= 0) throw CLI::RuntimeError("the method has no stop time, so its run would not end by itself", 1);
    HP1100Method method;
    method.GetMethodFromDiskFile(path);
    const PressureLimits limits = PressureLimitsOf(method);
    Provenance provenance = RunProvenance(path);
    provenance.notes = {{"pressure limits", PressureLimitsText(limits)},
                        {"sample interval", CStringF::Format("%g s of run time", interval)}};
    // The trace file is had before anything is sent: a run whose data cannot be kept is not started.
    RunRecord record("pump-run-" + MethodFileStem(path), "lc1100 pump run trace", provenance, PumpTraceColumns());
    if (Interrupted()) InterruptedBeforeTheRun(record, "");
    if (pump->LoadMethod(path) != 1) throw CLI::RuntimeError("the method download did not complete", 2);
    if (Interrupted()) InterruptedBeforeTheRun(record, "the method was downloaded");

    Clock& clock = CurrentClock();
    const bool terminal = Terminal();
    CInletSystemStatus status = Poll(*pump);
    const bool switchedOn = !status.GetPumpOn();
    if (switchedOn) pump->SwitchPump(SwitchOn);
    const std::string left = switchedOn ? "the pump was switched on and stays on" : "";
    // Equilibrate: wait until everything is ready.
    ReadyWait ready(readyTimeout, terminal);
    for (status = Poll(*pump); status.GetNotReady(); status = Poll(*pump)) {
        if (status.GetError() == 1) throw CLI::RuntimeError("pump error before the run: " + status.GetErrorInfo(), 2);
        const std::string notReady = NotReadyText(status.GetNotReadyInfo());
        if (ready.TimedOut()) {
            record.Discard();
            ready.Fail(notReady, left);
        }
        ready.Show(notReady, LiveLine(status, oven));
        if (!WaitUnlessInterrupted(interval)) {
            if (terminal) std::cout << "\n";
            InterruptedBeforeTheRun(record, left);
        }
    }
    if (terminal) std::cout << "\n";

    pump->StartMethod();
    const std::int64_t startMs = clock.NowMs();
    const std::int64_t limitMs = startMs + static_cast<std::int64_t>((length + 10.0) * 60000.0);
    bool seenRun = false;
    std::string stopReason = "the run ended";
    std::string stopped;  // what was done after the run time, for an interrupted run
    LiveThrottle live(terminal);
    double minutes = 0;
    std::string lost;  // the instrument stopped answering: what the link said
    for (;;) {
        lost = FailureOf([&] { status = Poll(*pump); });
        if (!lost.empty()) {
            stopReason = "the instrument stopped answering (" + lost + ")";
            break;
        }
        minutes = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
        const PumpTracePoint point = PumpTracePointOf(status, minutes);
        record.Add(point);
        live.Show(RunProgress(minutes, length) + "  " + LiveLine(status, oven),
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
            StopEveryModule(pump.get(), nullptr);
            stopReason = "the run outlasted its length by ten minutes and was stopped";
            break;
        }
        if (!WaitUnlessInterrupted(interval)) break;
    }
    if (terminal) std::cout << "\n";
    const int signal = InterruptSignal();
    if (signal != 0) {
        Say("Interrupted by " + InterruptName(signal) +
            ": stopping the run on every module and closing the files (Ctrl-C again quits at once).");
        const std::string told = StopEveryModule(pump.get(), nullptr);
        CInletSystemStatus last;
        bool read = false;
        FailureOf([&] { read = pump->ReadStatus(last) == 1; });
        if (read) {
            minutes = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
            record.Add(PumpTracePointOf(last, minutes));
        }
        stopReason = "interrupted by " + InterruptName(signal);
        stopped = "; stop sent to " + told;
    }

    const std::vector<PumpTracePoint>& trace = record.Points();
    double maxPressure = 0;
    for (const PumpTracePoint& point : trace) maxPressure = std::max(maxPressure, point.pressureBar);
    std::string clockNote;
    if (InstrumentIsSimulator() && GlobalOptions().speed != 1.0)
        clockNote = " (simulated, clock accelerated x" + CStringF::Format("%g", GlobalOptions().speed) + ")";
    const std::string ended = stopReason + " after " + CStringF::Format("%.2f", minutes) + " min" + stopped;
    Say("Run: " + ended + clockNote + ", " + std::to_string(trace.size()) + " samples, highest pressure " +
        CStringF::Format("%.0f", maxPressure) + " bar.");
    const std::string unwritten = record.Finish(ended, "Pump run: " + MethodFileStem(path), limits);
    if (signal != 0)
        throw CLI::RuntimeError("interrupted by " + InterruptName(signal) + ": the run was stopped" +
                                    (unwritten.empty() ? ", its trace and plot kept" : "; " + unwritten),
                                InterruptExitStatus(signal));
    if (!lost.empty())
        throw CLI::RuntimeError(
            "the run could not be followed to its end: " + lost + (unwritten.empty() ? "" : "; " + unwritten), 3);
    if (status.GetError() == 1) {
        std::cerr << status.GetErrorInfo() << "\n";
        throw CLI::RuntimeError("the run ended with a pump error" + (unwritten.empty() ? "" : "; " + unwritten), 2);
    }
    if (!unwritten.empty()) throw CLI::RuntimeError(unwritten, 1);
}

}  // namespace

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
    auto* run = pump->add_subcommand(
        "run", "Download a method, wait for ready, run it and record its trace and plot (Ctrl-C stops the run)");
    static std::string runFile;
    static double runInterval = 5.0;
    static double readyTimeout = kDefaultReadyTimeoutSeconds;
    run->add_option("FILE", runFile, "Method file (.HP1100.toml may be left out)")->required();
    run->add_option("--interval", runInterval, "Seconds of run time between samples")->check(AboveZero());
    AddReadyTimeoutOption(*run, readyTimeout);
    run->callback([] { PumpRunCommand(runFile, runInterval, readyTimeout); });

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
