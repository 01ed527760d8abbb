// The simulated HP 1100 pump; behaviour and commands in the header.
#include "sim/models/PumpModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ri1100::sim {

namespace {

// These two bounds serve both the command table and the ranges in VisitState, so a change here
// moves both together.
constexpr double kMaxFlowMlPerMin = 10.0;
constexpr double kMaxPressureBar = 400.0;

// Liquid in the path that differs from the delivered one by less than this (percent) is the same liquid; up to
// kNearlySettledPercent the rest of a change leaves the path in slow steps.
constexpr double kSettledPercent = 1e-6;
constexpr double kNearlySettledPercent = 0.5;
// What an interpolated value may change by in one step: a part of the flow, bar, percent.
constexpr double kFlowChangePerStep = 1e-3;
// Floor for the relative flow change. With a target of 0 the part kFlowChangePerStep * targetFlow_
// would be 0 and allow no time at all; the floor takes over below 0.001 ml/min.
constexpr double kMinFlowChangeMlPerMin = 1e-6;
constexpr double kLimitChangeBarPerStep = 0.5;
constexpr double kCompositionChangePerStep = 0.05;

// What differs between the pumps sharing this class. A pump row added to the model table needs a
// row here too, or it keeps the field defaults of four channels and no capillary path.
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

// A channel not in use is written as a bare "-1", without the decimal that real percentages carry.
std::string Percent(double value) { return value < 0 ? std::string("-1") : FormatNumber("%.1f", value); }

}  // namespace

const KeywordTable<PumpModel>& PumpModel::Table() {
    using M = PumpModel;
    using enum ValueKind;
    // The rows hold member pointers, not values, so one table serves every pump instance. Flow,
    // pressure limits and composition are stored in the set... fields; ApplyTimetables derives the
    // values in force from them.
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

// The kind has to be known before anything else is set, because the path, the default flow and the
// channels in use all depend on it.
PumpModel::PumpModel(ModuleIdentity identity) : GenericModule(std::move(identity)) {
    for (const PumpKind& kind : kPumpKinds) {
        // Compares exactly five characters, so each prefix in kPumpKinds must be five long;
        // "G1312A" matches "G1312".
        if (ProductNumber().compare(0, 5, kind.prefix) == 0) {
            channels_ = kind.channels;
            capillary_ = kind.capillary;
        }
    }
    if (capillary_) {
        ownPath_ = fluid::FluidPath(PathSettings(fluid::DefaultFluidSettings()));
        // The general default of 1.0 ml/min is replaced by 0.010 ml/min, which is 10 µl/min.
        setFlow_ = 0.010;
    }
    // Unfitted channels are marked from the last one down. A binary pump has channels_ = 2, so D
    // and C become -1 while B stays 0, and Composition() gives 100, 0, -1, -1.
    if (channels_ < 4) setComp_.d = -1;
    if (channels_ < 3) setComp_.c = -1;
    if (channels_ < 2) setComp_.b = -1;
    // The active values are copied only after the settings are adjusted for the pump kind;
    // otherwise they would hold the field defaults until the first command or step.
    comp_ = setComp_;
    targetFlow_ = setFlow_;
    UpdateNotReady();
}

std::string PumpModel::Answer(const Command& command, std::string& answer) {
    return AnswerFrom(*this, Table(), command, answer);
}

void PumpModel::AfterCommand() {
    // Carries a changed setting into the active values at once, without waiting for the next step.
    // It comes before the not-ready word because Settled() compares the flow with the new target.
    ApplyTimetables();
    UpdateNotReady();
}

std::array<double, 4> PumpModel::Composition() const {
    const double b = comp_.b, c = comp_.c, d = comp_.d;
    // A takes what the other channels leave. An unused channel counts as 0 here: with B = 30 and C
    // = D = -1, A is 70, where adding the raw -1 values would give 72.
    const double a = 100.0 - std::max(0.0, b) - std::max(0.0, c) - std::max(0.0, d);
    return {a, b < 0 ? -1 : b, c < 0 ? -1 : c, d < 0 ? -1 : d};
}

int PumpModel::PumpState() const {
    if (pumpCommand_ == 0) return 0;
    if (pumpCommand_ == 2) return 2;
    // Initialising is not stored but worked out from the clock. Switched on at 5000 ms, the pump
    // reports 3 up to 6999 ms and 1 from 7000 ms.
    return onSinceMs_ >= 0 && NowMs() - onSinceMs_ < kInitialiseMs ? 3 : 1;
}

const fluid::FluidPath& PumpModel::Path() const {
    // The stack's path is asked for on each call and not cached, so the pump's own path is used
    // only while there is no shared one.
    const fluid::FluidPath* shared = StackFluidPath();
    return shared != nullptr ? *shared : ownPath_;
}

fluid::FluidPath& PumpModel::Path() {
    fluid::FluidPath* shared = StackFluidPath();
    return shared != nullptr ? *shared : ownPath_;
}

fluid::FluidSettings PumpModel::PathSettings(const fluid::FluidSettings& configured) const {
    return capillary_ ? fluid::CapillaryFluidSettings(configured) : configured;
}

double PumpModel::SettledPressureBar() const {
    // Uses the target flow, not the ramping flow_, so the result already holds while the pump is
    // still initialising or speeding up. Off and standby count as no flow.
    const double flow = pumpCommand_ == 1 ? targetFlow_ : 0.0;
    const fluid::FluidPath& path = Path();
    const double viscosity =
        fluid::MixtureViscosityCp(Composition(), path.Settings().solvents, path.ColumnTemperatureC());
    return BackPressureBar(flow, viscosity, path.Settings().column);
}

// The flow must match its target and have done so for kSettleMs without a break. Reached at 12000
// ms, it counts as settled from 13000 ms; Step resets the time stamp when the flow leaves the
// target.
bool PumpModel::Settled() const {
    const bool atFlow = std::abs(flow_ - targetFlow_) < 1e-9;
    return atFlow && atFlowSinceMs_ >= 0 && NowMs() - atFlowSinceMs_ >= kSettleMs;
}

long PumpModel::NotReadyWord() const {
    // The first cause found is the only one reported. Standby gives the pump-off bit as well,
    // since only command 1 delivers flow.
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
    // Index 3 and any index outside 0 to 3 end up here, so the result is never null.
    default:
        return &contact3_;
    }
}

