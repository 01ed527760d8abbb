/*
 * Switches the detectors' lamps, builds their status lines, and records a diode array run into a
 * raw file. A detector that cannot be opened is a null pointer, and what that means is decided by
 * the command that asked for it. An acquisition checks the method and the output path first, then
 * downloads, waits for ready, injects, and polls the modules while spectra are read between polls.
 * Before the injection a failure removes the raw file; after it the scans are kept. The exit
 * status of a run is settled last, once the file has been finished and read back.
 */
#include "app/DetectorCommands.h"

#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include "app/AppContext.h"
#include "app/CommandSupport.h"
#include "app/ExitCodes.h"
#include "app/Interrupt.h"
#include "app/RawCommands.h"
#include "app/SamplerCommands.h"
#include "app/StopCommand.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Comms.h"
#include "comms/Configuration.h"
#include "comms/ReplyNumbers.h"
#include "detectors/HP1100DAD.h"
#include "detectors/HP1100UVDetector.h"
#include "detectors/RI1100VidevuvPDADetector.h"
#include "detectors/RI1100VidevuvUVDetector.h"
#include "host/Clock.h"
#include "host/Log.h"
#include "host/StringF.h"
#include "host/method/Method.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"
#include "interfaces/InletSystemStatus.h"
#include "pump/RI1100VidevuvPump.h"

