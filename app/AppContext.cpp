#include "app/AppContext.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/BuiltInInstrument.h"
#include "comms/Comms.h"
#include "comms/Configuration.h"
#include "comms/LibraryState.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/Log.h"
#include "host/Operator.h"
#include "host/Registry.h"
#include "sim/InProcessTransport.h"

namespace ri1100::app {

namespace {

const std::string kTraceSetting = "Inlets\\InletKernel\\RI1100Videvuv\\Diagnostics\\LinkTrace";

// Message boxes become warnings on stderr; the progress display is a bar on a terminal and plain lines
// otherwise. Both are also in the logbook (SendMessageBox and Progress log them).
class TerminalSink : public OperatorSink {
public:
    int MessageBox(const std::string& text, UINT style) override {
        EndBar();
        std::string flat = text;
        for (char& c : flat) {
            if (c == '\n') c = ' ';
        }
        while (flat.find("  ") != std::string::npos) flat.replace(flat.find("  "), 2, " ");
        std::cerr << ((style & MB_ICONEXCLAMATION) ? "warning: " : "note: ") << flat << "\n";
        return IDOK;
    }
    void ProgressOpen(const std::string& title) override {
        title_ = title;
        if (!tty_ && !GlobalOptions().quiet) std::cout << title << "\n";
    }
    void ProgressUpdate(int percent, const std::string& text) override {
        if (GlobalOptions().quiet) return;
        percent = std::clamp(percent, 0, 100);
        if (!tty_) {
            std::cout << "  " << percent << "% " << text << "\n";
            return;
        }
        const int width = 30;
        const int filled = percent * width / 100;
        std::cout << "\r" << title_ << " [" << std::string(filled, '#') << std::string(width - filled, '.') << "] "
                  << percent << "% " << text << "\x1b[K" << std::flush;
        barOpen_ = true;
    }
    void ProgressClose() override { EndBar(); }

private:
    void EndBar() {
        if (barOpen_) std::cout << "\n";
        barOpen_ = false;
    }
    bool tty_ = ::isatty(STDOUT_FILENO) != 0;
    bool barOpen_ = false;
    std::string title_;
};

bool started = false;

}  // namespace

Options& GlobalOptions() {
    static Options options;
    return options;
}

void AddGlobalOptions(CLI::App& app) {
    Options& options = GlobalOptions();
    app.add_option("--home", options.home, "Data directory (default: $LC1100_HOME, else ~/.local/share/lc1100)");
    app.add_option("--address", options.address,
                   "Instrument address for this run: sim, tcp://HOST:PORT or a configured address such as hpib7,22");
    app.add_flag("--trace", options.trace, "Write every command, reply and event line to the logbook");
    app.add_option("--speed", options.speed, "Run the built-in simulator and the waits N times faster")
        ->check(CLI::Range(1.0, 1000.0));
    app.add_flag("-q,--quiet", options.quiet, "Print only results");
    app.add_flag("--fresh", options.fresh,
                 "Start the built-in simulator as a new instrument instead of where the last run left it");
}

void StartHost() {
    if (started) return;
    started = true;
    const Options& options = GlobalOptions();
    if (!options.home.empty()) SetDataDirectory(options.home);
    const std::string home = DataDirectory();
    OpenLogbook(DataSubdirectory("logbook"));
    SetSettingsStore(SettingsStore::OpenDefault(home));
    SetOperatorSink(std::make_shared<TerminalSink>());
    UseLastingBuiltInInstrument(options.fresh);
    LoadLibraryState();
    int trace = 0;
    ReadRegistryPath(kTraceSetting, trace, HKEY_LOCAL_MACHINE);
    SetLinkTrace(options.trace || trace != 0);
    if (options.speed != 1.0) SetClock(std::make_shared<RealClock>(options.speed));
}

std::string InstrumentAddress() {
    if (!GlobalOptions().address.empty()) return GlobalOptions().address;
    std::string address = "hpib7,22";
    for (const char* module : {"PUMP", "AUTOSAMPLER", "OVEN", "UVDETECTOR", "PDADETECTOR"}) {
        if (IsPCConnectionModule(module)) {
            GetModuleAddress(module, address);
            break;
        }
    }
    return address;
}

void ConnectInstrument() {
    if (IsControlOpen()) return;
    const std::string address = InstrumentAddress();
    if (!OpenControlConnection(address, 40, 30000)) {
        const std::string reason = ControlConnection().LastError();
        throw CLI::RuntimeError("cannot connect to the instrument at " + address +
                                    (reason.empty() ? std::string(": it did not report its modules") : ": " + reason),
                                2);
    }
    if (!InstrumentIsSimulator() && GlobalOptions().speed != 1.0) {
        SetClock(std::make_shared<RealClock>(1.0));
        std::cerr << "note: --speed applies to the built-in simulator only; a real instrument runs in real time\n";
    }
    std::string line = "Instrument: " + InstrumentDescription();
    if (InstrumentDescription() != address) line += " (" + address + ")";
    if (InstrumentIsSimulator() && GlobalOptions().speed != 1.0) {
        line += ", clock accelerated x" + std::to_string(static_cast<int>(GlobalOptions().speed));
    }
    Say(line);
}

std::string InstrumentDescription() { return ControlConnection().Describe(); }

bool InstrumentIsSimulator() { return ControlConnection().IsSimulator(); }

void Say(const std::string& line) {
    if (!GlobalOptions().quiet) std::cout << line << "\n";
}

std::string DataFilePath(const std::string& fileName) { return DataSubdirectory("data") + "/" + fileName; }

}  // namespace ri1100::app
