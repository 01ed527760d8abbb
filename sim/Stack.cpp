// The simulated stack: modules, their units, the simulation clock, fault injection, refusals, saved state.
#include "sim/Stack.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "host/Clock.h"
#include "host/Text.h"
#include "sim/models/ModelTable.h"
#include "sim/models/PumpModel.h"

namespace ri1100::sim {

// What the stack keeps for one module besides the model itself. The position in slots_ is the
// module index that callers pass in. Each slot is allocated on its own, so its address stays the
// same when slots_ grows.
struct Stack::Slot {
    std::unique_ptr<Module> module;
    // A unit has an entry only while at least one opener holds it; Close erases an empty set, so
    // the presence of the key alone means "open".
    std::map<std::string, std::set<std::uintptr_t>> open;  // unit → the openers holding it open
    std::vector<FaultPlan> faults;
    bool dropped = false;  // a Drop fault hit an entry: the next call on the module fails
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
// Serves both directions: FaultKindName looks up the name of a kind and ParseFaultPlan the kind of
// a name. The names must be lower case, since the parser lowers its input before it compares.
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

// Reads "kind:probability:times:value@unit", where everything after the kind may be left off from
// the right. "delay:0.5:3:200@*" is a delay of 200 ms that strikes half the entries of any unit,
// three times at most. Fields left off keep the defaults of FaultPlan, and the unit defaults to
// "IN".
std::optional<FaultPlan> ParseFaultPlan(const std::string& whole) {
    std::string text = whole;
    std::string unit = "IN";
    // The unit is cut off first, so that the split at the colons sees only the fields of the
    // fault.
    if (const std::size_t at = text.rfind('@'); at != std::string::npos) {
        unit = ToUpperAscii(text.substr(at + 1));
        text.resize(at);
        if (unit != "*" && !IsUnit(unit)) return std::nullopt;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // The split yields at least one part, so an empty text gets as far as the kind check and is
    // refused there.
    if (parts.empty() || parts.size() > 4) return std::nullopt;
    FaultPlan plan;
    plan.unit = unit;
    const std::string kind = ToLowerAscii(parts[0]);
    bool known = false;
    for (const auto& entry : kFaultNames) {
        if (kind == entry.name) {
            plan.kind = entry.kind;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    // std::stod and std::stoi throw on text without a number and on overflow; the handler turns
    // both into a refusal. An empty field throws as well, so "drop::3" is not a way to skip the
    // probability.
    try {
        std::size_t used = 0;
        if (parts.size() > 1) {
            plan.probability = std::stod(parts[1], &used);
            // The used count catches trailing characters, as in "0.5x", where only 3 of 4 are
            // consumed. The negated comparison refuses NaN too.
            if (used != parts[1].size() || !(plan.probability >= 0.0 && plan.probability <= 1.0)) return std::nullopt;
        }
        if (parts.size() > 2) {
            plan.times = std::stoi(parts[2], &used);
            // -1 means without limit, as FilterLocked counts down positive values only; 0 makes a
            // plan that does not strike.
            if (used != parts[2].size() || plan.times < -1) return std::nullopt;
        }
        if (parts.size() > 3) {
            int value = std::stoi(parts[3], &used);
            if (used != parts[3].size() || value < 0) return std::nullopt;
            // The fourth field depends on the kind: milliseconds for a delay, an error number for
            // the other kinds, of which only the error event uses it.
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

// The start epoch is read from the system once, so that the simulated wall clock looks like today's; from
// then on it moves with the simulation time only.
Stack::Stack(const std::vector<ModuleIdentity>& modules)
    : random_(1100), startEpochS_(static_cast<std::int64_t>(std::time(nullptr))) {
    // The random generator was seeded with a constant above, so the same calls meet the same
    // faults in each run until Seed changes it.
    for (const auto& identity : modules) Add(identity);
}

// Defined here because Slot is complete only in this source file, and destroying the slots needs
// the complete type.
Stack::~Stack() = default;

// Takes ownership of the module and puts it last, so existing indices stay valid. Reset calls this
// with the lock already held, as Find does with At and IndexOf, so mutex_ has to be a recursive
// mutex.
void Stack::Add(std::unique_ptr<Module> module) {
    std::lock_guard lock(mutex_);
    module->AttachTo(this);
    // A module that joins a running stack is first brought to the current simulation time, so that
    // it does not lag behind the others at the next common advance.
    if (started_) AdvanceTogether({module.get()}, simulationMs_);
    auto slot = std::make_unique<Slot>();
    slot->module = std::move(module);
    slots_.push_back(std::move(slot));
    // The new module may be the pump that determines the settings of the liquid path, so these are
    // worked out again once it is in its slot.
    UpdateFluidLocked();
}

void Stack::Add(const ModuleIdentity& identity) { Add(MakeModel(identity)); }

// Replaces all modules. Open units and fault plans live in the slots and go with them; the
// simulation clock runs on, and each new module is brought up to it in Add.
void Stack::Reset(const std::vector<ModuleIdentity>& modules) {
    std::lock_guard lock(mutex_);
    std::vector<std::unique_ptr<Module>> made;
    // All models are made before the old ones are cleared, so an exception here leaves the stack
    // as it was.
    for (const auto& identity : modules) made.push_back(MakeModel(identity));
    slots_.clear();
    // Replaced outright, because UpdateFluidLocked keeps the path, and with it the old liquid,
    // when the settings come out equal.
    fluid_ = fluid::FluidPath(fluidSettings_);
    for (auto& module : made) Add(std::move(module));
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

// The pointer is owned by the slot and ends with the next Reset. The lock is released on return
// and does not cover what the caller does with it.
Module* Stack::At(int index) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(index);
    return slot != nullptr ? slot->module.get() : nullptr;
}

// Without a match IndexOf gives -1, which At turns into a null pointer. The lock spans both calls,
// so the index cannot go stale between them.
Module* Stack::Find(const std::string& productPrefix) {
    std::lock_guard lock(mutex_);
    return At(IndexOf(productPrefix));
}

// Compares only the first characters and takes the first match in slot order: in the default stack
// "G1315" gives 4, while "G131" gives 0. An empty prefix matches the first module.
int Stack::IndexOf(const std::string& productPrefix) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]->module->ProductNumber().compare(0, productPrefix.size(), productPrefix) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Takes no lock; the caller holds it. The negative test comes before the cast, which would
// otherwise turn -1 into a huge index.
Stack::Slot* Stack::SlotAt(int module) {
    if (module < 0 || static_cast<std::size_t>(module) >= slots_.size()) return nullptr;
    return slots_[static_cast<std::size_t>(module)].get();
}

const Stack::Slot* Stack::SlotAt(int module) const {
    if (module < 0 || static_cast<std::size_t>(module) >= slots_.size()) return nullptr;
    return slots_[static_cast<std::size_t>(module)].get();
}

// Finds the slot by the module's address, not its product number, so two modules of the same type
// are told apart.
Stack::Slot* Stack::SlotOf(const Module& module) {
    for (auto& slot : slots_)
        if (slot->module.get() == &module) return slot.get();
    return nullptr;
}

// Simulation time is the process clock plus offsetMs_. The first call fixes the starting moment;
// later calls return the same time or a later one, which the models can rely on when they advance.
std::int64_t Stack::NowLocked() {
    // Simulation time stops at kMaxSimulationMs, so that every time a model keeps stays in range.
    std::int64_t now = std::min(CurrentClock().NowMs() + offsetMs_, kMaxSimulationMs);
    if (!started_) {
        started_ = true;
        simulationMs_ = now;
    }
    // A process clock that went back (a new clock starting at 0) does not take the simulation back.
    if (now < simulationMs_) {
        // The gap moves into the offset for good. If the simulation stood at 50000 with offset 0
        // and the clock restarts at 0, the offset becomes 50000, and 100 ms later the time is
        // 50100.
        offsetMs_ += simulationMs_ - now;
        now = simulationMs_;
    }
    simulationMs_ = now;
    return now;
}

// Brings all modules to one common moment in a single call instead of one after the other. The
// public calls that read or change a module's state come through here first, so they find it up to
// date.
void Stack::AdvanceLocked() {
    const std::int64_t now = NowLocked();
    std::vector<Module*> modules;
    modules.reserve(slots_.size());
    for (auto& slot : slots_) modules.push_back(slot->module.get());
    AdvanceTogether(modules, now);
}

void Stack::Advance() {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
}

// Advances first, so the time returned is one that the modules have already reached.
std::int64_t Stack::SimulationMs() {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return simulationMs_;
}

void Stack::SetStartEpoch(std::int64_t secondsSince1970) {
    std::lock_guard lock(mutex_);
    startEpochS_ = secondsSince1970;
}

// Starts a new path even if the settings are unchanged, which drops the liquid and the bands in
// it; UpdateFluidLocked is the gentler way.
void Stack::SetFluidSettings(const fluid::FluidSettings& settings) {
    std::lock_guard lock(mutex_);
    // Must come before PathSettingsLocked, which starts from this member.
    fluidSettings_ = settings;
    fluid_ = fluid::FluidPath(PathSettingsLocked());
}

void Stack::SetSampleSettings(sample::SampleSettings settings) {
    std::lock_guard lock(mutex_);
    samples_ = std::move(settings);
}

// The first pump in slot order adapts the base settings to itself; further pumps have no say.
// Without a pump the base settings apply unchanged.
fluid::FluidSettings Stack::PathSettingsLocked() const {
    for (const auto& slot : slots_)
        if (const auto* pump = dynamic_cast<const PumpModel*>(slot->module.get()))
            return pump->PathSettings(fluidSettings_);
    return fluidSettings_;
}

// Replaces the path only when the settings really differ, because a new path loses the liquid and
// the bands on their way through the old one.
void Stack::UpdateFluidLocked() {
    fluid::FluidSettings settings = PathSettingsLocked();
    if (!(settings == fluid_.Settings())) fluid_ = fluid::FluidPath(settings);
}

void Stack::SignalLocked(RunSignal signal, std::int64_t nowMs) {
    for (auto& slot : slots_) slot->module->OnRunSignal(signal, nowMs);
}

// Advances first, so that whatever was due before the signal happens before it, and the modules
// receive the signal at the current simulation time.
void Stack::Signal(RunSignal signal) {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    SignalLocked(signal, simulationMs_);
}

// Openers are kept as a set: the same opener opening a unit twice counts once and needs one Close.
// False means an unknown module or unit.
bool Stack::Open(int module, const std::string& unit, std::uintptr_t opener) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(module);
    if (slot == nullptr || !IsUnit(unit)) return false;
    AdvanceLocked();
    slot->open[unit].insert(opener);
    return true;
}

// Gives up one opener's hold; the unit stays open while others hold it. An unknown module, a unit
// that is not open or a stranger's value does nothing.
void Stack::Close(int module, const std::string& unit, std::uintptr_t opener) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(module);
    if (slot == nullptr) return;
    auto held = slot->open.find(unit);
    if (held == slot->open.end()) return;
    held->second.erase(opener);
    if (held->second.empty()) slot->open.erase(held);
}

bool Stack::IsOpen(int module, const std::string& unit) const {
    std::lock_guard lock(mutex_);
    const Slot* slot = SlotAt(module);
    return slot != nullptr && slot->open.count(unit) != 0;
}

// Clears the mark before it throws, so that one Drop fault fails one call and the next can go
// through.
void Stack::ThrowIfDropped(Slot& slot) {
    if (!slot.dropped) return;
    slot.dropped = false;
    throw ConnectionDropped("the simulated " + slot.module->ProductNumber() + " dropped the connection");
}

// Sends one line to a unit and queues the replies. False means that the module does not exist or
// the unit is not open, whereas a dropped connection is reported by an exception.
bool Stack::Write(int module, const std::string& unit, const std::string& line) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(module);
    if (slot == nullptr || slot->open.count(unit) == 0) return false;
    AdvanceLocked();
    ThrowIfDropped(*slot);
    Replies replies;
    slot->module->HandleLine(unit, line, replies);
    // The replies are stamped with the module's own time after it has handled the line.
    const std::int64_t now = slot->module->NowMs();
    for (auto& reply : replies.lines) slot->module->Queue(unit, std::move(reply), now);
    // A Drop that strikes while the line is handled or its replies are queued fails this same
    // call. The module has processed the line by then.
    ThrowIfDropped(*slot);
    return true;
}

// Runs one outgoing entry through the module's fault plans, in the order they were injected.
// Several may strike the same entry, such as a delay and a garble. False means that the entry is
// lost; otherwise data and readyAtMs hold what is left of it. The caller holds the lock.
bool Stack::FilterLocked(Module& module, const std::string& unit, std::string& data, std::int64_t& readyAtMs) {
    Slot* slot = SlotOf(module);
    if (slot == nullptr || filtering_) return true;
    for (FaultPlan& fault : slot->faults) {
        if (fault.times == 0 || (fault.unit != "*" && fault.unit != unit)) continue;
        // The draw lies in 0 up to but not including 1, so probability 1 strikes each time and 0
        // does not strike. A number is drawn for each plan that applies, so adding a plan shifts
        // the random sequence for the others.
        if (std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= fault.probability) continue;
        // Counted only when the fault strikes, not when the draw spares the entry.
        if (fault.times > 0) --fault.times;
        switch (fault.kind) {
        case FaultKind::Drop:
            slot->dropped = true;
            return false;
        case FaultKind::Silent:
            // Returning here means that later plans neither see this entry nor use up one of their
            // times on it.
            return false;
        case FaultKind::Garble:
            if (!data.empty()) {
                std::uniform_int_distribution<std::size_t> position(0, data.size() - 1);
                std::uniform_int_distribution<int> printable(33, 126);
                // Makes one draw for each four bytes and at least one: 20 bytes get 5. A position
                // can come up twice and the new character can equal the old one, so fewer bytes
                // may change. The length stays the same.
                for (std::size_t n = 0; n < std::max<std::size_t>(1, data.size() / 4); ++n)
                    data[position(random_)] = static_cast<char>(printable(random_));
            }
            break;
        case FaultKind::Truncate:
            // Keeps at least one byte and drops at least one; a single byte leaves an empty entry,
            // which is still delivered.
            if (data.size() > 1)
                data.resize(std::uniform_int_distribution<std::size_t>(1, data.size() - 1)(random_));
            else
                data.clear();
            break;
        case FaultKind::Delay:
            readyAtMs += fault.delayMs;
            break;
        case FaultKind::ErrorEvent:
            // The event itself is not filtered again.
            filtering_ = true;
            // Raising the error can bring a new entry back into this function. With filtering_ set
            // that entry passes unchanged; otherwise an error fault of probability 1 would go on
            // triggering itself.
            module.RaiseError(fault.errorNumber);
            filtering_ = false;
            break;
        }
    }
    return true;
}

// Advances before it takes anything, so entries that became due since the last call can be found.
// An empty result also stands for a closed unit or an unknown module.
std::optional<std::string> Stack::ReadLine(int module, const std::string& unit) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(module);
    if (slot == nullptr || slot->open.count(unit) == 0) return std::nullopt;
    AdvanceLocked();
    ThrowIfDropped(*slot);
    return slot->module->Take(unit);
}

std::optional<std::string> Stack::ReadBlock(int module, const std::string& unit, std::size_t maxBytes) {
    std::lock_guard lock(mutex_);
    Slot* slot = SlotAt(module);
    // Zero bytes is answered like a closed unit, before the simulation advances or a pending drop
    // is used up.
    if (slot == nullptr || slot->open.count(unit) == 0 || maxBytes == 0) return std::nullopt;
    AdvanceLocked();
    ThrowIfDropped(*slot);
    return slot->module->Take(unit, maxBytes);
}

// Plans add up and keep their order, which is the order in which FilterLocked applies them. An
// unknown module is ignored.
void Stack::InjectFault(int module, const FaultPlan& plan) {
    std::lock_guard lock(mutex_);
    if (Slot* slot = SlotAt(module)) slot->faults.push_back(plan);
}

void Stack::ClearFaults(int module) {
    std::lock_guard lock(mutex_);
    if (Slot* slot = SlotAt(module)) {
        slot->faults.clear();
        // A drop that has struck but has not been reported yet is forgotten too; otherwise the
        // next call would still fail after the faults were cleared.
        slot->dropped = false;
    }
}

void Stack::ClearFaults() {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
        slot->faults.clear();
        slot->dropped = false;
    }
}

// The same seed followed by the same calls gives the same faults, garbled bytes and cut lengths.
void Stack::Seed(std::uint32_t seed) {
    std::lock_guard lock(mutex_);
    random_.seed(seed);
}

// The observer runs with the stack's lock held, so it should be brief: other threads that call the
// stack wait until it returns.
void Stack::RefusedLocked(const Module& module, const Refusal& refusal) {
    if (refusalObserver_) refusalObserver_(StackRefusal{module.ProductNumber(), refusal});
}

std::vector<StackRefusal> Stack::Refusals() {
    std::lock_guard lock(mutex_);
    std::vector<StackRefusal> all;
    for (const auto& slot : slots_)
        for (const Refusal& refusal : slot->module->Refusals())
            all.push_back(StackRefusal{slot->module->ProductNumber(), refusal});
    // Each module contributes its refusals as one block, so they are merged by time here. The
    // stable sort keeps slot order for refusals of the same millisecond.
    std::stable_sort(all.begin(), all.end(),
                     [](const StackRefusal& a, const StackRefusal& b) { return a.refusal.atMs < b.refusal.atMs; });
    return all;
}

void Stack::ClearRefusals() {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) slot->module->ClearRefusals();
}

// An empty function switches the reports off, as RefusedLocked tests for it.
void Stack::SetRefusalObserver(std::function<void(const StackRefusal&)> observer) {
    std::lock_guard lock(mutex_);
    refusalObserver_ = std::move(observer);
}

// --- Saved state ---------------------------------------------------------------------------------------

namespace {

// RestoreState accepts exactly this number, so a change to the lines below that older text cannot
// satisfy needs a new one.
constexpr int kStateFormat = 2;

// Queue entries may hold any byte (raw blocks): bytes outside printable ASCII, '%', and blanks at either
// end are written as %XX. A saved stack can hold megabytes of them (a diode array's unread spectra), so
// escaping and unescaping write into a buffer sized beforehand and look each byte up in a table.
constexpr std::array<signed char, 256> kHexDigitValue = [] {
    std::array<signed char, 256> values{};
    // -1 marks a character that is not a hex digit. Both letter cases are filled in, although
    // Escape writes upper case only.
    values.fill(-1);
    for (int i = 0; i < 10; ++i) values[static_cast<std::size_t>('0' + i)] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
        values[static_cast<std::size_t>('a' + i)] = static_cast<signed char>(10 + i);
        values[static_cast<std::size_t>('A' + i)] = static_cast<signed char>(10 + i);
    }
    return values;
}();

// Three characters per byte is the worst case, so the loop needs no bounds check and the text is
// cut to length at the end. " 50%" becomes "%2050%25".
std::string Escape(const std::string& data) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string text(data.size() * 3, '\0');
    char* out = text.data();
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        // ReadLines trims each value, which would eat a blank at either end; blanks in between are
        // left readable.
        const bool edgeBlank = c == ' ' && (i == 0 || i + 1 == data.size());
        if (c < 0x20 || c >= 0x7f || c == '%' || edgeBlank) {
            *out++ = '%';
            *out++ = kHexDigits[c >> 4];
            *out++ = kHexDigits[c & 0x0f];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    text.resize(static_cast<std::size_t>(out - text.data()));
    return text;
}

// The result cannot be longer than the text, so one buffer of that size is enough. False for a '%'
// without two hex digits after it, such as "%4" or "%G1"; data then holds an unfinished result and
// must not be used.
bool Unescape(const std::string& text, std::string& data) {
    data.assign(text.size(), '\0');
    char* out = data.data();
    const char* in = text.data();
    const char* const end = in + text.size();
    while (in != end) {
        const char c = *in++;
        if (c != '%') {
            *out++ = c;
            continue;
        }
        if (end - in < 2) return false;
        const int high = kHexDigitValue[static_cast<unsigned char>(in[0])];
        const int low = kHexDigitValue[static_cast<unsigned char>(in[1])];
        if (high < 0 || low < 0) return false;
        *out++ = static_cast<char>(high * 16 + low);
        in += 2;
    }
    data.resize(static_cast<std::size_t>(out - data.data()));
    return true;
}

// Writes each field's line straight into the text, put together on the stack and appended at once: a
// state has a few hundred fields, and saving one is part of every refused restore's proof that nothing
// changed.
class StateWriter : public StateVisitor {
public:
    // Keeps a reference, so the text must outlive the writer.
    explicit StateWriter(std::string& text) : text_(text) {}
    void Prefix(std::string prefix) { prefix_ = std::move(prefix); }
    // "<key> = <value>", the key as given.
    void Line(std::string_view key, std::string_view value) { text_.append(key).append(" = ").append(value) += '\n'; }
    void Number(std::string_view key, double& value, const FieldRange&) override {
        char digits[64];
        // std::to_chars without a format writes the shortest digits that read back as exactly the
        // same double, so saving and restoring does not shift a value.
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        Field(key, ec == std::errc() ? std::string_view(digits, static_cast<std::size_t>(end - digits)) : "nan");
    }
    void Integer(std::string_view key, std::int64_t& value, std::int64_t, std::int64_t) override { Whole(key, value); }
    void Moment(std::string_view key, std::int64_t& valueMs) override { Whole(key, valueMs); }
    void Table(std::string_view key, Timetable& table, const TableRange&) override { Field(key, table.ToText()); }

private:
    // "<prefix><key> = <value>": the line of a field of the current module.
    void Field(std::string_view key, std::string_view value) {
        char line[256];
        // The 3 is for " = " and the 1 for the line break: prefix "0.", a key of 4 characters and
        // a value of 2 make 12. Lines above 256 characters, as a long timetable can make, are
        // appended piece by piece instead.
        const std::size_t size = prefix_.size() + key.size() + 3 + value.size() + 1;
        if (size > sizeof line) {
            text_.append(prefix_).append(key).append(" = ").append(value) += '\n';
            return;
        }
        char* at = std::copy(prefix_.begin(), prefix_.end(), line);
        at = std::copy(key.begin(), key.end(), at);
        at = std::copy_n(" = ", 3, at);
        at = std::copy(value.begin(), value.end(), at);
        *at = '\n';
        text_.append(line, size);
    }
    void Whole(std::string_view key, std::int64_t value) {
        // The longest 64-bit number has 20 characters with its sign, so the conversion cannot run
        // out of room and its error code is not checked.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        Field(key, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    std::string& text_;
    std::string prefix_;
};

// One saved value with its line number for error messages. The used mark is set when something
// asks for the field; what is still unmarked at the end of a restore is an unknown field.
struct StateLine {
    std::string value;
    int line = 0;
    bool used = false;
};

// The fields of a saved state by key. Every field is looked up once or twice, so a hash table.
using StateLines = std::unordered_map<std::string, StateLine>;

// The single way to report a bad line. RestoreState calls it only before its first change to the
// stack, or through a reader whose values have already been checked.
[[noreturn]] void Fail(int line, const std::string& problem) {
    throw std::runtime_error("saved simulator state, line " + std::to_string(line) + ": " + problem);
}

std::string Bound(double value) { return FormatNumber("%.10g", value); }

std::string Outside(const std::string& text, double min, double max) {
    return "\"" + text + "\" is outside " + Bound(min) + " to " + Bound(max);
}

// Reads fields back and checks each against its range. In a dry run it only checks them, so a restore can
// refuse a state before it changes anything. Moments are checked against the state's simulation time.
class StateReader : public StateVisitor {
public:
    StateReader(StateLines& lines, bool dryRun, std::int64_t nowMs = 0)
        : lines_(lines), dryRun_(dryRun), nowMs_(nowMs) {}
    using StateVisitor::Integer;
    using StateVisitor::Number;
    using StateVisitor::Table;
    void Prefix(std::string prefix) { prefix_ = std::move(prefix); }
    // Looks up a full key and marks it as used. A missing field has no line to name, so the
    // message gives the key instead.
    StateLine& Find(const std::string& key) {
        auto found = lines_.find(key);
        if (found == lines_.end())
            throw std::runtime_error("saved simulator state: the field \"" + key + "\" is missing");
        found->second.used = true;
        return found->second;
    }
    void Number(std::string_view key, double& value, const FieldRange& range) override {
        StateLine& line = Find(Prefixed(key));
        double number = 0;
        if (!ParseDouble(line.value, number) || !std::isfinite(number))
            Fail(line.line, "\"" + line.value + "\" is not a number");
        if (!range.Holds(number)) {
            // A fraction in a whole-number field fails the range test as well; this test comes
            // first so that the message names the real reason.
            if (range.whole && number != std::trunc(number))
                Fail(line.line, "\"" + line.value + "\" is not a whole number");
            Fail(line.line, Outside(line.value, range.min, range.max));
        }
        if (!dryRun_) value = number;
    }
    void Integer(std::string_view key, std::int64_t& value, std::int64_t min, std::int64_t max) override {
        // In a dry run Whole hands back the current value, so this assignment changes nothing.
        value = Whole(Find(Prefixed(key)), min, max, value);
    }
    void Moment(std::string_view key, std::int64_t& valueMs) override {
        // A moment may lie before time 0 but not after the saved simulation time, since the state
        // cannot have recorded something that had not happened yet.
        valueMs = Whole(Find(Prefixed(key)), -kMaxSimulationMs, std::max<std::int64_t>(nowMs_, 0), valueMs);
    }
    void Table(std::string_view key, Timetable& table, const TableRange& range) override {
        StateLine& line = Find(Prefixed(key));
        // Parsed into a table of its own and copied at the end, so a bad entry does not leave the
        // module with half a timetable.
        Timetable read;
        if (!read.FromText(line.value)) Fail(line.line, "\"" + line.value + "\" is not a timetable");
        for (const auto& [entryKey, values] : read.Entries()) {
            const double minutes = Timetable::MinutesOf(entryKey);
            const std::string entry = "the entry at " + FormatNumber("%.2f", minutes) + " min";
            if (minutes < range.minMinutes || minutes > range.maxMinutes)
                Fail(line.line,
                     entry + " is outside the run times " + Bound(range.minMinutes) + " to " + Bound(range.maxMinutes));
            // A count of 0 in the range means that entries may hold any number of values.
            if (range.count > 0 && values.size() != static_cast<std::size_t>(range.count))
                Fail(line.line,
                     entry + " holds " + std::to_string(values.size()) + " values, not " + std::to_string(range.count));
            for (double number : values)
                if (!range.values.Holds(number))
                    Fail(line.line, entry + " holds " + ExactNumber(number) + ", outside " + Bound(range.values.min) +
                                        " to " + Bound(range.values.max));
        }
        if (!dryRun_) table = read;
    }
    // A whole number within min..max (the value is kept in a dry run).
    std::int64_t Whole(const StateLine& line, std::int64_t min, std::int64_t max, std::int64_t current) const {
        std::int64_t number = 0;
        if (!ParseInt(line.value, number)) Fail(line.line, "\"" + line.value + "\" is not a whole number");
        if (number < min || number > max)
            Fail(line.line, Outside(line.value, static_cast<double>(min), static_cast<double>(max)));
        return dryRun_ ? current : number;
    }

private:
    // The current module's key of a field, built in one buffer that every field reuses.
    const std::string& Prefixed(std::string_view key) {
        key_.assign(prefix_).append(key);
        return key_;
    }

