// The simulated HP 1100 diode array detector; behaviour, commands and the raw data records in the header.
#include "sim/models/DiodeArrayModel.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "sim/Sample.h"

namespace ri1100::sim {

namespace {

// The seed is fixed, so the noise varies only with the index that SpectrumMau derives from time
// and point; the same time and point give the same deviate again.
constexpr std::uint64_t kNoiseSeed = 1315;
constexpr double kMinNm = 190, kMaxNm = 950;
constexpr double kMinStepNm = 1, kMaxStepNm = 100;
constexpr std::size_t kHeaderBytes = 88;
constexpr std::string_view kSpectrumTag = "SL BIN;";

// Writes in place, so the record must already reach offset + 4. Values beyond 32 bits saturate
// instead of wrapping; 2000 becomes the bytes 00 00 07 D0.
void PutBigEndian(std::string& record, std::size_t offset, std::int64_t value) {
    const auto bits =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX)));
    for (int byte = 0; byte < 4; ++byte)
        record[offset + static_cast<std::size_t>(byte)] = static_cast<char>((bits >> (24 - 8 * byte)) & 0xff);
}

// Diodes are evenly spaced, 760 / 1023 or about 0.743 nm apart: diode 0 lies at 190 nm and diode
// 1023 at 950 nm.
double DiodeNm(int diode) {
    return DiodeArrayModel::kFirstDiodeNm +
           (DiodeArrayModel::kLastDiodeNm - DiodeArrayModel::kFirstDiodeNm) * diode / (DiodeArrayModel::kDiodes - 1);
}

// A value at a wavelength from its values at the diodes: linear between the two diodes around it.
double AtWavelength(const std::vector<double>& diodes, double nm) {
    // 254 nm gives 64 / 760 * 1023 = 86.15, so the result is 85 % of diode 86 plus 15 % of diode
    // 87. Wavelengths outside the array take the value of its end diode.
    const double position = std::clamp((nm - DiodeArrayModel::kFirstDiodeNm) /
                                           (DiodeArrayModel::kLastDiodeNm - DiodeArrayModel::kFirstDiodeNm) *
                                           (DiodeArrayModel::kDiodes - 1),
                                       0.0, static_cast<double>(DiodeArrayModel::kDiodes - 1));
    // Stopping at the last but one keeps below + 1 inside the vector: 950 nm gives position 1023,
    // below 1022 and part 1, which is exactly the last diode.
    const auto below = std::min(static_cast<std::size_t>(position), diodes.size() - 2);
    const double part = position - static_cast<double>(below);
    return diodes[below] + (diodes[below + 1] - diodes[below]) * part;
}

template <class F>
std::vector<double> AtDiodes(F&& f) {
    std::vector<double> values(DiodeArrayModel::kDiodes);
    for (int diode = 0; diode < DiodeArrayModel::kDiodes; ++diode)
        values[static_cast<std::size_t>(diode)] = f(DiodeNm(diode));
    return values;
}

}  // namespace

const KeywordTable<DiodeArrayModel>& DiodeArrayModel::Table() {
    using M = DiodeArrayModel;
    using enum ValueKind;
    // One pair of limits covers all the values of a row, so WLRG admits 1 to 950 and RAWF 0 to
    // 65535; SetRange and SetRawFormat check the narrower limits of the single values. The table
    // is shared by all instances and holds member pointers, not state.
    static const KeywordTable<M> table{
        Values<M>("LAMP", Integer, 0, 1, 1, false, "", &M::SwitchLamp, &M::LampText),
        Report<M>("ACT:LAMP", "lamp", &M::LampText),
        Values<M>("WLRG", Number, kMinStepNm, kMaxNm, 3, false, "", &M::SetRange, &M::RangeText),
        Values<M>("RAWF", Integer, 0, 65535, 2, false, "", &M::SetRawFormat, &M::RawFormatText),
        Setting<M>("RAWS", Integer, 0, 15, "%.0f", "rawStore", &M::rawStore_),
        // The driver's stop time is the method's plus 0.01 min when a balance follows the run.
        Setting<M>("STPT", Number, 0, kMaxRunTimeMin + 0.01, "%.2f", "stopTimeMin", &M::stopTime_),
        Setting<M>("POST", Number, 0, kMaxRunTimeMin, "%.2f", "postTimeMin", &M::postTime_),
        Setting<M>("PKWD", Integer, 0, 7, "%.0f", "peakWidthCode", &M::peakWidthCode_),
        Setting<M>("MEMO", Integer, 0, 7, "%.0f", "spectrumStorage", &M::memo_),
        Entry<M>("AT:PREP", Integer, 0, 0, 1, "balanceTimetable", &M::balanceTable_),
        ClearTable<M>("AT:PREP:DEL", &M::balanceTable_),
        Action<M>("PREP", &M::BalanceCommand),
        Action<M>("RAWD:RSET", &M::ResetRawData),
        Action<M>("RAWD:STOP", &M::StopRawData),
        Report<M>("RAWD:STAT", "rawDataState", &M::RawStateText),
        Action<M>("RUNL", &M::StartRunCommand),
        Action<M>("STOP", &M::StopRunCommand),
    };
    return table;
}

