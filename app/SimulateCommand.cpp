/*
 * Runs a simulated instrument stack behind a TCP server, a VXI-11 gateway or both, until a signal
 * asks them to stop. AddSimulateCommand binds the command-line options to one static record, and
 * Simulate reads it when the parser calls back. Simulate checks the addresses, builds the stack,
 * hooks up the refusal printer and injects the faults before a server starts, so clients meet a
 * fully configured stack. It then publishes the servers through two file-level pointers, the only
 * way the signal handler can reach them, and blocks in one Serve call.
 */
#include "app/SimulateCommand.h"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "app/AppContext.h"
#include "app/ExitCodes.h"
#include "host/Log.h"
#include "sim/Stack.h"
#include "sim/TcpServer.h"
#include "sim/Vxi11Server.h"

namespace ri1100::app {

namespace {

struct SimulateOptions {
    std::string listen = "127.0.0.1:5025";
    // Kept beside the text because listen has a default: only the option's count tells whether the
    // user gave --listen.
    CLI::Option* listenOption = nullptr;
    std::string vxi11;
    bool portmapper = false;
    std::string modules;
    std::vector<std::string> faults;
    std::uint32_t seed = 1;
};

// Static storage, because the parser writes through references to these fields and runs the
// callback after AddSimulateCommand has returned.
SimulateOptions& Simulation() {
    static SimulateOptions options;
    return options;
}

// Non-owning, and set only while Simulate is serving; the unique_ptrs there own the servers.
sim::TcpServer* runningServer = nullptr;
sim::Vxi11Server* runningVxi11 = nullptr;

// Prints lines on its own thread. Lines that pile up past a bound while the terminal is slow are counted and
// the count is printed in their place.
class RefusalPrinter {
public:
    RefusalPrinter() : thread_([this] { Print(); }) {}
    ~RefusalPrinter() {
        {
            // Set under the mutex, so that the change cannot fall between the printer's check of
            // its condition and its going to sleep, which would lose the wake-up and hang the
            // join.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        // Waits until Print has written what was still queued, so refusals from just before the
        // stop are not lost.
        thread_.join();
    }
    void Add(std::string line) {
        {
            std::lock_guard lock(mutex_);
            if (lines_.size() >= kMaxWaiting) {
                // No notify is needed here: the queue is full, so the printer's wait condition
                // already holds. If 1003 lines arrive while one batch is being written, 1000 are
                // kept and 3 counted.
                ++dropped_;
                return;
            }
            lines_.push_back(std::move(line));
        }
        ready_.notify_one();
    }

private:
    static constexpr std::size_t kMaxWaiting = 1000;
    void Print() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !lines_.empty() || dropped_ != 0; });
            // Takes the whole batch and the count in one locked step, leaving an empty queue, so
            // that the slow writing below happens without the lock and Add never waits for the
            // terminal.
            std::deque<std::string> lines;
            lines.swap(lines_);
            const std::size_t dropped = std::exchange(dropped_, 0);
            // Stopping alone does not end the loop: a batch taken together with the stop is
            // printed first, and the next round finds nothing left and returns.
            if (lines.empty() && dropped == 0 && stopping_) return;
            lock.unlock();
            for (const std::string& line : lines) std::cout << line << "\n";
            if (dropped != 0) std::cout << "(" << dropped << " more refused commands not shown)\n";
            std::cout << std::flush;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    // Declared last, so that the mutex, the condition variable and the queue exist before the
    // thread that uses them starts.
    std::thread thread_;
};

// Only asks: each server's own thread closes it (what a signal handler may do).
void StopOnSignal(int) {
    if (runningServer != nullptr) runningServer->RequestStop();
    if (runningVxi11 != nullptr) runningVxi11->RequestStop();
}

struct HostPort {
    std::string host;
    // -1 means no port; it marks both a failed parse and the address of a server that was not
    // asked for.
    int port = -1;
};

// HOST:PORT, HOST a name, an IPv4 address or an IPv6 address in brackets ([::1]:5025; the brackets are not
// part of the host).
HostPort ParseHostPort(const std::string& option, const std::string& text) {
    // The last colon separates the port, since an IPv6 host has colons of its own. In "[::1]:5025"
    // it is at index 5 with the bracket at 4, and substr(1, 3) gives "::1". A bracketed host needs
    // the colon at 3 or later, which rejects "[]:5025"; "[::1]" without a port fails too, its last
    // colon being at 2.
    const auto colon = text.rfind(':');
    const bool bracketed = !text.empty() && text.front() == '[';
    if (colon == std::string::npos || colon == 0 || (bracketed && (colon < 3 || text[colon - 1] != ']'))) {
        throw CLI::ValidationError(option,
                                   "\"" + text + "\" is not HOST:PORT (e.g. 127.0.0.1:5025, or [::1]:5025 for IPv6)");
    }
    HostPort parsed{bracketed ? text.substr(1, colon - 2) : text.substr(0, colon), -1};
    try {
        std::size_t used = 0;
        parsed.port = std::stoi(text.substr(colon + 1), &used);
        // stoi stops at the first character that is not a digit, so "5025x" would pass as 5025;
        // comparing the characters used with the length after the colon rejects it. An empty port
        // makes stoi throw and ends as -1 as well.
        if (used != text.size() - colon - 1) parsed.port = -1;
    } catch (const std::exception&) {
        parsed.port = -1;
    }
    // Port 0 is accepted, which lets the system pick a free one.
    if (parsed.port < 0 || parsed.port > 65535)
        throw CLI::ValidationError(option, "\"" + text + "\" has no valid port");
    return parsed;
}

// HOST:PORT as an address shows it: an IPv6 host in brackets.
std::string HostAndPort(const std::string& host, int port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The device names of the modules, and the settings that make the library reach them through the gateway.
void PrintVxi11(const sim::Vxi11Server& server, sim::Stack& stack, const std::string& host) {
    const auto modules = stack.ListModules();
    // The port comes from the server and not from the option, so the server must have been
    // started: with port 0 only it knows the real number.
    std::cout << "Serving the simulated stack over VXI-11 at " << HostAndPort(host, server.Port()) << "\n";
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::string device = server.DeviceName(static_cast<int>(i));
        std::cout << "  " << modules[i].productNumber << "  " << device << "  (EV " << device << ",1, RD " << device
                  << ",2, LI " << device << ",3)\n";
    }
    if (server.PortmapperPort() >= 0)
        std::cout << "Portmapper at " << HostAndPort(host, server.PortmapperPort()) << " (TCP and UDP)\n";
    // The part of the device name before the comma names the interface: "hpib7,22" gives "hpib7",
    // which is the key of the settings below.
    const std::string interfaceName = server.DeviceName(0).substr(0, server.DeviceName(0).find(','));
    std::cout << "Settings for the library:\n"
              << "    Gateways\\" << interfaceName << " = vxi11://" << HostAndPort(host, server.Port()) << "\n"
              << "    VXI-11\\" << interfaceName << "\\Modules = " << server.ModulesSetting() << "\n";
    for (int unit = 1; unit <= 3; ++unit) {
        // The empty first entry lets the secondary address 1 to 3 index the table directly.
        static const char* kUnits[] = {"", "EV", "RD", "LI"};
        std::cout << "    VXI-11\\" << interfaceName << "\\Unit " << kUnits[unit] << " = link:{device}," << unit
                  << "\n";
    }
}

std::vector<ModuleIdentity> ParseModules(const std::string& text) {
    std::vector<ModuleIdentity> modules;
    std::stringstream stream(text);
    std::string product;
    while (std::getline(stream, product, ',')) {
        // Tolerates doubled or trailing commas: "G1311A,,G1316A" gives two modules.
        if (product.empty()) continue;
        // Checks only the shape of the name; an invalid_argument from the stack's constructor is
        // turned into an error on --modules by Simulate.
        if (product.size() < 5 || product[0] != 'G') {
            throw CLI::ValidationError("--modules", "\"" + product + "\" is not a product number such as G1311A");
        }
        modules.push_back({product, "simulated " + product});
    }
    return modules;
}

// Option errors leave as CLI::ValidationError, while failures to start a server go through
// FailWith with the communication exit code. The order of the locals matters: they are destroyed
// in reverse, so the servers go first, then the printer that the stack's observer refers to, and
// the stack last.
void Simulate() {
    StartHost();
    SimulateOptions& options = Simulation();
    // --vxi11 alone serves VXI-11 only; with --listen given as well both serve the same stack.
    const bool vxi11 = !options.vxi11.empty();
    // Neither option gives TCP on the default address, --vxi11 alone gives no TCP, and both
    // options give both servers.
    const bool tcp = !vxi11 || (options.listenOption != nullptr && options.listenOption->count() > 0);
    if (options.portmapper && !vxi11) throw CLI::ValidationError("--portmapper", "needs --vxi11 HOST:PORT");
    const HostPort listen = tcp ? ParseHostPort("--listen", options.listen) : HostPort{};
    const HostPort vxi11At = vxi11 ? ParseHostPort("--vxi11", options.vxi11) : HostPort{};

    std::unique_ptr<sim::Stack> made;
    try {
        made = std::make_unique<sim::Stack>(options.modules.empty() ? sim::Stack::DefaultModules()
                                                                    : ParseModules(options.modules));
    } catch (const std::invalid_argument& error) {
        throw CLI::ValidationError("--modules", error.what());
    }
    sim::Stack& stack = *made;
    stack.Seed(options.seed);
    // Every command a simulated module refuses is shown as it happens, so that a driver fault is seen at once.
    // The stack tells under its lock; a printer of its own writes, so that a slow terminal never holds a client.
    RefusalPrinter printer;
    stack.SetRefusalObserver([&printer](const sim::StackRefusal& refused) {
        printer.Add("refused by " + refused.productNumber + " on " + refused.refusal.unit + ": " +
                    EscapeBytes(refused.refusal.line) + " (" + refused.refusal.reason + ")");
    });
    for (const std::string& fault : options.faults) {
        // The first equals sign splits the text: "G1311=garble:0.1" looks up the module G1311 and
        // parses "garble:0.1" as the plan. Without one, both lookups are skipped and the same
        // error is raised.
        const auto equals = fault.find('=');
        const auto plan = equals == std::string::npos ? std::nullopt : sim::ParseFaultPlan(fault.substr(equals + 1));
        const int index = equals == std::string::npos ? -1 : stack.IndexOf(fault.substr(0, equals));
        if (!plan || index < 0) {
            throw CLI::ValidationError("--fault",
                                       "\"" + fault +
                                           "\" is not PRODUCT=KIND[:PROBABILITY[:TIMES[:VALUE]]][@UNIT] for a "
                                           "module of the stack (kinds: drop, silent, garble, "
                                           "truncate, delay, error)");
        }
        stack.InjectFault(index, *plan);
    }

    std::unique_ptr<sim::TcpServer> server;
    std::unique_ptr<sim::Vxi11Server> gateway;
    try {
        if (vxi11) {
            sim::Vxi11Options gatewayOptions;
            gatewayOptions.host = vxi11At.host;
            gatewayOptions.port = vxi11At.port;
            gatewayOptions.portmapperPort = options.portmapper ? 111 : -1;
            gateway = std::make_unique<sim::Vxi11Server>(stack, gatewayOptions);
            try {
                gateway->Start();
            } catch (const std::runtime_error& error) {
                const std::string text = error.what();
                // Searching for "ermission" matches the word with either a capital or a small
                // first letter. Other start errors are rethrown unchanged to the outer handler.
                if (options.portmapper && text.find("portmapper") != std::string::npos &&
                    text.find("ermission") != std::string::npos)
                    throw std::runtime_error(text +
                                             " (port 111 needs root, or a network namespace of its own such as "
                                             "`unshare -rn`)");
                throw;
            }
        }
        if (tcp) {
            server = std::make_unique<sim::TcpServer>(stack, listen.host, listen.port);
            server->Start();
        }
    } catch (const std::exception& error) {
        FailWith(kExitCommunication, error.what());
    }
    // The pointers are set before the handlers are installed, so that a signal arriving right away
    // finds the servers. A server that is not in use stays null, which StopOnSignal checks for.
    runningServer = server.get();
    runningVxi11 = gateway.get();
    std::signal(SIGINT, StopOnSignal);
    std::signal(SIGTERM, StopOnSignal);
    if (server) {
        std::cout << "Serving the simulated stack at " << server->Address() << " (Ctrl-C to stop)\n";
        for (const ModuleIdentity& module : stack.ListModules()) std::cout << "  " << module.productNumber << "\n";
    }
    if (gateway) {
        PrintVxi11(*gateway, stack, vxi11At.host);
        if (!server) std::cout << "(Ctrl-C to stop)\n";
    }
    // Serve blocks from here on, so without the flush a reader on a pipe might not see the address
    // and settings until the end.
    std::cout << std::flush;
    // One server blocks; a stop request (a signal) ends both.
    if (gateway) {
        gateway->Serve();
        if (server) server->Stop();
    } else {
        server->Serve();
    }
    // The handlers stay installed after serving ends; with null pointers a late signal does
    // nothing instead of reaching a destroyed server.
    runningServer = nullptr;
    runningVxi11 = nullptr;
    if (server) std::cout << "Stopped after " << server->Connections() << " connection(s).\n";
    if (gateway) std::cout << "Stopped after " << gateway->Calls() << " VXI-11 call(s).\n";
}

}  // namespace

