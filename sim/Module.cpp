// The module model base: per-unit queues, run signals and the table of registered models.
#include "sim/Module.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "sim/GenericModule.h"
#include "sim/Stack.h"
#include "sim/models/Models.h"

namespace ri1100::sim {

Module::Module(ModuleIdentity identity) : identity_(std::move(identity)) {}

Module::~Module() = default;

void Module::AdvanceTo(std::int64_t nowMs) {
    if (advanced_ && nowMs <= nowMs_) return;
    advanced_ = true;
    nowMs_ = nowMs;
    Advance(nowMs);
}

void Module::Queue(const std::string& unit, std::string data, std::int64_t readyAtMs) {
    auto& queue = queues_[unit];
    // A client that writes without ever reading must not make the simulator grow without bound: past the
    // limit the oldest entry goes, as a module's full output buffer would lose it.
    if (queue.size() >= kMaxQueued) queue.pop_front();
    queue.push_back(Entry{readyAtMs, std::move(data)});
}

std::optional<std::string> Module::Take(const std::string& unit, std::size_t maxBytes) {
    auto found = queues_.find(unit);
    if (found == queues_.end() || found->second.empty()) return std::nullopt;
    Entry& first = found->second.front();
    if (first.readyAtMs > nowMs_) return std::nullopt;
    if (maxBytes < first.data.size()) {
        std::string part = first.data.substr(0, maxBytes);
        first.data.erase(0, maxBytes);
        return part;
    }
    std::string data = std::move(first.data);
    found->second.pop_front();
    return data;
}

std::size_t Module::Waiting(const std::string& unit) const {
    auto found = queues_.find(unit);
    return found == queues_.end() ? 0 : found->second.size();
}

void Module::ClearQueues() { queues_.clear(); }

void Module::PushEvent(std::string line) { Queue("EV", std::move(line), nowMs_); }

void Module::PushBlock(std::string bytes) { Queue("RD", std::move(bytes), nowMs_); }

void Module::SignalRun(RunSignal signal) {
    if (stack_ != nullptr) {
        stack_->SignalLocked(signal, nowMs_);
        return;
    }
    OnRunSignal(signal, nowMs_);
}

std::string Module::ErrorEventLine(int number, int detail) const {
    char text[64];
    std::snprintf(text, sizeof text, "EE %04d,%lld,%d", number, static_cast<long long>(std::time(nullptr)), detail);
    return text;
}

namespace {

struct ModelTable {
    std::mutex mutex;
    std::vector<std::pair<std::string, ModelFactory>> entries;
};

ModelTable& Models() {
    static ModelTable table;
    return table;
}

}  // namespace

void RegisterModel(const std::string& productPrefix, ModelFactory factory) {
    ModelTable& table = Models();
    std::lock_guard lock(table.mutex);
    for (auto& entry : table.entries) {
        if (entry.first == productPrefix) {
            entry.second = std::move(factory);
            return;
        }
    }
    table.entries.emplace_back(productPrefix, std::move(factory));
}

void RegisterBuiltInModels() {
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(RI1100_SIM_PUMP_MODELS)
        RegisterPumpModels();
#endif
#if defined(RI1100_SIM_OVEN_MODELS)
        RegisterOvenModels();
#endif
    });
}

std::unique_ptr<Module> MakeModel(const ModuleIdentity& identity) {
    RegisterBuiltInModels();
    ModelFactory factory;
    {
        ModelTable& table = Models();
        std::lock_guard lock(table.mutex);
        std::size_t best = 0;
        for (const auto& [prefix, candidate] : table.entries) {
            if (prefix.size() >= best && identity.productNumber.compare(0, prefix.size(), prefix) == 0 && candidate) {
                best = prefix.size();
                factory = candidate;
            }
        }
    }
    if (factory) {
        if (auto model = factory(identity)) return model;
    }
    return std::make_unique<GenericModule>(identity);
}

}  // namespace ri1100::sim