    StateLines& lines_;
    bool dryRun_;
    std::int64_t nowMs_;
    std::string prefix_;
    std::string key_;
};

// Splits the text into fields by key. Blank lines and lines that start with '#' are skipped but
// still counted, so the numbers in messages match the text. The order of the lines does not matter
// to the readers.
StateLines ReadLines(const std::string& text) {
    StateLines lines;
    lines.reserve(text.size() / 16 + 1);  // saved lines are some 20 characters long
    int number = 0;
    std::size_t start = 0;
    const std::string_view whole = text;
    // The "<=" lets a last line without a line break be read too; after it start is size + 1 and
    // the loop ends.
    while (start <= whole.size()) {
        std::size_t end = whole.find('\n', start);
        if (end == std::string_view::npos) end = whole.size();
        const std::string_view line = Trim(whole.substr(start, end - start));
        start = end + 1;
        ++number;
        if (line.empty() || line.front() == '#') continue;
        // Only the first '=' separates, so a value may contain more of them: "a = b=c" gives key
        // "a" and value "b=c".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) Fail(number, "expected \"key = value\"");
        const std::string_view key = Trim(line.substr(0, equals));
        if (key.empty()) Fail(number, "no key before '='");
        const auto [entry, added] = lines.try_emplace(std::string(key));
        // A repeated key is refused, because either choice between the two values would be a
        // guess.
        if (!added) Fail(number, "\"" + std::string(key) + "\" repeated");
        entry->second.value.assign(Trim(line.substr(equals + 1)));
        entry->second.line = number;
    }
    return lines;
}

std::string Percentages(const std::array<double, 4>& percent) {
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) text += (i > 0 ? "," : "") + ExactNumber(percent[i]);
    return text;
}

// Four percentages, each 0 to 100.
bool ReadPercentages(const std::string& text, std::array<double, 4>& percent) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The fourth number takes the rest of the text, so it needs no comma after it.
        const std::size_t comma = i < 3 ? text.find(',', start) : std::string::npos;
        if (i < 3 && comma == std::string::npos) return false;
        if (!ParseDouble(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                         percent[i]) ||
            !(percent[i] >= 0 && percent[i] <= 100))
            return false;
        start = comma + 1;
    }
    return true;
}