double PumpModel::LastTimetableMinutes() const {
    // Starting from 0 keeps the result from going negative. Without an entry past minute 0,
    // MaxStepMs therefore skips the timetable limit altogether.
    double last = 0;
    for (const Timetable* table :
         {&flowTable_, &hiprTable_, &compTable_, &contactTable0_, &contactTable1_, &contactTable2_, &contactTable3_})
        last = std::max(last, table->LastMinutes());
    return last;
}

std::int64_t PumpModel::MaxStepMs() const {
    // Must stay the same expression as the target in Step; otherwise the pump could be taken for
    // steady while Step still ramps the flow.
    const double target = pumpCommand_ == 1 && PumpState() == 1 ? targetFlow_ : 0.0;
    // A pump that is off or in standby is steady once its flow is 0. One that is on must also have
    // finished initialising and settling.
    const bool steady = std::abs(flow_ - target) < 1e-9 && (pumpCommand_ != 1 || (PumpState() == 1 && Settled()));
    if (!steady) return kStepMs;
    std::int64_t step = kQuietStepMs;
    // The check for flow also protects PathStepMs, which divides by flow_.
    if (flow_ > 0) step = std::min(step, PathStepMs());
    // A run follows its timetables; past the last entry only the run clock's own ends matter.
    if (run_.Running() && run_.RunTimeMin() < LastTimetableMinutes()) step = std::min(step, TimetableStepMs());
    const std::int64_t change = run_.MsToNextChange(NowMs(), stopTime_, postTime_);
    if (change >= 0) step = std::min(step, change);
    // A change that is due now gives 0; the lower bound of 1 ms keeps the clock moving.
    return std::clamp<std::int64_t>(step, 1, kQuietStepMs);
}

