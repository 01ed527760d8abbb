// The simulated HP 1100 pump; behaviour and commands in the header.
#include "sim/models/PumpModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/models/Models.h"

namespace ri1100::sim {

namespace {

// Viscosity (cP, 25 °C) of water-organic mixtures at 0, 10, ... 100 % organic by volume.
constexpr std::array<double, 11> kMethanolWater = {0.89, 1.18, 1.40, 1.56, 1.62, 1.62, 1.54, 1.36, 1.12, 0.84, 0.55};
constexpr std::array<double, 11> kAcetonitrileWater = {0.89, 0.98, 1.01, 0.98, 0.92, 0.83,
                                                       0.73, 0.63, 0.53, 0.44, 0.35};

// Flow resistance of the reference column (150 mm x 4.6 mm, 5 µm): bar per ml/min and cP.
constexpr double kReferenceResistance = 100.0;

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

bool Number(const std::string& text, double& value) { return ParseDouble(text, value) && std::isfinite(value); }

bool Integer(const std::string& text, int& value) {
    long number = 0;
    if (!ParseInt(text, number) || number < -1000000 || number > 1000000) return false;
    value = static_cast<int>(number);
    return true;
}

long TimeKey(double minutes) { return std::lround(minutes * 100.0); }

struct PumpKind {
    const char* prefix;
    int channels;
    bool capillary;
};
constexpr PumpKind kPumpKinds[] = {
    {"G1311", 4, false},  // quaternary
    {"G1312", 2, false},  // binary
    {"G1310", 1, false},  // isocratic
    {"G1376", 2, true},   // capillary (binary)
};

}  // namespace

double MixtureViscosityCp(Solvent organic, double organicFraction) {
    if (organic == Solvent::Water) return kMethanolWater[0];
    const auto& table = organic == Solvent::Methanol ? kMethanolWater : kAcetonitrileWater;
    const double position = std::clamp(organicFraction, 0.0, 1.0) * 10.0;
    const std::size_t below = std::min<std::size_t>(static_cast<std::size_t>(position), 9);
    const double part = position - static_cast<double>(below);
    return table[below] + (table[below + 1] - table[below]) * part;
}

double MixtureViscosityCp(const std::array<double, 4>& percent, const std::array<Solvent, 4>& solvents) {
    double methanol = 0, acetonitrile = 0, total = 0;
    for (std::size_t channel = 0; channel < 4; ++channel) {
        const double share = std::max(0.0, percent[channel]);
        total += share;
        if (solvents[channel] == Solvent::Methanol) methanol += share;
        if (solvents[channel] == Solvent::Acetonitrile) acetonitrile += share;
    }
    if (total <= 0) return kMethanolWater[0];
    const double organic = methanol + acetonitrile;
    if (organic <= 0) return kMethanolWater[0];
    // A ternary mixture: the two binary curves at the total organic fraction, weighted by each organic's share.
    const double fraction = organic / total;
    return (methanol * MixtureViscosityCp(Solvent::Methanol, fraction) +
            acetonitrile * MixtureViscosityCp(Solvent::Acetonitrile, fraction)) /
           organic;
}

double BackPressureBar(double flowMlPerMin, double viscosityCp, const Column& column) {
    // Darcy's law: pressure grows with length, falls with the square of the diameter and of the particle size.
    const double resistance = kReferenceResistance * (column.lengthMm / 150.0) *
                              std::pow(4.6 / column.innerDiameterMm, 2) * std::pow(5.0 / column.particleUm, 2);
    const double system = PumpModel::kSystemPressureBar * flowMlPerMin * viscosityCp / kMethanolWater[0];
    return flowMlPerMin * viscosityCp * resistance + system;
}

PumpModel::PumpModel(ModuleIdentity identity) : GenericModule(std::move(identity)) {
    for (const PumpKind& kind : kPumpKinds) {
        if (ProductNumber().compare(0, 5, kind.prefix) == 0) {
            channels_ = kind.channels;
            capillary_ = kind.capillary;
        }
    }
    if (capillary_) {
        column_ = Column{150.0, 0.5, 5.0};
        setFlow_ = 0.010;
    }
    if (channels_ < 4) setComp_.d = -1;
    if (channels_ < 3) setComp_.c = -1;
    if (channels_ < 2) setComp_.b = -1;
    comp_ = setComp_;
    targetFlow_ = setFlow_;
    UpdateNotReady();
}

std::array<double, 4> PumpModel::Composition() const {
    const double b = comp_.b, c = comp_.c, d = comp_.d;
    const double a = 100.0 - std::max(0.0, b) - std::max(0.0, c) - std::max(0.0, d);
    return {a, b < 0 ? -1 : b, c < 0 ? -1 : c, d < 0 ? -1 : d};
}

int PumpModel::PumpState() const {
    if (pumpCommand_ == 0) return 0;
    if (pumpCommand_ == 2) return 2;
    return onSinceMs_ >= 0 && lastMs_ - onSinceMs_ < kInitialiseMs ? 3 : 1;
}

double PumpModel::SettledPressureBar() const {
    const double flow = pumpCommand_ == 1 ? targetFlow_ : 0.0;
    return BackPressureBar(flow, MixtureViscosityCp(Composition(), solvents_), column_);
}

long PumpModel::NotReadyWord() const {
    if (pumpCommand_ != 1) return kNotReadyPumpOff;
    if (PumpState() == 3) return kNotReadyInitialising;
    const bool atFlow = std::abs(flow_ - targetFlow_) < 1e-9;
    if (!atFlow || atFlowSinceMs_ < 0 || lastMs_ - atFlowSinceMs_ < kSettleMs) return kNotReadyWaitPressure;
    return 0;
}

std::string PumpModel::StateWords() const {
    const char* run = run_ == Run::Running ? "RUN" : run_ == Run::PostRun ? "POSTRUN" : "PRERUN";
    return std::string(run) + (NotReadyWord() != 0 ? ", NOT_READY" : ", READY") + (error_ ? ", ERROR" : ", NO_ERROR");
}

void PumpModel::Advance(std::int64_t nowMs) {
    if (!started_) {
        started_ = true;
        lastMs_ = nowMs;
        return;
    }
    // Small steps, so that ramps, timetables and limit checks follow a long wait faithfully.
    while (lastMs_ < nowMs) {
        const std::int64_t dt = std::min<std::int64_t>(100, nowMs - lastMs_);
        lastMs_ += dt;
        Step(dt);
    }
    UpdateNotReady();
}

void PumpModel::Step(std::int64_t dtMs) {
    const std::int64_t now = lastMs_;
    const double previousRunTime = runTimeMin_;
    if (run_ == Run::Running) {
        runTimeMin_ = static_cast<double>(now - runStartMs_) / 60000.0;
        for (std::size_t contact = 0; contact < 4; ++contact) {
            for (const auto& [key, state] : contactTables_[contact]) {
                const double time = static_cast<double>(key) / 100.0;
                if (time > previousRunTime && time <= runTimeMin_) contacts_[contact] = state;
            }
        }
        if (stopTime_ > 0 && runTimeMin_ >= stopTime_) {
            run_ = postTime_ > 0 ? Run::PostRun : Run::PreRun;
            postStartMs_ = now;
        }
    } else if (run_ == Run::PostRun && static_cast<double>(now - postStartMs_) / 60000.0 >= postTime_) {
        run_ = Run::PreRun;
    }
    ApplyTimetables();

    const double target = pumpCommand_ == 1 && PumpState() == 1 ? targetFlow_ : 0.0;
    const double step = kFlowRampPerSecond * static_cast<double>(dtMs) / 1000.0;
    if (flow_ < target)
        flow_ = std::min(target, flow_ + step);
    else
        flow_ = std::max(target, flow_ - step);
    // A timetable's slow flow change is followed step by step, so the pump stays "at flow" through it.
    const bool atFlow = std::abs(flow_ - targetFlow_) < 1e-9;
    if (atFlow && atFlowSinceMs_ < 0) atFlowSinceMs_ = now;
    if (!atFlow) atFlowSinceMs_ = -1;

    pressure_ = flow_ > 0 ? BackPressureBar(flow_, MixtureViscosityCp(Composition(), solvents_), column_) : 0.0;
    CheckLimits();
}

void PumpModel::CheckLimits() {
    if (pumpCommand_ != 1) return;
    int number = 0;
    if (pressure_ > hipr_)
        number = 2014;
    else if (lopr_ > 0 && atFlowSinceMs_ >= 0 && lastMs_ - atFlowSinceMs_ >= kSettleMs && pressure_ < lopr_)
        number = 2015;
    if (number == 0) return;
    PushEvent(ErrorEventLine(number));
    error_ = true;
    pumpCommand_ = 0;
    flow_ = 0;
    pressure_ = 0;
    atFlowSinceMs_ = -1;
    if (run_ == Run::Running) SignalRun(RunSignal::Stop);
}

double PumpModel::Interpolate(const Timetable& table, std::size_t value, double initial) const {
    double previousTime = 0, previousValue = initial;
    for (const auto& [key, values] : table) {
        const double time = static_cast<double>(key) / 100.0;
        const double next = values[value];
        if (runTimeMin_ < time) {
            if (previousValue < 0 || next < 0 || time <= previousTime) return next;
            return previousValue + (next - previousValue) * (runTimeMin_ - previousTime) / (time - previousTime);
        }
        previousTime = time;
        previousValue = next;
    }
    return previousValue;
}

void PumpModel::ApplyTimetables() {
    if (run_ != Run::Running) {
        targetFlow_ = setFlow_;
        hipr_ = setHipr_;
        lopr_ = setLopr_;
        comp_ = setComp_;
        return;
    }
    targetFlow_ = Interpolate(flowTable_, 0, setFlow_);
    hipr_ = Interpolate(hiprTable_, 0, setHipr_);
    lopr_ = setLopr_;
    comp_.b = Interpolate(compTable_, 0, setComp_.b);
    comp_.c = Interpolate(compTable_, 1, setComp_.c);
    comp_.d = Interpolate(compTable_, 2, setComp_.d);
}

void PumpModel::StartRun() {
    if (run_ == Run::Running) return;
    run_ = Run::Running;
    runStartMs_ = lastMs_;
    runTimeMin_ = 0;
    for (std::size_t contact = 0; contact < 4; ++contact) {
        auto first = contactTables_[contact].find(0);
        if (first != contactTables_[contact].end()) contacts_[contact] = first->second;
    }
    ApplyTimetables();
}

void PumpModel::StopRun() {
    if (run_ != Run::Running) return;
    run_ = postTime_ > 0 ? Run::PostRun : Run::PreRun;
    postStartMs_ = lastMs_;
    ApplyTimetables();
}

void PumpModel::OnRunSignal(RunSignal signal, std::int64_t nowMs) {
    (void)nowMs;
    if (signal == RunSignal::Start)
        StartRun();
    else
        StopRun();
    UpdateNotReady();
}

bool PumpModel::Answer(const Command& command, std::string& answer) {
    const bool handled = command.query ? Query(command, answer) : Setting(command);
    if (!handled) return GenericModule::Answer(command, answer);
    if (!command.query) answer = command.text;
    UpdateNotReady();
    return true;
}

bool PumpModel::Setting(const Command& command) {
    const std::string& key = command.keyword;
    const auto& v = command.values;
    double number = 0;
    int whole = 0;
    auto one = [&](double low, double high) {
        return v.size() == 1 && Number(v[0], number) && number >= low && number <= high;
    };

    if (key == "RUNL" || key == "STOP") {
        if (!v.empty()) return false;
        SignalRun(key == "RUNL" ? RunSignal::Start : RunSignal::Stop);
        return true;
    }
    if (key == "PUMP") {
        if (v.size() != 1 || !Integer(v[0], whole) || whole < 0 || whole > 2) return false;
        if (whole == 1 && pumpCommand_ != 1) {
            onSinceMs_ = lastMs_;
            error_ = false;
        }
        pumpCommand_ = whole;
        return true;
    }
    if (key == "FLOW" && one(0, 10)) return setFlow_ = number, ApplyTimetables(), true;
    if (key == "HIPR" && one(0, 400)) return setHipr_ = number, ApplyTimetables(), true;
    if (key == "LOPR" && one(0, 400)) return setLopr_ = number, ApplyTimetables(), true;
    if (key == "STPT" && one(0, 100000)) return stopTime_ = number, true;
    if (key == "POST" && one(0, 100000)) return postTime_ = number, true;
    if ((key == "SSVA" || key == "SSVB" || key == "MODE") && v.size() == 1 && Integer(v[0], whole)) {
        (key == "SSVA" ? ssva_ : key == "SSVB" ? ssvb_ : mode_) = whole;
        return true;
    }
    if (key == "COMP" || key == "AT:COMP") {
        const std::size_t first = key == "COMP" ? 0 : 1;
        if (v.size() != first + 3) return false;
        double time = 0;
        if (first == 1 && (!Number(v[0], time) || time < 0)) return false;
        std::array<double, 3> values{};
        double sum = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            if (!Number(v[first + i], values[i])) return false;
            const bool fitted = static_cast<int>(i) + 2 <= channels_;
            if (values[i] == -1 || (!fitted && values[i] == 0)) {
                values[i] = -1;
                continue;
            }
            if (!fitted || values[i] < 0 || values[i] > 100) return false;
            sum += values[i];
        }
        if (sum > 100.0 + 1e-9) return false;
        if (first == 0)
            setComp_ = {values[0], values[1], values[2]};
        else
            compTable_[TimeKey(time)] = {values[0], values[1], values[2]};
        ApplyTimetables();
        return true;
    }
    if (key == "AT:FLOW" || key == "AT:HIPR") {
        double time = 0;
        if (v.size() != 2 || !Number(v[0], time) || time < 0 || !Number(v[1], number) || number < 0) return false;
        if (number > (key == "AT:FLOW" ? 10 : 400)) return false;
        (key == "AT:FLOW" ? flowTable_ : hiprTable_)[TimeKey(time)] = {number};
        return true;
    }
    if (key == "AT:FLOW:DEL") return flowTable_.clear(), true;
    if (key == "AT:HIPR:DEL") return hiprTable_.clear(), true;
    if (key == "AT:COMP:DEL") return compTable_.clear(), true;
    for (int contact = 0; contact < 4; ++contact) {
        const std::string name = "EC" + std::to_string(contact);
        auto& table = contactTables_[static_cast<std::size_t>(contact)];
        if (key == "AT:" + name + ":DEL") return table.clear(), true;
        if (key == name) {
            if (v.size() != 1 || !Integer(v[0], whole) || whole < 0 || whole > 1) return false;
            contacts_[static_cast<std::size_t>(contact)] = whole;
            return true;
        }
        if (key == "AT:" + name) {
            double time = 0;
            if (v.size() != 2 || !Number(v[0], time) || time < 0 || !Integer(v[1], whole) || whole < 0 || whole > 1)
                return false;
            table[TimeKey(time)] = whole;
            return true;
        }
    }
    return false;
}