// Ranges of the saved liquid path: beyond any pump's flow and any path's volume; the temperatures the
// viscosity model holds for.
constexpr FieldRange kFluidFlowMlPerMin{0, 1000};
constexpr FieldRange kFluidTemperatureC{fluid::kMinTemperatureC, fluid::kMaxTemperatureC};
constexpr double kMaxParcelMl = 1e6;
constexpr long kMaxParcels = 100000;
// Liquid through the path: beyond 35,000 years at the highest flow.
constexpr FieldRange kFluidDeliveredMl{0, 1e15};
constexpr double kMaxBandAmountUg = 1e9;
// Seconds since 1970 at simulation time 0: a little over 35,000 years either way.
constexpr std::int64_t kMaxEpochS = std::int64_t{1} << 40;

// Writes the path with its own "fluid." keys through Line, which adds no module prefix. Parcels
// and bands carry an index in the key because the reader keeps fields in a hash table and needs it
// to recover their order.
void WriteFluid(StateWriter& writer, const fluid::FluidPath::State& state) {
    writer.Line("fluid.flowMlPerMin", ExactNumber(state.flowMlPerMin));
    writer.Line("fluid.columnTemperatureC", ExactNumber(state.columnTemperatureC));
    writer.Line("fluid.delivered", Percentages(state.deliveredPercent));
    // Parcels from the pump outlet to the detector end: volume in ml, then percent A..D.
    writer.Line("fluid.parcels", std::to_string(state.parcelVolumesMl.size()));
    for (std::size_t n = 0; n < state.parcelVolumesMl.size(); ++n)
        writer.Line("fluid.parcel." + std::to_string(n),
                    ExactNumber(state.parcelVolumesMl[n]) + " " + Percentages(state.parcelPercent[n]));
    writer.Line("fluid.deliveredMl", ExactNumber(state.deliveredMl));
    // Sample bands: compound, amount (µg), centre (0..1), plug variance (ml2), eluted at (ml, -1: inside), width (ml).
    writer.Line("fluid.bands", std::to_string(state.bands.size()));
    for (std::size_t n = 0; n < state.bands.size(); ++n) {
        const fluid::Band& band = state.bands[n];
        writer.Line("fluid.band." + std::to_string(n),
                    std::to_string(band.compound) + " " + ExactNumber(band.amountUg) + " " +
                        ExactNumber(band.position) + " " + ExactNumber(band.plugVarianceMl2) + " " +
                        ExactNumber(band.elutedAtMl) + " " + ExactNumber(band.widthMl));
    }
}