std::vector<KeywordRule> DiodeArrayModel::Keywords() { return RulesOf(Table()); }

// The lamp starts switched off, so a new module reports both lamp bits, 0x1800, before any command
// arrives.
DiodeArrayModel::DiodeArrayModel(ModuleIdentity identity) : GenericModule(std::move(identity)) {
    SetNotReady(NotReadyWord());
}

std::string DiodeArrayModel::Answer(const Command& command, std::string& answer) {
    return AnswerFrom(*this, Table(), command, answer);
}

// --- Settings -------------------------------------------------------------------------------------------

std::string DiodeArrayModel::SwitchLamp(const std::vector<double>& values) {
    lamp_.Switch(values.front() == 1, NowMs());
    // Dropping the balance here makes Step take a new one as soon as the lamp is lit again.
    if (!lamp_.On()) balanced_ = false;
    return {};
}

std::string DiodeArrayModel::LampText() const { return lamp_.On() ? "1" : "0"; }

// Returns the reason for a refusal, or an empty text when accepted. The fields are assigned only
// after the last check, so a refused command leaves the old range whole.
std::string DiodeArrayModel::SetRange(const std::vector<double>& values) {
    const double start = values[0], end = values[1], step = values[2];
    for (const double nm : {start, end}) {
        if (nm != std::trunc(nm)) return FormatNumber("%g", nm) + " is not a whole wavelength";
        if (nm < kMinNm) return FormatNumber("%g", nm) + " is outside 190 to 950";
    }
    if (start >= end) return "the start wavelength must lie below the end";
    // Only the upper limit needs a check here: the lower limit of 1 nm, like the 950 nm limit of
    // the wavelengths, comes from the table row.
    if (step > kMaxStepNm) return "the step " + FormatNumber("%g", step) + " is outside 1 to 100";
    // The records of a stream share one grid and one size, which BufferFull relies on when it
    // multiplies the waiting blocks by the current record size.
    if (streaming_) return "a run streams its spectra";
    start_ = start, end_ = end, step_ = step;
    return {};
}

std::string DiodeArrayModel::RangeText() const {
    return FormatNumber("%.0f", start_) + "," + FormatNumber("%.0f", end_) + "," + FormatNumber("%.1f", step_);
}

std::string DiodeArrayModel::SetRawFormat(const std::vector<double>& values) {
    if (values[0] > 15) return "the format " + FormatNumber("%g", values[0]) + " is outside 0 to 15";
    rawFormat_ = values[0], rawContent_ = values[1];
    return {};
}

std::string DiodeArrayModel::RawFormatText() const {
    return FormatNumber("%.0f", rawFormat_) + "," + FormatNumber("%.0f", rawContent_);
}

// 190 to 600 in steps of 2 gives 205 + 1 = 206 points. When the steps miss the end, the last point
// lies below it: 190 to 200 by 3 ends at 199. The 1e-9 keeps a quotient that rounding left just
// under a whole number from losing its last point.
int DiodeArrayModel::Points() const { return static_cast<int>(std::floor((end_ - start_) / step_ + 1e-9)) + 1; }

