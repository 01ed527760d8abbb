/*
 * Polls the instrument once or repeatedly, prints what the replies said and turns the findings
 * into an exit status. PollPump fills a StatusReading whose floats start as NaN, so the formatters
 * and the exit code can tell a missing value from a real zero. StatusCommand polls first, then in
 * a watch alternates showing, waiting and polling, and at the end prints the last reading in full
 * with the autosampler and detector lines. The exit status is settled after that printing, because
 * FailWith ends the command.
 */
#include "app/StatusCommand.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include "app/AppContext.h"
#include "app/CommandSupport.h"
#include "app/DetectorCommands.h"
#include "app/ExitCodes.h"
#include "app/Interrupt.h"
#include "app/SamplerCommands.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "host/Log.h"
#include "host/StringF.h"
#include "pump/RI1100VidevuvPump.h"

namespace ri1100::app {

namespace {

constexpr const char* kUnknown = "unknown";

// `format` is applied only to a value that was read: 0.25 with "%.3f" gives "0.250", while NaN
// gives "unknown". It must hold exactly one floating-point conversion, since one double is passed.
std::string Number(float value, const char* format) {
    return WasRead(value) ? CStringF::Format(format, static_cast<double>(value)) : std::string(kUnknown);
}

std::string Composition(CInletSystemStatus& status) {
    return "A " + Number(status.GetPercentA(), "%.1f") + " %  B " + Number(status.GetPercentB(), "%.1f") + " %  C " +
           Number(status.GetPercentC(), "%.1f") + " %  D " + Number(status.GetPercentD(), "%.1f") + " %";
}

// Only meaningful once pumpReplyRead is true: MarkUnread marks the float values, not these flags
// or the time. The same GetTime value is labelled stop time during a run and post time after it.
std::string RunState(CInletSystemStatus& status) {
    if (status.GetRunning()) return "run, stop time " + CStringF::Format("%.2f", status.GetTime()) + " min";
    if (status.GetPostRunning()) return "post-run, post time " + CStringF::Format("%.2f", status.GetTime()) + " min";
    return "idle";
}

// The sampler's line says ", in error" when it reports one and "no answer" when it gave none.
int SamplerExitCode(const std::string& line) {
    // Tested first, so a missing answer outranks an error. An empty line, as passed when there is
    // no autosampler, matches neither text and gives kExitOk. The search depends on the exact
    // wording of the line.
    if (line.find("no answer") != std::string::npos) return kExitCommunication;
    if (line.find(", in error") != std::string::npos) return kExitInstrumentError;
    return kExitOk;
}

// The pump and oven code is judged before the autosampler: with the pump in error and the
// autosampler silent, the command ends with kExitInstrumentError. It returns normally only when
// both are fine, which lets the detectors be judged next.
void Finish(int code, const std::string& samplerLine) {
    if (code == kExitCommunication)
        FailWith(kExitCommunication, "a status reply could not be read; values shown as unknown");
    if (code == kExitInstrumentError) FailWith(kExitInstrumentError, "the instrument reports an error");
    if (const int sampler = SamplerExitCode(samplerLine); sampler != kExitOk)
        FailWith(static_cast<ExitCode>(sampler),
                 sampler == kExitCommunication ? "the autosampler did not answer" : "the autosampler reports an error");
}

void StatusCommand(bool watch, double interval, int count) {
    auto pump = RequirePump();
    const bool oven = HasOven(*pump);
    const auto sampler = OpenSampler();
    // The first poll happens before the watch, so the loop can show a reading at once and polls
    // again only after a wait.
    StatusReading reading = PollPump(*pump, oven);
    // Ctrl-C ends the watch with the last poll in full (and the built-in instrument's state kept); a reader
    // that went away ends it at the next line.
    std::optional<InterruptScope> interrupts;
    if (watch) {
        // The scope lives in an optional outside this block, so it stays in force through the
        // final printing and the Interrupted() test below.
        interrupts.emplace();
        const bool terminal = Terminal();
        for (int polls = 1;; ++polls) {
            ShowLive(StatusLiveLine(reading, oven), terminal);
            StopIfOutputClosed();
            // Tested after showing and before waiting: with a count of 3 there are three polls,
            // three lines and two waits. A count of 0 never ends the loop here.
            if (count > 0 && polls >= count) break;
            if (!WaitUnlessInterrupted(interval)) break;
            reading = PollPump(*pump, oven);
        }
        if (terminal) std::cout << "\n";
    }
    // Texts of the (last) poll, in full.
    const std::string samplerLine = sampler ? SamplerStatusLine(*sampler) : std::string();
    // The autosampler and the detectors are asked once, after the watch; the live lines carry pump
    // and oven values only.
    const DetectorStatus detectors = PollDetectorStatus();
    std::cout << StatusText(reading, oven, WithDetectorLines(samplerLine, detectors)) << std::flush;
    StopIfOutputClosed();
    // An interrupted watch exits with the signal's status, ahead of whatever the last reading
    // would have given.
    if (Interrupted())
        throw CLI::RuntimeError("watch ended by " + InterruptName(InterruptSignal()),
                                InterruptExitStatus(InterruptSignal()));
    Finish(ReadingExitCode(reading, oven), samplerLine);
    FinishDetectorStatus(detectors);
}

}  // namespace

// Works because these getters return references into the record. It has to run before ReadStatus;
// run afterwards it would wipe the values just read.
void MarkUnread(CInletSystemStatus& status) {
    const float unread = std::numeric_limits<float>::quiet_NaN();
    for (float* value :
         {&status.GetFlow(), &status.GetHighPressure(), &status.GetPercentA(), &status.GetPercentB(),
          &status.GetPercentC(), &status.GetPercentD(), &status.GetTemperatureLeft(), &status.GetTemperatureRight()})
        *value = unread;
}

bool WasRead(float value) { return !std::isnan(value); }

StatusReading PollPump(CRI1100VidevuvPump& pump, bool oven) {
    StatusReading reading;
    MarkUnread(reading.status);
    if (pump.ReadStatus(reading.status) != 1) FailWith(kExitCommunication, "the pump did not answer the status query");
    CInletSystemStatus& status = reading.status;
    // The pump's reply carries flow and pressure together; without either it was not read as a whole.
    reading.pumpReplyRead = WasRead(status.GetFlow()) && WasRead(status.GetHighPressure());
    // Both temperatures are required. With no oven this stays false, which is why ReadingExitCode
    // looks at it only when `oven` is set.
    reading.ovenReplyRead = oven && WasRead(status.GetTemperatureLeft()) && WasRead(status.GetTemperatureRight());
    if (reading.pumpReplyRead)
        LogModuleState(oven ? "pump and oven" : "pump", status.GetError() == 1, ErrorText(reading),
                       status.GetNotReady() == 1, status.GetNotReadyInfo());
    else
        LogToLogbook(LogLevel::Warning, "status: the pump's reply could not be read");
    return reading;
}

bool ReportsError(StatusReading& reading) { return reading.pumpReplyRead && reading.status.GetError() == 1; }

std::string ErrorText(StatusReading& reading) {
    // Trailing line breaks go first, so a text made of nothing else counts as empty and gets one
    // of the substitutes below.
    std::string text = reading.status.GetErrorInfo();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return text;
    if (!reading.pumpReplyRead) return "unknown: the pump's status reply could not be read";
    return "reported by the instrument, without its text (it came with an earlier event)";
}

int ReadingExitCode(StatusReading& reading, bool oven) {
    // A lost reply outranks a reported error, because the error flag cannot be relied on without
    // the reply.
    if (!reading.pumpReplyRead || (oven && !reading.ovenReplyRead)) return kExitCommunication;
    if (ReportsError(reading)) return kExitInstrumentError;
    return kExitOk;
}

std::string StatusText(StatusReading& reading, bool oven, const std::string& samplerLine) {
    CInletSystemStatus& status = reading.status;
    std::ostringstream text;
    const bool read = reading.pumpReplyRead;
    text << "Pump:   " << (read ? std::string(status.GetPumpOn() ? "on" : "off") + ", " + RunState(status) : kUnknown)
         << "\n"
         << "        flow " << Number(status.GetFlow(), "%.3f") << " ml/min, pressure "
         << Number(status.GetHighPressure(), "%.0f") << " bar\n"
         << "        composition " << Composition(status) << "\n";
    if (oven)
        text << "Oven:   left " << Number(status.GetTemperatureLeft(), "%.2f") << " °C, right "
             << Number(status.GetTemperatureRight(), "%.2f") << " °C\n";
    if (!samplerLine.empty()) text << samplerLine << "\n";
    text << "Ready:  " << (read ? (status.GetNotReady() ? "not ready" : "ready") : kUnknown) << "\n";
    if (read) {
        std::istringstream lines(status.GetNotReadyInfo());
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) text << "        " << line << "\n";
    }
    // Without an error flag, "none" is claimed only for a reply that was read. A flag that is set
    // is shown through ErrorText even when the values are missing.
    if (status.GetError() != 1) {
        text << "Error:  " << (read ? "none" : kUnknown) << "\n";
        return text.str();
    }
    std::istringstream error(ErrorText(reading));
    std::string first;
    std::getline(error, first);
    text << "Error:  " << first << "\n";
    for (std::string line; std::getline(error, line);)
        if (!line.empty()) text << "        " << line << "\n";
    return text.str();
}