// One saved band; false when a field is missing, not a number or outside what a band can hold.
bool ReadBand(const std::string& text, double deliveredMl, fluid::Band& band) {
    std::vector<double> fields;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        double value = 0;
        if (!ParseDouble(text.substr(start, end - start), value) || !std::isfinite(value)) return false;
        fields.push_back(value);
        start = end + 1;
    }
    if (fields.size() != 6) return false;
    const double compounds = static_cast<double>(sample::Compounds().size());
    // The index is used to look up a compound, so it must be whole and lie within today's list: 0
    // to 4 with five compounds.
    if (fields[0] != std::trunc(fields[0]) || fields[0] < 0 || fields[0] >= compounds) return false;
    const bool inside = fields[4] == -1;
    // An elution volume later than the total delivered so far is refused, which is why deliveredMl
    // has to be known before the bands are read.
    if (!(fields[1] >= 0 && fields[1] <= kMaxBandAmountUg) || !(fields[2] >= 0 && fields[2] <= 1) ||
        !(fields[3] >= 0 && fields[3] <= kAnyNumber) || !(inside || (fields[4] >= 0 && fields[4] <= deliveredMl)) ||
        !(fields[5] >= 0 && fields[5] <= kAnyNumber))
        return false;
    band = fluid::Band{static_cast<int>(fields[0]), fields[1], fields[2], fields[3], fields[4], fields[5]};
    return true;
}

