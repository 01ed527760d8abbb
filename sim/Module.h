// A simulated HP 1100 module: the model behind one module of the simulated stack.
//
// A model sees the lines written to its units and answers them; it keeps one queue per unit ("IN" replies,
// "EV" events, "RD" raw blocks, "LI" unused) that the transports read from. Models are advanced by the
// engine: at every interaction the stack steps all its modules together, in lockstep with the same step,
// up to the simulation time of the interaction, so one model can read another's state (the pump reads the
// oven's column temperature) and on a virtual clock the whole stack runs deterministically. The step is the
// smallest MaxStepMs() of the modules: small while something changes (a ramp, a run), large when nothing
// does, so that a stack left alone for days catches up in a few thousand steps.
//
// Adding a model for a module kind is one file and one row:
//   1. sim/models/SamplerModel.{h,cpp}: class SamplerModel : public GenericModule, with its command table
//      (see sim/Keywords.h) and, where it needs them, Step / MaxStepMs / Settle / OnRunSignal / VisitState;
//   2. one row in sim/models/ModelTable.cpp:
//        {"G1329", "thermostatted autosampler", Make<SamplerModel>, SamplerModel::Keywords},
//      and the new source in the list of sim/CMakeLists.txt.
// A product number that no row serves is refused (std::invalid_argument naming the known prefixes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/transport/Transport.h"
#include "sim/Engine.h"
#include "sim/Sample.h"

namespace ri1100::sim {

class Stack;
namespace fluid {
class FluidPath;
}

// The four units every module has.
inline const std::vector<std::string>& UnitNames() {
    static const std::vector<std::string> names{"IN", "LI", "RD", "EV"};
    return names;
}

// Run-wide signals: one module (the autosampler at injection, a stop command) starts or stops the run
// of every module of the stack.
enum class RunSignal { Start, Stop };

// What one written line produced on the unit it was written to: reply lines, in order. The "IN" unit
// answers every line with exactly one reply line.
struct Replies {
    std::vector<std::string> lines;
    void Add(std::string line) { lines.push_back(std::move(line)); }
};

// A command group a module refused or did not know, or a line it could not read.
struct Refusal {
    std::string unit;    // "IN"
    std::string line;    // the line as written
    std::string reason;  // "FLOW 12: 12 is outside 0 to 10", "XYZ: unknown command", "syntax: ..."
    std::int64_t atMs;   // simulation time
};

// Seconds since 1970 at simulation time 0 of a module that belongs to no stack (2026-01-01 00:00 UTC).
inline constexpr std::int64_t kStandaloneEpochS = 1767225600;

class Module {
public:
    explicit Module(ModuleIdentity identity);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    virtual std::string ProductNumber() const { return identity_.productNumber; }
    virtual std::string ModuleInfo() const { return identity_.moduleInfo; }
    ModuleIdentity Identity() const { return {ProductNumber(), ModuleInfo()}; }

    // One line (terminator removed) written to `unit`. Lines for "IN" are commands; the model adds its
    // reply to `replies` (the stack queues it on the same unit, after fault injection). Events and raw
    // blocks are queued with PushEvent / PushBlock.
    virtual void HandleLine(const std::string& unit, const std::string& line, Replies& replies) = 0;
    // One engine step that ended at NowMs() and lasted dtMs.
    virtual void Step(std::int64_t dtMs) { (void)dtMs; }
    // The longest next step that keeps the model faithful (ramps, timetables, limit checks).
    static constexpr std::int64_t kQuietStepMs = 3600 * 1000;
    virtual std::int64_t MaxStepMs() const { return kQuietStepMs; }
    // After the steps up to an interaction: brings derived words (not-ready) up to date.
    virtual void Settle() {}
    // A run-wide signal given by some module of the stack (including this one), at nowMs.
    virtual void OnRunSignal(RunSignal signal, std::int64_t nowMs) { (void)signal, (void)nowMs; }
    // Lists every state field the model saves and restores (the command tables' fields included).
    virtual void VisitState(StateVisitor& visitor);

    // The error state an error event puts a module in (its state words say ERROR). How it is left depends
    // on the model: the pump when it is switched on again, every model with the command CLEARFAULTS.
    bool InError() const { return error_; }
    // Queues the error event "EE <number>,<now>,<detail>" on "EV" and enters the error state.
    void RaiseError(int number, int detail = 0);
    void ClearError() { error_ = false; }