namespace ri1100::app {

namespace {

namespace fs = std::filesystem;

// Queries of the settings the status lines show, and the keyword their replies carry the value after.
constexpr const char* kUVWavelengthQuery = "SIG1?";
// The trailing space belongs to the keyword, so that the text ReplyValue returns starts at the
// value itself.
constexpr const char* kUVWavelengthKeyword = "SIG1 ";
constexpr const char* kDadRangeQuery = "WLRG?";
constexpr const char* kDadRangeKeyword = "WLRG ";

// The text after `keyword` in a reply, up to the next ";" (empty when the reply does not carry it).
std::string ReplyValue(const std::string& reply, const std::string& keyword) {
    const std::size_t at = reply.find(keyword);
    if (at == std::string::npos) return {};
    const std::size_t start = at + keyword.size();
    // For "WLRG 190,600,2.0;" the start is 5 and the ";" is at 16, which gives 11 characters.
    // Without a ";" the count becomes huge, and substr cuts it at the end of the reply.
    return reply.substr(start, reply.find(';', start) - start);
}

// A setting the status line shows, asked of the module; "" when the reply does not carry it.
std::string AskSetting(CHP1100Comms& link, const char* query, const char* keyword) {
    std::string value;
    // A failed query is dropped here: the value stays empty and the caller writes "unknown", so
    // one unanswered setting does not cost the whole status line.
    FailureOf([&] { value = ReplyValue(link.SendCommand(query), keyword); });
    return value;
}

std::string UVWavelengthText(CRI1100VidevuvUVDetector& uv) {
    const std::string value = AskSetting(uv.Driver()->Link(), kUVWavelengthQuery, kUVWavelengthKeyword);
    if (value.empty()) return "wavelength unknown";
    return std::to_string(ReadReplyInteger(value)) + " nm";
}

// "190,600,2.0" as "190 to 600 nm by 2.0 nm".
std::string DadRangeText(CRI1100VidevuvPDADetector& dad) {
    const std::string value = AskSetting(dad.Driver()->Link(), kDadRangeQuery, kDadRangeKeyword);
    std::vector<std::string> parts;
    std::istringstream items(value);
    for (std::string item; std::getline(items, item, ',');) parts.push_back(item);
    // An empty value yields no parts at all, so a failed query and a reply of another shape both
    // end here, before a part is read as a number.
    if (parts.size() != 3) return "wavelength range unknown";
    return std::to_string(ReadReplyInteger(parts[0])) + " to " + std::to_string(ReadReplyInteger(parts[1])) +
           " nm by " + CStringF::Format("%.1f", ReadReplyNumber(parts[2])) + " nm";
}

// An operator text's lines on one line, joined by "; ".
std::string OneLine(const std::string& text) {
    std::istringstream lines(text);
    std::string joined;
    // getline splits at the line feed only, so a carriage return stays at the end and is stripped
    // with the blanks. Lines left empty are skipped: "Leak\r\n\r\nLamp " becomes "Leak; Lamp".
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        joined += (joined.empty() ? "" : "; ") + line;
    }
    return joined;
}

// "ready", or "not ready: <texts>"; then ", in error" with the error's text when there is one (an error read
// in an earlier run of lc1100 has no text in this one).
std::string ReadinessText(CInletSystemStatus& status) {
    std::string text = status.GetNotReady() ? "not ready: " + NotReadyText(status.GetNotReadyInfo()) : "ready";
    // PollDetectorStatus searches the finished line for ", in error"; a change of this wording
    // must be made there too.
    if (status.GetError() == 1) {
        const std::string error = OneLine(status.GetErrorInfo());
        text += ", in error" + (error.empty() ? std::string() : ": " + error);
    }
    return text;
}

// The diode array's run state as the status line and the live line name it.
std::string DadStateText(CRI1100VidevuvPDADetector& dad, CInletSystemStatus& status) {
    const std::string state = status.GetStatusInfo();
    if (state == "Running") return "run";
    if (state == "Postrun") return "post-run";
    if (state == "Errorrun") return "error run";
    if (state == "Reading") return "reading";
    // With any other status text the driver's own flag decides, so spectra still being read out
    // are not shown as idle.
    return dad.Driver()->ReadingFlag() ? "reading" : "idle";
}

std::string LampText(int lamp) { return lamp != 0 ? "lamp on" : "lamp off"; }

// --- lamp --------------------------------------------------------------------------------------------------

void LampCommand(const std::string& state, const std::string& which) {
    StartHost();
    ConnectInstrument();
    // An empty name asks for both detectors.
    const bool uvAsked = which.empty() || which == "UV";
    const bool dadAsked = which.empty() || which == "DAD";
    auto uv = uvAsked ? OpenUVDetector() : nullptr;
    auto dad = dadAsked ? OpenDiodeArray() : nullptr;
    // A detector named by the user must be there. When none was named, one missing detector is
    // accepted and only the lack of both fails.
    if (which == "UV" && !uv) FailWith(kExitCommunication, "no UV detector found on " + InstrumentDescription());
    if (which == "DAD" && !dad)
        FailWith(kExitCommunication, "no diode array detector found on " + InstrumentDescription());
    if (!uv && !dad) FailWith(kExitCommunication, "no detector found on " + InstrumentDescription());

    // The option accepts just "on" and "off", so everything other than "on" can be taken as off.
    const Switch to = state == "on" ? SwitchOn : SwitchOff;
    std::string told;
    if (uv && uv->SwitchLamp(to) == 1) told = "UV detector";
    if (dad && dad->SwitchLamp(to) == 1) told += (told.empty() ? "" : ", ") + std::string("diode array detector");
    Say("Switched the lamp " + state + ": " + told + ".");
    // Where each one is left: a lamp just switched on is igniting.
    if (uv) Say(UVStatusLine(*uv));
    if (dad) Say(DiodeArrayStatusLine(*dad));
}

// --- acquire -----------------------------------------------------------------------------------------------

struct AcquireRequest {
    std::string method;
    std::string vial;
    float volumeUl = 0;
    std::string out;
    // Seconds between status polls during the wait for ready and the run; in the run the spectra
    // are read more often than this, by WaitReading.
    double interval = 2.0;
    double readyTimeoutSeconds = kDefaultReadyTimeoutSeconds;
};

// Between two polls the diode array's spectra are read this often (seconds of the process clock), so that its
// buffer never fills: the driver reads for a time of the process clock at each call, which an accelerated
// clock shortens while the spectra come faster.
constexpr double kDataReadSeconds = 0.2;
// The injection cycle (needle to the vial, draw, back to the seat) before the run starts, at the longest.
constexpr double kInjectionCycleMin = 3.0;
// A run still going this long after its method's length is stopped.
constexpr double kOverdueMin = 10.0;

// The stack as the acquisition drives it; the UV detector may be missing.
struct AcquireModules {
    std::unique_ptr<CRI1100VidevuvPump> pump;
    std::unique_ptr<CRI1100VidevuvAutoSampler> sampler;
    std::unique_ptr<CRI1100VidevuvUVDetector> uv;
    // Released by hand before the raw file is read back, because its end closes that file.
    std::unique_ptr<CRI1100VidevuvPDADetector> dad;
};

// One poll of every module.
struct AcquirePoll {
    // PollModules leaves the status of a missing UV detector as constructed.
    CInletSystemStatus pump, sampler, uv, dad;