// Reads the saved path into a state of its own (the stack's path is set only once everything was read).
fluid::FluidPath::State ReadFluid(StateLines& lines) {
    fluid::FluidPath::State state;
    // Not a dry run, because the values go into the local state and not into the stack. The marks
    // it sets in lines still count for the search for unknown fields.
    StateReader reader(lines, false);
    reader.Number("fluid.flowMlPerMin", state.flowMlPerMin, kFluidFlowMlPerMin);
    reader.Number("fluid.columnTemperatureC", state.columnTemperatureC, kFluidTemperatureC);
    StateLine& delivered = reader.Find("fluid.delivered");
    if (!ReadPercentages(delivered.value, state.deliveredPercent))
        Fail(delivered.line, "\"" + delivered.value + "\" is not four percentages");
    StateLine& count = reader.Find("fluid.parcels");
    long parcels = 0;
    // The count is checked before the loop, so a wrong number is reported on its own line and not
    // as a missing parcel.
    if (!ParseInt(count.value, parcels) || parcels < 0 || parcels > kMaxParcels)
        Fail(count.line, "\"" + count.value + "\" is not a number of parcels");
    for (long n = 0; n < parcels; ++n) {
        StateLine& line = reader.Find("fluid.parcel." + std::to_string(n));
        const std::size_t space = line.value.find(' ');
        double volume = 0;
        std::array<double, 4> percent{};
        if (space == std::string::npos || !ParseDouble(line.value.substr(0, space), volume) ||
            !(volume >= 0 && volume <= kMaxParcelMl) || !ReadPercentages(line.value.substr(space + 1), percent))
            Fail(line.line, "\"" + line.value + "\" is not a parcel (volume, then percent A..D)");
        state.parcelVolumesMl.push_back(volume);
        state.parcelPercent.push_back(percent);
    }
    // Has to be read before the bands, which are checked against it.
    reader.Number("fluid.deliveredMl", state.deliveredMl, kFluidDeliveredMl);
    StateLine& bands = reader.Find("fluid.bands");
    long bandCount = 0;
    if (!ParseInt(bands.value, bandCount) || bandCount < 0 ||
        bandCount > static_cast<long>(fluid::FluidPath::kMaxBands))
        Fail(bands.line, "\"" + bands.value + "\" is not a number of bands");
    for (long n = 0; n < bandCount; ++n) {
        StateLine& line = reader.Find("fluid.band." + std::to_string(n));
        fluid::Band band;
        if (!ReadBand(line.value, state.deliveredMl, band))
            Fail(line.line,
                 "\"" + line.value + "\" is not a band (compound, amount, centre, plug variance, eluted at, width)");
        state.bands.push_back(band);
    }
    return state;
}

}  // namespace

