// The simulated HP 1100 stack: a list of module models, their units, the simulation clock, fault injection,
// the refusals of every module and the saved state.
//
// Every operation takes the stack's lock, steps every module together up to the simulation time (see
// sim/Module.h) and then does its work, so the stack can be served from several threads (the TCP server)
// and runs deterministically on a virtual clock (the in-process transport).
//
// Simulation time is the process clock (ri1100::CurrentClock()) plus an offset that the stack keeps: it
// never runs backwards (a new clock that starts at 0 continues from where the old one was), stops at
// kMaxSimulationMs (sim/Engine.h), and a restored state continues from its saved time although the process
// clock started again. Error events are stamped with the simulated wall clock: the start epoch (seconds since
// 1970 at simulation time 0) plus the simulation time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/transport/Transport.h"
#include "sim/FluidPath.h"
#include "sim/Module.h"

namespace ri1100::sim {

// Faults that tests (and the TCP server's command line) inject into what a module queues on a unit.
enum class FaultKind {
    Drop,        // the connection is dropped (the entry is lost; the call that queued or reads it fails)
    Silent,      // the entry is never queued
    Garble,      // characters of the entry are replaced by random printable characters
    Truncate,    // the entry is cut at a random length (at least one character shorter)
    Delay,       // the entry becomes visible delayMs later
    ErrorEvent,  // the entry is queued as usual, the module raises an error event (and is in error)
};

struct FaultPlan {
    FaultKind kind = FaultKind::Silent;
    double probability = 1.0;  // chance per entry, drawn from the stack's seeded generator
    int times = -1;            // how many entries it hits; -1: no limit
    int delayMs = 0;           // Delay
    int errorNumber = 64;      // ErrorEvent: the error number of the event ("EE 0064,...")
    std::string unit = "IN";   // the unit whose entries it hits: "IN" (replies), "EV", "RD", "LI", or "*" for all
};

// Parses "KIND[:PROBABILITY[:TIMES[:VALUE]]][@UNIT]" (kinds: drop, silent, garble, truncate, delay, error;
// VALUE is the delay in ms or the error number; UNIT as in FaultPlan, "IN" when not given). Returns nullopt
// for malformed text.
std::optional<FaultPlan> ParseFaultPlan(const std::string& text);
const char* FaultKindName(FaultKind kind);

// Thrown by a stack operation when an injected fault drops the connection. The in-process transport turns it
// into a communications failure; the TCP server closes the client's socket.
class ConnectionDropped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A refusal of one module of the stack.
struct StackRefusal {
    std::string productNumber;
    Refusal refusal;
};

class Stack {
public:
    // G1311A quaternary pump, G1329A thermostatted autosampler, G1316A column compartment, G1314A UV detector,
    // G1315B diode array detector.
    static std::vector<ModuleIdentity> DefaultModules();

    Stack();  // the default modules
    // Throws std::invalid_argument (naming the known prefixes) for a product number no model serves.
    explicit Stack(const std::vector<ModuleIdentity>& modules);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Adds a module at the end: a model made by the caller (a GenericModule for tests), or the model that
    // the model table gives for an identity (std::invalid_argument for an unknown product number).
    void Add(std::unique_ptr<Module> module);
    void Add(const ModuleIdentity& identity);
    // Replaces the modules and resets faults, unit state and the liquid path (the simulation time goes on).
    void Reset(const std::vector<ModuleIdentity>& modules);

    std::vector<ModuleIdentity> ListModules();
    int Count() const;
    // The model at an index, or null; the first module whose product number begins with the prefix, or null.
    // Use a returned model only while no other thread works on the stack (tests), or inside WithLock.
    Module* At(int index);
    Module* Find(const std::string& productPrefix);
    int IndexOf(const std::string& productPrefix) const;
    template <typename F>
    void WithLock(F&& f) {
        std::lock_guard lock(mutex_);
        AdvanceLocked();
        f();
    }

    // Units. Open/Write return false for an unknown module or unit (Write also when the unit is not open).
    // A unit is open while one of its openers holds it: each server of the stack opens and closes units as
    // an opener of its own (0, the default, for the TCP server's clients and the in-process transport), so
    // that one's Close leaves another's opening alone. Opening a unit an opener holds again changes nothing.
    bool Open(int module, const std::string& unit, std::uintptr_t opener = 0);
    void Close(int module, const std::string& unit, std::uintptr_t opener = 0);
    bool IsOpen(int module, const std::string& unit) const;
    bool Write(int module, const std::string& unit, const std::string& line);
    // The next entry ready on a unit (a line; on "RD" a block that may contain zero bytes); nullopt when none.
    // ReadBlock takes at most maxBytes of the entry, the rest stays queued.
    std::optional<std::string> ReadLine(int module, const std::string& unit);
    std::optional<std::string> ReadBlock(int module, const std::string& unit, std::size_t maxBytes);
    // Advances every module to the clock's now.
    void Advance();
    // Gives a run signal to every module (the autosampler model does this at injection).
    void Signal(RunSignal signal);

