// The simulated HP 1100 variable wavelength detector; behaviour and commands in the header.
#include "sim/models/UVDetectorModel.h"

#include <algorithm>
#include <cmath>

#include "sim/Sample.h"

namespace ri1100::sim {

namespace {

// Goes to optics::Noise together with the clock's milliseconds, so two readings within the same
// millisecond pass identical arguments.
constexpr std::uint64_t kNoiseSeed = 1314;

}  // namespace

// One table supplies the keyword rules, answers the commands and is walked when state is visited,
// so an entry added here reaches all three. It is built on the first call and shared by every
// detector, which is why entries hold member pointers and no values.
const KeywordTable<UVDetectorModel>& UVDetectorModel::Table() {
    using M = UVDetectorModel;
    using enum ValueKind;
    static const KeywordTable<M> table{
        Values<M>("LAMP", Integer, 0, 1, 1, false, "", &M::SwitchLamp, &M::LampText),
        Report<M>("ACT:LAMP", "lamp", &M::LampText),
        Setting<M>("SIG1", Integer, 190, 600, "%.0f", "wavelengthNm", &M::wavelength_),
        Setting<M>("PKWD", Integer, 0, 7, "%.0f", "responseCode", &M::responseCode_),
        Setting<M>("AAT1", Integer, 0, 12, "%.0f", "attenuationCode", &M::attenuationCode_),
        Setting<M>("AZE1", Integer, 0, 100, "%.0f", "zeroPercent", &M::zeroPercent_),
        Action<M>("PREP", &M::BalanceCommand),
        Report<M>("ACT:SIG1", "absorbanceMau", &M::SignalText),
    };
    return table;
}

std::vector<KeywordRule> UVDetectorModel::Keywords() { return RulesOf(Table()); }

UVDetectorModel::UVDetectorModel(ModuleIdentity identity) : GenericModule(std::move(identity)) {
    // No command or settling has run yet, so the lamp-off word must be set here for a new module
    // to start as not ready.
    SetNotReady(NotReadyWord());
}

std::string UVDetectorModel::Answer(const Command& command, std::string& answer) {
    return AnswerFrom(*this, Table(), command, answer);
}

std::string UVDetectorModel::SwitchLamp(const std::vector<double>& values) {
    lamp_.Switch(values.front() == 1, NowMs());
    // Clearing the flag makes Step balance again once the lamp is relit; otherwise the zero from
    // before the switch-off would stay in use.
    if (!lamp_.On()) balanced_ = false;
    return {};
}

std::string UVDetectorModel::LampText() const { return lamp_.On() ? "1" : "0"; }

std::string UVDetectorModel::BalanceCommand(const std::vector<double>&) {
    // Without light the balance waits for the lamp to ignite.
    if (lamp_.Lit(NowMs()))
        BalanceNow();
    else
        balanced_ = false;
    return {};
}

// Makes the cell's present solvent fractions the reference that AbsorbanceMau subtracts, and
// restarts both the drift's reference time and the kBalanceMs not-ready period.
void UVDetectorModel::BalanceNow() {
    balance_.fractions = cell_.fractions;
    balance_.atMs = NowMs();
    balanceUntilMs_ = NowMs() + kBalanceMs;
    balanced_ = true;
}

std::string UVDetectorModel::SignalText() const { return FormatNumber("%.4f", AbsorbanceMau()); }

// Adds up compounds and the solvent's difference from the balance in AU, then multiplies by 1000
// for mAU. Drift and noise are added after that because they are already in mAU.
double UVDetectorModel::AbsorbanceMau() const {
    if (!lamp_.Lit(NowMs())) return 0.0;
    const double nm = wavelength_;
    const auto& compounds = sample::Compounds();
    double au = 0;
    // Stops at the shorter list, so a cell without concentrations yet contributes no compound
    // absorbance.
    for (std::size_t i = 0; i < compounds.size() && i < cell_.ugPerMl.size(); ++i)
        au += compounds[i].AbsorptivityAt(nm) * cell_.ugPerMl[i];
    au += optics::OrganicAbsorbanceAu(cell_.fractions, nm) - optics::OrganicAbsorbanceAu(balance_.fractions, nm);
    // Noise falls with the square root of the response time: code 4 (1 s) leaves it unscaled, code
    // 7 (8 s) divides it by about 2.8, and code 0 (0.06 s) multiplies it by about 4.1.
    const double noise =
        optics::kNoiseMau / std::sqrt(ResponseS()) * optics::Noise(kNoiseSeed, static_cast<std::uint64_t>(NowMs()));
    return 1000.0 * au + optics::DriftMau(NowMs(), lamp_.LitSinceMs(), balance_.atMs) + noise;
}

// Lamp off and ignition are each reported alone, while warm-up and balancing combine. Just after
// ignition the automatic balance gives 0x400 | 0x100 = 0x500, then 0x400 until the warm-up ends,
// then 0.
long UVDetectorModel::NotReadyWord() const {
    const std::int64_t now = NowMs();
    if (!lamp_.On()) return kNotReadyLampOff;
    if (lamp_.Igniting(now)) return kNotReadyIgnition;
    long word = lamp_.WarmingUp(now) ? kNotReadyWarmUp : 0;
    if (balanceUntilMs_ > now) word |= kNotReadyBalancing;
    return word;
}

std::string UVDetectorModel::StateWords() const {
    return std::string(run_.Running() ? "RUN" : "PRERUN") + (NotReadyWord() != 0 ? ", NOT_READY, " : ", READY, ") +
           ErrorWord();
}

// Shortens the step to the nearest lamp change or end of balance, so that neither falls inside a
// longer step. The bands in the flow path limit it only while there is light to measure them.
std::int64_t UVDetectorModel::MaxStepMs() const {
    std::int64_t step = kQuietStepMs;
    if (const std::int64_t lamp = lamp_.MsToNextChange(NowMs()); lamp > 0) step = std::min(step, lamp);
    if (balanceUntilMs_ > NowMs()) step = std::min(step, balanceUntilMs_ - NowMs());
    if (const fluid::FluidPath* path = StackFluidPath(); path != nullptr && lamp_.Lit(NowMs())) {
        if (const std::int64_t bands = path->DetectorStepMs(); bands > 0) step = std::min(step, bands);
    }
    return std::max<std::int64_t>(1, step);
}

// The cell follows the liquid even in the dark. It is updated before the balance, so an automatic
// zero uses the liquid as it stands after this step.
void UVDetectorModel::Step(std::int64_t dtMs) {
    if (const fluid::FluidPath* path = StackFluidPath()) cell_.Follow(*path, ResponseS(), dtMs);
    if (lamp_.Lit(NowMs()) && !balanced_) BalanceNow();
}

void UVDetectorModel::OnRunSignal(RunSignal signal, std::int64_t nowMs) {
    if (signal == RunSignal::Start)
        run_.Start(nowMs);
    else
        run_.Stop(nowMs, 0);
}

void UVDetectorModel::VisitState(StateVisitor& visitor) {
    GenericModule::VisitState(visitor);
    VisitTableState(*this, Table(), visitor);
    lamp_.Visit(visitor);
    balance_.Visit(visitor);
    cell_.Visit(visitor);
    // The lower bound is -1 because that is the value before the first balance.
    visitor.Integer("balanceUntilMs", balanceUntilMs_, -1, kMaxSimulationMs);
    visitor.Flag("balanced", balanced_);
}

}  // namespace ri1100::sim
