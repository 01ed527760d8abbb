#include "app/CommandSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>

#include "app/AppContext.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/Profile.h"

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
        std::cout << line << "\n";
}

void LiveThrottle::Show(const std::string& line, const std::string& kind) {
    const std::int64_t now = CurrentClock().NowMs();
    if (!terminal_ && kind == kind_ && now - lastMs_ < 60000) return;
    kind_ = kind;
    lastMs_ = now;
    ShowLive(line, terminal_);
}

void Wait(double seconds) { Sleep(static_cast<DWORD>(std::max(0.0, seconds) * 1000.0)); }

}  // namespace ri1100::app
