#include "app/SamplerCommands.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "app/AppContext.h"
#include "app/CommandSupport.h"
#include "app/ExitCodes.h"
#include "app/Interrupt.h"
#include "app/RunFiles.h"
#include "app/StatusCommand.h"
#include "app/StopCommand.h"
#include "autosampler/AutosamplerProtocol.h"
#include "autosampler/HP1100AutoSampler.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Configuration.h"
#include "comms/DriverSupport.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/InletContext.h"
#include "host/Log.h"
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

[[noreturn]] void Fail(const std::string& message, ExitCode code = kExitFailure) { FailWith(code, message); }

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

std::unique_ptr<CRI1100VidevuvAutoSampler> RequireSampler() {
    auto sampler = OpenSampler();
    if (!sampler) Fail("no autosampler found on " + InstrumentDescription(), kExitCommunication);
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
        if (reply.empty())
            Fail("the autosampler did not answer " + which + " of the tray of " + Quoted(bed), kExitCommunication);
        if (ri1100::comms::IsRefusedReply(reply))
            Fail("the autosampler refused " + which + " of the tray of " + Quoted(bed) + ": " + reply,
                 kExitInstrumentError);
        if (line.kind == TrayLineKind::PlateDefinition) Sleep(kAfterPlateDefinitionMs);
        if (line.kind == TrayLineKind::PlatePosition) Sleep(kAfterPlatePositionMs);
    }
    WriteRegistryPath(DefinedBedSetting(), bed);
    WriteRegistryPath(DefinedTraySetting(), Joined(lines));
    LogEntry(LogKind::Action, "tray defined (bed " + Quoted(bed) + ", " + std::to_string(lines.size()) + " lines)");
}

// The tray the autosampler holds is the current bed as it stands now: the one last defined by this data
// directory on the same instrument, which was not started new since (the built-in instrument deletes these
// settings whenever it starts new).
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

// One status poll of the autosampler; `read` is false when its reply could not be read (or none came), and
// then nothing of it is known.
struct SamplerReading {
    CInletSystemStatus status;
    bool read = false;
};

