// The simulated HP 1100 column compartment; behaviour and commands in the header.
#include "sim/models/OvenModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/StringF.h"
#include "sim/models/Models.h"

namespace ri1100::sim {

namespace {

// One exchanger over `seconds`: first order towards the target, limited to the heating or cooling rate.
double Approach(double current, double target, double seconds) {
    const double firstOrder = (target - current) * (1.0 - std::exp(-seconds / OvenModel::kTimeConstantS));
    const double limit =
        (firstOrder > 0 ? OvenModel::kMaxHeatingCPerMin : OvenModel::kMaxCoolingCPerMin) * seconds / 60.0;
    return current + std::clamp(firstOrder, -limit, limit);
}

}  // namespace

OvenModel::OvenModel(ModuleIdentity identity) : GenericModule(std::move(identity)) { SetNotReady(NotReadyWord()); }

long OvenModel::NotReadyWord() const {
    if (!thermostat_) return kNotReadyControlOff;
    long word = 0;
    if (left_ < LeftSetC() - kReadyToleranceC) word |= kNotReadyLeftHeatUp;
    if (left_ > LeftSetC() + kReadyToleranceC) word |= kNotReadyLeftCoolDown;
    if (right_ < RightSetC() - kReadyToleranceC) word |= kNotReadyRightHeatUp;
    if (right_ > RightSetC() + kReadyToleranceC) word |= kNotReadyRightCoolDown;
    return word;
}

std::string OvenModel::StateWords() const {
    return std::string(running_ ? "RUN" : "PRERUN") + (NotReadyWord() != 0 ? ", NOT_READY" : ", READY") + ", NO_ERROR";
}

void OvenModel::Advance(std::int64_t nowMs) {
    if (!started_) {
        started_ = true;
        lastMs_ = nowMs;
        return;
    }
    while (lastMs_ < nowMs) {
        const std::int64_t dt = std::min<std::int64_t>(1000, nowMs - lastMs_);
        lastMs_ += dt;
        Step(static_cast<double>(dt) / 1000.0);
    }
    SetNotReady(NotReadyWord());
}

void OvenModel::Step(double seconds) {
    left_ = Approach(left_, thermostat_ ? LeftSetC() : kAmbientC, seconds);
    right_ = Approach(right_, thermostat_ ? RightSetC() : kAmbientC, seconds);
    if (!running_) return;
    const double previous = runTimeMin_;
    runTimeMin_ = static_cast<double>(lastMs_ - runStartMs_) / 60000.0;
    for (const auto& [key, position] : valveTable_) {
        const double time = static_cast<double>(key) / 100.0;
        if (time > previous && time <= runTimeMin_) valve_ = position;
    }
}

void OvenModel::OnRunSignal(RunSignal signal, std::int64_t nowMs) {
    (void)nowMs;
    if (signal == RunSignal::Stop) {
        running_ = false;
        return;
    }
    if (running_) return;
    running_ = true;
    runStartMs_ = lastMs_;
    runTimeMin_ = 0;
    if (auto first = valveTable_.find(0); first != valveTable_.end()) valve_ = first->second;
}

bool OvenModel::Answer(const Command& command, std::string& answer) {
    const std::string& key = command.keyword;
    const auto& v = command.values;
    if (command.query) {
        if (!v.empty()) return GenericModule::Answer(command, answer);
        auto text = [&](const std::string& value) {
            answer = key + " " + value;
            return true;
        };
        if (key == "ACT:TEMP") return text(CStringF::Format("%.2f", left_));
        if (key == "ACT:RTMP") return text(CStringF::Format("%.2f", right_));
        if (key == "ACT:VALV" || key == "VALV") return text(std::to_string(valve_));
        if (key == "TEMP") return text(CStringF::Format("%.2f", leftSet_));
        if (key == "RTMP") return text(CStringF::Format("%.2f", rightSet_));
        if (key == "THRM") return text(thermostat_ ? "1" : "0");
        if (key == "SEP") return text(separate_ ? "1" : "0");
        return GenericModule::Answer(command, answer);
    }
    long whole = 0;
    double number = 0;
    bool handled = false;
    if ((key == "THRM" || key == "SEP") && v.size() == 1 && ParseInt(v[0], whole) && (whole == 0 || whole == 1)) {
        (key == "THRM" ? thermostat_ : separate_) = whole == 1;
        handled = true;
    } else if ((key == "TEMP" || key == "RTMP") && v.size() == 1 && ParseDouble(v[0], number) && number >= 5 &&
               number <= 80) {
        (key == "TEMP" ? leftSet_ : rightSet_) = number;
        handled = true;
    } else if (key == "VALV" && v.size() == 1 && ParseInt(v[0], whole) && (whole == 1 || whole == 2)) {
        valve_ = static_cast<int>(whole);
        handled = true;
    } else if (key == "AT:VALV" && v.size() == 2 && ParseDouble(v[0], number) && std::isfinite(number) && number >= 0 &&
               number < 100000 && ParseInt(v[1], whole) && (whole == 1 || whole == 2)) {
        valveTable_[std::lround(number * 100.0)] = static_cast<int>(whole);
        handled = true;
    } else if (key == "AT:VALV:DEL" && v.empty()) {
        valveTable_.clear();
        handled = true;
    }
    if (!handled) return GenericModule::Answer(command, answer);
    answer = command.text;
    SetNotReady(NotReadyWord());
    return true;
}

void RegisterOvenModels() {
    RegisterModel("G1316", [](const ModuleIdentity& identity) { return std::make_unique<OvenModel>(identity); });
}

}  // namespace ri1100::sim