// Advances first, so that all parts of the text describe the same moment. It holds the clock, the
// liquid path and, for each module, its fields and queued entries. Open units and fault plans are
// not written, and a restore leaves those of the stack as they are.
std::string Stack::SaveState() {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    std::string text;
    text.reserve(8192);  // the default stack saves some 4 kB
    text += "# simulated HP 1100 stack\n";
    StateWriter writer(text);
    writer.Line("format", std::to_string(kStateFormat));
    writer.Line("simulationMs", std::to_string(simulationMs_));
    writer.Line("startEpochS", std::to_string(startEpochS_));
    WriteFluid(writer, fluid_.GetState());
    writer.Line("modules", std::to_string(slots_.size()));
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Module& module = *slots_[i]->module;
        const std::string prefix = std::to_string(i) + ".";
        text += "\n";
        writer.Line(prefix + "product", module.ProductNumber());
        writer.Line(prefix + "info", Escape(module.ModuleInfo()));
        // VisitState reports bare keys; the prefix, "0." for the first module, keeps the same
        // field of two modules apart.
        writer.Prefix(prefix);
        module.VisitState(writer);
        for (const auto& [unit, queue] : module.Queues()) {
            // The length comes first, then one line for each entry, such as "0.queue.IN.0 = 1500
            // OK" for "OK" that is ready at 1500 ms.
            writer.Line(prefix + "queue." + unit, std::to_string(queue.size()));
            std::size_t n = 0;
            for (const auto& entry : queue)
                writer.Line(prefix + "queue." + unit + "." + std::to_string(n++),
                            std::to_string(entry.readyAtMs) + " " + Escape(entry.data));
        }
    }
    return text;
}

