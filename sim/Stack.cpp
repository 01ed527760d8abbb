// The simulated stack: modules, their units, lazy advancing on the process clock, fault injection.
#include "sim/Stack.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>

#include "host/Clock.h"

namespace ri1100::sim {

struct Stack::Slot {
    std::unique_ptr<Module> module;
    std::set<std::string> open;
    std::vector<FaultPlan> faults;
};

namespace {

bool IsUnit(const std::string& unit) {
    const auto& names = UnitNames();
    return std::find(names.begin(), names.end(), unit) != names.end();
}

struct FaultName {
    FaultKind kind;
    const char* name;
};
constexpr FaultName kFaultNames[] = {
    {FaultKind::Drop, "drop"},         {FaultKind::Silent, "silent"}, {FaultKind::Garble, "garble"},
    {FaultKind::Truncate, "truncate"}, {FaultKind::Delay, "delay"},   {FaultKind::ErrorEvent, "error"},
};

}  // namespace

const char* FaultKindName(FaultKind kind) {
    for (const auto& entry : kFaultNames) {
        if (entry.kind == kind) return entry.name;
    }
    return "?";
}

std::optional<FaultPlan> ParseFaultPlan(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.empty() || parts.size() > 4) return std::nullopt;
    FaultPlan plan;
    std::string kind = parts[0];
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
    bool known = false;
    for (const auto& entry : kFaultNames) {
        if (kind == entry.name) {
            plan.kind = entry.kind;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    try {
        std::size_t used = 0;
        if (parts.size() > 1) {
            plan.probability = std::stod(parts[1], &used);
            if (used != parts[1].size() || !(plan.probability >= 0.0 && plan.probability <= 1.0)) return std::nullopt;
        }
        if (parts.size() > 2) {
            plan.times = std::stoi(parts[2], &used);
            if (used != parts[2].size() || plan.times < -1) return std::nullopt;
        }
        if (parts.size() > 3) {
            int value = std::stoi(parts[3], &used);
            if (used != parts[3].size() || value < 0) return std::nullopt;
            if (plan.kind == FaultKind::Delay)
                plan.delayMs = value;
            else
                plan.errorNumber = value;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return plan;
}

std::vector<ModuleIdentity> Stack::DefaultModules() {
    return {
        {"G1311A", "DE10000001 A.06.10 quaternary pump"},
        {"G1329A", "DE10000002 A.06.10 thermostatted autosampler"},
        {"G1316A", "DE10000003 A.06.10 column compartment"},
        {"G1314A", "JP10000004 A.06.10 variable wavelength detector"},
        {"G1315B", "DE10000005 A.06.10 diode array detector"},
    };
}

Stack::Stack() : Stack(DefaultModules()) {}

Stack::Stack(const std::vector<ModuleIdentity>& modules) : random_(1100) {
    for (const auto& identity : modules) Add(identity);
}

Stack::~Stack() = default;

void Stack::Add(std::unique_ptr<Module> module) {
    std::lock_guard lock(mutex_);
    module->AttachTo(this);
    auto slot = std::make_unique<Slot>();
    slot->module = std::move(module);
    slots_.push_back(std::move(slot));
}

void Stack::Add(const ModuleIdentity& identity) { Add(MakeModel(identity)); }

void Stack::Reset(const std::vector<ModuleIdentity>& modules) {
    std::lock_guard lock(mutex_);
    slots_.clear();
    for (const auto& identity : modules) Add(identity);
}

std::vector<ModuleIdentity> Stack::ListModules() {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    std::vector<ModuleIdentity> list;
    for (const auto& slot : slots_) list.push_back(slot->module->Identity());
    return list;
}

int Stack::Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(slots_.size());
}

Module* Stack::At(int index) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(index);
    return slot != nullptr ? slot->module.get() : nullptr;
}

Module* Stack::Find(const std::string& productPrefix) {
    std::lock_guard lock(mutex_);
    return At(IndexOf(productPrefix));
}

int Stack::IndexOf(const std::string& productPrefix) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]->module->ProductNumber().compare(0, productPrefix.size(), productPrefix) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

Stack::Slot* Stack::SlotAt(int module) {
    if (module < 0 || static_cast<std::size_t>(module) >= slots_.size()) return nullptr;
    return slots_[static_cast<std::size_t>(module)].get();
}

const Stack::Slot* Stack::SlotAt(int module) const {
    if (module < 0 || static_cast<std::size_t>(module) >= slots_.size()) return nullptr;
    return slots_[static_cast<std::size_t>(module)].get();
}

void Stack::AdvanceLocked() {
    const std::int64_t now = CurrentClock().NowMs();
    for (auto& slot : slots_) slot->module->AdvanceTo(now);
}

void Stack::Advance() {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
}

void Stack::SignalLocked(RunSignal signal, std::int64_t nowMs) {
    for (auto& slot : slots_) slot->module->OnRunSignal(signal, nowMs);
}

void Stack::Signal(RunSignal signal) {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    SignalLocked(signal, CurrentClock().NowMs());
}

bool Stack::Open(int module, const std::string& unit) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(module);
    if (slot == nullptr || !IsUnit(unit)) return false;
    AdvanceLocked();
    slot->open.insert(unit);
    return true;
}

