// The simulated HP 1100 column compartment; behaviour and commands in the header.
#include "sim/models/OvenModel.h"

#include <algorithm>
#include <cmath>

#include "sim/FluidPath.h"

namespace ri1100::sim {

namespace {

// One exchanger over `seconds`: first order towards the target, limited to the heating or cooling rate.
double Approach(double current, double target, double seconds) {
    const double firstOrder = (target - current) * (1.0 - std::exp(-seconds / OvenModel::kTimeConstantS));
    const double limit =
        (firstOrder > 0 ? OvenModel::kMaxHeatingCPerMin : OvenModel::kMaxCoolingCPerMin) * seconds / 60.0;
    return current + std::clamp(firstOrder, -limit, limit);
}

// Closer than this to its target an exchanger has stopped moving (for the engine's step size).
constexpr double kAtTargetC = 1e-3;

}  // namespace

const KeywordTable<OvenModel>& OvenModel::Table() {
    using M = OvenModel;
    using enum ValueKind;
    static const KeywordTable<M> table{
        Setting<M>("THRM", Integer, 0, 1, "%.0f", "thermostat", &M::thermostat_),
        Setting<M>("SEP", Integer, 0, 1, "%.0f", "separate", &M::separate_),
        Setting<M>("TEMP", Number, 5, 80, "%.2f", "leftSetC", &M::leftSet_),
        Setting<M>("RTMP", Number, 5, 80, "%.2f", "rightSetC", &M::rightSet_),
        Setting<M>("VALV", Integer, 1, 2, "%.0f", "valve", &M::valve_),
        Entry<M>("AT:VALV", Integer, 1, 2, 1, "valveTimetable", &M::valveTable_),
        ClearTable<M>("AT:VALV:DEL", &M::valveTable_),
        Reading<M>("ACT:TEMP", "%.2f", "leftC", &M::left_),
        Reading<M>("ACT:RTMP", "%.2f", "rightC", &M::right_),
        Reading<M>("ACT:VALV", "%.0f", "valve", &M::valve_),
    };
    return table;
}

std::vector<KeywordRule> OvenModel::Keywords() { return RulesOf(Table()); }

OvenModel::OvenModel(ModuleIdentity identity) : GenericModule(std::move(identity)) { SetNotReady(NotReadyWord()); }

std::string OvenModel::Answer(const Command& command, std::string& answer) {
    return AnswerFrom(*this, Table(), command, answer);
}

long OvenModel::NotReadyWord() const {
    if (!Thermostat()) return kNotReadyControlOff;
    long word = 0;
    if (left_ < LeftSetC() - kReadyToleranceC) word |= kNotReadyLeftHeatUp;
    if (left_ > LeftSetC() + kReadyToleranceC) word |= kNotReadyLeftCoolDown;
    if (right_ < RightSetC() - kReadyToleranceC) word |= kNotReadyRightHeatUp;
    if (right_ > RightSetC() + kReadyToleranceC) word |= kNotReadyRightCoolDown;
    return word;
}

std::string OvenModel::StateWords() const {
    return std::string(run_.Running() ? "RUN" : "PRERUN") + (NotReadyWord() != 0 ? ", NOT_READY, " : ", READY, ") +
           ErrorWord();
}

std::int64_t OvenModel::MaxStepMs() const {
    const double leftTarget = Thermostat() ? LeftSetC() : kAmbientC;
    const double rightTarget = Thermostat() ? RightSetC() : kAmbientC;
    const bool still = std::abs(left_ - leftTarget) < kAtTargetC && std::abs(right_ - rightTarget) < kAtTargetC;
    const std::int64_t step = still ? kQuietStepMs : kStepMs;
    // During a run a step ends at the valve timetable's next entry, which switches the valve at its time.
    const std::int64_t untilEntry =
        run_.Running() ? run_.MsUntilRunTime(NowMs(), valveTable_.NextMinutesAfter(run_.RunTimeMin())) : -1;
    return untilEntry > 0 ? std::min(step, untilEntry) : step;
}

void OvenModel::Step(std::int64_t dtMs) {
    const double seconds = static_cast<double>(dtMs) / 1000.0;
    left_ = Approach(left_, Thermostat() ? LeftSetC() : kAmbientC, seconds);
    right_ = Approach(right_, Thermostat() ? RightSetC() : kAmbientC, seconds);
    // The column sits in the left heat exchanger.
    if (fluid::FluidPath* path = StackFluidPath()) path->SetColumnTemperatureC(left_);
    if (!run_.Running()) return;
    run_.Step(NowMs(), 0, 0);
    valveTable_.Fire(run_.PreviousRunTimeMin(), run_.RunTimeMin(),
                     [this](const std::vector<double>& values) { valve_ = values.front(); });
}

void OvenModel::OnRunSignal(RunSignal signal, std::int64_t) {
    if (signal == RunSignal::Stop) {
        run_.Stop(NowMs(), 0);
        return;
    }
    if (!run_.Start(NowMs())) return;
    if (const auto* first = valveTable_.At(0)) valve_ = first->front();
}

void OvenModel::VisitState(StateVisitor& visitor) {
    GenericModule::VisitState(visitor);
    VisitTableState(*this, Table(), visitor);
    // The exchangers stay between the set points and ambient; the liquid path's model holds from 0 to 100 °C.
    const FieldRange temperature{fluid::kMinTemperatureC, fluid::kMaxTemperatureC};
    visitor.Number("leftC", left_, temperature);
    visitor.Number("rightC", right_, temperature);
}

}  // namespace ri1100::sim
