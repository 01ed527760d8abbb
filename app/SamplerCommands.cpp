#include "app/SamplerCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "app/AppContext.h"
#include "app/CommandSupport.h"
#include "app/Interrupt.h"
#include "app/RunFiles.h"
#include "app/StopCommand.h"
#include "autosampler/AutosamplerProtocol.h"
#include "autosampler/HP1100AutoSampler.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Configuration.h"
#include "comms/DriverSupport.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/InletContext.h"
#include "host/Profile.h"
#include "host/Registry.h"
#include "host/StringF.h"
#include "host/method/Method.h"
#include "interfaces/InletSystemStatus.h"
#include "pump/RI1100VidevuvPump.h"
#include "tray/RackControl.h"

namespace ri1100::app {

namespace {

using ri1100::autosampler::TrayLine;
using ri1100::autosampler::TrayLineKind;

constexpr const char* kModule = "AUTOSAMPLER";

// The bed last sent to the autosampler and the lines that defined it, so that an injection defines the tray
// again only when the current bed (or what it holds) changed.
std::string DefinedBedSetting() { return ConfigurationRoot() + "\\Autosampler\\Defined Bed"; }
std::string DefinedTraySetting() { return ConfigurationRoot() + "\\Autosampler\\Defined Tray"; }

// Waits after the tray lines, for the autosampler to take in a plate definition or position.
constexpr DWORD kAfterPlateDefinitionMs = 50;
constexpr DWORD kAfterPlatePositionMs = 10;

// The longest injection cycle (needle to the vial, washes, draw, back to the seat) before the run starts.
constexpr double kInjectionCycleMin = 3.0;

[[noreturn]] void Fail(const std::string& message, int code = 1) { throw CLI::RuntimeError(message, code); }

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Operator texts end with a line break; on the command line they end the line themselves.
std::string WithoutFinalBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// --- The bed -----------------------------------------------------------------------------------------------

// What to do about a current bed that did not open.
std::string CurrentBedHint(const ri1100::tray::CurrentBedOpening& opening) {
    using Outcome = ri1100::tray::CurrentBedOpening::Outcome;
    if (opening.outcome == Outcome::NotSet) return " (run \"lc1100 tray init\" or \"lc1100 tray use BED\")";
    if (opening.outcome == Outcome::Gone) return " (choose one with \"lc1100 tray use BED\")";
    return std::string();
}

// Puts the rack control on the current bed, or fails saying why it could not.
std::string OpenCurrentBed(CHP1100RackControl& rack) {
    const ri1100::tray::CurrentBedOpening opening = rack.TryOpenCurrentBed();
    if (!opening) Fail(opening.Message() + CurrentBedHint(opening));
    return opening.bedName;
}

// Puts the rack control on the named bed with its number of plates, or fails saying why it could not.
void OpenNamedBed(CHP1100RackControl& rack, const std::string& name) {
    try {
        CheckSafeName(name, "bed");
    } catch (const UnsafeNameError& error) {
        Fail(error.what());
    }
    CBedRecordSet& beds = rack.GetBedRecordSet();
    const int index = beds.FindLayout(name);
    if (index == 0) Fail("no bed layout named " + Quoted(name));
    if (!std::filesystem::is_regular_file(GetRackDirectory() + name + GetRackFileExtension("HP1100")))
        Fail("the bed layout " + Quoted(name) + " has no rack file");
    beds.OpenLayout(index);
    std::string bed = name;
    rack.SetBedName(bed);
    int plates = 0;
    if (!ReadRackFile("Parameters", "Number Of Plates", plates, name, "HP1100"))
        Fail("the bed layout " + Quoted(name) + " does not say how many plates it holds");
    rack.NumberOfPlates() = plates;
}

// Every line that defines the bed the rack control stands on; fails, before anything is sent, for a plate
// that cannot be read or a plate name that cannot be sent.
std::vector<TrayLine> TrayLinesOf(CHP1100RackControl& rack) {
    try {
        return ri1100::autosampler::TrayDefinitionLines(ri1100::autosampler::ReadTrayBed(rack));
    } catch (const ri1100::autosampler::RefusedText& refused) {
        Fail(WithoutFinalBreaks(refused.what()));
    }
}

// What the settings store keeps of a tray definition: the instrument it went to and its lines.
std::string Joined(const std::vector<TrayLine>& lines) {
    std::string text = "instrument " + InstrumentAddress() + "\n";
    for (const TrayLine& line : lines) text += line.text + "\n";
    return text;
}

// --- The instrument ----------------------------------------------------------------------------------------

std::unique_ptr<CRI1100VidevuvPump> OpenPump() {
    auto pump = std::make_unique<CRI1100VidevuvPump>();
    if (pump->Driver() == nullptr || pump->InitialiseComms() != 1)
        Fail("no pump found on " + InstrumentDescription(), 2);
    return pump;
}

std::unique_ptr<CRI1100VidevuvAutoSampler> RequireSampler() {
    auto sampler = OpenSampler();
    if (!sampler) Fail("no autosampler found on " + InstrumentDescription(), 2);
    return sampler;
}

bool TakesTrayPositions() { return ri1100::autosampler::SamplerTypeOf(GetHP1100AutosamplerType()).trayPositions; }

// Sends the tray lines one by one, with the autosampler's pauses after plate definitions and positions.
// Fails naming the first line the autosampler did not answer or refused; the lines before it stay in the
// instrument.
void SendTray(CRI1100VidevuvAutoSampler& sampler, const std::string& bed, const std::vector<TrayLine>& lines) {
    CHP1100Comms& link = sampler.Driver()->Link();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const TrayLine& line = lines[i];
        const std::string reply = ri1100::comms::ReportedExchange(kModule, [&] { return link.SendCommand(line.text); });
        const std::string which =
            "line " + std::to_string(i + 1) + " of " + std::to_string(lines.size()) + " (" + line.text + ")";
        if (reply.empty()) Fail("the autosampler did not answer " + which + " of the tray of " + Quoted(bed), 2);
        if (ri1100::comms::IsRefusedReply(reply))
            Fail("the autosampler refused " + which + " of the tray of " + Quoted(bed) + ": " + reply, 2);
        if (line.kind == TrayLineKind::PlateDefinition) Sleep(kAfterPlateDefinitionMs);
        if (line.kind == TrayLineKind::PlatePosition) Sleep(kAfterPlatePositionMs);
    }
    WriteRegistryPath(DefinedBedSetting(), bed);
    WriteRegistryPath(DefinedTraySetting(), Joined(lines));
}

// The tray the autosampler holds is the current bed as it stands now: the one last defined by this data
// directory on the same instrument, which was not started new since.
bool TrayIsDefined(const std::string& bed, const std::vector<TrayLine>& lines) {
    if (GlobalOptions().fresh) return false;
    std::string definedBed;
    std::string definedTray;
    ReadRegistryPath(DefinedBedSetting(), definedBed);
    ReadRegistryPath(DefinedTraySetting(), definedTray);
    return definedBed == bed && definedTray == Joined(lines);
}

// --- Status ------------------------------------------------------------------------------------------------

std::string StateOf(CRI1100VidevuvAutoSampler& sampler, CInletSystemStatus& status) {
    if (status.GetInjecting()) return "injecting";
    if (sampler.PostRunning()) return "post-run";
    if (sampler.Driver()->Running()) return "run";
    return "idle";
}

std::string TextLines(const std::string& text, const char* separator) {
    std::istringstream lines(text);
    std::string joined;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (!joined.empty()) joined += separator;
        joined += line;
    }
    return joined;
}

