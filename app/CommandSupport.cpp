#include "app/CommandSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/AppContext.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/Exceptions.h"
#include "host/Profile.h"
#include "host/StringF.h"

namespace ri1100::app {

bool Terminal() { return ::isatty(STDOUT_FILENO) != 0; }

std::string ResolveMethod(const std::string& file) {
    std::string path = file;
    AddMethodFileExtension("HP1100", path);
    if (std::filesystem::exists(path)) return path;
    if (std::filesystem::path(file).has_parent_path()) return file;
    std::string stored = DataSubdirectory("methods") + "/" + file;
    AddMethodFileExtension("HP1100", stored);
    return std::filesystem::exists(stored) ? stored : file;
}

namespace {

CLI::Validator NumberCheck(bool zeroAllowed) {
    return CLI::Validator(
        [zeroAllowed](std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
                return "\"" + text + "\" is not a number";
            if (zeroAllowed ? value < 0 : value <= 0) return text + (zeroAllowed ? " is below 0" : " is not above 0");
            return {};
        },
        zeroAllowed ? "NUMBER >= 0" : "NUMBER > 0");
}

}  // namespace

const CLI::Validator& AboveZero() {
    static const CLI::Validator check = NumberCheck(false);
    return check;
}

const CLI::Validator& ZeroOrMore() {
    static const CLI::Validator check = NumberCheck(true);
    return check;
}

void ShowLive(const std::string& line, bool terminal) {
    if (GlobalOptions().quiet) return;
    if (terminal)
        std::cout << "\r" << line << "\x1b[K" << std::flush;
    else
        std::cout << line << std::endl;  // a log of the output follows the run as it goes
}

void LiveThrottle::Show(const std::string& line, const std::string& kind) {
    const std::int64_t now = CurrentClock().NowMs();
    if (!terminal_ && kind == kind_ && now - lastMs_ < 60000) return;
    kind_ = kind;
    lastMs_ = now;
    ShowLive(line, terminal_);
}

void Wait(double seconds) { Sleep(static_cast<DWORD>(std::max(0.0, seconds) * 1000.0)); }

void AddReadyTimeoutOption(CLI::App& command, double& seconds) {
    command
        .add_option("--ready-timeout", seconds,
                    "Seconds of instrument time to wait for ready before giving up, nothing started (simulated "
                    "seconds with --speed; 0: give up at once when not ready)")
        ->check(ZeroOrMore())
        ->default_val(kDefaultReadyTimeoutSeconds);
}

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
    const auto whole = static_cast<long long>(std::max(0.0, seconds));
    return std::to_string(whole / 60) + ":" + CStringF::Format("%02lld", whole % 60);
}

}  // namespace

ReadyWait::ReadyWait(double timeoutSeconds, bool terminal)
    : timeoutSeconds_(timeoutSeconds), terminal_(terminal), startMs_(CurrentClock().NowMs()), live_(terminal) {}

double ReadyWait::ElapsedSeconds() const { return static_cast<double>(CurrentClock().NowMs() - startMs_) / 1000.0; }

void ReadyWait::Show(const std::string& notReady, const std::string& live) {
    // A new reason is a new kind of line, so that a log shows each one.
    live_.Show("waiting for ready " + MinutesSeconds(ElapsedSeconds()) + " of " + MinutesSeconds(timeoutSeconds_) +
                   ": " + notReady + "  |  " + live,
               notReady);
}

bool ReadyWait::TimedOut() const { return ElapsedSeconds() >= timeoutSeconds_; }

void ReadyWait::Fail(const std::string& notReady, const std::string& left) const {
    if (terminal_) std::cout << "\n";
    throw CLI::RuntimeError("not ready after " + MinutesSeconds(ElapsedSeconds()) + " (--ready-timeout " +
                                CStringF::Format("%g", timeoutSeconds_) + " s): " + notReady + ". Nothing was started" +
                                (left.empty() ? "" : "; " + left) + ".",
                            2);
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
        const std::unique_ptr<CCommunicationsException> owned(error);
        return OneLine(error->GetErrorMessage());
    } catch (const std::exception& error) {
        return OneLine(error.what());
    }
}

std::string RunProgress(double elapsedMin, double totalMin) {
    const std::string done = CStringF::Format("%6.2f / %.2f min", elapsedMin, totalMin);
    if (elapsedMin >= totalMin) return done + ", stop time reached";
    return done + ", " + CStringF::Format("%.2f", totalMin - elapsedMin) + " min left";
}

}  // namespace ri1100::app
