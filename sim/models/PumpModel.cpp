// The simulated HP 1100 pump; behaviour and commands in the header.
#include "sim/models/PumpModel.h"

#include <algorithm>
#include <cmath>

namespace ri1100::sim {

namespace {

constexpr double kMaxFlowMlPerMin = 10.0;
constexpr double kMaxPressureBar = 400.0;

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

std::string Percent(double value) { return value < 0 ? std::string("-1") : FormatNumber("%.1f", value); }

}  // namespace

const KeywordTable<PumpModel>& PumpModel::Table() {
    using M = PumpModel;
    using enum ValueKind;
    static const KeywordTable<M> table{
        Values<M>("PUMP", Integer, 0, 2, 1, false, "pumpCommand", &M::SwitchPump, &M::PumpCommandText,
                  &M::pumpCommand_),
        Setting<M>("FLOW", Number, 0, kMaxFlowMlPerMin, "%.3f", "setFlowMlPerMin", &M::setFlow_),
        Setting<M>("HIPR", Number, 0, kMaxPressureBar, "%.0f", "upperLimitBar", &M::setHipr_),
        Setting<M>("LOPR", Number, 0, kMaxPressureBar, "%.0f", "lowerLimitBar", &M::setLopr_),
        Setting<M>("STPT", Number, 0, kMaxRunTimeMin, "%.2f", "stopTimeMin", &M::stopTime_),
        Setting<M>("POST", Number, 0, kMaxRunTimeMin, "%.2f", "postTimeMin", &M::postTime_),
        Values<M>("COMP", Number, 0, 100, 3, true, "", &M::SetComposition, &M::SetCompositionText),
        Setting<M>("SSVA", Integer, 1, 2, "%.0f", "solventValveA", &M::ssva_),
        Setting<M>("SSVB", Integer, 1, 2, "%.0f", "solventValveB", &M::ssvb_),
        Setting<M>("MODE", Integer, 0, 9, "%.0f", "capillaryFlowMode", &M::mode_),
        Setting<M>("EC0", Integer, 0, 1, "%.0f", "contact0", &M::contact0_),
        Setting<M>("EC1", Integer, 0, 1, "%.0f", "contact1", &M::contact1_),
        Setting<M>("EC2", Integer, 0, 1, "%.0f", "contact2", &M::contact2_),
        Setting<M>("EC3", Integer, 0, 1, "%.0f", "contact3", &M::contact3_),
        Entry<M>("AT:FLOW", Number, 0, kMaxFlowMlPerMin, 1, "flowTimetable", &M::flowTable_),
        Entry<M>("AT:HIPR", Number, 0, kMaxPressureBar, 1, "upperLimitTimetable", &M::hiprTable_),
        Entry<M>("AT:COMP", Number, 0, 100, 3, "compositionTimetable", &M::compTable_, &M::AddCompositionEntry, true),
        Entry<M>("AT:EC0", Integer, 0, 1, 1, "contact0Timetable", &M::contactTable0_),
        Entry<M>("AT:EC1", Integer, 0, 1, 1, "contact1Timetable", &M::contactTable1_),
        Entry<M>("AT:EC2", Integer, 0, 1, 1, "contact2Timetable", &M::contactTable2_),
        Entry<M>("AT:EC3", Integer, 0, 1, 1, "contact3Timetable", &M::contactTable3_),
        ClearTable<M>("AT:FLOW:DEL", &M::flowTable_),
        ClearTable<M>("AT:HIPR:DEL", &M::hiprTable_),
        ClearTable<M>("AT:COMP:DEL", &M::compTable_),
        ClearTable<M>("AT:EC0:DEL", &M::contactTable0_),
        ClearTable<M>("AT:EC1:DEL", &M::contactTable1_),
        ClearTable<M>("AT:EC2:DEL", &M::contactTable2_),
        ClearTable<M>("AT:EC3:DEL", &M::contactTable3_),
        Action<M>("RUNL", &M::StartRunCommand),
        Action<M>("STOP", &M::StopRunCommand),
        Report<M>("ACT:PUMP", "pumpState", &M::PumpStateText),
        Report<M>("ACT:FLOW", "flowMlPerMin", &M::ActualFlowText),
        Reading<M>("ACT:PRES", "%.1f", "pressureBar", &M::pressure_),
        Reading<M>("ACT:STPT", "%.2f", "stopTimeMin", &M::stopTime_),
        Reading<M>("ACT:POST", "%.2f", "postTimeMin", &M::postTime_),
        Report<M>("ACT:COMP", "composition", &M::ActualCompositionText),
    };
    return table;
}

std::vector<KeywordRule> PumpModel::Keywords() { return RulesOf(Table()); }

PumpModel::PumpModel(ModuleIdentity identity) : GenericModule(std::move(identity)) {
    for (const PumpKind& kind : kPumpKinds) {
        if (ProductNumber().compare(0, 5, kind.prefix) == 0) {
            channels_ = kind.channels;
            capillary_ = kind.capillary;
        }
    }
    if (capillary_) {
        fluid::FluidSettings settings = fluid::DefaultFluidSettings();
        settings.column = Column{150.0, 0.5, 5.0};
        settings.dwellVolumeMl = 0.005;
        ownPath_ = fluid::FluidPath(settings);
        setFlow_ = 0.010;
    }
    if (channels_ < 4) setComp_.d = -1;
    if (channels_ < 3) setComp_.c = -1;
    if (channels_ < 2) setComp_.b = -1;
    comp_ = setComp_;
    targetFlow_ = setFlow_;
    UpdateNotReady();
}

std::string PumpModel::Answer(const Command& command, std::string& answer) {
    return AnswerFrom(*this, Table(), command, answer);
}

void PumpModel::AfterCommand() {
    ApplyTimetables();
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
    return onSinceMs_ >= 0 && NowMs() - onSinceMs_ < kInitialiseMs ? 3 : 1;
}

const fluid::FluidPath& PumpModel::Path() const {
    const fluid::FluidPath* shared = StackFluidPath();
    return shared != nullptr ? *shared : ownPath_;
}

fluid::FluidPath& PumpModel::Path() {
    fluid::FluidPath* shared = StackFluidPath();
    return shared != nullptr ? *shared : ownPath_;
}

double PumpModel::SettledPressureBar() const {
    const double flow = pumpCommand_ == 1 ? targetFlow_ : 0.0;
    const fluid::FluidPath& path = Path();
    const double viscosity =
        fluid::MixtureViscosityCp(Composition(), path.Settings().solvents, path.ColumnTemperatureC());
    return BackPressureBar(flow, viscosity, path.Settings().column);
}

// The whole path holds what the pump delivers: nothing moves through it any more.
bool PumpModel::PathSettled() const {
    const fluid::FluidPath& path = Path();
    auto same = [](const std::array<double, 4>& a, const std::array<double, 4>& b) {
        for (std::size_t i = 0; i < 4; ++i)
            if (std::abs(a[i] - b[i]) > 1e-6) return false;
        return true;
    };
    std::array<double, 4> delivered = Composition();
    double total = 0;
    for (double& share : delivered) total += share = std::max(0.0, share);
    if (total > 0)
        for (double& share : delivered) share *= 100.0 / total;
    return same(path.CompositionAtColumnInlet(), delivered) && same(path.CompositionInColumn(), delivered) &&
           same(path.CompositionAtDetector(), delivered);
}

bool PumpModel::Settled() const {
    const bool atFlow = std::abs(flow_ - targetFlow_) < 1e-9;
    return atFlow && atFlowSinceMs_ >= 0 && NowMs() - atFlowSinceMs_ >= kSettleMs;
}

long PumpModel::NotReadyWord() const {
    if (pumpCommand_ != 1) return kNotReadyPumpOff;
    if (PumpState() == 3) return kNotReadyInitialising;
    return Settled() ? 0 : kNotReadyWaitPressure;
}

std::string PumpModel::StateWords() const {
    return std::string(RunPhaseWord(run_.Phase())) + (NotReadyWord() != 0 ? ", NOT_READY, " : ", READY, ") +
           ErrorWord();
}

const double* PumpModel::ContactField(int index) const {
    switch (index) {
    case 0:
        return &contact0_;
    case 1:
        return &contact1_;
    case 2:
        return &contact2_;
    default:
        return &contact3_;
    }
}

double PumpModel::LastTimetableMinutes() const {
    double last = 0;
    for (const Timetable* table :
         {&flowTable_, &hiprTable_, &compTable_, &contactTable0_, &contactTable1_, &contactTable2_, &contactTable3_})
        last = std::max(last, table->LastMinutes());
    return last;
}

std::int64_t PumpModel::MaxStepMs() const {
    const double target = pumpCommand_ == 1 && PumpState() == 1 ? targetFlow_ : 0.0;
    const bool steady = std::abs(flow_ - target) < 1e-9 && (pumpCommand_ != 1 || (PumpState() == 1 && Settled()));
    if (!steady || (flow_ > 0 && !PathSettled())) return kStepMs;
    // A run follows its timetables closely; past the last entry only the run clock's own ends matter.
    if (run_.Running() && run_.RunTimeMin() < LastTimetableMinutes()) return kStepMs;
    const std::int64_t change = run_.MsToNextChange(NowMs(), stopTime_, postTime_);
    return change < 0 ? kQuietStepMs : std::clamp<std::int64_t>(change, 1, kQuietStepMs);
}

void PumpModel::Step(std::int64_t dtMs) {
    const std::int64_t now = NowMs();
    const bool wasRunning = run_.Running();
    run_.Step(now, stopTime_, postTime_);
    if (wasRunning) {
        const Timetable* tables[] = {&contactTable0_, &contactTable1_, &contactTable2_, &contactTable3_};
        for (int contact = 0; contact < 4; ++contact) {
            double& field = *ContactField(contact);
            tables[contact]->Fire(run_.PreviousRunTimeMin(), run_.RunTimeMin(),
                                  [&](const std::vector<double>& values) { field = values.front(); });
        }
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

    fluid::FluidPath& path = Path();
    path.Step(dtMs, flow_, Composition());
    pressure_ = flow_ > 0 ? ripple_.Apply(path.BackPressureBar(), flow_, now) : 0.0;
    CheckLimits();
}

void PumpModel::CheckLimits() {
    if (pumpCommand_ != 1) return;
    int number = 0;
    if (pressure_ > hipr_)
        number = 2014;
    else if (lopr_ > 0 && Settled() && pressure_ < lopr_)
        number = 2015;
    if (number == 0) return;
    RaiseError(number);
    pumpCommand_ = 0;
    flow_ = 0;
    pressure_ = 0;
    atFlowSinceMs_ = -1;
    if (run_.Running()) SignalRun(RunSignal::Stop);
}

void PumpModel::ApplyTimetables() {
    if (!run_.Running()) {
        targetFlow_ = setFlow_;
        hipr_ = setHipr_;
        lopr_ = setLopr_;
        comp_ = setComp_;
        return;
    }
    const double time = run_.RunTimeMin();
    targetFlow_ = flowTable_.Interpolate(time, 0, setFlow_);
    hipr_ = hiprTable_.Interpolate(time, 0, setHipr_);
    lopr_ = setLopr_;
    comp_.b = compTable_.Interpolate(time, 0, setComp_.b);
    comp_.c = compTable_.Interpolate(time, 1, setComp_.c);
    comp_.d = compTable_.Interpolate(time, 2, setComp_.d);
}

void PumpModel::StartRun() {
    if (!run_.Start(NowMs())) return;
    const Timetable* tables[] = {&contactTable0_, &contactTable1_, &contactTable2_, &contactTable3_};
    for (int contact = 0; contact < 4; ++contact) {
        if (const auto* first = tables[contact]->At(0)) *ContactField(contact) = first->front();
    }
    ApplyTimetables();
}

void PumpModel::StopRun() {
    if (run_.Stop(NowMs(), postTime_)) ApplyTimetables();
}

void PumpModel::OnRunSignal(RunSignal signal, std::int64_t) {
    if (signal == RunSignal::Start)
        StartRun();
    else
        StopRun();
    UpdateNotReady();
}

void PumpModel::VisitState(StateVisitor& visitor) {
    GenericModule::VisitState(visitor);
    VisitTableState(*this, Table(), visitor);
    visitor.Number("setCompositionB", setComp_.b);
    visitor.Number("setCompositionC", setComp_.c);
    visitor.Number("setCompositionD", setComp_.d);
    visitor.Integer("onSinceMs", onSinceMs_);
    visitor.Integer("atFlowSinceMs", atFlowSinceMs_);
    visitor.Number("targetFlowMlPerMin", targetFlow_);
    visitor.Number("upperLimitNowBar", hipr_);
    visitor.Number("lowerLimitNowBar", lopr_);
    visitor.Number("compositionB", comp_.b);
    visitor.Number("compositionC", comp_.c);
    visitor.Number("compositionD", comp_.d);
    visitor.Number("flowMlPerMin", flow_);
    visitor.Number("pressureBar", pressure_);
}

// --- Named behaviour of the table's rows ---

std::string PumpModel::SwitchPump(const std::vector<double>& values) {
    const double command = values.front();
    if (command == 1 && pumpCommand_ != 1) {
        onSinceMs_ = NowMs();
        ClearError();
    }
    pumpCommand_ = command;
    return {};
}

std::string PumpModel::CheckComposition(std::array<double, 3>& values) const {
    static constexpr const char* kChannel[] = {"B", "C", "D"};
    double sum = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const bool fitted = static_cast<int>(i) + 2 <= channels_;
        if (values[i] == -1 || (!fitted && values[i] == 0)) {
            values[i] = -1;
            continue;
        }
        if (!fitted) return std::string("channel ") + kChannel[i] + " is not fitted";
        sum += values[i];
    }
    if (sum > 100.0 + 1e-9) return "B, C and D add up to " + FormatNumber("%g", sum) + ", more than 100";
    return {};
}

std::string PumpModel::SetComposition(const std::vector<double>& values) {
    std::array<double, 3> percent{values[0], values[1], values[2]};
    std::string reason = CheckComposition(percent);
    if (reason.empty()) setComp_ = {percent[0], percent[1], percent[2]};
    return reason;
}

std::string PumpModel::AddCompositionEntry(const std::vector<double>& values) {
    std::array<double, 3> percent{values[1], values[2], values[3]};
    std::string reason = CheckComposition(percent);
    if (reason.empty()) compTable_.Set(values[0], {percent[0], percent[1], percent[2]});
    return reason;
}

std::string PumpModel::StartRunCommand(const std::vector<double>&) {
    SignalRun(RunSignal::Start);
    return {};
}

std::string PumpModel::StopRunCommand(const std::vector<double>&) {
    SignalRun(RunSignal::Stop);
    return {};
}

std::string PumpModel::PumpCommandText() const { return FormatNumber("%.0f", pumpCommand_); }

std::string PumpModel::PumpStateText() const { return std::to_string(PumpState()); }

std::string PumpModel::ActualFlowText() const {
    return capillary_ ? FormatNumber("%.1f", flow_ * 1000.0) : FormatNumber("%.3f", flow_);
}

std::string PumpModel::ActualCompositionText() const {
    const auto percent = Composition();
    std::string values;
    for (std::size_t channel = 0; channel < 4; ++channel)
        values += (channel > 0 ? "," : "") + Percent(percent[channel]);
    return values;
}

std::string PumpModel::SetCompositionText() const {
    return Percent(setComp_.b) + "," + Percent(setComp_.c) + "," + Percent(setComp_.d);
}

}  // namespace ri1100::sim