std::string ThermostatText(CInletSystemStatus& status) {
    if (!GetHasTempControlledAutosampler()) return "no thermostat";
    return "thermostat " + CStringF::Format("%.1f", status.SampleTemperature()) + " °C";
}

CInletSystemStatus PollSampler(CRI1100VidevuvAutoSampler& sampler) {
    CInletSystemStatus status;
    if (sampler.ReadStatus(status) != 1) Fail("the autosampler did not answer the status query", 2);
    return status;
}

CInletSystemStatus PollPump(CRI1100VidevuvPump& pump) {
    CInletSystemStatus status;
    if (pump.ReadStatus(status) != 1) Fail("the pump did not answer the status query", 2);
    return status;
}

std::string PumpState(CInletSystemStatus& pump) {
    if (pump.GetRunning()) return "RUN    ";
    if (pump.GetPostRunning()) return "POSTRUN";
    return "idle   ";
}

std::string SamplerWord(CRI1100VidevuvAutoSampler& sampler, CInletSystemStatus& status) {
    if (status.GetInjecting()) return "INJECT ";
    if (sampler.PostRunning()) return "POSTRUN";
    if (sampler.Driver()->Running()) return "RUN    ";
    return "idle   ";
}

// One line of the live display of an injection and its run.
std::string LiveLine(double minutes, CRI1100VidevuvAutoSampler& sampler, CInletSystemStatus& samplerStatus,
                     CInletSystemStatus& pump) {
    std::string line = CStringF::Format("%6.2f min  ", minutes) + "sampler " + SamplerWord(sampler, samplerStatus) +
                       "  pump " + (pump.GetPumpOn() ? "on " : "off") + " " + PumpState(pump) + " " +
                       CStringF::Format("%6.3f", pump.GetFlow()) + " ml/min " +
                       CStringF::Format("%4.0f", pump.GetHighPressure()) + " bar";
    if (GetHasTempControlledAutosampler())
        line += "  sample " + CStringF::Format("%.1f", samplerStatus.SampleTemperature()) + " °C";
    line += samplerStatus.GetNotReady() || pump.GetNotReady() ? "  NOT READY" : "  ready";
    if (samplerStatus.GetError() == 1 || pump.GetError() == 1) line += "  ERROR";
    return line;
}

