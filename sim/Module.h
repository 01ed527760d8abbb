// A simulated HP 1100 module: the model behind one module of the simulated stack.
//
// A model sees the lines written to its units and answers them; it keeps one queue per unit ("IN" replies,
// "EV" events, "RD" raw blocks, "LI" unused) that the transports read from. Models are advanced lazily: at
// every interaction the stack calls AdvanceTo(now of ri1100::CurrentClock()) on every module before it hands
// over a line or takes something from a queue, so on a virtual clock the whole stack runs deterministically.
//
// Adding a model for a module kind:
//   class PumpModel : public ri1100::sim::GenericModule { ... };      // or derive from Module directly
//   ri1100::sim::RegisterModel("G1311", [](const ModuleIdentity& id) { return std::make_unique<PumpModel>(id); });
// The stack uses the registered model with the longest matching product-number prefix, else GenericModule.
// Model files under sim/models/ are compiled into the simulator automatically; a file sim/models/Pump*.cpp
// must define ri1100::sim::RegisterPumpModels() and a file sim/models/Oven*.cpp must define
// ri1100::sim::RegisterOvenModels() (see sim/models/Models.h); RegisterBuiltInModels() calls them.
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

namespace ri1100::sim {

class Stack;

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
    // Moves the model's state from the previous time to nowMs (never called with a smaller time).
    virtual void Advance(std::int64_t nowMs) { (void)nowMs; }
    // A run-wide signal given by some module of the stack (including this one), at nowMs.
    virtual void OnRunSignal(RunSignal signal, std::int64_t nowMs) { (void)signal, (void)nowMs; }

    // --- Engine side (called by Stack under its lock) ---
    // Advances to nowMs when that is later than the last time seen.
    void AdvanceTo(std::int64_t nowMs);
    // The time of the current interaction (the last AdvanceTo).
    std::int64_t NowMs() const { return nowMs_; }
    // Entries a unit keeps; beyond that the oldest is dropped.
    static constexpr std::size_t kMaxQueued = 4096;
    // Queues data (a line, or a block that may contain zero bytes) on a unit, visible from readyAtMs.
    void Queue(const std::string& unit, std::string data, std::int64_t readyAtMs);
    // Takes the first entry of a unit's queue when it is ready at the current time. With maxBytes smaller
    // than the entry, the first maxBytes are taken and the rest stays queued.
    std::optional<std::string> Take(const std::string& unit, std::size_t maxBytes = std::string::npos);
    // Entries waiting on a unit (ready or not).
    std::size_t Waiting(const std::string& unit) const;
    void ClearQueues();
    void AttachTo(Stack* stack) { stack_ = stack; }

protected:
    // Queue an event line on "EV" / a raw block on "RD", ready now.
    void PushEvent(std::string line);
    void PushBlock(std::string bytes);
    // Gives a run-wide signal to every module of the stack (this one included) at the current time.
    void SignalRun(RunSignal signal);
    // An error event line in the modules' form: "EE nnnn,<seconds since 1970>,<detail>".
    std::string ErrorEventLine(int number, int detail = 0) const;

private:
    struct Entry {
        std::int64_t readyAtMs;
        std::string data;
    };
    ModuleIdentity identity_;
    Stack* stack_ = nullptr;
    std::int64_t nowMs_ = 0;
    bool advanced_ = false;
    std::map<std::string, std::deque<Entry>> queues_;
};

using ModelFactory = std::function<std::unique_ptr<Module>(const ModuleIdentity&)>;

// Registers the model for product numbers beginning with `productPrefix` ("G1311"); a later registration
// of the same prefix replaces the earlier one. Thread-safe.
void RegisterModel(const std::string& productPrefix, ModelFactory factory);
// Registers the models compiled into the simulator (idempotent). The stack calls it before it builds
// modules.
void RegisterBuiltInModels();
// The registered model with the longest prefix matching the product number, else a GenericModule.
std::unique_ptr<Module> MakeModel(const ModuleIdentity& identity);

}  // namespace ri1100::sim