    bool NotReady() { return pump.GetNotReady() || sampler.GetNotReady() || uv.GetNotReady() || dad.GetNotReady(); }
    // The first module's error text, "" when none reports one.
    std::string Error() {
        for (CInletSystemStatus* status : {&pump, &sampler, &uv, &dad})
            if (status->GetError() == 1) {
                const std::string text = OneLine(status->GetErrorInfo());
                return text.empty() ? "reported without its text" : text;
            }
        return {};
    }
    // The first error a module reports that its watch confirms (an error without its text counts once the
    // next poll reports it too), "" when none.
    std::string ConfirmedError(ErrorWatch (&watches)[4]) {
        // The order must stay the same from poll to poll: watch i holds what it saw of module i
        // before.
        CInletSystemStatus* statuses[] = {&pump, &sampler, &uv, &dad};
        std::string confirmed;
        for (std::size_t i = 0; i < std::size(statuses); ++i) {
            const std::string text = OneLine(statuses[i]->GetErrorInfo());
            // Confirmed stands first in the condition, and the loop does not stop at the first
            // hit, so that each watch sees each poll even after an error has been picked.
            if (watches[i].Confirmed(statuses[i]->GetError() == 1, text) && confirmed.empty())
                confirmed = text.empty() ? "reported without its text" : text;
        }
        return confirmed;
    }
    std::string NotReadyTexts() {
        std::string text;
        for (CInletSystemStatus* status : {&pump, &sampler, &uv, &dad})
            if (status->GetNotReady()) text += (text.empty() ? "" : "; ") + NotReadyText(status->GetNotReadyInfo());
        return text;
    }
};

AcquirePoll PollModules(AcquireModules& modules) {
    AcquirePoll poll;
    // Skips a module that is null and fails on the first one that does not answer, so a poll with
    // a silent module is never returned. During the run AcquireCommand catches this failure and
    // turns it into an outcome.
    auto read = [](auto& module, CInletSystemStatus& status, const char* what) {
        if (module && module->ReadStatus(status) != 1)
            FailWith(kExitCommunication, std::string("the ") + what + " did not answer the status query");
    };
    read(modules.pump, poll.pump, "pump");
    read(modules.sampler, poll.sampler, "autosampler");
    read(modules.uv, poll.uv, "UV detector");
    read(modules.dad, poll.dad, "diode array detector");
    return poll;
}

// Waits `seconds`, reading the diode array's spectra every kDataReadSeconds; false when the wait was stopped.
bool WaitReading(CRI1100VidevuvPDADetector& dad, double seconds) {
    // The small margin absorbs rounding: ten steps of 0.2 add up to slightly less than 2.0 and
    // would otherwise cause an eleventh, almost empty wait. An interval of 0.5 is waited as 0.2,
    // 0.2 and 0.1.
    for (double waited = 0; waited < seconds - 1e-9; waited += kDataReadSeconds) {
        if (!WaitUnlessStopped(std::min(kDataReadSeconds, seconds - waited))) return false;
        dad.ReadData();
    }
    return true;
}

// "  3.20 min  pump RUN      1.000 ml/min  120 bar  DAD run        960 scans  ready  run 3.20 / 20.00 min, ..."
std::string AcquireLiveLine(double minutes, AcquirePoll& poll, CRI1100VidevuvPDADetector& dad,
                            const std::string& progress) {
    CHP1100DAD& driver = *dad.Driver();
    // The state names are padded to seven characters, so the columns after them stay in place when
    // a state changes.
    const char* pump = poll.pump.GetRunning() ? "RUN    " : poll.pump.GetPostRunning() ? "POSTRUN" : "idle   ";
    const char* detector = driver.RunningFlag() ? "run    " : driver.ReadingFlag() ? "reading" : "idle   ";
    std::string line = CStringF::Format("%6.2f min  pump ", minutes) + pump + " " +
                       CStringF::Format("%6.3f", poll.pump.GetFlow()) + " ml/min " +
                       CStringF::Format("%4.0f", poll.pump.GetHighPressure()) + " bar  DAD " + detector + " " +
                       CStringF::Format("%6d", driver.ScanCount()) + " scans";
    line += poll.NotReady() ? "  NOT READY" : "  ready";
    if (!poll.Error().empty()) line += "  ERROR";
    return line + "  " + progress;
}

// Ends the acquisition: the scans written so far stay, the file is finished.
void FinishFile(CRI1100VidevuvPDADetector& dad, CInletRawDataManager& rawData) {
    // A detector that no longer answers must not keep the scans already taken from reaching the
    // file, so its failure is dropped and the flush follows in either case.
    FailureOf([&] {
        dad.TerminateDataAcquisition();
        dad.ResetDataAcquisition();
    });
    rawData.WaitForFlush(60000);
}

// Runs in phases whose order matters: checks that need no module, opening the modules, download,
// switching on, creating the file, waiting for ready, injecting, following the run, finishing the
// file. Up to the injection a failure throws directly; during the run it is noted in the outcome
// and failure variables, so that the file is finished before anything is thrown.
void AcquireCommand(const AcquireRequest& request) {
    StartHost();
    const std::string path = ResolveMethod(request.method);
    // Validated before a module is opened, which is what makes "nothing sent" true in this message
    // and the next ones.
    if (const std::string problem = HP1100Method::Validate(path); !problem.empty())
        FailWith(kExitFailure, "method not loaded, nothing sent: " + problem);
    HP1100Method method;
    LoadMethodFile(method, path);
    const PDADetectorParams* pda = method.GetPDADetector();
    // Covers both a method without a diode array part and one whose part has the spectra switched
    // off.
    if (pda == nullptr || pda->spectrumAcquisition == 0)
        FailWith(kExitFailure, path +
                                   ": the method does not have the diode array acquire spectra ([pda_detector] "
                                   "spectrum_acquisition), so there would be nothing to record; nothing was sent");
    std::error_code error;
    // With the error code argument a path that cannot be examined counts as not existing instead
    // of throwing; the check after the file's creation then catches it.
    if (fs::exists(request.out, error))
        FailWith(kExitFailure, request.out + " exists already: a raw file is never written over (nothing was sent)");
    const fs::path folder = fs::path(request.out).parent_path();
    // A bare file name such as "run.mzML" has an empty parent path and goes to the current folder,
    // so there is nothing to check.
    if (!folder.empty() && !fs::is_directory(folder, error))
        FailWith(kExitFailure, "the folder of " + request.out + " does not exist (nothing was sent)");

    const InterruptScope interrupts;
    // The raw data manager outlives the diode array, whose end closes the file through it.
    CInletRawDataManager rawData;
    // Must be declared after the raw data manager: locals are destroyed in reverse order, also
    // when an exception leaves this function.
    AcquireModules modules;
    modules.pump = RequirePump();
    modules.sampler = OpenSampler();
    if (!modules.sampler) FailWith(kExitCommunication, "no autosampler found on " + InstrumentDescription());
    modules.dad = OpenDiodeArray();
    if (!modules.dad) FailWith(kExitCommunication, "no diode array detector found on " + InstrumentDescription());
    // Not checked for null, unlike the other three modules: the run goes ahead without a UV
    // detector.
    modules.uv = OpenUVDetector();
    CRI1100VidevuvPump& pump = *modules.pump;
    CRI1100VidevuvAutoSampler& sampler = *modules.sampler;
    CRI1100VidevuvPDADetector& dad = *modules.dad;
    float length = 0;
    pump.GetMethodLength(path, length);
    // Written as a negation so that a length left at 0 and one that is not a number both fail. The
    // limit for an overdue run is computed from this length.
    if (!(length > 0)) FailWith(kExitFailure, "the method has no stop time, so its run would not end by itself");

    // Every module's part of the method, the autosampler's with the sample's vial and volume filled in (a
    // method may leave its vial reference to the sample); the injection sends it once more with its start.
    DefineTrayWhenChanged(sampler);
    DownloadSampleMethod(sampler, path, request.vial, request.volumeUl);
    // This call does the download of the pump's part; the text it returns is only for the message
    // below.
    std::string sent = "autosampler, " + DownloadPumpSections(pump, path);
    if (modules.uv) {
        if (modules.uv->LoadMethod(path) != 1)
            FailDownload("the UV detector's part of the method " + path + " was not downloaded");
        sent += ", UV detector";
    }
    if (dad.LoadMethod(path) != 1) FailDownload("the diode array's part of the method " + path + " was not downloaded");
    Say("Downloaded " + path + " (" + sent + ", diode array).");

    // Pump and lamps on where they are off: the wait for ready covers the lamps' ignition and warm-up.
    std::vector<std::string> switchedOn;
    // Taken after the download, so it shows the pump and lamps as the method left them.
    AcquirePoll before = PollModules(modules);
    if (!before.pump.GetPumpOn()) {
        pump.SwitchPump(SwitchOn);
        switchedOn.push_back("the pump");
    }
    // The pointer is tested first because the polled lamp state means nothing for a detector that
    // was not read.
    if (modules.uv && !before.uv.GetLamp()) {
        modules.uv->SwitchLamp(SwitchOn);
        switchedOn.push_back("the UV lamp");
    }
    if (!before.dad.GetLamp()) {
        dad.SwitchLamp(SwitchOn);
        switchedOn.push_back("the diode array's lamp");
    }
    std::string left;
    for (const std::string& what : switchedOn) left += (left.empty() ? "" : ", ") + what;
    if (!left.empty()) {
        Say("Switched on " + left + ".");
        // From a list of names this becomes a clause for the failure messages, such as "the pump,
        // the UV lamp switched on and left on". It stays empty when everything was on already.
        left += " switched on and left on";
    }

    // The manager has to be attached before the new acquisition is initialised, since that step
    // creates the file through it.
    dad.InitialiseRawDataManager(&rawData);
    dad.InitialiseNewDataAcquisition(request.out, path);
    // The file's presence is the test of whether it was created, made while no sample has been
    // used yet.
    if (!fs::exists(request.out, error))
        FailWith(kExitFailure, "the raw file " + request.out + " could not be created: " + rawData.LastError() +
                                   " (nothing was injected)");
    dad.PreStartDataAcquisition();
    // Before the injection nothing was recorded: the empty file goes again.
    auto abandon = [&](const std::string& why, int code) {
        // Finishes the file before removing it, and always throws, so the code after a call is not
        // reached.
        FinishFile(dad, rawData);
        fs::remove(request.out, error);
        throw CLI::RuntimeError(
            why + "; nothing was injected and no raw file was kept" + (left.empty() ? "" : "; " + left), code);
    };

    const bool terminal = Terminal();
    ReadyWait ready(request.readyTimeoutSeconds, terminal);
    for (;;) {
        AcquirePoll poll = PollModules(modules);
        // Here the first report of an error is enough, with or without a text; the run itself
        // waits for ConfirmedError. The test comes before the one for ready, so a module in error
        // is never injected on.
        if (const std::string fault = poll.Error(); !fault.empty())
            abandon("a module reports an error before the injection: " + fault, kExitInstrumentError);
        if (!poll.NotReady()) break;
        // The file is dropped here instead of through abandon because the ready wait words its own
        // timeout failure.
        if (ready.TimedOut()) {
            FinishFile(dad, rawData);
            fs::remove(request.out, error);
            ready.Fail(poll.NotReadyTexts(), left);
        }
        ready.Show(poll.NotReadyTexts(), AcquireLiveLine(0, poll, dad, "before the injection"));
        if (!WaitUnlessStopped(request.interval)) {
            if (terminal) std::cout << "\n";
            abandon("interrupted by " + StopName() + " before the injection", StopExitStatus());
        }
    }
    if (terminal) std::cout << "\n";

    // The last place where abandon may be used: once the injection has started, the raw file is
    // kept whatever happens.
    if (sampler.StartMethod(path, request.vial, request.volumeUl) != 1)
        abandon("the injection was not started", kExitInstrumentError);
    Say("Injecting " + CStringF::Format("%g", request.volumeUl) + " ul from vial " + request.vial + ".");
    LogRunStart("acquire " + request.out + " (vial " + request.vial + ")", path);

    Clock& clock = CurrentClock();
    // Minutes are counted from the start of the injection on the process clock, so they follow an
    // accelerated clock.
    const std::int64_t startMs = clock.NowMs();
    LiveThrottle live(terminal);
    // Stays true once set. Idle modules look the same before and after a run, and this tells the
    // two apart.
    bool seenRun = false;
    double runStartMin = 0;
    double minutes = 0;
    std::string outcome = "the run ended";
    // Kept outside the loop because an error without a text is confirmed by comparing two polls.
    ErrorWatch errors[4];
    std::string fault;  // what went wrong, for the failure
    ExitCode failure = kExitOk;
    bool stopTheStack = false;
    for (;;) {
        AcquirePoll poll;
        // Polling and reading share one guard, so a loss in either ends the loop in the same way.
        // The stop flag stays false there, and no stop is sent.
        if (const std::string lost = FailureOf([&] {
                poll = PollModules(modules);
                dad.ReadData();
            });
            !lost.empty()) {
            outcome = "the instrument stopped answering (" + lost + ")";
            failure = kExitCommunication;
            break;
        }
        minutes = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
        CHP1100DAD& driver = *dad.Driver();
        const bool pumpRunning = poll.pump.GetRunning() != 0 || poll.pump.GetPostRunning() != 0;
        // The diode array's run lasts until its own stop time and its last spectrum has been read.
        const bool dadRunning = driver.RunningFlag() != 0 || driver.ReadingFlag() != 0;
        // Must come before seenRun is updated, so that the start is taken once, at the first poll
        // that sees the run. If that is at 1.2 min, minute 4.4 is shown as 3.2 min of the run.
        if ((pumpRunning || dadRunning) && !seenRun) runStartMin = minutes;
        seenRun = seenRun || pumpRunning || dadRunning;
        const std::string progress =
            seenRun ? "run " + RunProgress(minutes - runStartMin, length) : std::string("injection cycle");
        // The second text holds the states alone, for example "1110" for pump running, diode array
        // running and reading, everything ready. Time, flow and pressure are left out, so it does
        // not change with them.
        live.Show(AcquireLiveLine(minutes, poll, dad, progress),
                  std::to_string(pumpRunning) + std::to_string(driver.RunningFlag()) +
                      std::to_string(driver.ReadingFlag()) + std::to_string(poll.NotReady()));
        if (fault = poll.ConfirmedError(errors); !fault.empty()) {
            outcome = "a module reported an error";
            failure = kExitInstrumentError;
            stopTheStack = true;
            break;
        }
        // Needs a run that was seen, pump and diode array both done, and the sampler no longer
        // injecting; otherwise the idle time before the start would pass for the end.
        if (seenRun && !pumpRunning && !dadRunning && poll.sampler.GetInjecting() == 0) break;
        if (!seenRun && minutes > kInjectionCycleMin) {
            outcome = "the run did not start";
            failure = kExitInstrumentError;
            stopTheStack = true;
            break;
        }
        // For a 20 min method whose run was first seen at 1.2 min, the stop comes after minute
        // 31.2.
        if (minutes - runStartMin > length + kOverdueMin) {
            outcome = "the run outlasted its method by " + CStringF::Format("%g", kOverdueMin) + " min and was stopped";
            failure = kExitInstrumentError;
            stopTheStack = true;
            break;
        }
        // An interruption leaves the failure code at kExitOk; the Stopped tests further down give
        // it its message and exit status.
        if (!WaitReading(dad, request.interval)) {
            outcome = "interrupted by " + StopName();
            stopTheStack = true;
            break;
        }
    }
    if (terminal) std::cout << "\n";
    std::string told;
    if (stopTheStack) {
        if (Stopped()) Say("Stopping the run on every module and finishing the raw file (Ctrl-C again quits at once).");
        FailureOf([&] { dad.ReadData(); });  // the spectra up to the stop
        told = StopEveryModule(modules.pump.get(), modules.sampler.get());
        // Sent separately because StopEveryModule was given only the pump and the sampler. The
        // guard lets the file be finished even if this stop fails.
        FailureOf([&] { dad.StopMethod(); });
        told += ", diode array";
    }
    FinishFile(dad, rawData);
    // Ending the detector closes the file through the manager, so the flush is awaited once more
    // before the file is read.
    modules.dad.reset();
    rawData.WaitForFlush(60000);

    const std::string ended = outcome + " after " + CStringF::Format("%.2f", minutes) + " min" +
                              (told.empty() ? "" : "; stop sent to " + told);
    Say("Run: " + ended + ".");
    // The scan count comes from the file on disk, not from the driver's counter, so the message
    // tells what was really kept.
    const RawFileSummary summary = ReadRawFile(request.out);
    std::string kept;
    if (summary.readable) {
        std::cout << RawFileInfoText(request.out, summary);
        LogFileWritten(request.out, "raw data file");
        kept = std::to_string(summary.scans) + " scans kept in " + request.out;
    } else {
        kept = "the raw file " + request.out + " cannot be read: " + summary.error;
    }
    // Logged before the exit status is decided, because each of the tests below may throw.
    LogRunEnd("acquire " + request.out + ": " + ended + "; " + kept);
    if (Stopped())
        throw CLI::RuntimeError("interrupted by " + StopName() + ": the run was stopped; " + kept, StopExitStatus());
    // An interruption has been dealt with above and takes precedence; an incomplete file is
    // reported only when the run itself went well.
    if (failure != kExitOk) FailWith(failure, outcome + (fault.empty() ? "" : ": " + fault) + "; " + kept);
    if (!summary.Complete()) FailWith(kExitFailure, "the raw file is not complete: " + kept);
}

}  // namespace