// --- Balance, lamp, readiness ---------------------------------------------------------------------------

std::string DiodeArrayModel::BalanceCommand(const std::vector<double>&) {
    // Without light the balance waits for the lamp to ignite.
    if (lamp_.Lit(NowMs()))
        BalanceNow();
    else
        balanced_ = false;
    return {};
}

// Takes the filtered fractions SpectrumMau also reads, so the solvent terms are zero right
// afterwards. The balancing time affects readiness only; spectra go on during it. Callers check
// first that the lamp is lit.
void DiodeArrayModel::BalanceNow() {
    balance_.fractions = cell_.fractions;
    balance_.atMs = NowMs();
    balanceUntilMs_ = NowMs() + kBalanceMs;
    balanced_ = true;
}

// A lamp that is off or igniting hides the other reasons, while warm-up and balancing can combine:
// 6 s after switching on, with the automatic balance taken at 5 s, the word is 0x500. Zero means
// ready.
long DiodeArrayModel::NotReadyWord() const {
    const std::int64_t now = NowMs();
    if (!lamp_.On()) return kNotReadyUVLampOff | kNotReadyVisLampOff;
    if (lamp_.Igniting(now)) return kNotReadyIgnition;
    long word = lamp_.WarmingUp(now) ? kNotReadyWarmUp : 0;
    if (balanceUntilMs_ > now) word |= kNotReadyBalancing;
    return word;
}

std::string DiodeArrayModel::StateWords() const {
    return std::string(RunPhaseWord(run_.Phase())) + (NotReadyWord() != 0 ? ", NOT_READY, " : ", READY, ") +
           ErrorWord();
}

// --- Run and raw data -----------------------------------------------------------------------------------

int DiodeArrayModel::RawDataState() const {
    if (streaming_) return 3;
    // Once the reader has emptied the queue the answer is 0, however the stream ended; rawStopped_
    // matters only while records wait.
    if (Waiting("RD") == 0) return 0;
    return rawStopped_ ? 4 : 5;
}

std::string DiodeArrayModel::RawStateText() const { return std::to_string(RawDataState()); }

// Discards the waiting records and ends the stream without an "RD OFF;". The run itself goes on,
// but it sends no more spectra, since streaming starts again only in StartRun.
std::string DiodeArrayModel::ResetRawData(const std::vector<double>&) {
    DropQueued("RD");
    streaming_ = false;
    rawStopped_ = false;
    nextSpectrumMs_ = -1;
    return {};
}

std::string DiodeArrayModel::StopRawData(const std::vector<double>&) {
    // Without a stream the flag stays as it was, so records left by a run that ended by itself
    // still report 5, not 4.
    if (!streaming_) return {};
    EndStream();
    rawStopped_ = true;
    return {};
}

std::string DiodeArrayModel::StartRunCommand(const std::vector<double>&) {
    SignalRun(RunSignal::Start);
    return {};
}

std::string DiodeArrayModel::StopRunCommand(const std::vector<double>&) {
    SignalRun(RunSignal::Stop);
    return {};
}

// A stop ends the stream only when the run clock accepts it. The word is refreshed afterwards
// because a start may have begun a balance.
void DiodeArrayModel::OnRunSignal(RunSignal signal, std::int64_t) {
    if (signal == RunSignal::Start) {
        StartRun();
    } else if (run_.Stop(NowMs(), postTime_)) {
        EndStream();
    }
    SetNotReady(NotReadyWord());
}

void DiodeArrayModel::StartRun() {
    // A start the run clock refuses must leave the counters and the stream alone, so this comes
    // before the resets.
    if (!run_.Start(NowMs())) return;
    runStartMs_ = NowMs();
    runs_ += 1;
    spectra_ = 0;
    lost_ = 0;
    overflowed_ = false;
    // A balance set for time 0 is taken here, ahead of the first spectrum, instead of waiting for
    // the timetable in Step.
    if (balanceTable_.At(0) != nullptr && lamp_.Lit(NowMs())) BalanceNow();
    if (rawContent_ == 0) return;
    streaming_ = true;
    rawStopped_ = false;
    PushBlock("RD RUN;");
    // The first spectrum falls one full period into the run: 800 ms with the default peak width
    // code 4.
    nextSpectrumMs_ = NowMs() + SpectrumPeriodMs();
}

