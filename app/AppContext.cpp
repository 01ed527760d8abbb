#include "app/AppContext.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/BuiltInInstrument.h"
#include "app/ExitCodes.h"
#include "comms/Comms.h"
#include "comms/Configuration.h"
#include "comms/LibraryState.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/FileStatus.h"
#include "host/Log.h"
#include "host/Operator.h"
#include "host/Registry.h"
#include "host/Signals.h"
#include "host/Terminal.h"
#include "host/Text.h"
#include "sim/InProcessTransport.h"

namespace ri1100::app {

namespace {

// Which transport serves an interface of an address such as "hpib7,22" (see host/transport/Transport.h).
const std::string kGatewaySetting = "Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\";
const std::string kTraceSetting = "Inlets\\InletKernel\\RI1100Videvuv\\Diagnostics\\LinkTrace";

// The folders of the data directory that commands write into.
constexpr const char* kFolders[] = {"racks", "plates", "methods", "data", "logbook"};

// Operator texts keep their line breaks for the logbook; on the terminal a message is one line.
std::string Flattened(const std::string& text) {
    std::string flat = text;
    for (char& c : flat) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (flat.find("  ") != std::string::npos) flat.replace(flat.find("  "), 2, " ");
    while (!flat.empty() && flat.back() == ' ') flat.pop_back();
    return flat;
}

std::mutex shownMutex;
std::vector<std::string> shownTexts;  // flattened

// Message boxes become warnings on stderr; the progress display is a bar on a terminal and plain lines
// otherwise. Both are also in the logbook (SendMessageBox and Progress log them).
class TerminalSink : public OperatorSink {
public:
    int MessageBox(const std::string& text, UINT style) override {
        EndBar();
        const std::string flat = Flattened(text);
        {
            std::lock_guard lock(shownMutex);
            shownTexts.push_back(flat);
        }
        std::cerr << ((style & MB_ICONEXCLAMATION) ? "warning: " : "note: ") << flat << "\n";
        return IDOK;
    }
    void ProgressOpen(const std::string& title) override {
        title_ = title;
        if (!tty_ && !GlobalOptions().quiet) std::cout << title << "\n";
    }
    void ProgressUpdate(int percent, const std::string& text) override {
        if (GlobalOptions().quiet || OutputClosed()) return;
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
        if (barOpen_ && !OutputClosed()) std::cout << "\n";
        barOpen_ = false;
    }
    bool tty_ = StandardOutputIsTerminal();
    bool barOpen_ = false;
    std::string title_;
};

bool started = false;
std::vector<std::string> commandLine;

// Standard output and standard error through stdio as ever (so that what is written to each stays in order),
// with a write that fails because the reader went away (EPIPE; SIGPIPE is ignored) noticed per stream: from
// then on what is written to that stream goes nowhere (the null device), and `gone` turns true. Another failure (a full
// disk) is left to the stream's state, as before.
class WatchedStream : public std::streambuf {
public:
    WatchedStream(std::FILE* file, int descriptor, std::atomic<bool>& gone)
        : file_(file), descriptor_(descriptor), gone_(gone) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char character = traits_type::to_char_type(c);
        return Put(&character, 1) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override { return Put(text, count) ? count : 0; }
    int sync() override {
        errno = 0;
        return Written(std::fflush(file_) == 0) ? 0 : -1;
    }

private:
    bool Put(const char* text, std::streamsize count) {
        errno = 0;
        return Written(std::fwrite(text, 1, static_cast<std::size_t>(count), file_) == static_cast<std::size_t>(count));
    }
    // stdio may report a write whose flush failed as done: the stream's error flag tells.
    bool Written(bool ok) {
        if (ok && std::ferror(file_) == 0) return true;
        if (errno != EPIPE) return false;
        SendWritesNowhere(descriptor_);
        std::clearerr(file_);
        gone_ = true;
        return true;  // what was written goes nowhere, as what follows will
    }