bool PumpModel::Query(const Command& command, std::string& answer) {
    const std::string& key = command.keyword;
    if (!command.values.empty()) return false;
    auto text = [&](const std::string& value) {
        answer = key + " " + value;
        return true;
    };
    if (key == "ACT:PUMP") return text(std::to_string(PumpState()));
    if (key == "ACT:FLOW") return text(capillary_ ? Format("%.1f", flow_ * 1000.0) : Format("%.3f", flow_));
    if (key == "ACT:PRES") return text(Format("%.1f", pressure_));
    if (key == "ACT:STPT") return text(Format("%.2f", stopTime_));
    if (key == "ACT:POST") return text(Format("%.2f", postTime_));
    if (key == "ACT:COMP") {
        const auto percent = Composition();
        std::string values;
        for (std::size_t channel = 0; channel < 4; ++channel) {
            if (channel > 0) values += ',';
            values += percent[channel] < 0 ? "-1" : Format("%.1f", percent[channel]);
        }
        return text(values);
    }
    if (key == "PUMP") return text(std::to_string(pumpCommand_));
    if (key == "FLOW") return text(Format("%.3f", setFlow_));
    if (key == "HIPR") return text(Format("%.0f", setHipr_));
    if (key == "LOPR") return text(Format("%.0f", setLopr_));
    if (key == "STPT") return text(Format("%.2f", stopTime_));
    if (key == "POST") return text(Format("%.2f", postTime_));
    if (key == "SSVA") return text(std::to_string(ssva_));
    if (key == "SSVB") return text(std::to_string(ssvb_));
    if (key == "MODE") return text(std::to_string(mode_));
    if (key == "COMP") {
        std::string values;
        for (double value : {setComp_.b, setComp_.c, setComp_.d}) {
            if (!values.empty()) values += ',';
            values += value < 0 ? std::string("-1") : Format("%.1f", value);
        }
        return text(values);
    }
    for (int contact = 0; contact < 4; ++contact)
        if (key == "EC" + std::to_string(contact))
            return text(std::to_string(contacts_[static_cast<std::size_t>(contact)]));
    return false;
}

void RegisterPumpModels() {
    for (const PumpKind& kind : kPumpKinds)
        RegisterModel(kind.prefix,
                      [](const ModuleIdentity& identity) { return std::make_unique<PumpModel>(identity); });
}

}  // namespace ri1100::sim
