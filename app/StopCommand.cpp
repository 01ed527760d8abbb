#include "app/StopCommand.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "app/AppContext.h"
#include "app/BuiltInInstrument.h"
#include "app/ExitCodes.h"
#include "app/Interrupt.h"
#include "app/SamplerCommands.h"
#include "app/StatusCommand.h"
#include "autosampler/HP1100AutoSampler.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "host/Exceptions.h"
#include "host/Log.h"
#include "host/Signals.h"
#include "host/StringF.h"
#include "interfaces/InletSystemStatus.h"
#include "oven/RI1100VidevuvOven.h"
#include "pump/HP1100Pump.h"
#include "pump/RI1100VidevuvPump.h"

namespace ri1100::app {

namespace {

// How long another run of lc1100 that holds the built-in instrument may take to end its run (real time).
constexpr auto kHolderEndsWithin = std::chrono::seconds(60);

// What a module said to its stop: nothing when it took it, "<module> did not take the stop" when it refused,
// "<module>: <what went wrong>" when it could not be reached.
constexpr const char* kRefusedStop = " did not take the stop";

// Runs one module's stop; what went wrong, or nothing.
template <typename Stop>
std::string Tell(const char* module, Stop stop) {
    try {
        if (stop() == 1) return {};
        return std::string(module) + kRefusedStop;
    } catch (CCommunicationsException* error) {
        const std::unique_ptr<CCommunicationsException> owned(error);
        return std::string(module) + ": " + error->GetErrorMessage();
    } catch (const std::exception& error) {
        return std::string(module) + ": " + error.what();
    }
}

void Add(std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; }

std::string PumpState(CRI1100VidevuvPump& pump) {
    CInletSystemStatus status;
    MarkUnread(status);
    if (pump.ReadStatus(status) != 1) return "no answer";
    if (!WasRead(status.GetFlow()) || !WasRead(status.GetHighPressure())) return "unknown (reply not read)";
    if (status.GetRunning()) return "run";
    if (status.GetPostRunning()) return "post-run";
    return "idle";
}

std::string SamplerState(CRI1100VidevuvAutoSampler& sampler) {
    CInletSystemStatus status;
    if (sampler.ReadStatus(status) != 1) return "no answer";
    if (status.GetInjecting()) return "injecting";
    if (sampler.PostRunning()) return "post-run";
    if (sampler.Driver()->Running()) return "run";
    return "idle";
}

// The process that holds the built-in instrument when it is a run of lc1100 that follows a run and said so
// (MarkFollowingARun: `pump run`, `inject`, `acquire`, a batch `run`); else 0. Any other command that holds the
// instrument is left to end by itself.
long HoldingRun() {
    const std::string holder = BuiltInInstrumentHolder();
    if (holder.empty() || holder.find_first_not_of("0123456789") != std::string::npos) return 0;
    const long pid = std::stol(holder);
    if (pid <= 1 || FollowingARunProcess() != pid) return 0;
    return pid;
}

// Connects; when the address is the built-in simulator and another run of lc1100 that follows a run holds it,
// asks that one to end (as Ctrl-C does: it stops its run on every module and keeps its files) and connects
// once it has let go. Any other failure to connect (a gateway that does not answer) ends the stop as it is.
void ConnectTakingOverARun() {
    try {
        ConnectInstrument();
        return;
    } catch (const CLI::RuntimeError&) {
        if (!AddressIsBuiltInSimulator(InstrumentAddress())) throw;
        const long holder = HoldingRun();
        if (holder == 0) throw;
        Say("The built-in simulator is held by lc1100 process " + std::to_string(holder) +
            ", which follows a run; asking it to end the run (SIGINT).");
        if (!AskToInterrupt(holder)) throw;
    }
    const auto until = std::chrono::steady_clock::now() + kHolderEndsWithin;
    while (!BuiltInInstrumentHolder().empty()) {
        if (std::chrono::steady_clock::now() > until)
            FailWith(kExitCommunication,
                     "the run of lc1100 that holds the built-in simulator did not end within a minute");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // another process ending: real time
    }
    ConnectInstrument();
}

void StopCommand() {
    StartHost();
    ConnectTakingOverARun();
    auto pump = std::make_unique<CRI1100VidevuvPump>();
    if (pump->Driver() == nullptr || pump->InitialiseComms() != 1) pump.reset();
    auto sampler = OpenSampler();
    if (!pump && !sampler)
        FailWith(kExitCommunication, "no pump and no autosampler found on " + InstrumentDescription());
    const std::string pumpBefore = pump ? PumpState(*pump) : "";
    const std::string samplerBefore = sampler ? SamplerState(*sampler) : "";
    const std::string told = StopEveryModule(pump.get(), sampler.get());
    Say("Stop sent: " + told + ".");
    if (pump) std::cout << "Pump:    was " << pumpBefore << ", now " << PumpState(*pump) << "\n";
    if (sampler) std::cout << "Sampler: was " << samplerBefore << ", now " << SamplerState(*sampler) << "\n";
    if (told.find(": ") != std::string::npos) FailWith(kExitCommunication, "not every module could be told to stop");
    if (told.find(kRefusedStop) != std::string::npos) FailWith(kExitInstrumentError, "not every module took the stop");
}

}  // namespace

std::string StopEveryModule(CRI1100VidevuvPump* pump, CRI1100VidevuvAutoSampler* sampler) {
    std::string told;
    std::unique_ptr<CRI1100VidevuvAutoSampler> found;
    if (sampler == nullptr) {
        try {
            found = OpenSampler();
        } catch (CCommunicationsException* error) {
            delete error;
        } catch (const std::exception&) {
        }
        sampler = found.get();
    }
    if (pump != nullptr) {
        const std::string failed = Tell("pump", [&] { return pump->StopMethod(); });
        Add(told, failed.empty() ? "pump" : failed);
    }
    if (sampler != nullptr) {
        const std::string failed = Tell("autosampler", [&] { return sampler->StopMethod(); });
        Add(told, failed.empty() ? "autosampler" : failed);
    }
    if (pump != nullptr && pump->Driver() != nullptr && pump->Driver()->Oven() != nullptr) {
        CRI1100VidevuvOven oven;
        const std::string failed = Tell("column compartment", [&] { return oven.StopMethod(); });
        Add(told, failed.empty() ? "column compartment" : failed);
    }
    if (told.empty()) return "no module that takes a stop";
    LogEntry(LogKind::Action, "stop sent to " + told);
    return told;
}

void AddStopCommand(CLI::App& app) {
    app.add_subcommand("stop", "Stop the run in progress on every module (pump, autosampler, column compartment)")
        ->callback(StopCommand);
}

}  // namespace ri1100::app