// The sampler sections with this sample's vial and volume, as the injection start sends them: the
// thermostat's set point goes down before the wait for ready, and a vial that cannot be used is found before
// the pump is started. (The method's own vial reference may be empty, to be filled from the sample.)
void DownloadSample(CRI1100VidevuvAutoSampler& sampler, const std::string& path, const std::string& vial,
                    float volume) {
    HP1100Method method;
    if (!LoadMethodFile(method, path)) Fail("method not loaded: " + path);
    const int typeNumber = GetHP1100AutosamplerType();
    ri1100::autosampler::SamplerMethod sample = ri1100::autosampler::SamplerMethodOf(method);
    ri1100::autosampler::ApplySample(sample, typeNumber, vial, volume, std::nullopt);
    CHP1100AutoSampler& driver = *sampler.Driver();
    using ri1100::autosampler::Download;
    for (const Download download : ri1100::autosampler::SamplerTypeOf(typeNumber).downloads) {
        const int taken = download == Download::InjectorParameters ? driver.DownloadInjectorParameters(sample)
                          : download == Download::Wash             ? driver.DownloadWash(sample)
                          : download == Download::MicroParameters  ? driver.DownloadMicroParameters(sample)
                                                                   : driver.DownloadInitialConditions(sample);
        if (taken != 1) Fail("the autosampler's part of the method was not downloaded", 2);
    }
}

// --- Commands ----------------------------------------------------------------------------------------------

void VialCommand(const std::string& reference) {
    StartHost();  // the tray store only: no instrument is contacted
    CHP1100RackControl rack;
    OpenCurrentBed(rack);
    const ri1100::autosampler::TrayBed tray = ri1100::autosampler::ReadTrayBed(rack);
    try {
        std::cout << ri1100::autosampler::VialPosition(reference, tray) << "\n";
    } catch (const ri1100::autosampler::RefusedText& refused) {
        Fail(WithoutFinalBreaks(refused.what()));
    }
}

void DefineCommand(const std::string& requested) {
    StartHost();
    CHP1100RackControl rack;
    std::string bed = requested;
    if (bed.empty())
        bed = OpenCurrentBed(rack);
    else
        OpenNamedBed(rack, bed);
    const std::vector<TrayLine> lines = TrayLinesOf(rack);
    ConnectInstrument();
    auto sampler = RequireSampler();
    if (!TakesTrayPositions())
        Fail("the autosampler takes plain vial numbers (autosampler type " +
             std::to_string(GetHP1100AutosamplerType()) + "): it has no tray to define");
    SendTray(*sampler, bed, lines);
    int plates = 0;
    for (const TrayLine& line : lines) plates += line.kind == TrayLineKind::PlateDefinition ? 1 : 0;
    Say("Defined the tray of bed " + Quoted(bed) + " in the autosampler: " + std::to_string(lines.size()) + " lines, " +
        std::to_string(plates) + (plates == 1 ? " plate definition." : " plate definitions."));
}