    // Refused groups, unknown commands and unreadable lines, oldest first; the last kMaxRefusals are kept.
    static constexpr std::size_t kMaxRefusals = 256;
    std::vector<Refusal> Refusals() const { return {refusals_.begin(), refusals_.end()}; }
    void ClearRefusals() { refusals_.clear(); }

    // --- Engine side (called by Stack under its lock) ---
    // Steps this module alone up to nowMs (a module outside a stack; the stack steps all its modules).
    void AdvanceTo(std::int64_t nowMs);
    // The simulation time of the current interaction.
    std::int64_t NowMs() const { return nowMs_; }
    bool Started() const { return started_; }
    // Entries a unit keeps; beyond that the oldest is dropped.
    static constexpr std::size_t kMaxQueued = 4096;
    // Queues data (a line, or a block that may contain zero bytes) on a unit, visible from readyAtMs.
    void Queue(const std::string& unit, std::string data, std::int64_t readyAtMs);
    // Takes the first entry of a unit's queue when it is ready at the current time. With maxBytes smaller
    // than the entry, the first maxBytes are taken and the rest stays queued.
    std::optional<std::string> Take(const std::string& unit, std::size_t maxBytes = std::string::npos);
    // The first entry is ready now (Take would give something).
    bool Ready(const std::string& unit) const;
    // Makes the first entry of a unit visible only from readyAtMs (a delayed read).
    void DelayFirst(const std::string& unit, std::int64_t readyAtMs);
    // Entries waiting on a unit (ready or not).
    std::size_t Waiting(const std::string& unit) const;
    void ClearQueues();
    // Empties one unit's queue (a module's buffer reset).
    void DropQueued(const std::string& unit);
    void AttachTo(Stack* stack) { stack_ = stack; }

    struct QueuedEntry {
        std::int64_t readyAtMs;
        std::string data;
    };
    // Everything queued, by unit (saved state).
    const std::map<std::string, std::deque<QueuedEntry>>& Queues() const { return queues_; }
    void SetQueues(std::map<std::string, std::deque<QueuedEntry>> queues) { queues_ = std::move(queues); }

protected:
    // Queue an event line on "EV" / a raw block on "RD", ready now.
    void PushEvent(std::string line);
    void PushBlock(std::string bytes);
    // Gives a run-wide signal to every module of the stack (this one included) at the current time.
    void SignalRun(RunSignal signal);
    // An error event line stamped with the simulated wall clock at the current time.
    std::string ErrorEventLine(int number, int detail = 0) const;
    void SetError(bool error) { error_ = error; }
    // The liquid path of the module's stack (the pump drives it, the oven sets its column temperature); null
    // for a module outside a stack.
    fluid::FluidPath* StackFluidPath() const;
    // What a vial of the module's stack holds (the standard mix for a module outside a stack).
    sample::VialContent StackVialContent(int vialNumber) const;
    // Records a refusal (and tells the stack's observer).
    void Refuse(const std::string& unit, const std::string& line, std::string reason);
    // Records the refusals of the groups of one line, in order, as one Refuse each would. Each kept refusal
    // holds a copy of the line, so of a line with more than kMaxRefusals refused groups the earlier ones,
    // which the later ones would push out at once, are only shown to the stack's observer.
    void Refuse(const std::string& unit, const std::string& line, std::vector<std::string> reasons);

private:
    friend class Stack;
    friend void AdvanceTogether(const std::vector<Module*>& modules, std::int64_t nowMs);
    ModuleIdentity identity_;
    Stack* stack_ = nullptr;
    std::int64_t nowMs_ = 0;
    bool started_ = false;
    bool error_ = false;
    std::map<std::string, std::deque<QueuedEntry>> queues_;
    std::deque<Refusal> refusals_;
};

// The engine's stepping loop: moves every module to nowMs in common steps (the smallest MaxStepMs() of the
// modules), then lets each settle. A module not started yet starts at nowMs.
void AdvanceTogether(const std::vector<Module*>& modules, std::int64_t nowMs);

}  // namespace ri1100::sim