    std::FILE* file_;
    int descriptor_;
    std::atomic<bool>& gone_;
};

std::atomic<bool> outputClosed{false};
std::atomic<bool> errorsClosed{false};

// Where the system tells of a standard output pipe's reader leaving without a write (Windows).
extern "C" void NoteOutputClosed(int) { outputClosed = true; }

// A gateway that does not answer at once is announced after a second, so that the wait is not silence; the
// announcer ends with the object, however the connection attempt ended.
class ConnectAnnouncer {
public:
    explicit ConnectAnnouncer(std::string announcement)
        : thread_([this, announcement = std::move(announcement)] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, std::chrono::seconds(1), [&] { return finished_; }) && !GlobalOptions().verbose)
                  std::cerr << announcement << std::endl;
          }) {}
    ~ConnectAnnouncer() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    ConnectAnnouncer(const ConnectAnnouncer&) = delete;
    ConnectAnnouncer& operator=(const ConnectAnnouncer&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;  // last: it starts once the members it uses are there
};

std::string NumberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

Options& GlobalOptions() {
    static Options options;
    return options;
}

CLI::Validator NumberWithin(double min, double max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
                return "\"" + text + "\" is not a number";
            if (value < min) return NumberText(value) + " is below " + NumberText(min);
            if (value > max) return NumberText(value) + " is above " + NumberText(max);
            return {};
        },
        "NUMBER " + NumberText(min) + " to " + NumberText(max));
}

void AddGlobalOptions(CLI::App& app) {
    Options& options = GlobalOptions();
    // Subcommands added after this accept the global options too, before or after their own arguments.
    app.fallthrough();
    app.allow_windows_style_options(false);  // on Windows too, "/path" is a file, never an option
    const char* group = "Global options (before or after the command)";
    app.add_option("--home", options.home, "Data directory (default: $LC1100_HOME, else ~/.local/share/lc1100)")
        ->group(group);
    app.add_option("--address", options.address,
                   "Instrument address for this run: sim, tcp://HOST:PORT or a configured address such as hpib7,22")
        ->group(group);
    app.add_flag("--trace", options.trace, "Write every command, reply and event line to the logbook")->group(group);
    app.add_option("--speed", options.speed, "Run the built-in simulator and the waits N times faster (1 to 1000)")
        ->check(NumberWithin(1.0, 1000.0))
        ->group(group);
    app.add_flag("-q,--quiet", options.quiet, "Print only results")->group(group);
    app.add_flag("-v,--verbose", options.verbose, "Say what is being done, such as connecting, on stderr")
        ->group(group);
    app.add_flag("--fresh", options.fresh,
                 "Start the built-in simulator as a new instrument instead of where the last run left it")
        ->group(group);
    app.add_flag("--no-settings", options.noSettings,
                 "Keep the settings in memory for this run only: nothing is read from or stored in settings.db")
        ->group(group);
}

void SetUpOutput() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // A closed pipe fails the write (EPIPE) instead of ending the program: each stream notices its own.
    WatchClosedOutput(NoteOutputClosed);
    // Never destroyed: the standard streams are flushed at the very end of the program.
    static auto* const out = new WatchedStream(stdout, fileno(stdout), outputClosed);
    static auto* const err = new WatchedStream(stderr, fileno(stderr), errorsClosed);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    std::clog.rdbuf(err);
}

bool OutputClosed() { return outputClosed.load(); }

void StopIfOutputClosed() {
    if (OutputClosed()) throw CLI::RuntimeError("standard output was closed", kExitOutputClosed);
}

std::string DataDirectoryProblem(const std::string& home) {
    const FileKind kind = KindOf(home);
    if (kind == FileKind::kNone) return "it does not exist and cannot be created";
    if (kind != FileKind::kFolder) return "it is not a directory";
    if (!FolderWritable(home)) return "it cannot be written";
    for (const char* folder : kFolders) {
        const std::string path = home + "/" + folder;
        const FileKind folderKind = KindOf(path);
        if (folderKind == FileKind::kNone) return "its folder " + std::string(folder) + "/ cannot be created";
        if (folderKind != FileKind::kFolder) return std::string(folder) + " in it is a file, not a folder";
        if (!FolderWritable(path)) return "its folder " + std::string(folder) + "/ cannot be written";
    }
    const std::string settings = home + "/settings.db";
    const FileKind settingsKind = KindOf(settings);
    if (settingsKind != FileKind::kNone && settingsKind != FileKind::kFile) return "settings.db in it is not a file";
    return "";
}

