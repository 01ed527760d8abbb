// What the instrument commands of lc1100 share: finding a method file, and the live status line of a long
// wait or run.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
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

}  // namespace ri1100::app
