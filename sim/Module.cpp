// The module model base: per-unit queues, refusals, the error state and the engine's stepping loop.
#include "sim/Module.h"

#include <algorithm>

#include "sim/Stack.h"

namespace ri1100::sim {

// Keeps a module's clock, per-unit output queues, error flag and refusal list, and steps groups of
// modules through simulated time. Stepping sets the clock first, so what a model queues from Step
// or Settle carries the current time; Take then releases an entry only once that clock has reached
// its ready time. With a stack attached, queued data, run signals and refusals also pass through
// it; without one, the module handles them alone.
Module::Module(ModuleIdentity identity) : identity_(std::move(identity)) {}

Module::~Module() = default;

void Module::VisitState(StateVisitor& visitor) { visitor.Flag("error", error_); }

// The flag is set even when the stack's filter keeps the event off the queue.
void Module::RaiseError(int number, int detail) {
    PushEvent(ErrorEventLine(number, detail));
    error_ = true;
}

void Module::AdvanceTo(std::int64_t nowMs) { AdvanceTogether({this}, nowMs); }

void AdvanceTogether(const std::vector<Module*>& modules, std::int64_t nowMs) {
    std::int64_t from = nowMs;
    for (Module* module : modules) {
        // A first-time module joins at nowMs, so it neither gets a step for the time before nor
        // pulls the common start back.
        if (!module->started_) {
            module->started_ = true;
            module->nowMs_ = nowMs;
        }
        from = std::min(from, module->nowMs_);
    }
    // Common steps: every module ends each step at the same time, so a model reading another one's state
    // in its Step sees it at that time.
    while (from < nowMs) {
        std::int64_t step = nowMs - from;
        // Asked again on every pass, since a step can change the limits. The floor of 1 ms keeps
        // the loop advancing when a model returns 0.
        for (const Module* module : modules) step = std::min(step, std::max<std::int64_t>(1, module->MaxStepMs()));
        const std::int64_t to = from + step;
        for (Module* module : modules) {
            // Clocks may differ at the start: at 1000 and 1300 with a step of 500, both modules
            // end at 1500 after steps of 500 and 200. One already at or past that time sits out.
            if (module->nowMs_ >= to) continue;
            const std::int64_t dt = to - module->nowMs_;
            module->nowMs_ = to;
            module->Step(dt);
        }
        from = to;
    }
    for (Module* module : modules) module->Settle();
}

void Module::Queue(const std::string& unit, std::string data, std::int64_t readyAtMs) {
    // The stack's injected faults see every entry a module queues, on whichever unit.
    if (stack_ != nullptr && !stack_->FilterLocked(*this, unit, data, readyAtMs)) return;
    auto& queue = queues_[unit];
    // A client that writes without ever reading must not make the simulator grow without bound: past the
    // limit the oldest entry goes, as a module's full output buffer would lose it.
    if (queue.size() >= kMaxQueued) queue.pop_front();
    queue.push_back(QueuedEntry{readyAtMs, std::move(data)});
}

std::optional<std::string> Module::Take(const std::string& unit, std::size_t maxBytes) {
    if (!Ready(unit)) return std::nullopt;
    auto& queue = queues_[unit];
    QueuedEntry& first = queue.front();
    // With maxBytes 4, a 10-byte entry comes out as 4, 4 and 2 bytes; the remainder keeps its
    // ready time and its place at the front.
    if (maxBytes < first.data.size()) {
        std::string part = first.data.substr(0, maxBytes);
        first.data.erase(0, maxBytes);
        return part;
    }
    std::string data = std::move(first.data);
    queue.pop_front();
    return data;
}

// Only the front entry counts, so a delayed one holds back those behind it and the order is kept.
bool Module::Ready(const std::string& unit) const {
    auto found = queues_.find(unit);
    return found != queues_.end() && !found->second.empty() && found->second.front().readyAtMs <= nowMs_;
}

void Module::DelayFirst(const std::string& unit, std::int64_t readyAtMs) {
    auto found = queues_.find(unit);
    if (found != queues_.end() && !found->second.empty()) found->second.front().readyAtMs = readyAtMs;
}

std::size_t Module::Waiting(const std::string& unit) const {
    auto found = queues_.find(unit);
    return found == queues_.end() ? 0 : found->second.size();
}

void Module::ClearQueues() { queues_.clear(); }

void Module::DropQueued(const std::string& unit) { queues_.erase(unit); }

void Module::PushEvent(std::string line) { Queue("EV", std::move(line), nowMs_); }

void Module::PushBlock(std::string bytes) { Queue("RD", std::move(bytes), nowMs_); }

void Module::SignalRun(RunSignal signal) {
    if (stack_ != nullptr) {
        stack_->SignalLocked(signal, nowMs_);
        return;
    }
    OnRunSignal(signal, nowMs_);
}

fluid::FluidPath* Module::StackFluidPath() const { return stack_ != nullptr ? &stack_->fluid_ : nullptr; }

sample::VialContent Module::StackVialContent(int vialNumber) const {
    return stack_ != nullptr ? stack_->samples_.ContentOf(vialNumber) : sample::StandardMix();
}

std::string Module::ErrorEventLine(int number, int detail) const {
    // Integer division drops the fraction: without a stack, 2500 ms gives 1767225602.
    const std::int64_t epoch = stack_ != nullptr ? stack_->EpochSecondsAt(nowMs_) : kStandaloneEpochS + nowMs_ / 1000;
    return FormatErrorEvent(number, epoch, detail);
}

void Module::Refuse(const std::string& unit, const std::string& line, std::string reason) {
    if (refusals_.size() >= kMaxRefusals) refusals_.pop_front();
    refusals_.push_back(Refusal{unit, line, std::move(reason), nowMs_});
    if (stack_ != nullptr) stack_->RefusedLocked(*this, refusals_.back());
}

void Module::Refuse(const std::string& unit, const std::string& line, std::vector<std::string> reasons) {
    // For 300 reasons this is 44: those go straight to the observer, if there is one, and the
    // other 256 fill the list, as 300 single calls would leave it.
    const std::size_t pushedOut = reasons.size() > kMaxRefusals ? reasons.size() - kMaxRefusals : 0;
    const bool observed = stack_ != nullptr && stack_->refusalObserver_;
    for (std::size_t i = 0; i < pushedOut && observed; ++i)
        stack_->RefusedLocked(*this, Refusal{unit, line, std::move(reasons[i]), nowMs_});
    for (std::size_t i = pushedOut; i < reasons.size(); ++i) Refuse(unit, line, std::move(reasons[i]));
}

}  // namespace ri1100::sim