void SetCommandLine(std::vector<std::string> arguments) {
    if (!arguments.empty()) arguments.front() = "lc1100";
    commandLine = std::move(arguments);
}

bool HostStarted() { return started; }

void StartHost() {
    if (started) return;
    started = true;
    const Options& options = GlobalOptions();
    if (!options.home.empty()) SetDataDirectory(options.home);
    const std::string home = DataDirectory();
    const std::string problem = DataDirectoryProblem(home);
    if (!problem.empty() && !options.noSettings)
        FailWith(kExitFailure, "the data directory " + home + " cannot be used: " + problem +
                                   " (choose another with --home DIR or LC1100_HOME, or run with --no-settings)");
    std::string reason;
    if (!OpenLogbook(home + "/logbook", &reason) && !options.noSettings)
        FailWith(kExitFailure, "cannot open the logbook in " + home + "/logbook: " + reason);
    LogCommandLine(commandLine);
    if (options.noSettings) {
        SetSettingsStore(SettingsStore::InMemory());
    } else {
        auto store = SettingsStore::OpenDefault(home);
        if (store->Description() == "in-memory")
            FailWith(kExitFailure, "cannot open the settings store " + home + "/settings.db");
        SetSettingsStore(std::move(store));
    }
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

bool AddressIsBuiltInSimulator(const std::string& address) {
    const std::string text = TrimCopy(address);
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) return EqualsIgnoreCase(text, "sim");
    std::string gateway = "sim";
    ReadRegistryPath(kGatewaySetting + TrimCopy(std::string_view(text).substr(0, comma)), gateway);
    return EqualsIgnoreCase(TrimCopy(gateway), "sim");
}

void ConnectInstrument() {
    if (IsControlOpen()) return;
    const std::string address = InstrumentAddress();
    const std::string announcement =
        "connecting to " + address + " (time-out " + std::to_string(kInstrumentTimeoutMs / 1000) + " s)...";
    if (GlobalOptions().verbose) std::cerr << announcement << std::endl;
    int opened = 0;
    {
        const ConnectAnnouncer announcer(announcement);
        opened = OpenControlConnection(address, 40, kInstrumentTimeoutMs);
    }
    if (!opened) {
        const std::string reason = ControlConnection().LastError();
        FailWith(kExitCommunication,
                 "cannot connect to the instrument at " + address +
                     (reason.empty() ? std::string(": it did not report its modules") : ": " + reason));
    }
    if (!InstrumentIsSimulator() && GlobalOptions().speed != 1.0) {
        SetClock(std::make_shared<RealClock>(1.0));
        std::cerr << "note: --speed applies to the built-in simulator only; a real instrument runs in real time\n";
    }
    std::string line = InstrumentDescription();
    if (InstrumentDescription() != address) line += " (" + address + ")";
    if (InstrumentIsSimulator() && GlobalOptions().speed != 1.0) {
        line += ", clock accelerated x" + NumberText(GlobalOptions().speed);
    }
    LogEntry(LogKind::Instrument, line);
    Say("Instrument: " + line);
}

std::string InstrumentDescription() { return ControlConnection().Describe(); }

bool InstrumentIsSimulator() { return ControlConnection().IsSimulator(); }

void Say(const std::string& line) {
    if (!GlobalOptions().quiet && !OutputClosed()) std::cout << line << "\n";
}

std::string DataFilePath(const std::string& fileName) { return DataSubdirectory("data") + "/" + fileName; }

bool AlreadyShown(const std::string& text) {
    const std::string flat = Flattened(text);
    if (flat.empty()) return false;
    std::lock_guard lock(shownMutex);
    return std::any_of(shownTexts.begin(), shownTexts.end(),
                       [&](const std::string& shown) { return shown.find(flat) != std::string::npos; });
}

std::string ClockTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace ri1100::app
