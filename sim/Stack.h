// The simulated HP 1100 stack: a list of module models, their units, and fault injection.
//
// Every operation takes the stack's lock, advances every module to the process clock's now
// (ri1100::CurrentClock()) and then does its work, so the stack can be served from several threads (the TCP
// server) and runs deterministically on a virtual clock (the in-process transport).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/transport/Transport.h"
#include "sim/Module.h"

namespace ri1100::sim {

// Faults that tests (and the TCP server's command line) inject into a module's "IN" replies.
enum class FaultKind {
    Drop,        // the connection is dropped at the next reply (the reply is lost)
    Silent,      // the reply is never queued
    Garble,      // characters of the reply are replaced by random printable characters
    Truncate,    // the reply is cut at a random length (at least one character shorter)
    Delay,       // the reply becomes visible delayMs after the line was written
    ErrorEvent,  // the reply is queued as usual and an error event line is queued on "EV"
};

struct FaultPlan {
    FaultKind kind = FaultKind::Silent;
    double probability = 1.0;  // chance per reply, drawn from the stack's seeded generator
    int times = -1;            // how many replies it hits; -1: no limit
    int delayMs = 0;           // Delay
    int errorNumber = 64;      // ErrorEvent: the error number of the event ("EE 0064,...")
};

// Parses "KIND[:PROBABILITY[:TIMES[:VALUE]]]" (kinds: drop, silent, garble, truncate, delay, error; VALUE is the
// delay in ms or the error number). Returns nullopt for malformed text.
std::optional<FaultPlan> ParseFaultPlan(const std::string& text);
const char* FaultKindName(FaultKind kind);

// Thrown by a stack operation when an injected fault drops the connection. The in-process transport turns it
// into a communications failure; the TCP server closes the client's socket.
class ConnectionDropped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Stack {
public:
    // G1311A quaternary pump, G1329A thermostatted autosampler, G1316A column compartment, G1314A UV detector,
    // G1315B diode array detector.
    static std::vector<ModuleIdentity> DefaultModules();

    Stack();  // the default modules
    explicit Stack(const std::vector<ModuleIdentity>& modules);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Adds a module at the end (a registered model or the generic one for an identity).
    void Add(std::unique_ptr<Module> module);
    void Add(const ModuleIdentity& identity);
    // Replaces the modules and resets faults and unit state.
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
    bool Open(int module, const std::string& unit);
    void Close(int module, const std::string& unit);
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

    // Fault injection, per module. Seed makes the random choices repeatable.
    void InjectFault(int module, const FaultPlan& plan);
    void ClearFaults(int module);
    void ClearFaults();
    void Seed(std::uint32_t seed);

private:
    struct Slot;
    Slot* SlotAt(int module);
    const Slot* SlotAt(int module) const;
    void AdvanceLocked();
    void SignalLocked(RunSignal signal, std::int64_t nowMs);
    void QueueReply(Slot& slot, const std::string& unit, std::string reply, std::int64_t nowMs);
    friend class Module;

    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mt19937 random_;
};

// The stack of the built-in simulator, one per process (the default modules until someone resets it).
Stack& BuiltInStack();

}  // namespace ri1100::sim