std::unique_ptr<CRI1100VidevuvUVDetector> OpenUVDetector() {
    auto uv = std::make_unique<CRI1100VidevuvUVDetector>(0, 1);
    // A missing driver and a failed connection both give null, so callers cannot tell them apart
    // and report the detector as not found.
    if (uv->Driver() == nullptr || uv->InitialiseComms() != 1) return nullptr;
    return uv;
}

std::unique_ptr<CRI1100VidevuvPDADetector> OpenDiodeArray() {
    auto dad = std::make_unique<CRI1100VidevuvPDADetector>(0, 1);
    if (dad->Driver() == nullptr || dad->InitialiseComms() != 1) return nullptr;
    return dad;
}

std::string UVStatusLine(CRI1100VidevuvUVDetector& uv) {
    CInletSystemStatus status;
    // PollDetectorStatus looks for "no answer to the status query" in the line, so this wording
    // and the diode array's must match it.
    if (uv.ReadStatus(status) != 1) return "UV:     no answer to the status query";
    return "UV:     " + LampText(status.GetLamp()) + ", " + UVWavelengthText(uv) + ", " + ReadinessText(status);
}

std::string DiodeArrayStatusLine(CRI1100VidevuvPDADetector& dad) {
    CInletSystemStatus status;
    if (dad.ReadStatus(status) != 1) return "DAD:    no answer to the status query";
    return "DAD:    " + LampText(status.GetLamp()) + ", " + DadRangeText(dad) + ", " + DadStateText(dad, status) +
           ", " + std::to_string(status.GetDadScan()) + " scans, " + ReadinessText(status);
}