std::int64_t PumpModel::PathStepMs() const {
    const fluid::FluidPath& path = Path();
    const double difference = path.DifferencePercent(Composition());
    if (difference <= kSettledPercent) return kQuietStepMs;
    if (difference <= kNearlySettledPercent) return kSlowStepMs;
    // The time the flow needs to fill one parcel, kept within the step limits. A parcel of 0.01 ml
    // takes 0.01 min, or 600 ms, at 1 ml/min.
    return std::clamp<std::int64_t>(MinutesToMs(path.ParcelVolumeMl() / flow_), kStepMs, kSlowStepMs);
}

std::int64_t PumpModel::TimetableStepMs() const {
    const double time = run_.RunTimeMin();
    double nextEntryMin = std::numeric_limits<double>::infinity();
    for (const Timetable* table :
         {&flowTable_, &hiprTable_, &compTable_, &contactTable0_, &contactTable1_, &contactTable2_, &contactTable3_})
        nextEntryMin = std::min(nextEntryMin, table->NextMinutesAfter(time));
    std::int64_t step = kQuietStepMs;
    // This distance is not raised to kStepMs, so a step may be shorter than 100 ms in order to end
    // on the entry. Zero or negative distances are ignored.
    if (const std::int64_t untilEntry = run_.MsUntilRunTime(NowMs(), nextEntryMin); untilEntry > 0) step = untilEntry;

    // The minutes over which each interpolated value changes by its allowed part.
    double minutes = std::numeric_limits<double>::infinity();
    // A flat stretch sets no limit; among sloping values the fastest decides. A flow rising by 0.1
    // ml/min per minute at a target of 1.0 may change by 0.001, which takes 0.01 min or 600 ms.
    auto limit = [&](double slopePerMin, double change) {
        if (slopePerMin != 0) minutes = std::min(minutes, change / std::abs(slopePerMin));
    };
    limit(flowTable_.SlopePerMin(time, 0, setFlow_),
          std::max(kFlowChangePerStep * targetFlow_, kMinFlowChangeMlPerMin));
    limit(hiprTable_.SlopePerMin(time, 0, setHipr_), kLimitChangeBarPerStep);
    // Columns 0, 1 and 2 are B, C and D, the order in which AddCompositionEntry stores them. A
    // gradient of 3 percent per minute allows 0.05 / 3 min, about one second.
    limit(compTable_.SlopePerMin(time, 0, setComp_.b), kCompositionChangePerStep);
    limit(compTable_.SlopePerMin(time, 1, setComp_.c), kCompositionChangePerStep);
    limit(compTable_.SlopePerMin(time, 2, setComp_.d), kCompositionChangePerStep);
    // With nothing changing, minutes is still infinite and must not be converted to whole
    // milliseconds. The lower bound applies to the slope limit alone, so a nearer entry still
    // wins.
    if (std::isfinite(minutes)) step = std::min(step, std::clamp(MinutesToMs(minutes), kStepMs, kSlowStepMs));
    return step;
}

// The order matters: the run clock moves first, then the timetables give the new targets, the flow
// ramps, the path takes in that flow, and only then are pressure and limits worked out.
void PumpModel::Step(std::int64_t dtMs) {
    const std::int64_t now = NowMs();
    // Read before the clock moves, so contact entries in the last stretch of a run still fire when
    // this very step ends it.
    const bool wasRunning = run_.Running();
    run_.Step(now, stopTime_, postTime_);
    if (wasRunning) {
        const Timetable* tables[] = {&contactTable0_, &contactTable1_, &contactTable2_, &contactTable3_};
        for (int contact = 0; contact < 4; ++contact) {
            double& field = *ContactField(contact);
            // Contacts switch at their entries and are not interpolated. Firing writes the same
            // fields as the EC0 to EC3 settings, so the switched state remains after the run.
            tables[contact]->Fire(run_.PreviousRunTimeMin(), run_.RunTimeMin(),
                                  [&](const std::vector<double>& values) { field = values.front(); });
        }
    }
    ApplyTimetables();

    const double target = pumpCommand_ == 1 && PumpState() == 1 ? targetFlow_ : 0.0;
    // The largest flow change in this step: 100 ms allows 0.1 ml/min, so going from 0 to 1.0 takes
    // ten such steps. The min and max below stop the ramp exactly on the target.
    const double step = kFlowRampPerSecond * static_cast<double>(dtMs) / 1000.0;
    if (flow_ < target)
        flow_ = std::min(target, flow_ + step);
    else
        flow_ = std::max(target, flow_ - step);
    // A timetable's slow flow change is followed step by step, so the pump stays "at flow" through it.
    const bool atFlow = std::abs(flow_ - targetFlow_) < 1e-9;
    // Only the first step at the target sets the stamp; refreshing it each time would keep
    // Settled() from ever becoming true.
    if (atFlow && atFlowSinceMs_ < 0) atFlowSinceMs_ = now;
    if (!atFlow) atFlowSinceMs_ = -1;

    fluid::FluidPath& path = Path();
    // The path is stepped before its back pressure is read, so the pressure belongs to the liquid
    // and flow of this step.
    path.Step(dtMs, flow_, Composition());
    // Without flow the ripple is left out and the pressure is exactly 0.
    pressure_ = flow_ > 0 ? ripple_.Apply(path.BackPressureBar(), flow_, now) : 0.0;
    CheckLimits();
}