// A vial as part of a file name: letters, digits, '-' and '_' kept, everything else '_'.
std::string FileWord(const std::string& text) {
    std::string word = text;
    for (char& c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    return word.empty() ? std::string("_") : word;
}

// The sampler's column of the trace: its state word.
std::string SamplerColumn(CRI1100VidevuvAutoSampler& sampler, CInletSystemStatus& status) {
    std::string word = SamplerWord(sampler, status);
    while (!word.empty() && word.back() == ' ') word.pop_back();
    return "," + word;
}

// The not-ready texts of pump and autosampler together.
std::string NotReadyOf(CInletSystemStatus& pump, CInletSystemStatus& sampler) {
    std::string text;
    if (pump.GetNotReady()) text = NotReadyText(pump.GetNotReadyInfo());
    if (sampler.GetNotReady()) text += (text.empty() ? "" : "; ") + NotReadyText(sampler.GetNotReadyInfo());
    return text;
}

[[noreturn]] void InterruptedBeforeTheInjection(RunRecord& record, const std::string& left) {
    record.Discard();
    const int signal = InterruptSignal();
    Fail("interrupted by " + InterruptName(signal) + " before the injection: nothing was started" +
             (left.empty() ? "" : "; " + left) + ", no trace was written",
         InterruptExitStatus(signal));
}

void InjectCommand(const std::string& file, const std::string& vial, float volume, double interval,
                   double readyTimeout) {
    StartHost();
    const std::string path = ResolveMethod(file);
    if (const std::string problem = HP1100Method::Validate(path); !problem.empty())
        Fail("method not loaded, nothing sent: " + problem);
    const InterruptScope interrupts;
    ConnectInstrument();
    auto pump = OpenPump();
    auto sampler = RequireSampler();

    float length = 0;
    pump->GetMethodLength(path, length);
    if (length <= 0) Fail("the method has no stop time, so its run would not end by itself");
    HP1100Method method;
    method.GetMethodFromDiskFile(path);
    const PressureLimits limits = PressureLimitsOf(method);
    Provenance provenance = RunProvenance(path);
    provenance.notes = {{"sample", "vial " + vial + ", " + CStringF::Format("%g", volume) + " ul"},
                        {"pressure limits", PressureLimitsText(limits)},
                        {"sample interval", CStringF::Format("%g s", interval)},
                        {"time", "minutes since the injection was started; the run follows the injection cycle"}};
    // The trace file is had before anything is sent: an injection whose data cannot be kept is not made.
    RunRecord record("inject-" + MethodFileStem(path) + "-vial-" + FileWord(vial), "lc1100 injection trace", provenance,
                     PumpTraceColumns() + ",sampler");
    if (Interrupted()) InterruptedBeforeTheInjection(record, "");

    if (TakesTrayPositions()) {
        CHP1100RackControl rack;
        const std::string bed = OpenCurrentBed(rack);
        const std::vector<TrayLine> lines = TrayLinesOf(rack);
        if (!TrayIsDefined(bed, lines)) {
            SendTray(*sampler, bed, lines);
            Say("Defined the tray of bed " + Quoted(bed) + " in the autosampler.");
        }
    }

    DownloadSample(*sampler, path, vial, volume);
    if (pump->LoadMethod(path) != 1) Fail("the pump's part of the method was not downloaded", 2);
    Say("Downloaded " + path + ".");
    if (Interrupted()) InterruptedBeforeTheInjection(record, "the method was downloaded");

    Clock& clock = CurrentClock();
    const bool terminal = Terminal();
    const bool switchedOn = !PollPump(*pump).GetPumpOn();
    if (switchedOn) pump->SwitchPump(SwitchOn);
    const std::string left = switchedOn ? "the pump was switched on and stays on" : "";
    // Equilibrate: wait until pump and autosampler are ready.
    ReadyWait ready(readyTimeout, terminal);
    bool reset = false;
    for (;;) {
        CInletSystemStatus pumpStatus = PollPump(*pump);
        CInletSystemStatus samplerStatus = PollSampler(*sampler);
        if (samplerStatus.GetError() == 1) {
            // An error left from an earlier injection (a missing vial) stays until the injector is reset.
            const std::string text = TextLines(samplerStatus.GetErrorInfo(), "; ");
            if (reset) Fail("autosampler error before the injection, after a reset: " + text, 2);
            std::cerr << "note: the autosampler is in error" << (text.empty() ? "" : " (" + text + ")")
                      << "; resetting the injector\n";
            sampler->ResetInjector();
            reset = true;
            if (!WaitUnlessInterrupted(interval)) InterruptedBeforeTheInjection(record, left);
            continue;
        }
        if (pumpStatus.GetError() == 1)
            Fail("pump error before the injection: " + WithoutFinalBreaks(pumpStatus.GetErrorInfo()), 2);
        if (!pumpStatus.GetNotReady() && !samplerStatus.GetNotReady()) break;
        const std::string notReady = NotReadyOf(pumpStatus, samplerStatus);
        if (ready.TimedOut()) {
            record.Discard();
            ready.Fail(notReady, left);
        }
        ready.Show(notReady, LiveLine(0, *sampler, samplerStatus, pumpStatus));
        if (!WaitUnlessInterrupted(interval)) {
            if (terminal) std::cout << "\n";
            InterruptedBeforeTheInjection(record, left);
        }
    }
    if (terminal) std::cout << "\n";

    if (sampler->StartMethod(path, vial, volume) != 1) Fail("the injection was not started", 2);
    Say("Injecting " + CStringF::Format("%g", volume) + " ul from vial " + vial + ".");
    const std::int64_t startMs = clock.NowMs();
    const std::int64_t limitMs = startMs + static_cast<std::int64_t>((length + 10.0) * 60000.0);
    bool seenRun = false;
    double runStartMin = 0;
    std::string outcome = "the run ended";
    std::string stopped;
    std::string error;
    LiveThrottle live(terminal);
    double minutes = 0;
    std::string lost;  // the instrument stopped answering: what the link said
    for (;;) {
        CInletSystemStatus pumpStatus;
        CInletSystemStatus samplerStatus;
        lost = FailureOf([&] {
            pumpStatus = PollPump(*pump);
            samplerStatus = PollSampler(*sampler);
        });
        if (!lost.empty()) {
            outcome = "the instrument stopped answering (" + lost + ")";
            break;
        }
        minutes = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
        record.Add(PumpTracePointOf(pumpStatus, minutes), SamplerColumn(*sampler, samplerStatus));
        // The pump's run is the run of the stack: the injection cycle comes before it.
        const bool running = pumpStatus.GetRunning() || pumpStatus.GetPostRunning();
        if (running && !seenRun) runStartMin = minutes;
        seenRun = seenRun || running;
        const std::string progress = seenRun ? "run " + RunProgress(minutes - runStartMin, length) : "injection cycle";
        live.Show(LiveLine(minutes, *sampler, samplerStatus, pumpStatus) + "  " + progress,
                  SamplerWord(*sampler, samplerStatus) + PumpState(pumpStatus) +
                      std::to_string(samplerStatus.GetNotReady() || pumpStatus.GetNotReady()));
        if (samplerStatus.GetError() == 1) {
            outcome = "the autosampler reported an error";
            error = samplerStatus.GetErrorInfo();
            break;
        }
        if (pumpStatus.GetError() == 1) {
            outcome = "the pump reported an error";
            error = pumpStatus.GetErrorInfo();
            break;
        }
        if (seenRun && !running) break;
        if (!seenRun && minutes > kInjectionCycleMin) {
            outcome = "the run did not start";
            break;
        }
        if (clock.NowMs() > limitMs) {
            StopEveryModule(pump.get(), sampler.get());
            outcome = "the run outlasted its length by ten minutes and was stopped";
            break;
        }
        if (!WaitUnlessInterrupted(interval)) break;
    }
    if (terminal) std::cout << "\n";
    const int signal = InterruptSignal();
    if (signal != 0) {
        Say("Interrupted by " + InterruptName(signal) +
            ": stopping the run on every module and closing the files (Ctrl-C again quits at once).");
        const std::string told = StopEveryModule(pump.get(), sampler.get());
        CInletSystemStatus pumpStatus;
        CInletSystemStatus samplerStatus;
        bool read = false;
        FailureOf([&] { read = pump->ReadStatus(pumpStatus) == 1 && sampler->ReadStatus(samplerStatus) == 1; });
        if (read) {
            minutes = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
            record.Add(PumpTracePointOf(pumpStatus, minutes), SamplerColumn(*sampler, samplerStatus));
        }
        outcome = "interrupted by " + InterruptName(signal);
        stopped = "; stop sent to " + told;
    }
    std::string clockNote;
    if (InstrumentIsSimulator() && GlobalOptions().speed != 1.0)
        clockNote = " (simulated, clock accelerated x" + CStringF::Format("%g", GlobalOptions().speed) + ")";
    const std::string ended = outcome + " after " + CStringF::Format("%.2f", minutes) + " min" + stopped;
    Say("Run: " + ended + clockNote + ".");
    const std::string unwritten = record.Finish(
        ended, "Injection: " + MethodFileStem(path) + ", vial " + vial + ", " + CStringF::Format("%g", volume) + " ul",
        limits);
    const std::string also = unwritten.empty() ? "" : "; " + unwritten;
    if (signal != 0)
        Fail("interrupted by " + InterruptName(signal) + ": the run was stopped" +
                 (unwritten.empty() ? ", its trace and plot kept" : also),
             InterruptExitStatus(signal));
    if (!lost.empty()) Fail("the run could not be followed to its end: " + lost + also, 3);
    if (!error.empty()) Fail(outcome + ": " + TextLines(error, "; ") + also, 2);
    if (!seenRun) Fail(outcome + also, 2);
    if (!unwritten.empty()) Fail(unwritten);
}

}  // namespace

