/*
 * Switches the pump, downloads methods to it and follows a pump run from download to finished
 * trace. A run goes through fixed stages: check the method, open the record, download, switch on,
 * wait for ready, start, sample, stop if needed, then close the files. Stop requests are noticed
 * between these steps and during the waits, not in the middle of an exchange with the pump. Once
 * the run has started, failures are kept in flags and texts and are thrown only after the record
 * is finished, so that the samples taken are not lost.
 */
#include "app/PumpCommands.h"

#include <iostream>
#include <memory>

#include "app/AppContext.h"
#include "app/CommandSupport.h"
#include "app/ExitCodes.h"
#include "app/Interrupt.h"
#include "app/RunFiles.h"
#include "app/StatusCommand.h"
#include "app/StopCommand.h"
#include "host/Clock.h"
#include "host/Log.h"
#include "host/StringF.h"
#include "host/method/Method.h"
#include "interfaces/InletSystemStatus.h"
#include "pump/RI1100VidevuvPump.h"

namespace ri1100::app {

namespace {

// Refuses a method file that does not load, before anything is sent.
void CheckMethod(const std::string& path) {
    // Validate gives an empty string for a method that loads, else the problem as text.
    const std::string problem = HP1100Method::Validate(path);
    if (!problem.empty()) FailWith(kExitFailure, "method not loaded, nothing sent: " + problem);
}

// The words of SwitchPump's result: off, on, standby, on (initialising).
constexpr const char* kPumpStates[] = {"off", "on", "standby", "on (initialising)"};

// Switches the pump after a look at its present state. Switching off first stops every module when
// a run or post-run is in progress, or when the state is unknown; switching on never sends a stop.
void SwitchCommand(bool on) {
    auto pump = RequirePump();
    // So that "already on" and a run in progress reflect the pump as it is; a reply that could not be read
    // leaves both unknown, and switching off then stops whatever may run.
    StatusReading reading = PollPump(*pump, HasOven(*pump));
    CInletSystemStatus& status = reading.status;
    const bool running = status.GetRunning() || status.GetPostRunning();
    if (!on && (running || !reading.pumpReplyRead))
        Say(std::string(running ? "A run was in progress" : "The pump's state could not be read") +
            "; stop sent: " + StopEveryModule(pump.get(), nullptr) + ".");
    const int state = pump->SwitchPump(on ? SwitchOn : SwitchOff);
    // A result of -1 passes as "already on" only when the poll beforehand was read and showed the
    // pump on. Without that proof it falls through to the failure below.
    if (on && state == -1 && reading.pumpReplyRead && status.GetPumpOn()) {
        LogEntry(LogKind::Action, "pump on (it was on already)");
        Say("The pump is already on.");
        return;
    }
    // Also guards the index into kPumpStates, which has four entries, 0 to 3.
    if (state < 0 || state > 3) FailWith(kExitCommunication, "the pump gave no valid state after switching");
    LogEntry(LogKind::Action, std::string("pump ") + (on ? "on" : "off") + ", the pump reports " + kPumpStates[state]);
    Say(std::string("Pump ") + kPumpStates[state] + ".");
}

void MethodLoadCommand(const std::string& file) {
    StartHost();
    const std::string path = ResolveMethod(file);
    // Done before RequirePump, so that a bad file is refused without needing a pump.
    CheckMethod(path);
    auto pump = RequirePump();
    const std::string sections = DownloadPumpSections(*pump, path);
    Say("Downloaded the " + std::string(sections == "pump" ? "pump section" : "pump and oven sections") + " of " +
        path + ".");
}

// Ends the command for a stop request that came before StartMethod: drops the record, then throws.
// It must not be called later, as its message says that nothing was started. The text in left
// tells what has changed on the instrument all the same, such as a pump that stays on; empty means
// nothing to tell.
[[noreturn]] void StoppedBeforeTheRun(RunRecord& record, const std::string& left) {
    record.Discard();
    FailWith(StopExitStatus(), (Interrupted() ? "interrupted by " : "") + StopName() +
                                   " before the run started: nothing was started" + (left.empty() ? "" : "; " + left) +
                                   ", no trace was written");
}

// Runs one method and records it. Until StartMethod succeeds, giving up leaves no run to stop;
// after that, each way out of the sampling loop leads through the common closing part below it.
void PumpRunCommand(const std::string& file, double interval, double readyTimeout) {
    StartHost();
    const std::string path = ResolveMethod(file);
    CheckMethod(path);
    // Must exist before anything is sent: from here on the first signal is only noted and the code
    // decides when to act on it. It lives to the end of the function, so closing the files is
    // covered as well.
    const InterruptScope interrupts;
    auto pump = RequirePump();
    MarkFollowingARun();
    const bool oven = HasOven(*pump);
    float length = 0;
    pump->GetMethodLength(path, length);
    // The stop time also sets the time limit of the sampling loop, so a method without one is
    // refused here.
    if (length <= 0) FailWith(kExitFailure, "the method has no stop time, so its run would not end by itself");
    HP1100Method method;
    method.GetMethodFromDiskFile(path);
    const PressureLimits limits = PressureLimitsOf(method);
    Provenance provenance = RunProvenance(path);
    provenance.notes = {{"pressure limits", PressureLimitsText(limits)},
                        {"sample interval", CStringF::Format("%g s of run time", interval)}};
    // The trace file is had before anything is sent: a run whose data cannot be kept is not started.
    RunRecord record("pump-run-" + MethodFileStem(path), "lc1100 pump run trace", provenance, PumpTraceColumns());
    if (Stopped()) StoppedBeforeTheRun(record, "");
    DownloadPumpSections(*pump, path);
    if (Stopped()) StoppedBeforeTheRun(record, "the method was downloaded");

    Clock& clock = CurrentClock();
    const bool terminal = Terminal();
    StatusReading reading = PollPump(*pump, oven);
    // A reply that could not be read counts as "not on", so the pump is switched on in that case
    // too.
    const bool switchedOn = !(reading.pumpReplyRead && reading.status.GetPumpOn());
    if (switchedOn) {
        pump->SwitchPump(SwitchOn);
        LogEntry(LogKind::Action, "pump on, for the run");
    }
    const std::string left = switchedOn ? "the pump was switched on and stays on" : "";
    // Equilibrate: wait until everything is ready. A reply that could not be read says nothing either way.
    ReadyWait ready(readyTimeout, terminal);
    ErrorWatch readyErrors;
    // Polls afresh after the switching, since the reading above may be out of date. An unread
    // reply keeps the loop going, because it does not prove that the pump is ready.
    for (reading = PollPump(*pump, oven); !reading.pumpReplyRead || reading.status.GetNotReady();
         reading = PollPump(*pump, oven)) {
        if (readyErrors.Confirmed(ReportsError(reading), reading.status.GetErrorInfo()))
            FailWith(kExitInstrumentError, "pump error before the run: " + NotReadyText(ErrorText(reading)));
        const std::string notReady = reading.pumpReplyRead ? NotReadyText(reading.status.GetNotReadyInfo())
                                                           : "the pump's status reply could not be read";
        // The last reply picks the status: a pump that answered but was not ready is an instrument
        // error, while an unreadable answer is a communication failure.
        if (ready.TimedOut()) {
            record.Discard();
            ready.Fail(notReady, left, reading.pumpReplyRead ? kExitInstrumentError : kExitCommunication);
        }
        ready.Show(notReady, StatusValuesLine(reading, oven));
        if (!WaitUnlessStopped(interval)) {
            if (terminal) std::cout << "\n";
            StoppedBeforeTheRun(record, left);
        }
    }
    if (terminal) std::cout << "\n";

    // Only a result of 1 means that the pump took the start. Otherwise the record is dropped, as
    // there is no run to trace.
    if (pump->StartMethod() != 1) {
        record.Discard();
        FailWith(kExitInstrumentError,
                 "the pump did not take the start of the run: nothing was started" + (left.empty() ? "" : "; " + left));
    }
    LogRunStart("pump run", path);
    const std::int64_t startMs = clock.NowMs();
    // Ten minutes beyond the method's length, in milliseconds: a length of 20 min gives (20 + 10)
    // * 60000 = 1800000 ms after the start.
    const std::int64_t limitMs = startMs + static_cast<std::int64_t>((length + 10.0) * 60000.0);
    bool seenRun = false;
    bool error = false;
    bool overran = false;
    int unread = 0;  // replies that could not be read: no sample
    std::string stopReason = "the run ended";
    std::string stopped;  // what was done after the run time, for a run ended early
    LiveThrottle live(terminal);
    ErrorWatch errors;
    double minutes = 0;
    std::string lost;  // the instrument stopped answering: what the link said
    for (;;) {
        // A lost link is caught as text instead of leaving the function, so that the samples so
        // far still reach the files.
        lost = FailureOf([&] { reading = PollPump(*pump, oven); });
        if (!lost.empty()) {
            stopReason = "the instrument stopped answering (" + lost + ")";
            break;
        }
        minutes = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
        CInletSystemStatus& status = reading.status;
        const std::string line = RunProgress(minutes, length) + "  " + StatusValuesLine(reading, oven);
        if (!reading.pumpReplyRead) {
            // Counted but not recorded, so the trace has a gap here and no invented point. The
            // checks for a late start and an overrun below still apply, so unreadable replies
            // cannot keep the loop going for ever.
            ++unread;
            live.Show(line, "unread");
        } else {
            const PumpTracePoint point = PumpTracePointOf(status, minutes);
            record.Add(point);
            // The second argument spells out the state flags in a row, for example "1000" for a
            // plain run with flags of 0 and 1.
            live.Show(line, std::to_string(point.running) + std::to_string(point.postRunning) +
                                std::to_string(status.GetNotReady()) + std::to_string(status.GetError()));
            // Stays true once set. Without it, a first poll that comes before the pump reports its
            // run would look like the end of the run.
            seenRun = seenRun || point.running;
            if (errors.Confirmed(ReportsError(reading), status.GetErrorInfo())) {
                error = true;
                stopReason = "the pump reported an error";
                break;
            }
            // The post-run belongs to the run: sampling goes on until both flags are clear.
            if (seenRun && !point.running && !point.postRunning) break;
        }
        // Allows the pump one minute to show a run. At the default interval of 5 s that is about
        // twelve polls.
        if (!seenRun && minutes > 1.0) {
            stopReason = "the run did not start";
            break;
        }
        if (clock.NowMs() > limitMs) {
            overran = true;
            stopReason = "the run outlasted its length by ten minutes and was stopped";
            break;
        }
        // Leaves with stopReason still saying "the run ended"; it is replaced further down, once
        // endedEarly is known.
        if (!WaitUnlessStopped(interval)) break;
    }
    if (terminal) std::cout << "\n";
    // Asked once and kept, so that the steps below agree with each other. A request that arrives
    // just as the run ends by itself counts as an early end too.
    const bool endedEarly = Stopped();
    if (endedEarly)
        Say("Interrupted by " + StopName() +
            ": stopping the run on every module and closing the files (Ctrl-C again quits at once).");
    // Whatever ended the following of a run but the run's own end leaves no module running (a link that was
    // lost has nobody to tell, unless a signal asks to try).
    if (endedEarly || (lost.empty() && (error || overran || !seenRun))) {
        const std::string told = StopEveryModule(pump.get(), nullptr);
        CInletSystemStatus last;
        bool read = false;
        // One more sample after the stop, so that the trace shows its effect. A failure here is
        // ignored, as the run is over either way and the files still have to be closed.
        FailureOf([&] { read = pump->ReadStatus(last) == 1; });
        if (read) {
            minutes = static_cast<double>(clock.NowMs() - startMs) / 60000.0;
            record.Add(PumpTracePointOf(last, minutes));
        }
        if (endedEarly) stopReason = Interrupted() ? "interrupted by " + StopName() : "standard output was closed";
        stopped = "; stop sent to " + told;
    }

    const std::string ended = stopReason + " after " + CStringF::Format("%.2f", minutes) + " min" + stopped;
    const std::string summary = RunSummary(ended, record.Points(), unread);
    Say("Run: " + summary + ".");
    LogRunEnd("pump run: " + summary);
    OutputGone();  // the files are closed and named also for a reader that went away
    // Has to come before the failures below, since each of them throws. Its result is empty when
    // the files were written; otherwise it is appended to whichever message ends the command.
    const std::string unwritten =
        record.Finish(ended + UnreadNote(unread), "Pump run: " + MethodFileStem(path), limits);
    const std::string also = unwritten.empty() ? "" : "; " + unwritten;
    // From here the first cause that applies decides the exit status: a stop request, a lost link,
    // a pump error, an overrun, a run that never started, and last, files that could not be
    // written.
    if (endedEarly)
        FailWith(StopExitStatus(), (Interrupted() ? "interrupted by " : "") + StopName() + ": the run was stopped" +
                                       (unwritten.empty() ? ", its trace and plot kept" : also));
    if (!lost.empty()) FailWith(kExitCommunication, "the run could not be followed to its end: " + lost + also);
    if (error) {
        std::cerr << ErrorText(reading) << "\n";
        FailWith(kExitInstrumentError, "the run ended with a pump error" + also);
    }
    if (overran) FailWith(kExitInstrumentError, stopReason + also);
    // With unread replies the run may have gone unseen, so this counts as a communication failure;
    // if every reply was read, the pump itself did not start.
    if (!seenRun)
        FailWith(unread > 0 ? kExitCommunication : kExitInstrumentError, stopReason + UnreadNote(unread) + also);
    if (!unwritten.empty()) FailWith(kExitFailure, unwritten);
}

}  // namespace

}  // namespace ri1100::app

// Registers the commands only; the work happens in the callbacks when the command line is parsed.
// The option variables are static because the parser and the callbacks use them after this
// function has returned.
void AddPumpCommands(CLI::App& app) {
    using namespace ri1100::app;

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

    // Created here with "load" alone; AddMethodCheckCommand looks this command up by name to add
    // "check", so it has to be called afterwards.
    auto* method = app.add_subcommand("method", "Check or download a method file");
    method->require_subcommand(1);
    static std::string loadFile;
    auto* load = method->add_subcommand("load", "Download the pump and oven sections of a method");
    load->add_option("FILE", loadFile, "Method file (.HP1100.toml may be left out)")->required();
    load->callback([] { MethodLoadCommand(loadFile); });
}