void DiodeArrayModel::EndStream() {
    // A stop, RAWD:STOP and the end of the run in Step all lead here; the guard keeps it to one
    // "RD OFF;" per stream. BufferFull is not asked, so the marker is queued even behind a full
    // buffer.
    if (!streaming_) return;
    PushBlock("RD OFF;");
    streaming_ = false;
    nextSpectrumMs_ = -1;
}

void DiodeArrayModel::UpdateGrid() const {
    // The initial -1 values match no valid range, so the first call builds the grid. A range
    // restored by VisitState is noticed here too.
    if (grid_.start == start_ && grid_.end == end_ && grid_.step == step_) return;
    grid_ = Grid{start_, end_, step_, {}, {}, {}, {}, {}};
    const int points = Points();
    for (int i = 0; i < points; ++i) grid_.nm.push_back(start_ + i * step_);
    auto resample = [this](const std::vector<double>& diodes) {
        std::vector<double> values;
        values.reserve(grid_.nm.size());
        for (const double nm : grid_.nm) values.push_back(AtWavelength(diodes, nm));
        return values;
    };
    // The order of the compounds is the index that pairs these rows with cell_.ugPerMl in
    // SpectrumMau.
    for (const sample::Compound& compound : sample::Compounds())
        grid_.absorptivity.push_back(resample(AtDiodes([&](double nm) { return compound.AbsorptivityAt(nm); })));
    grid_.methanol =
        resample(AtDiodes([](double nm) { return optics::SolventAbsorbanceAu(fluid::Solvent::Methanol, nm); }));
    grid_.acetonitrile =
        resample(AtDiodes([](double nm) { return optics::SolventAbsorbanceAu(fluid::Solvent::Acetonitrile, nm); }));
    // Less light in the deep UV (deuterium) and above 600 nm (where the tungsten lamp takes over).
    grid_.noiseMau = resample(AtDiodes([](double nm) {
        // At 190 nm this is 0.01 * 5 = 0.05 mAU, at 202 nm about 0.025, and above 600 nm about
        // 0.02.
        return optics::kNoiseMau * (1.0 + 4.0 * std::exp(-(nm - kMinNm) / 12.0) + (nm > 600 ? 1.0 : 0.0));
    }));
}

std::vector<double> DiodeArrayModel::SpectrumMau() const {
    UpdateGrid();
    const std::size_t points = grid_.nm.size();
    std::vector<double> mau(points, 0.0);
    if (!lamp_.Lit(NowMs())) return mau;
    const double drift = optics::DriftMau(NowMs(), lamp_.LitSinceMs(), balance_.atMs);
    // Longer response averages the noise down: 2 s scales it by 0.71, 0.1 s raises it by 3.2.
    const double noiseScale = 1.0 / std::sqrt(ResponseS());
    const double methanol = cell_.fractions[0] - balance_.fractions[0];
    const double acetonitrile = cell_.fractions[1] - balance_.fractions[1];
    // A spectrum has at most 761 points, so 1024 indices per millisecond keep the noise of
    // different times from overlapping.
    const auto base = static_cast<std::uint64_t>(NowMs()) * 1024;
    for (std::size_t i = 0; i < points; ++i) {
        const double au = methanol * grid_.methanol[i] + acetonitrile * grid_.acetonitrile[i];
        mau[i] = 1000.0 * au + drift + grid_.noiseMau[i] * noiseScale * optics::Noise(kNoiseSeed, base + i);
    }
    // Most of a run no compound is in the cell.
    for (std::size_t c = 0; c < grid_.absorptivity.size() && c < cell_.ugPerMl.size(); ++c) {
        const double concentration = cell_.ugPerMl[c];
        if (!(concentration > 1e-9)) continue;
        const double* absorptivity = grid_.absorptivity[c].data();
        for (std::size_t i = 0; i < points; ++i) mau[i] += 1000.0 * absorptivity[i] * concentration;
    }
    return mau;
}