std::string StatusLiveLine(StatusReading& reading, bool oven) {
    return ClockTime() + "  " + StatusValuesLine(reading, oven);
}

std::string StatusValuesLine(StatusReading& reading, bool oven) {
    CInletSystemStatus& status = reading.status;
    std::string line;
    if (!reading.pumpReplyRead) {
        line += "pump status unknown (reply not read)";
    } else {
        // The padded words and minimum widths keep the columns aligned from poll to poll: a flow
        // of 1.5 prints as " 1.500", and "on " takes as much room as "off".
        line += std::string(status.GetPumpOn() ? "on " : "off") + " " +
                (status.GetRunning()       ? "RUN    "
                 : status.GetPostRunning() ? "POSTRUN"
                                           : "idle   ") +
                "  " + Number(status.GetFlow(), "%6.3f") + " ml/min " + Number(status.GetHighPressure(), "%4.0f") +
                " bar  " + Composition(status);
    }
    // Outside the branch above, since the oven's temperatures may have been read when the pump's
    // values were not.
    if (oven)
        line += "  oven " + Number(status.GetTemperatureLeft(), "%.1f") + "/" +
                Number(status.GetTemperatureRight(), "%.1f") + " °C";
    if (reading.pumpReplyRead) line += status.GetNotReady() ? "  NOT READY" : "  ready";
    // The question mark tells an error flag that came without the pump's values from one in a
    // complete reply.
    if (status.GetError() == 1) line += reading.pumpReplyRead ? "  ERROR" : "  ERROR?";
    return line;
}

void AddStatusCommand(CLI::App& app) {
    auto* status = app.add_subcommand(
        "status", "One status poll of the pump, the column oven and the autosampler, with the operator texts");
    // Static because the parser writes to these variables and the callback reads them after this
    // function has returned; locals would be gone by then.
    static bool watch = false;
    static double interval = 2.0;
    static int count = 0;
    status->add_flag("--watch", watch, "Repeat the poll with a live line (each with the time of day)");
    status->add_option("--interval", interval, "Seconds between polls with --watch")->check(AboveZero());
    status->add_option("--count", count, "Stop after this many polls with --watch (0: until interrupted)")
        ->check(ZeroOrMore());
    status->callback([] { StatusCommand(watch, interval, count); });
}

}  // namespace ri1100::app