// The upper limit counts whenever the pump is on, even during the ramp. The lower one waits for
// Settled(), or each start from zero pressure would trip it.
void PumpModel::CheckLimits() {
    if (pumpCommand_ != 1) return;
    int number = 0;
    if (pressure_ > hipr_)
        number = 2014;
    else if (lopr_ > 0 && Settled() && pressure_ < lopr_)
        number = 2015;
    if (number == 0) return;
    RaiseError(number);
    // Switching off here makes the next check return early, so one violation raises one error. The
    // flow drops to 0 at once instead of ramping down.
    pumpCommand_ = 0;
    flow_ = 0;
    pressure_ = 0;
    atFlowSinceMs_ = -1;
    // Sent last, when the pump already shows its switched-off state to whatever handles the
    // signal.
    if (run_.Running()) SignalRun(RunSignal::Stop);
}

// The single place where settings become the values in force. Outside a run they are copied;
// during a run they are the starting point of the interpolation and are not overwritten, which is
// how the initial conditions return afterwards.
void PumpModel::ApplyTimetables() {
    if (!run_.Running()) {
        targetFlow_ = setFlow_;
        hipr_ = setHipr_;
        lopr_ = setLopr_;
        comp_ = setComp_;
        return;
    }
    const double time = run_.RunTimeMin();
    // With a set flow of 1.0 and one entry of 2.0 at 10 min, the target at 5 min is 1.5 ml/min.
    targetFlow_ = flowTable_.Interpolate(time, 0, setFlow_);
    hipr_ = hiprTable_.Interpolate(time, 0, setHipr_);
    // The lower limit has no timetable, so the setting applies throughout.
    lopr_ = setLopr_;
    // Only B, C and D are interpolated; A follows in Composition(), so the four always make up 100
    // percent together.
    comp_.b = compTable_.Interpolate(time, 0, setComp_.b);
    comp_.c = compTable_.Interpolate(time, 1, setComp_.c);
    comp_.d = compTable_.Interpolate(time, 2, setComp_.d);
}

void PumpModel::StartRun() {
    if (!run_.Start(NowMs())) return;
    const Timetable* tables[] = {&contactTable0_, &contactTable1_, &contactTable2_, &contactTable3_};
    for (int contact = 0; contact < 4; ++contact) {
        // Contact entries at run time 0 are applied here, as the run starts; Step fires the
        // entries for the stretches of run time that follow.
        if (const auto* first = tables[contact]->At(0)) *ContactField(contact) = first->front();
    }
    ApplyTimetables();
}

void PumpModel::StopRun() {
    // The post time goes to the run clock, and the active values are refreshed only if the clock
    // accepted the stop.
    if (run_.Stop(NowMs(), postTime_)) ApplyTimetables();
}

void PumpModel::OnRunSignal(RunSignal signal, std::int64_t) {
    // Any signal other than Start ends the run. RUNL and STOP merely send signals; the run itself
    // changes here.
    if (signal == RunSignal::Start)
        StartRun();
    else
        StopRun();
    UpdateNotReady();
}