// Works in two passes: everything is read and checked into local variables, and only then is the
// stack changed, so text that is refused leaves it as it was. The stack must already have the same
// modules in the same order; a restore does not create any.
void Stack::RestoreState(const std::string& text, std::int64_t elapsedMs) {
    std::lock_guard lock(mutex_);
    StateLines lines = ReadLines(text);
    StateReader header(lines, false);
    // Returns the value together with its line, so that a later mismatch can still name the line.
    auto integer = [&](const std::string& key, std::int64_t min, std::int64_t max) {
        StateLine& line = header.Find(key);
        return std::pair<std::int64_t, int>{header.Whole(line, min, max, 0), line.line};
    };
    const auto [format, formatLine] = integer("format", 0, kAnyInteger);
    if (format != kStateFormat)
        Fail(formatLine, "format " + std::to_string(format) + " is not " + std::to_string(kStateFormat));
    const std::int64_t savedMs = integer("simulationMs", 0, kMaxSimulationMs).first;
    const std::int64_t epoch = integer("startEpochS", -kMaxEpochS, kMaxEpochS).first;
    const fluid::FluidPath::State fluidState = ReadFluid(lines);
    const auto [count, countLine] = integer("modules", 0, kAnyInteger);
    if (count != static_cast<std::int64_t>(slots_.size()))
        Fail(countLine,
             "the state has " + std::to_string(count) + " modules, this stack " + std::to_string(slots_.size()));

    std::vector<std::map<std::string, std::deque<Module::QueuedEntry>>> queues(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const std::string prefix = std::to_string(i) + ".";
        Module& module = *slots_[i]->module;
        StateLine& product = header.Find(prefix + "product");
        if (product.value != module.ProductNumber())
            Fail(product.line, "module " + std::to_string(i) + " is " + product.value + " in the state, " +
                                   module.ProductNumber() + " in this stack");
        // The text is not compared, only marked as used; the module may describe itself
        // differently from when the state was saved.
        header.Find(prefix + "info");
        // Runs the module's own VisitState as a dry run, which looks up and checks each field
        // without changing the module.
        StateReader check(lines, true, savedMs);
        check.Prefix(prefix);
        module.VisitState(check);
        for (const std::string& unit : UnitNames()) {
            auto found = lines.find(prefix + "queue." + unit);
            // A unit without a length line has an empty queue after the restore.
            if (found == lines.end()) continue;
            found->second.used = true;
            long size = 0;
            if (!ParseInt(found->second.value, size) || size < 0 || size > static_cast<long>(Module::kMaxQueued))
                Fail(found->second.line, "\"" + found->second.value + "\" is not a queue length");
            auto& queue = queues[i][unit];
            for (long n = 0; n < size; ++n) {
                StateLine& entry = header.Find(prefix + "queue." + unit + "." + std::to_string(n));
                // Only the first blank separates; later ones belong to the data. An entry with
                // empty data is saved as "1500 " and loses its blank when the line is trimmed, so
                // a missing blank means empty data.
                const std::size_t space = entry.value.find(' ');
                std::int64_t readyAt = 0;
                std::string data;
                if (!ParseInt(entry.value.substr(0, space), readyAt) || readyAt < -kAnyInteger ||
                    readyAt > kAnyInteger ||
                    !Unescape(space == std::string::npos ? std::string() : entry.value.substr(space + 1), data))
                    Fail(entry.line, "\"" + entry.value + "\" is not a queue entry");
                queue.push_back(Module::QueuedEntry{readyAt, std::move(data)});
            }
        }
    }
    // Of several unknown fields the first in key order is named.
    const StateLines::value_type* unknown = nullptr;
    for (const auto& entry : lines)
        if (!entry.second.used && (unknown == nullptr || entry.first < unknown->first)) unknown = &entry;
    if (unknown != nullptr) Fail(unknown->second.line, "unknown field \"" + unknown->first + "\"");

    // Everything read: now the stack changes.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Module& module = *slots_[i]->module;
        StateReader apply(lines, false, savedMs);
        apply.Prefix(std::to_string(i) + ".");
        // The same visit as in the check, now storing the values. They have passed the same
        // ranges, so no refusal is expected halfway through.
        module.VisitState(apply);
        module.SetQueues(std::move(queues[i]));
        // The module is placed directly at the saved moment, so that the advance below starts from
        // there and not from the time it had before.
        module.started_ = true;
        module.nowMs_ = savedMs;
    }
    fluid_.SetState(fluidState);
    startEpochS_ = epoch;
    started_ = true;
    // Set directly, as the saved time may be earlier than the current one; NowLocked would
    // otherwise take that for a clock that went back and undo it.
    simulationMs_ = savedMs;
    // Makes clock plus offset equal the saved time plus the time that passed since: saved 60000,
    // clock 5000 and 2000 elapsed give an offset of 57000 and a time of 62000. Negative elapsed
    // time counts as 0, and kMaxCatchUpMs limits how much has to be simulated at once.
    offsetMs_ = savedMs - CurrentClock().NowMs() + std::clamp<std::int64_t>(elapsedMs, 0, kMaxCatchUpMs);
    // Lets the modules live through the elapsed time, from the saved moment to the new one.
    AdvanceLocked();
}

// One stack with the default modules for the whole process, built on first use. The settings are
// loaded once, and threads that arrive meanwhile wait in std::call_once, so no caller gets the
// stack before they are in place.
Stack& BuiltInStack() {
    static Stack stack;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        stack.SetFluidSettings(fluid::LoadFluidSettings());
        stack.SetSampleSettings(sample::LoadSampleSettings());
    });
    return stack;
}

}  // namespace ri1100::sim