std::unique_ptr<CRI1100VidevuvAutoSampler> OpenSampler() {
    auto sampler = std::make_unique<CRI1100VidevuvAutoSampler>();
    if (sampler->Driver() == nullptr || sampler->InitialiseComms() != 1) return nullptr;
    return sampler;
}

std::string SamplerStatusLine(CRI1100VidevuvAutoSampler& sampler) {
    CInletSystemStatus status;
    if (sampler.ReadStatus(status) != 1) return "Sampler: no answer to the status query";
    std::string line = "Sampler: " + StateOf(sampler, status) + ", " + ThermostatText(status) + ", ";
    line += status.GetNotReady() ? "not ready: " + TextLines(status.GetNotReadyInfo(), "; ") : std::string("ready");
    if (status.GetError() == 1) {
        // The error's text comes with its event; a later run of lc1100 knows only that there is one.
        const std::string text = TextLines(status.GetErrorInfo(), "; ");
        line += ", in error" + (text.empty() ? std::string() : ": " + text);
    }
    return line;
}

}  // namespace ri1100::app

void AddSamplerCommands(CLI::App& app) {
    using namespace ri1100::app;
    CLI::App* tray = app.get_subcommand("tray");

    static std::string reference;
    auto* vial = tray->add_subcommand("vial", "Show the autosampler's position of a vial reference on the current bed");
    vial->add_option("REF", reference, "Vial reference: \"COLUMN,ROW:VESSEL\" or a vessel (\"5\", \"B,3\")")
        ->required();
    vial->callback([] { VialCommand(reference); });

    static std::string defineBed;
    auto* define = tray->add_subcommand("define", "Send a bed to the autosampler as its tray definition");
    define->add_option("BED", defineBed, "Bed layout name (default: the current bed)");
    define->callback([] { DefineCommand(defineBed); });

    static std::string method;
    static std::string vialText;
    static float volume = 0;
    static double interval = 2.0;
    static double readyTimeout = kDefaultReadyTimeoutSeconds;
    auto* inject = app.add_subcommand(
        "inject", "Download a method, inject a sample from a vial and record the run (Ctrl-C stops it)");
    inject->add_option("METHOD", method, "Method file (.HP1100.toml may be left out)")->required();
    inject->add_option("VIAL", vialText, "Vial: a vial reference on a well-plate sampler, else the vial number")
        ->required();
    inject->add_option("VOLUME", volume, "Injection volume (ul)")->required()->check(AboveZero());
    inject->add_option("--interval", interval, "Seconds between status polls")->check(AboveZero());
    AddReadyTimeoutOption(*inject, readyTimeout);
    inject->callback([] { InjectCommand(method, vialText, volume, interval, readyTimeout); });
}