// The state found is logged when it changed.
SamplerReading PollSampler(CRI1100VidevuvAutoSampler& sampler) {
    SamplerReading reading;
    reading.read = sampler.ReadStatus(reading.status) == 1;
    CInletSystemStatus& status = reading.status;
    if (reading.read)
        LogModuleState("autosampler", status.GetError() == 1, TextLines(status.GetErrorInfo(), "; "),
                       status.GetNotReady() == 1, TextLines(status.GetNotReadyInfo(), "; "));
    else
        LogToLogbook(LogLevel::Warning, "status: the autosampler's reply could not be read");
    return reading;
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

// One line of the live display of an injection and its run; what a reply did not carry is unknown.
std::string LiveLine(double minutes, CRI1100VidevuvAutoSampler& sampler, SamplerReading& samplerReading,
                     StatusReading& pump) {
    CInletSystemStatus& samplerStatus = samplerReading.status;
    std::string line = CStringF::Format("%6.2f min  ", minutes) + "sampler " +
                       (samplerReading.read ? SamplerWord(sampler, samplerStatus) : "unknown") + "  pump ";
    if (pump.pumpReplyRead)
        line += std::string(pump.status.GetPumpOn() ? "on " : "off") + " " + PumpState(pump.status) + " " +
                CStringF::Format("%6.3f", pump.status.GetFlow()) + " ml/min " +
                CStringF::Format("%4.0f", pump.status.GetHighPressure()) + " bar";
    else
        line += "status unknown (reply not read)";
    if (samplerReading.read && GetHasTempControlledAutosampler())
        line += "  sample " + CStringF::Format("%.1f", samplerStatus.SampleTemperature()) + " °C";
    if (!samplerReading.read || !pump.pumpReplyRead)
        line += "  ready unknown";
    else
        line += samplerStatus.GetNotReady() || pump.status.GetNotReady() ? "  NOT READY" : "  ready";
    if ((samplerReading.read && samplerStatus.GetError() == 1) || ReportsError(pump)) line += "  ERROR";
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
        if (taken != 1) FailDownload("the autosampler's part of the method " + path + " was not downloaded");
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

// The not-ready texts of pump and autosampler together, a reply that could not be read said so.
std::string NotReadyOf(StatusReading& pump, SamplerReading& sampler) {
    std::string text;
    const auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (!pump.pumpReplyRead) add("the pump's status reply could not be read");
    if (pump.pumpReplyRead && pump.status.GetNotReady()) add(NotReadyText(pump.status.GetNotReadyInfo()));
    if (!sampler.read) add("the autosampler's status reply could not be read");
    if (sampler.read && sampler.status.GetNotReady()) add(NotReadyText(sampler.status.GetNotReadyInfo()));
    return text;
}

[[noreturn]] void StoppedBeforeTheInjection(RunRecord& record, const std::string& left) {
    record.Discard();
    Fail((Interrupted() ? "interrupted by " : "") + StopName() + " before the injection: nothing was started" +
             (left.empty() ? "" : "; " + left) + ", no trace was written",
         StopExitStatus());
}

void InjectCommand(const std::string& file, const std::string& vial, float volume, double interval,
                   double readyTimeout) {
    StartHost();
    const std::string path = ResolveMethod(file);
    if (const std::string problem = HP1100Method::Validate(path); !problem.empty())
        Fail("method not loaded, nothing sent: " + problem);
    const InterruptScope interrupts;
    auto pump = RequirePump();
    const bool oven = HasOven(*pump);
    auto sampler = RequireSampler();
    MarkFollowingARun();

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
    if (Stopped()) StoppedBeforeTheInjection(record, "");

    DefineTrayWhenChanged(*sampler);
    DownloadSample(*sampler, path, vial, volume);
    DownloadPumpSections(*pump, path, "autosampler");
    Say("Downloaded " + path + ".");
    if (Stopped()) StoppedBeforeTheInjection(record, "the method was downloaded");

    Clock& clock = CurrentClock();
    const bool terminal = Terminal();
    StatusReading before = PollPump(*pump, oven);
    const bool switchedOn = !(before.pumpReplyRead && before.status.GetPumpOn());
    if (switchedOn) {
        pump->SwitchPump(SwitchOn);
        LogEntry(LogKind::Action, "pump on, for the injection");
    }
    const std::string left = switchedOn ? "the pump was switched on and stays on" : "";
    // Equilibrate: wait until pump and autosampler are ready. A reply that could not be read says nothing
    // either way.
    ReadyWait ready(readyTimeout, terminal);
    ErrorWatch pumpErrors;
    bool reset = false;
    for (;;) {
        StatusReading pumpReading = PollPump(*pump, oven);
        SamplerReading samplerReading = PollSampler(*sampler);
        CInletSystemStatus& samplerStatus = samplerReading.status;
        if (samplerReading.read && samplerStatus.GetError() == 1) {
            // An error left from an earlier injection (a missing vial) stays until the injector is reset.
            const std::string text = TextLines(samplerStatus.GetErrorInfo(), "; ");
            if (reset) Fail("autosampler error before the injection, after a reset: " + text, kExitInstrumentError);
            std::cerr << "note: the autosampler is in error" << (text.empty() ? "" : " (" + text + ")")
                      << "; resetting the injector\n";
            sampler->ResetInjector();
            reset = true;
            if (!WaitUnlessStopped(interval)) StoppedBeforeTheInjection(record, left);
            continue;
        }
        if (pumpErrors.Confirmed(ReportsError(pumpReading), pumpReading.status.GetErrorInfo()))
            Fail("pump error before the injection: " + TextLines(ErrorText(pumpReading), "; "), kExitInstrumentError);
        const bool read = pumpReading.pumpReplyRead && samplerReading.read;
        if (read && !pumpReading.status.GetNotReady() && !samplerStatus.GetNotReady()) break;
        const std::string notReady = NotReadyOf(pumpReading, samplerReading);
        if (ready.TimedOut()) {
            record.Discard();
            ready.Fail(notReady, left, read ? kExitInstrumentError : kExitCommunication);
        }
        ready.Show(notReady, LiveLine(0, *sampler, samplerReading, pumpReading));
        if (!WaitUnlessStopped(interval)) {
            if (terminal) std::cout << "\n";
            StoppedBeforeTheInjection(record, left);
        }
    }
    if (terminal) std::cout << "\n";

    if (sampler->StartMethod(path, vial, volume) != 1) {
        record.Discard();
        Fail("the autosampler did not take the start of the injection: nothing was started" +
                 (left.empty() ? "" : "; " + left),
             kExitInstrumentError);
    }
    const std::string injection = "injection of " + CStringF::Format("%g", volume) + " ul from vial " + vial;
    LogRunStart(injection, path);
    Say("Injecting " + CStringF::Format("%g", volume) + " ul from vial " + vial + ".");
    const std::int64_t startMs = clock.NowMs();
    const std::int64_t limitMs = startMs + static_cast<std::int64_t>((length + 10.0) * 60000.0);
    bool seenRun = false;
    double runStartMin = 0;
    std::string outcome = "the run ended";
    std::string stopped;
    std::string error;
    bool overran = false;
    int unread = 0;  // polls whose pump or autosampler reply could not be read: no sample
    LiveThrottle live(terminal);
    ErrorWatch runPumpErrors;
    ErrorWatch runSamplerErrors;
    double minutes = 0;
    std::string lost;  // the instrument stopped answering: what the link said
    for (;;) {
        StatusReading pumpReading;
        SamplerReading samplerReading;
        lost = FailureOf([&] {
            pumpReading = PollPump(*pump, oven);
            samplerReading = PollSampler(*sampler);
        });
        if (!lost.empty()) {
            outcome = "the instrument stopped answering (" + lost + ")";
            break;
        }
        minutes = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
        CInletSystemStatus& pumpStatus = pumpReading.status;
        CInletSystemStatus& samplerStatus = samplerReading.status;
        if (!pumpReading.pumpReplyRead || !samplerReading.read) {
            ++unread;
            live.Show(LiveLine(minutes, *sampler, samplerReading, pumpReading), "unread");
        } else {
            record.Add(PumpTracePointOf(pumpStatus, minutes), SamplerColumn(*sampler, samplerStatus));
            // The pump's run is the run of the stack: the injection cycle comes before it.
            const bool running = pumpStatus.GetRunning() || pumpStatus.GetPostRunning();
            if (running && !seenRun) runStartMin = minutes;
            seenRun = seenRun || running;
            const std::string progress =
                seenRun ? "run " + RunProgress(minutes - runStartMin, length) : "injection cycle";
            live.Show(LiveLine(minutes, *sampler, samplerReading, pumpReading) + "  " + progress,
                      SamplerWord(*sampler, samplerStatus) + PumpState(pumpStatus) +
                          std::to_string(samplerStatus.GetNotReady() || pumpStatus.GetNotReady()));
            if (runSamplerErrors.Confirmed(samplerStatus.GetError() == 1, samplerStatus.GetErrorInfo())) {
                outcome = "the autosampler reported an error";
                error = samplerStatus.GetErrorInfo();
                if (error.empty()) error = "reported without its text";
                break;
            }
            if (runPumpErrors.Confirmed(ReportsError(pumpReading), pumpStatus.GetErrorInfo())) {
                outcome = "the pump reported an error";
                error = ErrorText(pumpReading);
                break;
            }
            if (seenRun && !running) break;
        }
        if (!seenRun && minutes > kInjectionCycleMin) {
            outcome = "the run did not start";
            break;
        }
        if (clock.NowMs() > limitMs) {
            overran = true;
            outcome = "the run outlasted its length by ten minutes and was stopped";
            break;
        }
        if (!WaitUnlessStopped(interval)) break;
    }
    if (terminal) std::cout << "\n";
    const bool endedEarly = Stopped();
    if (endedEarly)
        Say("Interrupted by " + StopName() +
            ": stopping the run on every module and closing the files (Ctrl-C again quits at once).");
    // Whatever ended the following of the run but the run's own end leaves no module running: after an
    // autosampler's error the pump would go on with the method (a link that was lost has nobody to tell,
    // unless a signal asks to try).
    if (endedEarly || (lost.empty() && (!error.empty() || overran || !seenRun))) {
        const std::string told = StopEveryModule(pump.get(), sampler.get());
        CInletSystemStatus pumpStatus;
        CInletSystemStatus samplerStatus;
        bool read = false;
        FailureOf([&] { read = pump->ReadStatus(pumpStatus) == 1 && sampler->ReadStatus(samplerStatus) == 1; });
        if (read) {
            minutes = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
            record.Add(PumpTracePointOf(pumpStatus, minutes), SamplerColumn(*sampler, samplerStatus));
        }
        if (endedEarly) outcome = Interrupted() ? "interrupted by " + StopName() : "standard output was closed";
        stopped = "; stop sent to " + told;
    }
    const std::string ended = outcome + " after " + CStringF::Format("%.2f", minutes) + " min" + stopped;
    const std::string summary = RunSummary(ended, record.Points(), unread);
    Say("Run: " + summary + ".");
    LogRunEnd(injection + ": " + summary);
    OutputGone();  // the files are closed and named also for a reader that went away
    const std::string unwritten = record.Finish(
        ended + UnreadNote(unread),
        "Injection: " + MethodFileStem(path) + ", vial " + vial + ", " + CStringF::Format("%g", volume) + " ul",
        limits);
    const std::string also = unwritten.empty() ? "" : "; " + unwritten;
    if (endedEarly)
        Fail((Interrupted() ? "interrupted by " : "") + StopName() + ": the run was stopped" +
                 (unwritten.empty() ? ", its trace and plot kept" : also),
             StopExitStatus());
    if (!lost.empty()) Fail("the run could not be followed to its end: " + lost + also, kExitCommunication);
    if (!error.empty()) Fail(outcome + ": " + TextLines(error, "; ") + also, kExitInstrumentError);
    if (overran) Fail(outcome + also, kExitInstrumentError);
    if (!seenRun) Fail(outcome + UnreadNote(unread) + also, unread > 0 ? kExitCommunication : kExitInstrumentError);
    if (!unwritten.empty()) Fail(unwritten);
}

}  // namespace

void DefineTrayWhenChanged(CRI1100VidevuvAutoSampler& sampler) {
    if (!TakesTrayPositions()) return;
    CHP1100RackControl rack;
    const std::string bed = OpenCurrentBed(rack);
    const std::vector<TrayLine> lines = TrayLinesOf(rack);
    if (TrayIsDefined(bed, lines)) return;
    SendTray(sampler, bed, lines);
    Say("Defined the tray of bed " + Quoted(bed) + " in the autosampler.");
}

void DownloadSampleMethod(CRI1100VidevuvAutoSampler& sampler, const std::string& path, const std::string& vial,
                          float volume) {
    DownloadSample(sampler, path, vial, volume);
}

std::unique_ptr<CRI1100VidevuvAutoSampler> OpenSampler() {
    auto sampler = std::make_unique<CRI1100VidevuvAutoSampler>();
    if (sampler->Driver() == nullptr || sampler->InitialiseComms() != 1) return nullptr;
    return sampler;
}

std::string SamplerStatusLine(CRI1100VidevuvAutoSampler& sampler) {
    SamplerReading reading = PollSampler(sampler);
    CInletSystemStatus& status = reading.status;
    if (!reading.read) return "Sampler: no answer to the status query";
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