DetectorStatus PollDetectorStatus() {
    DetectorStatus found;
    auto add = [&](const std::string& line) {
        found.lines.push_back(line);
        // The flags are read from the text of the lines and stay set once either detector sets
        // them. A detector that is not there adds no line and sets no flag.
        found.inError = found.inError || line.find(", in error") != std::string::npos;
        found.unanswered = found.unanswered || line.find("no answer to the status query") != std::string::npos;
    };
    if (auto uv = OpenUVDetector()) add(UVStatusLine(*uv));
    if (auto dad = OpenDiodeArray()) add(DiodeArrayStatusLine(*dad));
    return found;
}

std::string WithDetectorLines(const std::string& samplerLine, const DetectorStatus& detectors) {
    std::string text = samplerLine;
    // The line break goes in only after existing text, so an empty sampler line does not leave a
    // blank first line.
    for (const std::string& line : detectors.lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

void FinishDetectorStatus(const DetectorStatus& detectors) {
    // A detector that does not answer outranks one in error when both occur. Either ends the
    // command, so print the lines before calling this.
    if (detectors.unanswered) FailWith(kExitCommunication, "a detector did not answer its status query");
    if (detectors.inError) FailWith(kExitInstrumentError, "a detector reports an error");
}

void AddDetectorCommands(CLI::App& app) {
    // Static because the callbacks run after this function has returned, and CLI11 writes the
    // parsed values through references to these variables.
    static std::string lampState;
    static std::string lampDetector;
    auto* lamp = app.add_subcommand("lamp", "Switch the lamp of the UV detector, the diode array, or both");
    lamp->add_option("STATE", lampState, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    // The transform rewrites "uv" or "dad" in capitals, which LampCommand's exact comparisons rely
    // on; left out, the name stays empty.
    lamp->add_option("DETECTOR", lampDetector, "UV or DAD (default: every detector the instrument has)")
        ->transform(CLI::IsMember({"UV", "DAD"}, CLI::ignore_case));
    lamp->callback([] { LampCommand(lampState, lampDetector); });

    static AcquireRequest request;
    auto* acquire = app.add_subcommand(
        "acquire", "Download a method, inject, and record the diode array's spectra for the whole run (mzML)");
    acquire->add_option("METHOD", request.method, "Method file (.HP1100.toml may be left out)")->required();
    // Kept as text, since a well-plate reference is not a number.
    acquire->add_option("VIAL", request.vial, "Vial: a vial reference on a well-plate sampler, else the vial number")
        ->required();
    acquire->add_option("VOLUME", request.volumeUl, "Injection volume (ul)")->required()->check(AboveZero());
    acquire->add_option("--out", request.out, "Raw data file to write (indexed mzML); must not exist")->required();
    acquire->add_option("--interval", request.interval, "Seconds between status polls")
        ->check(AboveZero())
        ->capture_default_str();
    AddReadyTimeoutOption(*acquire, request.readyTimeoutSeconds);
    acquire->callback([] { AcquireCommand(request); });
}

}  // namespace ri1100::app
