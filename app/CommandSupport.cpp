/*
 * Carries an instrument command from its method file to the end of its run: the file is found, the
 * pump connected, the method sent, and then a loop waits and shows live lines until the run ends
 * or is stopped. The host must be started before the instrument is connected, and the instrument
 * before the pump is asked for. Two things stop a wait early, an interrupt and a closed standard
 * output, and the helpers that name the cause and give the exit status look at them in the same
 * order, so that they agree. Most failures leave through FailWith, while FailureOf turns
 * exceptions into text for callers that must carry on.
 */
#include "app/CommandSupport.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/AppContext.h"
#include "app/Interrupt.h"
#include "app/MethodCheck.h"
#include "app/RunFiles.h"
#include "host/Clock.h"
#include "host/Exceptions.h"
#include "host/Log.h"
#include "host/Profile.h"
#include "host/StringF.h"
#include "host/Terminal.h"
#include "host/method/Method.h"
#include "pump/HP1100Pump.h"
#include "pump/RI1100VidevuvPump.h"

namespace ri1100::app {

bool Terminal() { return StandardOutputIsTerminal(); }

std::string ResolveMethod(const std::string& file) {
    const std::string path = MethodFileOf(file);
    std::string named = path;
    AddMethodFileExtension("HP1100", named);
    // Taking an error code makes is_regular_file answer false instead of throwing. A path that is
    // no regular file is returned unchanged, so its absence is not reported here.
    std::error_code ignored;
    // The modules' facades load a method by its name with the extension added: a file without it would be
    // checked here and another one sent.
    if (named != path && std::filesystem::is_regular_file(path, ignored))
        FailWith(kExitFailure, path +
                                   ": a method is downloaded from a file named NAME.HP1100.toml, and this one is "
                                   "not; rename it (nothing was sent)");
    return path;
}

std::unique_ptr<CRI1100VidevuvPump> RequirePump() {
    StartHost();
    ConnectInstrument();
    auto pump = std::make_unique<CRI1100VidevuvPump>();
    // The driver is tested first, so communication is not started on a pump without one.
    // InitialiseComms answers 1 for success.
    if (pump->Driver() == nullptr || pump->InitialiseComms() != 1)
        FailWith(kExitCommunication, "no pump found on " + InstrumentDescription());
    return pump;
}

bool HasOven(CRI1100VidevuvPump& pump) { return pump.Driver() != nullptr && pump.Driver()->Oven() != nullptr; }

std::string DownloadPumpSections(CRI1100VidevuvPump& pump, const std::string& path, const std::string& sentBefore) {
    // FailDownload does not return, so the log below names only sections that were sent.
    if (pump.LoadMethod(path) != 1) FailDownload("the pump's part of the method " + path + " was not downloaded");
    HP1100Method method;
    // The file is read again just to learn whether it has an oven section; the oven is named only
    // when the pump drives one as well.
    method.GetMethodFromDiskFile(path);
    const std::string sections = HasOven(pump) && method.HasOven() ? "pump, oven" : "pump";
    LogMethodLoaded(path, sentBefore.empty() ? sections : sentBefore + ", " + sections);
    return sections;
}

void FailDownload(const std::string& what) {
    // A module's refusal is shown to the operator with its reply (comms/DriverSupport.h).
    if (AlreadyShown("refused the method download")) FailWith(kExitInstrumentError, what + ": a module refused it");
    FailWith(kExitCommunication, what + ": a line of it was not answered");
}

namespace {

CLI::Validator NumberCheck(bool zeroAllowed) {
    const std::string largest = CStringF::Format("%g", kLongestWaitSeconds);
    return CLI::Validator(
        [zeroAllowed, largest](std::string& text) -> std::string {
            double value = 0;
            // The finite check matters for "nan": both comparisons below are false for it, so it
            // would otherwise be accepted.
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
                return "\"" + text + "\" is not a number";
            if (zeroAllowed ? value < 0 : value <= 0) return text + (zeroAllowed ? " is below 0" : " is not above 0");
            if (value > kLongestWaitSeconds)
                return CStringF::Format("%g", value) + " is above " + largest + ", the largest accepted";
            return {};
        },
        (zeroAllowed ? "NUMBER 0 to " : "NUMBER > 0 to ") + largest);
}

// Seconds as a count that fits: from 0 to the longest wait (a number that is none counts as 0).
double BoundedSeconds(double seconds) { return seconds > 0 ? std::min(seconds, kLongestWaitSeconds) : 0.0; }

}  // namespace

const CLI::Validator& AboveZero() {
    // Built at the first call and kept for the life of the program, so the reference stays valid
    // for the options that use it.
    static const CLI::Validator check = NumberCheck(false);
    return check;
}

const CLI::Validator& ZeroOrMore() {
    static const CLI::Validator check = NumberCheck(true);
    return check;
}

void ShowLive(const std::string& line, bool terminal) {
    if (GlobalOptions().quiet || OutputClosed()) return;
    // On a terminal the cursor goes back to the start of the line and the rest is erased, so a
    // shorter line leaves no tail of a longer one. No line break follows; whoever prints next must
    // write one first, as ReadyWait::Fail does.
    if (terminal)
        std::cout << "\r" << line << "\x1b[K" << std::flush;
    else
        std::cout << line << std::endl;  // a log of the output follows the run as it goes
}

void LiveThrottle::Show(const std::string& line, const std::string& kind) {
    const std::int64_t now = CurrentClock().NowMs();
    // The minute counts from the last line shown, not the last one offered. After a line at 0 ms,
    // one of the same kind is dropped at 59999 ms and shown at 60000 ms; a new kind is shown at
    // once and starts the minute again.
    if (!terminal_ && kind == kind_ && now - lastMs_ < 60000) return;
    kind_ = kind;
    lastMs_ = now;
    ShowLive(line, terminal_);
}

// The bound keeps the milliseconds within a DWORD: a limit of 1e+06 s gives 1e9 ms, below its
// maximum of about 4.29e9. Negative numbers and NaN become 0.
void Wait(double seconds) { Sleep(static_cast<DWORD>(BoundedSeconds(seconds) * 1000.0)); }

// Output is checked before, so that no wait starts for a reader already gone, and again after, as
// it may have closed during the wait.
bool WaitUnlessStopped(double seconds) { return !OutputClosed() && WaitUnlessInterrupted(seconds) && !OutputClosed(); }

bool Stopped() { return Interrupted() || OutputClosed(); }

std::string StopName() { return Interrupted() ? InterruptName(InterruptSignal()) : "standard output closed"; }

// Ask this and StopName only once Stopped() is true: with no stop at all, both answer as if the
// output had been closed. An interrupt goes before closed output when both have happened.
ExitCode StopExitStatus() {
    return Interrupted() ? static_cast<ExitCode>(InterruptExitStatus(InterruptSignal())) : kExitOutputClosed;
}

bool OutputGone() { return OutputClosed(); }

// CLI11 keeps a reference to `seconds` and writes to it while parsing, so the variable must live
// at least that long.
void AddReadyTimeoutOption(CLI::App& command, double& seconds) {
    command
        .add_option("--ready-timeout", seconds,
                    "Seconds of instrument time to wait for ready before giving up, nothing started (simulated "
                    "seconds with --speed; 0: give up at once when not ready)")
        ->check(ZeroOrMore())
        ->default_val(kDefaultReadyTimeoutSeconds);
}

// Line ends and trailing blanks are cut and empty lines dropped: "Wait Pressure\r\n\r\nWait
// Flow\r\n" becomes "Wait Pressure; Wait Flow".
std::string NotReadyText(const std::string& notReadyInfo) {
    std::string text;
    std::string line;
    std::istringstream lines(notReadyInfo);
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? std::string("no reason given") : text;
}

namespace {

std::string MinutesSeconds(double seconds) {
    // Fractions are cut, not rounded: 42.9 s shows as 0:42, and 600 s as 10:00.
    const auto whole = static_cast<long long>(BoundedSeconds(seconds));
    return std::to_string(whole / 60) + ":" + CStringF::Format("%02lld", whole % 60);
}

}  // namespace

// The time-out runs from construction, not from the first Show, so create the object when the wait
// begins.
ReadyWait::ReadyWait(double timeoutSeconds, bool terminal)
    : timeoutSeconds_(timeoutSeconds), terminal_(terminal), startMs_(CurrentClock().NowMs()), live_(terminal) {}

double ReadyWait::ElapsedSeconds() const { return static_cast<double>(CurrentClock().NowMs() - startMs_) / 1000.0; }

void ReadyWait::Show(const std::string& notReady, const std::string& live) {
    // A new reason is a new kind of line, so that a log shows each one.
    live_.Show("waiting for ready " + MinutesSeconds(ElapsedSeconds()) + " of " + MinutesSeconds(timeoutSeconds_) +
                   ": " + notReady + "  |  " + live,
               notReady);
}

// Reaching the limit counts as passing it, so a time-out of 0 gives up the first time this is
// asked.
bool ReadyWait::TimedOut() const { return ElapsedSeconds() >= timeoutSeconds_; }

void ReadyWait::Fail(const std::string& notReady, const std::string& left, ExitCode code) const {
    if (terminal_) std::cout << "\n";
    FailWith(code, "not ready after " + MinutesSeconds(ElapsedSeconds()) + " (--ready-timeout " +
                       CStringF::Format("%g", timeoutSeconds_) + " s): " + notReady + ". Nothing was started" +
                       (left.empty() ? "" : "; " + left) + ".");
}

namespace {

// A message as one line: its line breaks and the blanks around them become one space.
std::string OneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        const bool blank = c == '\n' || c == '\r' || c == ' ' || c == '\t';
        if (blank && (line.empty() || line.back() == ' ')) continue;
        line += blank ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

std::string FailureOf(const std::function<void()>& exchange) {
    try {
        exchange();
        return {};
    } catch (CCommunicationsException* error) {
        // This exception is thrown as a pointer, so the catcher owns it; the unique_ptr deletes it
        // once its message has been copied.
        const std::unique_ptr<CCommunicationsException> owned(error);
        return OneLine(error->GetErrorMessage());
    } catch (const std::exception& error) {
        return OneLine(error.what());
    }
}

// Call this for every poll, clean ones too, as a clean poll clears the memory. Errors without text
// on polls 1 and 2 are confirmed on poll 2; with a clean poll between them, neither is.
bool ErrorWatch::Confirmed(bool reported, const std::string& text) {
    const bool confirmed = reported && (!text.empty() || reportedBefore_);
    reportedBefore_ = reported;
    return confirmed;
}

std::string UnreadNote(int unreadReplies) {
    if (unreadReplies == 0) return {};
    return ", " + std::to_string(unreadReplies) + (unreadReplies == 1 ? " reply" : " replies") + " could not be read";
}

std::string RunSummary(const std::string& ended, const std::vector<PumpTracePoint>& trace, int unreadReplies) {
    // Starting at 0 means that an empty trace reports 0 bar.
    double maxPressure = 0;
    for (const PumpTracePoint& point : trace) maxPressure = std::max(maxPressure, point.pressureBar);
    std::string clockNote;
    if (InstrumentIsSimulator() && GlobalOptions().speed != 1.0)
        clockNote = " (simulated, clock accelerated x" + CStringF::Format("%g", GlobalOptions().speed) + ")";
    return ended + clockNote + ", " + std::to_string(trace.size()) + " samples" + UnreadNote(unreadReplies) +
           ", highest pressure " + CStringF::Format("%.0f", maxPressure) + " bar";
}

std::string RunProgress(double elapsedMin, double totalMin) {
    const std::string done = CStringF::Format("%6.2f / %.2f min", elapsedMin, totalMin);
    // From the total on, the text changes, so no negative time left is shown.
    if (elapsedMin >= totalMin) return done + ", stop time reached";
    return done + ", " + CStringF::Format("%.2f", totalMin - elapsedMin) + " min left";
}

}  // namespace ri1100::app
