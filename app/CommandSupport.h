// What the instrument commands of lc1100 share: finding a method file, the pump and its method download, the
// live status line of a long wait or run, and what ends such a wait early.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ExitCodes.h"

class CRI1100VidevuvPump;

namespace ri1100::app {

struct PumpTracePoint;

// True when standard output is a terminal (the live line then redraws itself).
bool Terminal();

// A method to download named on the command line, as MethodFileOf (app/MethodCheck.h) finds it: the name as
// given first, then with the method file extension, then the same two in the data directory's methods/
// folder. A file found that is not named with the extension ends the command (kExitFailure): the modules load
// a method by its name with the extension added, so it would be another file that was sent.
std::string ResolveMethod(const std::string& file);

// The pump of the instrument, with the host started and the instrument connected first. Ends the command
// (kExitCommunication) when no pump answers.
std::unique_ptr<CRI1100VidevuvPump> RequirePump();
// True when the pump drives a column oven.
bool HasOven(CRI1100VidevuvPump& pump);

// Downloads the pump's section of a method (and the oven's, when there are both an oven and an oven section),
// and logs the method as loaded with the sections sent, after those `sentBefore` names ("autosampler, pump,
// oven"); returns the pump's and oven's ("pump, oven"). A download that did not complete ends the command as
// FailDownload says.
std::string DownloadPumpSections(CRI1100VidevuvPump& pump, const std::string& path, const std::string& sentBefore = {});
// Ends the command after a download that did not complete: kExitInstrumentError when a module refused a line
// (the operator was shown its reply), else kExitCommunication (a line went unanswered).
[[noreturn]] void FailDownload(const std::string& what);

// Shows a live line: redrawn in place on a terminal, one line each otherwise; nothing with --quiet or once
// standard output has been closed. It never ends the command: a loop that follows a run ends through
// Stopped() and stops what it started.
void ShowLive(const std::string& line, bool terminal);

// Live lines of a long wait or run: every one on a terminal, otherwise one a minute (clock time) and
// whenever the kind of line changes, so that a log of the output stays readable.
class LiveThrottle {
public:
    explicit LiveThrottle(bool terminal) : terminal_(terminal) {}
    void Show(const std::string& line, const std::string& kind);

private:
    bool terminal_;
    std::string kind_;
    std::int64_t lastMs_ = 0;
};

// Command-line checks that name the limit plainly ("is not above 0", "is above 1e+06, the largest accepted"):
// a number above kLongestWaitSeconds (app/Interrupt.h) is refused, so that no wait overflows.
const CLI::Validator& AboveZero();
const CLI::Validator& ZeroOrMore();

// Waits on the process clock (so that --speed and the virtual clock apply).
void Wait(double seconds);

// A long wait or run ends early on Ctrl-C or SIGTERM (see app/Interrupt.h) and when the reader of standard
// output has gone away. WaitUnlessStopped waits as WaitUnlessInterrupted does; false, at once, when either
// has happened. Stopped() says whether one has, StopName() which ("Ctrl-C (SIGINT)", "SIGTERM", "standard
// output closed") and StopExitStatus() the exit status it ends the command with.
bool WaitUnlessStopped(double seconds);
bool Stopped();
std::string StopName();
ExitCode StopExitStatus();
// True when standard output has been closed; what is written to it then goes nowhere, so that the files of a
// run can still be closed and named.
bool OutputGone();

// The wait for ready before a run gives up after this long by default: seconds of the process clock, that is
// of instrument time (on the built-in simulator with --speed N, simulated seconds; on a real one, real ones).
inline constexpr double kDefaultReadyTimeoutSeconds = 600;
// Adds --ready-timeout SECONDS to a command that waits for ready.
void AddReadyTimeoutOption(CLI::App& command, double& seconds);

// The decoded not-ready texts of a status poll on one line ("HP1100 Pump :- Wait Pressure; ...").
std::string NotReadyText(const std::string& notReadyInfo);

// The wait for ready before a run: shows how long it has lasted and what is not ready, and says when the
// time-out has passed.
class ReadyWait {
public:
    ReadyWait(double timeoutSeconds, bool terminal);
    // The line of a poll that found the stack not ready: "waiting for ready 0:42 of 10:00: <texts>  <live>".
    void Show(const std::string& notReady, const std::string& live);
    bool TimedOut() const;
    // The failure after the time-out: what was not ready, and what was left on the instrument. The exit status
    // is kExitInstrumentError, or kExitCommunication when what kept it waiting was a reply it could not read.
    [[noreturn]] void Fail(const std::string& notReady, const std::string& left,
                           ExitCode code = kExitInstrumentError) const;

private:
    double ElapsedSeconds() const;
    double timeoutSeconds_;
    bool terminal_;
    std::int64_t startMs_;
    LiveThrottle live_;
};

// Runs an exchange with the instrument; what went wrong (a communications failure, a command's failure) as
// text instead of an exception, empty when nothing did. For a run that must close its files whatever happens.
std::string FailureOf(const std::function<void()>& exchange);

// The errors a run follows: an error without its text (no error event came with it) counts only when the next
// poll of the module reports it as well, for it is as likely a reply whose state words were garbled. An error
// with its text counts at once.
class ErrorWatch {
public:
    bool Confirmed(bool reported, const std::string& text);

private:
    bool reportedBefore_ = false;
};

// How a run went, for the terminal and the logbook: "<ended> (simulated, clock accelerated x1000), 145
// samples, highest pressure 210 bar", with the number of replies that could not be read when there were any.
std::string RunSummary(const std::string& ended, const std::vector<PumpTracePoint>& trace, int unreadReplies);
// ", 3 replies could not be read", or nothing.
std::string UnreadNote(int unreadReplies);

// "3.20 / 20.00 min, 16.80 min left" (and "20.00 min reached" once past the total).
std::string RunProgress(double elapsedMin, double totalMin);

}  // namespace ri1100::app