void AddSimulateCommand(CLI::App& app) {
    auto* simulate = app.add_subcommand("simulate", "Serve the simulated LC stack over TCP or VXI-11");
    SimulateOptions& options = Simulation();
    options.listenOption = simulate->add_option(
        "--listen", options.listen,
        "HOST:PORT to serve the gateway wire protocol on (default 127.0.0.1:5025; with --vxi11 only when given)");
    simulate->add_option("--vxi11", options.vxi11,
                         "HOST:PORT to serve VXI-11 on (the core channel; port 0: one the system picks): module i is "
                         "the device hpib7,<22+i>, its units EV, RD, LI the secondary addresses ,1 ,2 ,3; the "
                         "device names and the library's settings are printed at the start");
    simulate->add_flag("--portmapper", options.portmapper,
                       "With --vxi11: answer the portmapper on port 111 too, TCP and UDP (needs root or a network "
                       "namespace of its own)");
    simulate->add_option("--modules", options.modules,
                         "Comma-separated product numbers (default G1311A,G1329A,G1316A,G1314A,G1315B)");
    simulate->add_option("--fault", options.faults,
                         "Inject a fault: PRODUCT=KIND[:PROBABILITY[:TIMES[:VALUE]]][@UNIT], e.g. G1311=garble:0.1 or "
                         "G1315=truncate:0.5@RD (UNIT: IN, the default, EV, RD, LI or * for all)");
    simulate->add_option("--seed", options.seed, "Seed of the fault injection's random choices");
    // Runs Simulate once the options have been parsed, so the static record is filled in by then.
    simulate->callback(Simulate);
}

}  // namespace ri1100::app