// Counts each waiting block as a full spectrum of the current range, markers included. The default
// 206 points make 7 + 88 + 824 = 919 bytes, so the buffer is full at 2281 blocks; the limit of
// 4000 records decides only up to 107 points.
bool DiodeArrayModel::BufferFull() const {
    const std::size_t waiting = Waiting("RD");
    const std::size_t bytes = kSpectrumTag.size() + kHeaderBytes + 4 * static_cast<std::size_t>(Points());
    return waiting >= kRawBufferRecords || (waiting + 1) * bytes > kRawBufferBytes;
}

// Lost spectra still use up their numbers, so the reader sees a gap: if 10 are lost after spectrum
// 100, the next one queued is 111.
void DiodeArrayModel::LoseSpectra(std::int64_t count) {
    if (!overflowed_) RaiseError(kRawOverflowError, static_cast<int>(std::min<std::size_t>(Waiting("RD"), INT_MAX)));
    overflowed_ = true;
    lost_ += count;
    spectra_ += count;
}

void DiodeArrayModel::QueueSpectrum(std::int64_t atMs) {
    spectra_ += 1;
    const std::size_t points = static_cast<std::size_t>(Points());
    const std::size_t bytes = kHeaderBytes + 4 * points;
    std::string record(kSpectrumTag);
    // The zero fill supplies the fields not written below, at 16 and from 28 to 80, and gives
    // PutBigEndian the room it needs.
    record.resize(kSpectrumTag.size() + bytes, '\0');
    const std::size_t at = kSpectrumTag.size();
    PutBigEndian(record, at + 0, spectra_);
    PutBigEndian(record, at + 4, static_cast<std::int64_t>(bytes));
    PutBigEndian(record, at + 8, runs_);
    PutBigEndian(record, at + 12, atMs - runStartMs_);
    PutBigEndian(record, at + 20, std::llround(start_ * 1000.0));
    PutBigEndian(record, at + 24, std::llround(step_ * 1000.0));
    PutBigEndian(record, at + 84, static_cast<std::int64_t>(points));
    // The absorbance is that of NowMs(), while the header carries atMs; MaxStepMs ends steps at
    // the next due spectrum so that the two agree.
    const std::vector<double> mau = SpectrumMau();
    char* point = record.data() + at + kHeaderBytes;
    for (const double value : mau) {
        // 1 mAU becomes 2097 counts. Clamping before the cast matters because converting an
        // out-of-range double is undefined; the scale saturates at about 1024 AU.
        const auto counts = static_cast<std::uint32_t>(static_cast<std::int32_t>(
            std::clamp(std::nearbyint(value / 1000.0 * kCountsPerAu), double{INT_MIN}, double{INT_MAX})));
        *point++ = static_cast<char>(counts >> 24);
        *point++ = static_cast<char>(counts >> 16);
        *point++ = static_cast<char>(counts >> 8);
        *point++ = static_cast<char>(counts);
    }
    PushBlock(std::move(record));
}

// --- Stepping and state ---------------------------------------------------------------------------------

std::int64_t DiodeArrayModel::MaxStepMs() const {
    const std::int64_t now = NowMs();
    std::int64_t step = kQuietStepMs;
    auto limit = [&step](std::int64_t ms) {
        // Zero and negative values mean no limit, such as the -1 of a lamp with no change ahead.
        if (ms > 0) step = std::min(step, ms);
    };
    limit(lamp_.MsToNextChange(now));
    if (balanceUntilMs_ > now) limit(balanceUntilMs_ - now);
    limit(run_.MsToNextChange(now, stopTime_, postTime_));
    if (run_.Running()) limit(run_.MsUntilRunTime(now, balanceTable_.NextMinutesAfter(run_.RunTimeMin())));
    // With a full buffer there is nothing to sample, so steps may grow; Step then counts the lost
    // spectra by arithmetic.
    if (streaming_ && !BufferFull()) {
        // Spectra come only while a run goes and the next one is due.
        if (run_.Running() && nextSpectrumMs_ >= 0) limit(std::max<std::int64_t>(1, nextSpectrumMs_ - now));
        if (const fluid::FluidPath* path = StackFluidPath(); path != nullptr && lamp_.Lit(now))
            limit(path->DetectorStepMs());
    }
    return std::max<std::int64_t>(1, step);
}