void Stack::Close(int module, const std::string& unit) {
    std::lock_guard lock(mutex_);
    if (Slot* slot = SlotAt(module)) slot->open.erase(unit);
}

bool Stack::IsOpen(int module, const std::string& unit) const {
    std::lock_guard lock(mutex_);
    const Slot* slot = SlotAt(module);
    return slot != nullptr && slot->open.count(unit) != 0;
}

bool Stack::Write(int module, const std::string& unit, const std::string& line) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(module);
    if (slot == nullptr || slot->open.count(unit) == 0) return false;
    AdvanceLocked();
    Replies replies;
    slot->module->HandleLine(unit, line, replies);
    const std::int64_t now = slot->module->NowMs();
    for (auto& reply : replies.lines) QueueReply(*slot, unit, std::move(reply), now);
    return true;
}

void Stack::QueueReply(Slot& slot, const std::string& unit, std::string reply, std::int64_t nowMs) {
    std::int64_t readyAt = nowMs;
    for (FaultPlan& fault : slot.faults) {
        if (fault.times == 0) continue;
        if (std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= fault.probability) continue;
        if (fault.times > 0) --fault.times;
        switch (fault.kind) {
        case FaultKind::Drop:
            throw ConnectionDropped("the simulated " + slot.module->ProductNumber() + " dropped the connection");
        case FaultKind::Silent:
            return;
        case FaultKind::Garble:
            if (!reply.empty()) {
                std::uniform_int_distribution<std::size_t> position(0, reply.size() - 1);
                std::uniform_int_distribution<int> printable(33, 126);
                for (std::size_t n = 0; n < std::max<std::size_t>(1, reply.size() / 4); ++n)
                    reply[position(random_)] = static_cast<char>(printable(random_));
            }
            break;
        case FaultKind::Truncate:
            if (reply.size() > 1)
                reply.resize(std::uniform_int_distribution<std::size_t>(1, reply.size() - 1)(random_));
            else
                reply.clear();
            break;
        case FaultKind::Delay:
            readyAt += fault.delayMs;
            break;
        case FaultKind::ErrorEvent: {
            char text[64];
            std::snprintf(text, sizeof text, "EE %04d,%lld,0", fault.errorNumber,
                          static_cast<long long>(std::time(nullptr)));
            slot.module->Queue("EV", text, nowMs);
            break;
        }
        }
    }
    slot.module->Queue(unit, std::move(reply), readyAt);
}

std::optional<std::string> Stack::ReadLine(int module, const std::string& unit) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(module);
    if (slot == nullptr || slot->open.count(unit) == 0) return std::nullopt;
    AdvanceLocked();
    return slot->module->Take(unit);
}

std::optional<std::string> Stack::ReadBlock(int module, const std::string& unit, std::size_t maxBytes) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(module);
    if (slot == nullptr || slot->open.count(unit) == 0 || maxBytes == 0) return std::nullopt;
    AdvanceLocked();
    return slot->module->Take(unit, maxBytes);
}

void Stack::InjectFault(int module, const FaultPlan& plan) {
    std::lock_guard lock(mutex_);
    if (Slot* slot = SlotAt(module)) slot->faults.push_back(plan);
}

void Stack::ClearFaults(int module) {
    std::lock_guard lock(mutex_);
    if (Slot* slot = SlotAt(module)) slot->faults.clear();
}

void Stack::ClearFaults() {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) slot->faults.clear();
}

void Stack::Seed(std::uint32_t seed) {
    std::lock_guard lock(mutex_);
    random_.seed(seed);
}

Stack& BuiltInStack() {
    static Stack stack;
    return stack;
}

}  // namespace ri1100::sim
