#include "app/SimulateCommand.h"

#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/AppContext.h"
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
    // Every command a simulated module refuses is shown as it happens: a driver fault is seen at once.
    std::mutex printing;
    stack.SetRefusalObserver([&printing](const sim::StackRefusal& refused) {
        std::lock_guard lock(printing);
        std::cout << "refused by " << refused.productNumber << " on " << refused.refusal.unit << ": "
                  << EscapeBytes(refused.refusal.line) << " (" << refused.refusal.reason << ")" << std::endl;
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
        throw CLI::RuntimeError(error.what(), 2);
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
