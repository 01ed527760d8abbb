// The simulated HP 1100 autosampler; behaviour and commands in the header.
#include "sim/models/AutosamplerModel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "sim/FluidPath.h"

namespace ri1100::sim {

namespace {

// Maps the first five characters of a product number to the type that selects the command table.
// The suffix letter is ignored, so "G1313A" and any other G1313 variant give type 0.
struct SamplerKind {
    const char* prefix;
    int type;
};
// Types 0, 1 and 3 choose a vial by one number, types 2 and 4 by a four-part position. Each type
// but 0 gets the thermostat commands, and type 3 has its own speed commands that start at 1
// instead of 10.
constexpr SamplerKind kSamplerKinds[] = {
    {"G1313", 0}, {"G1329", 1}, {"G1327", 1}, {"G1367", 2}, {"G1389", 3}, {"G1377", 4},
};

constexpr double kMaxVolumeUl = 100.0;
constexpr double kMaxNeedleOffsetMm = 30.0;
constexpr double kMinSpeedUlPerMin = 10.0, kMinMicroSpeedUlPerMin = 1.0, kMaxSpeedUlPerMin = 1000.0;
constexpr double kMinSampleC = 4.0, kMaxSampleC = 40.0;
constexpr double kPassThrough = 1e9;   // values the sampler takes as the method holds them
constexpr double kMaxLocation = 99.0;  // plate location parts, rows and columns
constexpr double kMaxPlateLengthMm = 1000.0;
constexpr std::size_t kMaxPlateNameLength = 24;

// Injector program steps, as kept in the program's table.
constexpr double kStepEquilibrate = 1, kStepWash = 2, kStepDraw = 3;

// A plate location without a plate.
constexpr double kNoPlate = -1;

// Tables keyed by a plain number (an index, a location, a vial) rather than a run time.
const std::vector<double>* Row(const Timetable& table, long key) { return table.At(Timetable::MinutesOf(key)); }
// Writes under the same MinutesOf() conversion that Row() looks up with; a row set under the bare
// key would not be found again.
void PutRow(Timetable& table, long key, std::vector<double> values) {
    table.Set(Timetable::MinutesOf(key), std::move(values));
}
template <class F>
void EachRow(const Timetable& table, F&& f) {
    // The window opens below 0, the lowest key in use, so that the row at key 0 is visited even
    // where the lower bound itself does not count.
    table.Fire(-1.0, table.LastMinutes(), std::forward<F>(f));
}

// Text kept in a table: one character code per value.
void AppendCodes(std::vector<double>& values, std::string_view text) {
    // The cast through unsigned char keeps a byte above 127 positive where char is signed.
    // Otherwise it would be stored as a negative number, outside the 0 to 255 that VisitState()
    // declares for these tables.
    for (const char c : text) values.push_back(static_cast<unsigned char>(c));
}
// `from` skips the numbers that stand before the text in a row: a plate row has three of them
// (vial tray flag, rows, columns), so its name is read from index 3.
std::string TextFrom(const std::vector<double>& values, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < values.size(); ++i) text += static_cast<char>(static_cast<int>(values[i]));
    return text;
}

// The value was written in quotes, as the sampler wants its text values.
bool Quoted(const Command& command, const std::string& value) {
    // The parsed values no longer carry their quotes, so the raw argument is searched for the
    // value between either kind of quote. An empty value passes when the argument holds an empty
    // pair of quotes, which Place() uses to clear a location.
    return command.argument.find('"' + value + '"') != std::string::npos ||
           command.argument.find('\'' + value + '\'') != std::string::npos;
}

// Returns an empty string on success, otherwise the reason for the refusal. `out` may already have
// been written when the range check fails, so use it only after an empty result.
std::string Whole(const std::string& text, long min, long max, long& out) {
    if (!ParseInt(text, out)) return "'" + text + "' is not a whole number";
    if (out < min || out > max) return text + " is outside " + std::to_string(min) + " to " + std::to_string(max);
    return {};
}

std::string Real(const std::string& text, double min, double max, double& out) {
    // The finite check has to come before the range check: a NaN compares false with both limits
    // and would pass as being in range.
    if (!ParseDouble(text, out) || !std::isfinite(out)) return "'" + text + "' is not a number";
    if (out < min || out > max)
        return text + " is outside " + FormatNumber("%g", min) + " to " + FormatNumber("%g", max);
    return {};
}

std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// Blank text gives no parts at all, while an empty field between commas is kept as an empty
// string: "4,,6" gives "4", "" and "6". A step without arguments can thus be told from one with an
// empty argument.
std::vector<std::string> SplitAtCommas(std::string_view text) {
    std::vector<std::string> parts;
    if (Trim(text).empty()) return parts;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(
            Trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// One temperature over `seconds`: first order towards the target, limited to the cooling or heating rate.
double Approach(double current, double target, double seconds) {
    // The exact solution for a constant target, so where the rate limit does not bite, two steps
    // of 5 s end at the same temperature as one of 10 s. After one time constant about 63 % of the
    // difference is gone.
    const double firstOrder = (target - current) * (1.0 - std::exp(-seconds / AutosamplerModel::kTimeConstantS));
    // The sign of the wanted change picks the heating or the cooling rate, given per minute and
    // scaled to the step. The clamp below needs a limit that is not negative, hence `seconds` must
    // not be negative.
    const double limit =
        (firstOrder > 0 ? AutosamplerModel::kMaxHeatingCPerMin : AutosamplerModel::kMaxCoolingCPerMin) * seconds / 60.0;
    return current + std::clamp(firstOrder, -limit, limit);
}

// The exponential approach only creeps towards its target, so MaxStepMs() treats a difference
// below this as arrived and stops asking for short steps.
constexpr double kAtTargetC = 1e-3;

std::string PositionText(const std::array<double, 4>& position) {
    std::string text;
    for (const double part : position) text += (text.empty() ? "" : ",") + FormatNumber("%.0f", part);
    return text;
}

// Packs the parts as two decimal digits each: {1, 1, 3, 7} becomes 1010307, and the single number
// of a plain tray stays as it is. Keys of four parts are unique because no part goes above 99.
long VialKey(const AutosamplerModel::TrayPosition& position) {
    long key = 0;
    for (const int part : position) key = key * 100 + part;
    return key;
}

}  // namespace

// `values` is the exact number of values the command takes. Answer() checks it before calling
// `apply`, so the handlers index command.values up to that count without checking again.
struct AutosamplerModel::TextCommand {
    std::string_view keyword;
    std::size_t values;
    std::string (AutosamplerModel::*apply)(const Command& command);
};

// A plate row decoded for use; PlateAt() builds it anew from plates_ on each call, so changing one
// does not change the table.
struct AutosamplerModel::Plate {
    std::string name;
    bool vialTray = false;
    int rows = 0, columns = 0;
};

// Builds the commands one sampler type knows. Setting rows bind a field directly, while Values
// rows go through a setter. Where a Values row has an empty state name, VisitState() has to visit
// its fields by hand; a new row of that kind needs a line there too.
KeywordTable<AutosamplerModel> AutosamplerModel::BuildTable(int type) {
    using M = AutosamplerModel;
    using enum ValueKind;
    const bool micro = type == 3;
    const bool tray = type == 2 || type == 4;
    KeywordTable<M> table{
        Action<M>("STRT", &M::StartInjection),
        Action<M>("STOP", &M::StopCommand),
        Action<M>("RSET", &M::ResetInjector),
        Setting<M>("IPOS", Number, 0, kMaxNeedleOffsetMm, "%.1f", "injectionPositionMm", &M::injectionPosition_),
        Setting<M>("IVOL", Number, 0, kMaxVolumeUl, "%.1f", "injectionVolumeUl", &M::injectionVolume_),
        Setting<M>("STPT", Number, 0, kMaxRunTimeMin, "%.2f", "stopTimeMin", &M::stopTime_),
    };
    auto add = [&table](std::initializer_list<Keyword<M>> rows) { table.insert(table.end(), rows); };
    // MPRM takes two values here and three on the tray-position samplers. The two rows do not meet
    // in one table, because type 3 returns before the tray rows are added.
    if (micro) {
        add({Setting<M>("UDSP", Integer, kMinMicroSpeedUlPerMin, kMaxSpeedUlPerMin, "%.0f", "drawSpeedUlPerMin",
                        &M::drawSpeed_),
             Setting<M>("UESP", Integer, kMinMicroSpeedUlPerMin, kMaxSpeedUlPerMin, "%.0f", "ejectSpeedUlPerMin",
                        &M::ejectSpeed_),
             Values<M>("MPRM", Number, -kPassThrough, kPassThrough, 2, false, "", &M::SetMicroParameters)});
    } else {
        add({Setting<M>("DSPD", Integer, kMinSpeedUlPerMin, kMaxSpeedUlPerMin, "%.0f", "drawSpeedUlPerMin",
                        &M::drawSpeed_),
             Setting<M>("ESPD", Integer, kMinSpeedUlPerMin, kMaxSpeedUlPerMin, "%.0f", "ejectSpeedUlPerMin",
                        &M::ejectSpeed_)});
    }
    if (type != 0) {
        add({Setting<M>("THRM:PWR", Integer, 0, 1, "%.0f", "thermostatPower", &M::thermostatPower_),
             Setting<M>("NRMD", Integer, 0, 1, "%.0f", "nrmd", &M::nrmd_),
             Setting<M>("TEMP", Integer, kMinSampleC, kMaxSampleC, "%.0f", "sampleSetC", &M::setTemperature_),
             Reading<M>("ACT:TEMP", "%.1f", "sampleC", &M::temperature_)});
    }
    // VIAL takes 0 as a setting, but HoldsVial() counts from 1: a start with vial 0 is accepted
    // and then raises the missing-vial error.
    if (!tray) {
        add({Setting<M>("VIAL", Integer, 0, kPlainTrayVials, "%.0f", "vial", &M::vial_)});
        return table;
    }
    add({
        Values<M>("APOS", Integer, 1, kMaxLocation, 4, false, "", &M::SetSamplePosition, &M::SamplePositionText),
        Values<M>("NAPS", Integer, 1, kMaxLocation, 4, false, "", &M::SetNextPosition, &M::NextPositionText),
        Values<M>("WPOS", Integer, 1, kMaxLocation, 4, false, "", &M::SetWashPosition, &M::WashPositionText),
        Setting<M>("NVOL", Number, 0, kMaxVolumeUl, "%.1f", "nextInjectionVolumeUl", &M::nextVolume_),
        Values<M>("IPRG", Integer, -5, 99, 1, false, "injectorProgram", &M::SetProgram, nullptr, &M::program_),
        Values<M>("OVLP", Number, 0, kMaxRunTimeMin, 3, false, "", &M::SetOverlap),
        Setting<M>("VBYP", Integer, 0, 1, "%.0f", "bypass", &M::bypass_),
        Setting<M>("WTAD", Number, -kPassThrough, kPassThrough, "%.2f", "wtad", &M::wtad_),
        Setting<M>("SFOF", Number, -kPassThrough, kPassThrough, "%.2f", "sfof", &M::sfof_),
        Values<M>("MPRM", Number, -kPassThrough, kPassThrough, 3, false, "", &M::SetMprm),
        Values<M>("WSPA", Integer, 0, INT_MAX, 3, false, "", &M::SetWash),
        Values<M>("COSY:NEW", Integer, 1, 9, 2, false, "", &M::NewProgram),
        Action<M>("USET", &M::BeginTraySetup),
        Action<M>("DELU", &M::DeletePlates),
    });
    return table;
}

const KeywordTable<AutosamplerModel>& AutosamplerModel::Table(int type) {
    // Built once, on the first call, and shared by every sampler; the position in the array is the
    // type number. A type outside 0 to 4 makes at() throw.
    static const std::array<KeywordTable<AutosamplerModel>, 5> tables{BuildTable(0), BuildTable(1), BuildTable(2),
                                                                      BuildTable(3), BuildTable(4)};
    return tables.at(static_cast<std::size_t>(type));
}

// The commands of the tray-position samplers that carry text, with the number of values each takes.
const std::vector<AutosamplerModel::TextCommand>& AutosamplerModel::TextCommands() {
    using M = AutosamplerModel;
    static const std::vector<TextCommand> commands{
        {"VCFG", 1, &M::SetValveConfiguration},
        {"COSY:ISEQ", 2, &M::AddProgramStep},
        // "name", x, y, top-left y and x offsets, row and column spacing, offset length, rows, columns,
        // first vial position, vial diameter, height, vial depth, volume; a well plate adds ",1".
        {"DEFU", 15, &M::DefineVialTray},
        {"DFUX", 16, &M::DefineWellPlate},
        // location, "name", 1, 3, x, y; the front locations of a three-plate bed add ",1".
        {"SETU", 7, &M::PlaceAtLocation},
        {"STUX", 8, &M::PlaceAtFrontLocation},
    };
    return commands;
}

AutosamplerModel::AutosamplerModel(ModuleIdentity identity) : GenericModule(std::move(identity)) {
    for (const SamplerKind& kind : kSamplerKinds) {
        // A product number shorter than five characters is compared as far as it goes and does not
        // match. Without a match type_ keeps its initial value.
        if (ProductNumber().compare(0, 5, kind.prefix) == 0) type_ = kind.type;
    }
    if (TrayPositions()) {
        // As delivered: the 100-vial tray at the first location.
        std::vector<double> tray{1, 10, 10};
        // The row now reads: vial tray flag 1, 10 rows, 10 columns, then the name. Key 101 below
        // is location 1,1 (1 * 100 + 1), and the 0 stored there is the index of this plate.
        AppendCodes(tray, "100VialsPlate");
        PutRow(plates_, 0, std::move(tray));
        PutRow(places_, 101, {0});
    }
    SetNotReady(NotReadyWord());
}

void AutosamplerModel::HandleLine(const std::string& unit, const std::string& line, Replies& replies) {
    const std::size_t first = line.find_first_not_of(' ');
    // A leading semicolon is dropped when something other than semicolons and blanks follows it,
    // so ";STRT" is handled as "STRT". A line of nothing but semicolons and blanks is passed on
    // unchanged.
    if (first != std::string::npos && line[first] == ';' && line.find_first_not_of("; ", first) != std::string::npos) {
        GenericModule::HandleLine(unit, line.substr(first + 1), replies);
        return;
    }
    GenericModule::HandleLine(unit, line, replies);
}

std::string AutosamplerModel::Answer(const Command& command, std::string& answer) {
    if (TrayPositions()) {
        // Commands with text values are looked up first, since the keyword table's setters receive
        // numbers. Any keyword not found here falls through to that table.
        for (const TextCommand& text : TextCommands()) {
            if (text.keyword != command.keyword) continue;
            if (command.query) return "cannot be queried";
            if (command.values.size() != text.values) {
                return "takes " + std::to_string(text.values) + " values, got " + std::to_string(command.values.size());
            }
            std::string reason = (this->*text.apply)(command);
            if (!reason.empty()) return reason;
            // The echo and AfterCommand() are reached only once the handler has accepted the
            // command; a refusal returns its reason before either.
            answer = command.text;
            AfterCommand();
            return {};
        }
    }
    return AnswerFrom(*this, Table(type_), command, answer);
}

// --- Run control ------------------------------------------------------------------------------------------

std::string AutosamplerModel::StartInjection(const std::vector<double>&) {
    if (InError()) return "the sampler is in error (CLEARFAULTS or RSET)";
    if (Injecting()) return "an injection is going on";
    if (run_.Running()) return "a run is going on";
    if (doorOpen_ != 0) return "the door is open";
    // Every vial the cycle will visit is checked before it starts, wash vials included, so a
    // missing wash vial stops the injection as a missing sample does. The first one missing is
    // reported.
    for (const TrayPosition& vial : VialsOfCycle()) {
        if (HoldsVial(vial)) continue;
        // The command was taken; the sampler finds the vial missing and says so on its event unit.
        waiting_ = 0;
        RaiseError(kNoVialError, PositionNumber(vial));
        return {};
    }
    // Only the moment of the valve switch is fixed here; Step() calls Inject() once the clock
    // reaches it. The duration comes from the settings as they are now, so a later change of
    // volume or speed does not move it.
    injectAtMs_ = NowMs() + CycleMs();
    return {};
}

std::string AutosamplerModel::StopCommand(const std::vector<double>&) {
    // Covers both phases: a cycle still under way is dropped before its valve switches, and the
    // signal stops a run.
    AbortCycle();
    SignalRun(RunSignal::Stop);
    return {};
}

std::string AutosamplerModel::ResetInjector(const std::vector<double>&) {
    // Drops a pending cycle and the error, then reports not ready (initializing) for kResetMs. No
    // stop signal is sent, so a run already going on continues.
    AbortCycle();
    ClearError();
    resetUntilMs_ = NowMs() + kResetMs;
    return {};
}

void AutosamplerModel::AbortCycle() {
    // Without a pending cycle nothing may change: clearing waiting_ here would turn the PRERUN
    // that follows a finished run into NO_ANALYSIS.
    if (!Injecting()) return;
    injectAtMs_ = -1;
    waiting_ = 0;
}

void AutosamplerModel::Inject() {
    // Cleared first, so that the next step does not inject again and the state reads RUN, not
    // PRERUN, once the run has started.
    injectAtMs_ = -1;
    // Volume and position are taken at the valve switch, not at STRT, so a change made during the
    // cycle shows in the recorded injection. The record has to exist before the lines below read
    // it.
    lastInjection_ = Injection{DrawVolumeUl(), NowMs(), SamplePosition()};
    injections_ += 1;
    // The valve puts the sample loop's plug, the vial's content, onto the column.
    if (fluid::FluidPath* path = StackFluidPath())
        path->Inject(StackVialContent(PositionNumber(lastInjection_->position)), lastInjection_->volumeUl);
    // Sent last, when the injection is recorded and the plug is on its way. The sampler's own run
    // clock is started in OnRunSignal().
    SignalRun(RunSignal::Start);
}

void AutosamplerModel::OnRunSignal(RunSignal signal, std::int64_t) {
    if (signal == RunSignal::Start) {
        run_.Start(NowMs());
        return;
    }
    // Any signal other than Start ends up here. A pending cycle is dropped, and the sampler waits
    // for the next injection only if a run was really stopped; the 0 means no post-run time.
    AbortCycle();
    if (run_.Stop(NowMs(), 0)) waiting_ = 1;
}

// The steps of one program are kept, the one COSY:NEW opened last. Any other selection, such as
// IPRG 2 while program 3 is open or a negative number, passes SetProgram() but runs the plain draw
// cycle.
bool AutosamplerModel::UsesOwnProgram() const {
    return TrayPositions() && program_ > 0 && program_ == programNumber_ && !programSteps_.Empty();
}

std::vector<AutosamplerModel::TrayPosition> AutosamplerModel::VialsOfCycle() const {
    std::vector<TrayPosition> vials;
    if (!UsesOwnProgram()) {
        // Draw, then the needle wash in the wash vial when the wash settings ask for one.
        vials.push_back(SamplePosition());
        if (TrayPositions() && wash_[0] != 0) vials.emplace_back(washPosition_.begin(), washPosition_.end());
        return vials;
    }
    EachRow(programSteps_, [&](const std::vector<double>& step) {
        if (step[0] == kStepDraw) vials.push_back(SamplePosition());
        // A wash row holds its kind, three wash values and the needle offset before the vial's
        // position. 'WASH 4,5,6,1.5,1,1,10,1' is stored as 2,4,5,6,1.5,1,1,10,1, and index 5
        // onwards gives 1,1,10,1.
        if (step[0] == kStepWash) vials.push_back(TrayPosition(step.begin() + 5, step.end()));
    });
    return vials;
}

std::int64_t AutosamplerModel::CycleMs() const {
    auto drawMs = [](double volumeUl, double speedUlPerMin) {
        // Volume over speed gives minutes: 100 µl at 200 µl/min is 0.5 min, or 30000 ms. A part of
        // a millisecond counts as a whole one. The speed commands accept nothing below 1, which
        // keeps the divisor from being 0.
        return static_cast<std::int64_t>(std::ceil(volumeUl / speedUlPerMin * 60000.0));
    };
    // The way to the seat and the valve switch occur once per cycle, whatever the steps. This must
    // follow the same plan as VialsOfCycle(): a step added to one needs its counterpart in the
    // other.
    std::int64_t ms = kToSeatMs + kValveMs;
    if (!UsesOwnProgram()) {
        ms += kToVialMs + drawMs(injectionVolume_, drawSpeed_);
        if (TrayPositions() && wash_[0] != 0) ms += kWashMs;
        return ms;
    }
    EachRow(programSteps_, [&](const std::vector<double>& step) {
        if (step[0] == kStepEquilibrate) ms += kEquilibrateMs;
        if (step[0] == kStepWash) ms += kWashMs;
        if (step[0] == kStepDraw) ms += kToVialMs + drawMs(step[1], step[2]);
    });
    return ms;
}

// A program's DRAW step carries its own volume; a program without one keeps the volume set by
// IVOL.
double AutosamplerModel::DrawVolumeUl() const {
    double volume = injectionVolume_;
    if (UsesOwnProgram()) {
        EachRow(programSteps_, [&](const std::vector<double>& step) {
            if (step[0] == kStepDraw) volume = step[1];
        });
    }
    return volume;
}

// --- Positions and the tray -------------------------------------------------------------------------------

AutosamplerModel::TrayPosition AutosamplerModel::SamplePosition() const {
    // A plain sampler's position has one part and a tray position four. HoldsVial() and
    // PositionNumber() rely on that length.
    if (!TrayPositions()) return {static_cast<int>(vial_)};
    return TrayPosition(samplePosition_.begin(), samplePosition_.end());
}

std::string AutosamplerModel::SetSamplePosition(const std::vector<double>& values) {
    // The array has room for four values; the APOS row of the table lets exactly four through. The
    // same holds for NAPS and WPOS below.
    std::copy(values.begin(), values.end(), samplePosition_.begin());
    return {};
}
std::string AutosamplerModel::SetNextPosition(const std::vector<double>& values) {
    std::copy(values.begin(), values.end(), nextPosition_.begin());
    return {};
}
std::string AutosamplerModel::SetWashPosition(const std::vector<double>& values) {
    std::copy(values.begin(), values.end(), washPosition_.begin());
    return {};
}
std::string AutosamplerModel::SamplePositionText() const { return PositionText(samplePosition_); }
std::string AutosamplerModel::NextPositionText() const { return PositionText(nextPosition_); }
std::string AutosamplerModel::WashPositionText() const { return PositionText(washPosition_); }

std::optional<AutosamplerModel::Plate> AutosamplerModel::PlateAt(int p1, int p2) const {
    // A location that no position line named is one of the tray's fixed places beside the plate column: it
    // holds the plate defined last.
    const std::vector<double>* place = Row(places_, p1 * 100L + p2);
    // A row with kNoPlate was emptied on purpose and must not fall back to the last plate, as a
    // location without any row does.
    if (place != nullptr && place->front() == kNoPlate) return std::nullopt;
    // With no plates defined, as after DELU, Size() - 1 is -1. No plate is stored under that key,
    // so the lookup finds nothing and the location counts as empty.
    const long index = place != nullptr ? static_cast<long>(place->front()) : static_cast<long>(plates_.Size()) - 1;
    const std::vector<double>* plate = Row(plates_, index);
    if (plate == nullptr) return std::nullopt;
    return Plate{TextFrom(*plate, 3), (*plate)[0] != 0, static_cast<int>((*plate)[1]), static_cast<int>((*plate)[2])};
}

bool AutosamplerModel::HoldsVial(const TrayPosition& position) const {
    // A row may also say 0, for a vial that was put back, so finding one is not enough to call the
    // vial missing.
    if (const std::vector<double>* removed = Row(removed_, VialKey(position)); removed && removed->front() != 0)
        return false;
    if (!TrayPositions()) return position.size() == 1 && position[0] >= 1 && position[0] <= kPlainTrayVials;
    if (position.size() != 4) return false;
    const std::optional<Plate> plate = PlateAt(position[0], position[1]);
    return plate && position[2] >= 1 && position[2] <= plate->rows && position[3] >= 1 && position[3] <= plate->columns;
}

int AutosamplerModel::PositionNumber(const TrayPosition& position) const {
    if (!TrayPositions()) return position.empty() ? 0 : position[0];
    if (position.size() != 4) return 0;
    const std::optional<Plate> plate = PlateAt(position[0], position[1]);
    if (!plate) return 0;
    // Counts down each column in turn, from 1: row 3 of column 2 on a plate with 10 rows is (2 -
    // 1) * 10 + 3 = 13. A result of 0 means the position has no number.
    return (position[3] - 1) * plate->rows + position[2];
}

int AutosamplerModel::OccupiedLocations() const {
    int occupied = 0;
    // Locations emptied by SETU or STUX keep their row, marked kNoPlate, so the size of the table
    // would count too many.
    EachRow(places_, [&occupied](const std::vector<double>& place) { occupied += place.front() != kNoPlate ? 1 : 0; });
    return occupied;
}

void AutosamplerModel::SetVial(const TrayPosition& position, bool present) {
    PutRow(removed_, VialKey(position), {present ? 0.0 : 1.0});
}

void AutosamplerModel::SetDoorOpen(bool open) {
    doorOpen_ = open ? 1 : 0;
    // The word is computed from doorOpen_, so it has to be passed on after that field has changed.
    SetNotReady(NotReadyWord());
}

// Accepted without effect: the old plates stay until DELU removes them.
std::string AutosamplerModel::BeginTraySetup(const std::vector<double>&) { return {}; }

std::string AutosamplerModel::DeletePlates(const std::vector<double>&) {
    // Both tables go together, because a location holds the index of its plate. A location left
    // behind would point at whichever plate is next defined under that index.
    plates_.Clear();
    places_.Clear();
    return {};
}

std::string AutosamplerModel::DefineVialTray(const Command& command) { return DefinePlate(command, true); }
std::string AutosamplerModel::DefineWellPlate(const Command& command) { return DefinePlate(command, false); }

std::string AutosamplerModel::DefinePlate(const Command& command, bool vialTray) {
    const std::vector<std::string>& values = command.values;
    const std::string& name = values[0];
    if (!Quoted(command, name)) return "the plate name must be quoted";
    if (name.empty() || name.size() > kMaxPlateNameLength || name.find_first_of(" \t") != std::string::npos)
        return "\"" + name + "\" is no plate name (1 to 24 characters, no blanks)";
    long rows = 0, columns = 0, firstVial = 0;
    // These fields, the lengths in millimetres, are checked and then dropped; the model keeps the
    // plate's kind, rows, columns and name. All checks come before the table is written, so a
    // refused definition leaves the plates as they were.
    for (const std::size_t length : {1, 2, 3, 4, 5, 6, 7, 11, 12, 13}) {
        double mm = 0;
        if (std::string why = Real(values[length], 0, kMaxPlateLengthMm, mm); !why.empty()) return why;
    }
    double volume = 0;
    std::string why = Whole(values[8], 1, static_cast<long>(kMaxLocation), rows);
    if (why.empty()) why = Whole(values[9], 1, static_cast<long>(kMaxLocation), columns);
    if (why.empty()) why = Whole(values[10], 1, 4, firstVial);
    if (why.empty()) why = Real(values[14], 0, kPassThrough, volume);
    // The test of vialTray has to come first: DEFU has 15 values, so values[15] exists for DFUX
    // alone.
    if (why.empty() && !vialTray && values[15] != "1") why = "a well plate definition ends with 1, not " + values[15];
    if (!why.empty()) return why;

    std::vector<double> plate{vialTray ? 1.0 : 0.0, static_cast<double>(rows), static_cast<double>(columns)};
    AppendCodes(plate, name);
    long index = static_cast<long>(plates_.Size());
    // Starts as an append and becomes a replacement when the name is already defined. Keeping the
    // old index lets the locations that refer to the plate go on doing so, now with its new size.
    // The indexes have no gaps, so Row() finds each one.
    for (long i = 0; i < static_cast<long>(plates_.Size()); ++i) {
        if (TextFrom(*Row(plates_, i), 3) == name) index = i;
    }
    PutRow(plates_, index, std::move(plate));
    return {};
}

std::string AutosamplerModel::PlaceAtLocation(const Command& command) { return Place(command); }

std::string AutosamplerModel::PlaceAtFrontLocation(const Command& command) {
    if (command.values[7] != "1") return "a front location ends with 1, not " + command.values[7];
    return Place(command);
}

std::string AutosamplerModel::Place(const Command& command) {
    const std::vector<std::string>& values = command.values;
    long p1 = 0, p2 = 0;
    std::string why = Whole(values[0], 1, static_cast<long>(kMaxLocation), p1);
    if (why.empty()) why = Whole(values[1], 1, static_cast<long>(kMaxLocation), p2);
    if (why.empty() && (values[3] != "1" || values[4] != "3"))
        why = "the fields after the name are 1,3, not " + values[3] + "," + values[4];
    double mm = 0;
    if (why.empty()) why = Real(values[5], 0, kMaxPlateLengthMm, mm);
    if (why.empty()) why = Real(values[6], 0, kMaxPlateLengthMm, mm);
    if (!why.empty()) return why;
    const std::string& name = values[2];
    if (!Quoted(command, name)) return "the plate name must be quoted";
    const long location = p1 * 100 + p2;
    // Stores the marker instead of leaving the row out, because PlateAt() takes a location without
    // a row to hold the plate defined last.
    if (name.empty() || name == "NoPlate") {
        PutRow(places_, location, {kNoPlate});
        return {};
    }
    for (long i = 0; i < static_cast<long>(plates_.Size()); ++i) {
        if (TextFrom(*Row(plates_, i), 3) != name) continue;
        // The location keeps the plate's index, not its name, so a later redefinition under the
        // same name applies here too. An unknown name is refused below and leaves the location
        // unchanged.
        PutRow(places_, location, {static_cast<double>(i)});
        return {};
    }
    return "plate \"" + name + "\" is not defined";
}

// --- Injector settings ------------------------------------------------------------------------------------

std::string AutosamplerModel::SetProgram(const std::vector<double>& values) {
    const double number = values.front();
    if (number == 0) return "there is no program 0";
    // Steps are known for the open program alone, so this is the one selection that can be refused
    // for having none. With program 3 open and empty, IPRG 3 is refused and IPRG 4 accepted.
    if (number > 0 && number == programNumber_ && programSteps_.Empty())
        return "program " + FormatNumber("%.0f", number) + " has no steps";
    program_ = number;
    return {};
}

std::string AutosamplerModel::SetOverlap(const std::vector<double>& values) {
    // The table checks all three values against one range, that of the overlap time, so the flag
    // and the mode need their narrower limits here. Nothing is stored until both have passed.
    if (values[0] != 0 && values[0] != 1) return "overlap is 0 or 1, not " + FormatNumber("%g", values[0]);
    if (values[1] != 1 && values[1] != 2) return "the overlap mode is 1 or 2, not " + FormatNumber("%g", values[1]);
    overlapOn_ = values[0], overlapMode_ = values[1], overlapTime_ = values[2];
    return {};
}

std::string AutosamplerModel::SetMicroParameters(const std::vector<double>& values) {
    mprm_ = {values[0], values[1], 0};
    return {};
}

std::string AutosamplerModel::SetMprm(const std::vector<double>& values) {
    mprm_ = {values[0], values[1], values[2]};
    return {};
}

std::string AutosamplerModel::SetWash(const std::vector<double>& values) {
    // A first value other than 0 adds the needle wash to the plain cycle: its vial in
    // VialsOfCycle() and its time in CycleMs().
    wash_ = {values[0], values[1], values[2]};
    return {};
}

std::string AutosamplerModel::NewProgram(const std::vector<double>& values) {
    programNumber_ = values.front();
    // The previous program's steps are lost, even under the same number. program_ stays as it is,
    // so a selected program being rewritten gives plain draw cycles until its first new step
    // arrives.
    programSteps_.Clear();
    return {};
}

std::string AutosamplerModel::SetValveConfiguration(const Command& command) {
    const std::string& text = command.values[0];
    const std::size_t colon = text.find(':');
    // Asks for quotes, no blanks and at least one character on each side of the first colon. The
    // table is cleared only after this, so a refused text leaves the old configuration in place.
    if (!Quoted(command, text) || colon == 0 || colon == std::string::npos || colon + 1 == text.size() ||
        text.find(' ') != std::string::npos)
        return "the configuration is \"<pump product number>:<serial>\"";
    std::vector<double> codes{0};
    AppendCodes(codes, text);
    valveConfiguration_.Clear();
    PutRow(valveConfiguration_, 0, std::move(codes));
    return {};
}

// "COSY:ISEQ 1, 'WASH 4,5,6,1.5,1,1,10,1'": one step of the program that COSY:NEW opened.
std::string AutosamplerModel::AddProgramStep(const Command& command) {
    long number = 0;
    // Number 0 stands for no open program, which is unambiguous because COSY:NEW takes 1 to 9.
    if (programNumber_ == 0) return "no program is open (COSY:NEW)";
    if (!ParseInt(command.values[0], number) || number != static_cast<long>(programNumber_))
        return "program " + FormatNumber("%.0f", programNumber_) + " is open, not " + command.values[0];
    const std::string& step = command.values[1];
    if (!Quoted(command, step)) return "the step must be quoted";
    const std::size_t blank = step.find(' ');
    const std::string word = step.substr(0, blank);
    const std::vector<std::string> args =
        SplitAtCommas(blank == std::string::npos ? std::string_view() : std::string_view(step).substr(blank + 1));

    std::vector<double> row;
    std::string why;
    // Keeps the first reason and skips later checks, but still adds a value each time. Such a row
    // is incomplete in meaning, and the test of `why` below discards it before it can be stored.
    auto whole = [&](const std::string& text, long min, long max) {
        long value = 0;
        if (why.empty()) why = Whole(text, min, max, value);
        row.push_back(static_cast<double>(value));
    };
    auto real = [&](const std::string& text, double min, double max) {
        double value = 0;
        if (why.empty()) why = Real(text, min, max, value);
        row.push_back(value);
    };
    // Each branch checks the number of arguments before it indexes them, so a known word with a
    // wrong count ends in the "is no step" answer.
    if (word == "WEQT" && args.empty()) {
        row.push_back(kStepEquilibrate);
    } else if (word == "WASH" && args.size() == 8) {
        // Three wash values, the needle offset and the wash vial's position.
        row.push_back(kStepWash);
        for (int i = 0; i < 3; ++i) whole(args[i], 0, INT_MAX);
        real(args[3], 0, kMaxNeedleOffsetMm);
        for (int i = 4; i < 8; ++i) whole(args[i], 1, static_cast<long>(kMaxLocation));
    } else if (word == "DRAW" && args.size() == 3) {
        // Volume, draw speed and 0.
        row.push_back(kStepDraw);
        real(args[0], 0, kMaxVolumeUl);
        whole(args[1], static_cast<long>(kMinSpeedUlPerMin), static_cast<long>(kMaxSpeedUlPerMin));
        whole(args[2], 0, 0);
    } else {
        return "'" + step + "' is no step (WEQT, WASH with 8 values, DRAW with 3)";
    }
    if (!why.empty()) return why;
    // The next free index is the key, so EachRow() visits the steps in the order they were sent.
    PutRow(programSteps_, static_cast<long>(programSteps_.Size()), std::move(row));
    return {};
}

// --- Thermostat, readiness, state -------------------------------------------------------------------------

long AutosamplerModel::NotReadyWord() const {
    // Reasons are bits and may add up, such as an open door during a reset. 0 means ready.
    long word = 0;
    if (resetUntilMs_ > NowMs()) word |= kNotReadyInitializing;
    if (doorOpen_ != 0) word |= kNotReadyDoorOpen;
    if (HasThermostat() && thermostatPower_ != 0) {
        // Inside the tolerance on either side of the set temperature neither bit is set, and the
        // two exclude each other. With the thermostat switched off the temperature does not affect
        // readiness.
        if (temperature_ > setTemperature_ + kReadyToleranceC) word |= kNotReadyTemperatureFalling;
        if (temperature_ < setTemperature_ - kReadyToleranceC) word |= kNotReadyTemperatureRising;
    }
    return word;
}

std::string AutosamplerModel::StateWords() const {
    const char* phase = "NO_ANALYSIS";
    // PRERUN covers the needle's way before the valve switches and the wait after a run has ended;
    // the next line leaves RUN for a run without a pending cycle.
    if (Injecting() || (!run_.Running() && waiting_ != 0)) phase = "PRERUN";
    if (!Injecting() && run_.Running()) phase = "RUN";
    return std::string(phase) + (NotReadyWord() != 0 ? ", NOT_READY, " : ", READY, ") + ErrorWord();
}

std::int64_t AutosamplerModel::MaxStepMs() const {
    // Begins with the longest step and is cut down by whatever is due sooner, so that Step() lands
    // on each change instead of passing over it.
    std::int64_t step = kQuietStepMs;
    if (Injecting()) {
        // The last step up to the valve switch is a millisecond long, so that the modules stepped after this
        // one (still at the start of that step) start their run within a millisecond of the injection.
        const std::int64_t left = injectAtMs_ - NowMs();
        // With 500 ms left this allows 499 ms, and the step after it is 1 ms. It stays at 1 even
        // if the moment has passed, since a step of 0 would not move the clock.
        step = std::min(step, left > 1 ? left - 1 : 1);
    }
    if (resetUntilMs_ > NowMs()) step = std::min(step, resetUntilMs_ - NowMs());
    if (const std::int64_t change = run_.MsToNextChange(NowMs(), stopTime_, 0); change > 0)
        step = std::min(step, change);
    const double target = thermostatPower_ != 0 ? setTemperature_ : kAmbientC;
    // Applies while the sample temperature still moves, also with the thermostat off, when it
    // drifts to ambient.
    if (HasThermostat() && std::abs(temperature_ - target) >= kAtTargetC) step = std::min(step, kStepMs);
    return step;
}

void AutosamplerModel::Step(std::int64_t dtMs) {
    if (HasThermostat()) {
        const double target = thermostatPower_ != 0 ? setTemperature_ : kAmbientC;
        temperature_ = Approach(temperature_, target, static_cast<double>(dtMs) / 1000.0);
    }
    // Compares with >= so that a step reaching past the planned moment still injects.
    if (Injecting() && NowMs() >= injectAtMs_) Inject();
    // The clock moves in every phase: the sampler has no post-run of its own, but a restored state may say
    // it is in one, and only a step ends it (until then the next change is always a millisecond away).
    const bool wasRunning = run_.Running();
    run_.Step(NowMs(), stopTime_, 0);
    // Catches a run that ended by its stop time inside this step; a run ended by a signal is
    // handled in OnRunSignal().
    if (wasRunning && !run_.Running()) waiting_ = 1;
}

void AutosamplerModel::VisitState(StateVisitor& visitor) {
    GenericModule::VisitState(visitor);
    VisitTableState(*this, Table(type_), visitor);
    // The ranges of the commands that set these; 0 where nothing was set yet.
    const FieldRange part{0, kMaxLocation, true};
    const FieldRange flag{0, 1, true};
    const FieldRange code{0, 255, true};
    // Visits each element under its own numbered name, such as samplePosition0 to samplePosition3.
    // The elements go by reference, so the visitor can restore them as well as read them.
    auto numbers = [&visitor](const char* name, auto& values, const FieldRange& range) {
        for (std::size_t i = 0; i < values.size(); ++i) visitor.Number(name + std::to_string(i), values[i], range);
    };
    numbers("samplePosition", samplePosition_, part);
    numbers("nextPosition", nextPosition_, part);
    numbers("washPosition", washPosition_, part);
    numbers("mprm", mprm_, FieldRange{-kPassThrough, kPassThrough});
    numbers("wash", wash_, FieldRange{0, INT_MAX, true});
    visitor.Number("overlap", overlapOn_, flag);
    visitor.Number("overlapMode", overlapMode_, FieldRange{1, 2, true});
    visitor.Number("overlapTimeMin", overlapTime_, FieldRange{0, kMaxRunTimeMin});
    visitor.Number("programNumber", programNumber_, FieldRange{0, 9, true});
    // Tables keyed by an index or a location, from 0.
    auto keyed = [](const FieldRange& values) { return TableRange{0, Timetable::kMaxMinutes, 0, values}; };
    visitor.Table("programSteps", programSteps_, keyed(FieldRange{0, INT_MAX}));
    visitor.Table("valveConfiguration", valveConfiguration_, keyed(code));
    visitor.Table("trayPlates", plates_, keyed(code));
    visitor.Table("trayLocations", places_, keyed(FieldRange{kNoPlate, kAnyNumber, true}));
    visitor.Table("removedVials", removed_, keyed(flag));
    visitor.Number("temperatureC", temperature_, FieldRange{kMinSampleC, kMaxSampleC});
    visitor.Number("doorOpen", doorOpen_, flag);
    visitor.Number("waitingForInjection", waiting_, flag);
    visitor.Integer("injectAtMs", injectAtMs_, -1, kMaxSimulationMs);
    visitor.Integer("resetUntilMs", resetUntilMs_, -1, kMaxSimulationMs);
    visitor.Number("injections", injections_, FieldRange{0, kAnyNumber, true});

    // The optional injection is visited as plain fields and rebuilt from them at the end, which
    // serves saving and restoring alike. A time of -1 stands for no injection.
    std::int64_t atMs = lastInjection_ ? lastInjection_->atMs : -1;
    double volume = lastInjection_ ? lastInjection_->volumeUl : 0;
    std::array<double, 4> position{};
    double parts = 0;
    if (lastInjection_) {
        parts = static_cast<double>(lastInjection_->position.size());
        std::copy(lastInjection_->position.begin(), lastInjection_->position.end(), position.begin());
    }
    visitor.Moment("lastInjectionAtMs", atMs);
    visitor.Number("lastInjectionVolumeUl", volume, FieldRange{0, kMaxVolumeUl});
    visitor.Number("lastInjectionParts", parts, FieldRange{0, 4, true});
    // The range goes up to the plain tray's vial count because a one-part position holds the vial
    // number itself in the first slot.
    numbers("lastInjectionPosition", position, FieldRange{0, kPlainTrayVials, true});
    if (atMs < 0) {
        lastInjection_.reset();
        return;
    }
    // `parts` restores the length, so a plain vial comes back as one number and not as four with
    // zeros. Its range of 0 to 4 keeps the end inside the array.
    lastInjection_ =
        Injection{volume, atMs, TrayPosition(position.begin(), position.begin() + static_cast<int>(parts))};
}

}  // namespace ri1100::sim
