// What the instrument commands of lc1100 share: finding a method file, and the live status line of a long
// wait or run.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace ri1100::app {

// True when standard output is a terminal (the live line then redraws itself).
bool Terminal();

// A method named on the command line: as given (with or without the method file extension), else from the
// data directory's methods/ folder; a file found in neither place is named as it was given.
std::string ResolveMethod(const std::string& file);

// Shows a live line: redrawn in place on a terminal, one line each otherwise; nothing with --quiet.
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

// Command-line checks that name the limit plainly ("must be above 0").
const CLI::Validator& AboveZero();
const CLI::Validator& ZeroOrMore();

// Waits on the process clock (so that --speed and the virtual clock apply).
void Wait(double seconds);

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
    // The failure after the time-out: what was not ready, and what was left on the instrument.
    [[noreturn]] void Fail(const std::string& notReady, const std::string& left) const;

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

// "3.20 / 20.00 min, 16.80 min left" (and "20.00 min reached" once past the total).
std::string RunProgress(double elapsedMin, double totalMin);

}  // namespace ri1100::app