    // The simulation time now (ms), and the simulated wall clock.
    std::int64_t SimulationMs();
    std::int64_t EpochSecondsAt(std::int64_t simulationMs) const { return startEpochS_ + simulationMs / 1000; }
    void SetStartEpoch(std::int64_t secondsSince1970);

    // The liquid path from the pump through the column to the detectors (one per stack, driven by the pump,
    // at the oven's left exchanger temperature; 25 °C without an oven). The settings are the analytical
    // path's: a stack whose pump is a capillary pump takes its solvents with the capillary column and dwell
    // volume (PumpModel::PathSettings). New settings, or a pump that needs other ones, give a new path filled
    // with channel A. Read the path only while no other thread works on the stack (tests), or inside WithLock.
    void SetFluidSettings(const fluid::FluidSettings& settings);
    const fluid::FluidPath& Fluid() const { return fluid_; }
    // What the vials hold (sim/Sample.h): the standard mix in each unless these settings say otherwise.
    void SetSampleSettings(sample::SampleSettings settings);

    // Fault injection, per module. Seed makes the random choices repeatable.
    void InjectFault(int module, const FaultPlan& plan);
    void ClearFaults(int module);
    void ClearFaults();
    void Seed(std::uint32_t seed);

    // Every refusal of every module (oldest first), and an observer called under the stack's lock whenever a
    // module refuses something (null to remove).
    std::vector<StackRefusal> Refusals();
    void ClearRefusals();
    void SetRefusalObserver(std::function<void(const StackRefusal&)> observer);

    // The whole simulated state as readable text: one "key = value" line per field, a format line first.
    std::string SaveState();
    // Puts a saved state back and then advances the simulation by elapsedMs (the real time between save and
    // restore; at most kMaxCatchUpMs of it is simulated, beyond that the stack has long settled and the rest
    // is skipped). The text is outside input: every field must hold what the commands that set it accept (or,
    // for the engine's own fields, a time within 0..kMaxSimulationMs that has come by the saved time, counts
    // and states that exist). Throws std::runtime_error naming the line and the problem for malformed text, a
    // value outside its range or a different module list; the stack is then unchanged.
    static constexpr std::int64_t kMaxCatchUpMs = 7LL * 24 * 3600 * 1000;
    void RestoreState(const std::string& text, std::int64_t elapsedMs);

private:
    struct Slot;
    Slot* SlotAt(int module);
    const Slot* SlotAt(int module) const;
    Slot* SlotOf(const Module& module);
    std::int64_t NowLocked();
    void AdvanceLocked();
    void SignalLocked(RunSignal signal, std::int64_t nowMs);
    // Applies the module's faults to an entry it queues; false when the entry is not to be queued.
    bool FilterLocked(Module& module, const std::string& unit, std::string& data, std::int64_t& readyAtMs);
    void ThrowIfDropped(Slot& slot);
    void RefusedLocked(const Module& module, const Refusal& refusal);
    // The settings of the path the stack's pump drives; a new path when they differ from the current one.
    fluid::FluidSettings PathSettingsLocked() const;
    void UpdateFluidLocked();
    friend class Module;

    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mt19937 random_;
    std::function<void(const StackRefusal&)> refusalObserver_;
    bool started_ = false;
    std::int64_t offsetMs_ = 0;  // simulation time = process clock + offset
    std::int64_t simulationMs_ = 0;
    std::int64_t startEpochS_ = 0;
    bool filtering_ = false;
    fluid::FluidSettings fluidSettings_ = fluid::DefaultFluidSettings();  // as configured (analytical)
    fluid::FluidPath fluid_;
    sample::SampleSettings samples_;
};

// The stack of the built-in simulator, one per process (the default modules until someone resets it), with
// the fluid and sample settings of the settings store (fluid::LoadFluidSettings, sample::LoadSampleSettings)
// when it is first used.
Stack& BuiltInStack();

}  // namespace ri1100::sim