void DiodeArrayModel::Step(std::int64_t dtMs) {
    const std::int64_t now = NowMs();
    // The cell is updated first, so a balance or spectrum taken in this step sees the liquid at
    // its end.
    if (const fluid::FluidPath* path = StackFluidPath()) cell_.Follow(*path, ResponseS(), dtMs);
    if (lamp_.Lit(now) && !balanced_) BalanceNow();
    // Noted before the run clock advances, so a run that ends within this step still gets its
    // timetable entries and last spectra.
    const bool wasRunning = run_.Running();
    run_.Step(now, stopTime_, postTime_);
    if (!wasRunning) return;
    balanceTable_.Fire(run_.PreviousRunTimeMin(), run_.RunTimeMin(), [this](const std::vector<double>&) {
        if (lamp_.Lit(NowMs())) BalanceNow();
    });
    // Spectra up to now, or up to the stop time of a run that ended in this step.
    const std::int64_t lastMs =
        run_.Running() || stopTime_ <= 0 ? now : std::min(now, runStartMs_ + MinutesToMs(stopTime_));
    const std::int64_t period = SpectrumPeriodMs();
    while (streaming_ && nextSpectrumMs_ >= 0 && nextSpectrumMs_ <= lastMs) {
        if (BufferFull()) {
            // Nothing reads the buffer within a step: every spectrum up to its end is lost.
            const std::int64_t count = (lastMs - nextSpectrumMs_) / period + 1;
            // With the next spectrum due at 1000, the last time 2700 and a period of 800, the
            // count is 1700 / 800 + 1 = 3 (1000, 1800, 2600), and the next is due at 3400.
            LoseSpectra(count);
            nextSpectrumMs_ += count * period;
            break;
        }
        QueueSpectrum(nextSpectrumMs_);
        nextSpectrumMs_ += period;
    }
    // Comes after the loop so that "RD OFF;" follows the last spectrum of the run.
    if (!run_.Running()) EndStream();
}

void DiodeArrayModel::VisitState(StateVisitor& visitor) {
    GenericModule::VisitState(visitor);
    VisitTableState(*this, Table(), visitor);
    visitor.Number("startNm", start_, {kMinNm, kMaxNm - 1, true});
    visitor.Number("endNm", end_, {kMinNm + 1, kMaxNm, true});
    visitor.Number("stepNm", step_, {kMinStepNm, kMaxStepNm});
    // The limits above check each wavelength alone, so a state may hold start 700 and end 300; the
    // end then becomes 701. Points needs the end above the start.
    if (start_ >= end_) end_ = std::min(kMaxNm, start_ + 1);
    visitor.Number("rawFormat", rawFormat_, {0, 15, true});
    visitor.Number("rawContent", rawContent_, {0, 65535, true});
    lamp_.Visit(visitor);
    balance_.Visit(visitor);
    cell_.Visit(visitor);
    visitor.Integer("balanceUntilMs", balanceUntilMs_, -1, kMaxSimulationMs);
    visitor.Flag("balanced", balanced_);
    visitor.Flag("streaming", streaming_);
    visitor.Flag("rawStopped", rawStopped_);
    visitor.Flag("overflowed", overflowed_);
    visitor.Integer("lostSpectra", lost_, 0, kAnyInteger);
    visitor.Integer("runs", runs_, 0, INT_MAX);
    visitor.Moment("runStartMs", runStartMs_);
    visitor.Integer("spectra", spectra_, 0, kAnyInteger);
    visitor.Integer("nextSpectrumMs", nextSpectrumMs_, -1, kMaxSimulationMs);
    // Restores the rule the other methods keep: without a stream no spectrum is due.
    if (!streaming_) nextSpectrumMs_ = -1;
}

}  // namespace ri1100::sim
