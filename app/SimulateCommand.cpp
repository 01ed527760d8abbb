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

namespace ri1100::app {

namespace {

struct SimulateOptions {
    std::string listen = "127.0.0.1:5025";
    std::string modules;
    std::vector<std::string> faults;
    std::uint32_t seed = 1;
};

SimulateOptions& Simulation() {
    static SimulateOptions options;
    return options;
}

sim::TcpServer* runningServer = nullptr;

// Prints lines on its own thread. Lines that pile up past a bound while the terminal is slow are counted and
// the count is printed in their place.
class RefusalPrinter {
public:
    RefusalPrinter() : thread_([this] { Print(); }) {}
    ~RefusalPrinter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }
    void Add(std::string line) {
        {
            std::lock_guard lock(mutex_);
            if (lines_.size() >= kMaxWaiting) {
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
            std::deque<std::string> lines;
            lines.swap(lines_);
            const std::size_t dropped = std::exchange(dropped_, 0);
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
    std::thread thread_;
};

void StopOnSignal(int) {
    if (runningServer != nullptr) runningServer->Stop();
}

std::vector<ModuleIdentity> ParseModules(const std::string& text) {
    std::vector<ModuleIdentity> modules;
    std::stringstream stream(text);
    std::string product;
    while (std::getline(stream, product, ',')) {
        if (product.empty()) continue;
        if (product.size() < 5 || product[0] != 'G') {
            throw CLI::ValidationError("--modules", "\"" + product + "\" is not a product number such as G1311A");
        }
        modules.push_back({product, "simulated " + product});
    }
    return modules;
}

void Simulate() {
    StartHost();
    SimulateOptions& options = Simulation();
    const auto colon = options.listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw CLI::ValidationError("--listen", "\"" + options.listen + "\" is not HOST:PORT (e.g. 127.0.0.1:5025)");
    }
    const std::string host = options.listen.substr(0, colon);
    int port = -1;
    try {
        std::size_t used = 0;
        port = std::stoi(options.listen.substr(colon + 1), &used);
        if (used != options.listen.size() - colon - 1) port = -1;
    } catch (const std::exception&) {
        port = -1;
    }
    if (port < 0 || port > 65535) {
        throw CLI::ValidationError("--listen", "\"" + options.listen + "\" has no valid port");
    }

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

    sim::TcpServer server(stack, host, port);
    try {
        server.Start();
    } catch (const std::exception& error) {
        FailWith(kExitCommunication, error.what());
    }
    runningServer = &server;
    std::signal(SIGINT, StopOnSignal);
    std::signal(SIGTERM, StopOnSignal);
    std::cout << "Serving the simulated stack at " << server.Address() << " (Ctrl-C to stop)\n";
    for (const ModuleIdentity& module : stack.ListModules()) std::cout << "  " << module.productNumber << "\n";
    std::cout << std::flush;
    server.Serve();
    runningServer = nullptr;
    std::cout << "Stopped after " << server.Connections() << " connection(s).\n";
}

}  // namespace

void AddSimulateCommand(CLI::App& app) {
    auto* simulate = app.add_subcommand("simulate", "Serve the simulated LC stack over TCP");
    SimulateOptions& options = Simulation();
    simulate->add_option("--listen", options.listen, "HOST:PORT to listen on (default 127.0.0.1:5025)");
    simulate->add_option("--modules", options.modules,
                         "Comma-separated product numbers (default G1311A,G1329A,G1316A,G1314A,G1315B)");
    simulate->add_option("--fault", options.faults,
                         "Inject a fault: PRODUCT=KIND[:PROBABILITY[:TIMES[:VALUE]]][@UNIT], e.g. G1311=garble:0.1 or "
                         "G1315=truncate:0.5@RD (UNIT: IN, the default, EV, RD, LI or * for all)");
    simulate->add_option("--seed", options.seed, "Seed of the fault injection's random choices");
    simulate->callback(Simulate);
}

}  // namespace ri1100::app