void PumpModel::VisitState(StateVisitor& visitor) {
    // The base class and the table's fields come first; what follows is state that the table
    // doesn't cover in full. Active values are visited beside the settings because they differ
    // during a run.
    GenericModule::VisitState(visitor);
    VisitTableState(*this, Table(), visitor);
    // The ranges of the commands that set these (or that they follow).
    const FieldRange percent{0, 100, false, true};
    const FieldRange flow{0, kMaxFlowMlPerMin};
    const FieldRange limit{0, kMaxPressureBar};
    visitor.Number("setCompositionB", setComp_.b, percent);
    visitor.Number("setCompositionC", setComp_.c, percent);
    visitor.Number("setCompositionD", setComp_.d, percent);
    visitor.Moment("onSinceMs", onSinceMs_);
    visitor.Moment("atFlowSinceMs", atFlowSinceMs_);
    visitor.Number("targetFlowMlPerMin", targetFlow_, flow);
    visitor.Number("upperLimitNowBar", hipr_, limit);
    visitor.Number("lowerLimitNowBar", lopr_, limit);
    visitor.Number("compositionB", comp_.b, percent);
    visitor.Number("compositionC", comp_.c, percent);
    visitor.Number("compositionD", comp_.d, percent);
    visitor.Number("flowMlPerMin", flow_, flow);
    visitor.Number("pressureBar", pressure_, {0, kAnyNumber});
}

// --- Named behaviour of the table's rows ---

std::string PumpModel::SwitchPump(const std::vector<double>& values) {
    const double command = values.front();
    // Only a change to 1 restarts initialisation and clears the error. Repeating PUMP 1 on a
    // running pump does neither, while going from standby to on does both.
    if (command == 1 && pumpCommand_ != 1) {
        onSinceMs_ = NowMs();
        ClearError();
    }
    pumpCommand_ = command;
    return {};
}

// Besides checking, this rewrites the array so that unfitted channels hold -1. An empty result
// means accepted, and callers store the values only then.
std::string PumpModel::CheckComposition(std::array<double, 3>& values) const {
    static constexpr const char* kChannel[] = {"B", "C", "D"};
    double sum = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Index 0 is B, which needs two channels; C needs three and D four.
        const bool fitted = static_cast<int>(i) + 2 <= channels_;
        // A 0 for an unfitted channel is accepted as not in use: 40,0,0 on a binary pump becomes
        // 40,-1,-1, while 40,10,0 is refused because of C.
        if (values[i] == -1 || (!fitted && values[i] == 0)) {
            values[i] = -1;
            continue;
        }
        if (!fitted) return std::string("channel ") + kChannel[i] + " is not fitted";
        sum += values[i];
    }
    // The small margin keeps rounding in the sum from refusing parts that add up to exactly 100.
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
    // values[0] is the run time here, so the percentages start one place later than in
    // SetComposition.
    std::array<double, 3> percent{values[1], values[2], values[3]};
    std::string reason = CheckComposition(percent);
    if (reason.empty()) compTable_.Set(values[0], {percent[0], percent[1], percent[2]});
    return reason;
}

std::string PumpModel::StartRunCommand(const std::vector<double>&) {
    // Goes through the signal instead of calling StartRun directly, because the run belongs to the
    // whole stack.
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
    // The capillary pump reports µl/min: 0.010 ml/min is written as "10.0", where the other pumps
    // would write "0.010".
    return capillary_ ? FormatNumber("%.1f", flow_ * 1000.0) : FormatNumber("%.3f", flow_);
}

std::string PumpModel::ActualCompositionText() const {
    // Reports the composition in force, with A worked out. A binary pump at 30 percent B gives
    // "70.0,30.0,-1,-1".
    const auto percent = Composition();
    std::string values;
    for (std::size_t channel = 0; channel < 4; ++channel)
        values += (channel > 0 ? "," : "") + Percent(percent[channel]);
    return values;
}

std::string PumpModel::SetCompositionText() const {
    // Reports the settings, not the running gradient, and leaves A out to match the three values
    // COMP takes.
    return Percent(setComp_.b) + "," + Percent(setComp_.c) + "," + Percent(setComp_.d);
}

}  // namespace ri1100::sim
