// The shared pieces of the module models; see the header.
#include "sim/Engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "sim/CommandLanguage.h"

namespace ri1100::sim {

// Formats numbers for replies and saved state, follows a run through its phases, and looks up or
// interpolates values by run time. RunClock and Timetable share no data: a caller steps the clock
// and passes the clock's minutes to the table. Each Step moves the old run time into the previous
// one, and that pair bounds the entries that fire. MsToNextChange and MsUntilRunTime work from the
// same start moments as Step, so a caller can choose a step that ends at the event. Table keys all
// come from KeyOf, so setting, loading and looking up round alike.
std::string FormatErrorEvent(int number, std::int64_t epochSeconds, int detail) {
    char text[64];
    std::snprintf(text, sizeof text, "EE %04d,%lld,%d", number, static_cast<long long>(epochSeconds), detail);
    return text;
}

// The format must take exactly one double; text beyond 63 characters is cut.
std::string FormatNumber(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string ExactNumber(double value) {
    std::string text;
    AppendExactNumber(text, value);
    return text;
}

void AppendExactNumber(std::string& text, double value) {
    char digits[64];
    // to_chars ignores the locale, so the decimal point stays a dot. It writes no terminating
    // zero, hence the append up to `end`.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    if (ec == std::errc())
        text.append(digits, end);
    else
        text += "nan";
}

std::int64_t MinutesToMs(double minutes) {
    if (std::isnan(minutes)) return 0;
    const double limit = static_cast<double>(kMaxSimulationMs);
    // Rounding up keeps a wait from ending before its time: 0.00001 min is 0.6 ms and becomes 1
    // ms.
    return static_cast<std::int64_t>(std::clamp(std::ceil(minutes * 60000.0), -limit, limit));
}

const char* RunPhaseWord(RunPhase phase) {
    switch (phase) {
    case RunPhase::Run:
        return "RUN";
    case RunPhase::PostRun:
        return "POSTRUN";
    case RunPhase::PreRun:
        break;
    }
    return "PRERUN";
}

bool RunClock::Start(std::int64_t nowMs) {
    // Only a running run refuses; a start during the post-run cuts it short.
    if (phase_ == RunPhase::Run) return false;
    phase_ = RunPhase::Run;
    runStartMs_ = nowMs;
    // With both at 0, the first Step covers (0, now]; an entry at 0.00 min lies outside that
    // interval.
    runTimeMin_ = previousRunTimeMin_ = 0;
    return true;
}

bool RunClock::Stop(std::int64_t nowMs, double postTimeMin) {
    if (phase_ != RunPhase::Run) return false;
    // A post time of 0, a negative one or NaN goes straight to PRERUN. The run time keeps its last
    // value.
    phase_ = postTimeMin > 0 ? RunPhase::PostRun : RunPhase::PreRun;
    postStartMs_ = nowMs;
    return true;
}

void RunClock::Step(std::int64_t nowMs, double stopTimeMin, double postTimeMin) {
    // Copied in every phase: the first Step after a run makes both times equal, so the interval is
    // empty and no entry fires twice.
    previousRunTimeMin_ = runTimeMin_;
    if (phase_ == RunPhase::Run) {
        runTimeMin_ = static_cast<double>(nowMs - runStartMs_) / 60000.0;
        if (stopTimeMin > 0 && runTimeMin_ >= stopTimeMin) Stop(nowMs, postTimeMin);
        // Returning here leaves a post-run that has just begun to be judged by the next Step.
        return;
    }
    if (phase_ == RunPhase::PostRun && static_cast<double>(nowMs - postStartMs_) / 60000.0 >= postTimeMin)
        phase_ = RunPhase::PreRun;
}

std::int64_t RunClock::MsToNextChange(std::int64_t nowMs, double stopTimeMin, double postTimeMin) const {
    auto until = [nowMs](std::int64_t startMs, double minutes) {
        const auto endMs = startMs + MinutesToMs(minutes);
        // An overdue change gives 1, not 0 or less, so a caller that steps by the result still
        // moves on and does not take it for -1.
        return endMs > nowMs ? endMs - nowMs : 1;
    };
    if (phase_ == RunPhase::Run) return stopTimeMin > 0 ? until(runStartMs_, stopTimeMin) : -1;
    if (phase_ == RunPhase::PostRun) return until(postStartMs_, postTimeMin);
    return -1;
}

std::int64_t RunClock::MsUntilRunTime(std::int64_t nowMs, double minutes) const {
    if (phase_ != RunPhase::Run || !(minutes > 0)) return -1;
    // The first whole millisecond at which Step's run time reaches `minutes` (the division may round below
    // what the multiplication rounded up to).
    std::int64_t sinceStartMs = std::max<std::int64_t>(0, MinutesToMs(minutes));
    while (static_cast<double>(sinceStartMs) / 60000.0 < minutes && sinceStartMs < kMaxSimulationMs) ++sinceStartMs;
    const std::int64_t untilMs = runStartMs_ + sinceStartMs - nowMs;
    // A run time reached exactly now counts as passed, since the step that ended here has already
    // covered it.
    return untilMs > 0 ? untilMs : -1;
}

void RunClock::Visit(StateVisitor& visitor) {
    std::int64_t phase = static_cast<std::int64_t>(phase_);
    visitor.Integer("run.phase", phase, 0, 2);
    // The numbers follow the order of the RunPhase enumerators; reordering those would change the
    // meaning of saved states.
    phase_ = phase == 1 ? RunPhase::Run : phase == 2 ? RunPhase::PostRun : RunPhase::PreRun;
    visitor.Moment("run.startMs", runStartMs_);
    visitor.Moment("run.postStartMs", postStartMs_);
    visitor.Number("run.timeMin", runTimeMin_, {0, kMaxRunMinutes});
    visitor.Number("run.previousTimeMin", previousRunTimeMin_, {0, kMaxRunMinutes});
}

Timetable::Key Timetable::KeyOf(double minutes) {
    if (std::isnan(minutes)) return 0;
    // Rounds to the nearest hundredth: 8.004 min becomes key 800, the same entry as 8.00.
    return std::lround(std::clamp(minutes, -kMaxMinutes, kMaxMinutes) * 100.0);
}

const std::vector<double>* Timetable::At(double minutes) const {
    auto found = entries_.find(KeyOf(minutes));
    return found == entries_.end() ? nullptr : &found->second;
}

double Timetable::Interpolate(double runTimeMin, std::size_t index, double initial) const {
    double previousTime = 0, previousValue = initial;
    for (const auto& [key, values] : entries_) {
        const double time = MinutesOf(key);
        // An entry with too few values leaves this one unchanged.
        const double next = index < values.size() ? values[index] : previousValue;
        if (runTimeMin < time) {
            if (previousValue < 0 || next < 0 || time <= previousTime) return next;
            // From 10 at 0 min to 90 at 8 min, run time 4 gives 10 + 80 * 4 / 8 = 50.
            return previousValue + (next - previousValue) * (runTimeMin - previousTime) / (time - previousTime);
        }
        previousTime = time;
        previousValue = next;
    }
    return previousValue;
}

double Timetable::SlopePerMin(double runTimeMin, std::size_t index, double initial) const {
    double previousTime = 0, previousValue = initial;
    for (const auto& [key, values] : entries_) {
        const double time = MinutesOf(key);
        const double next = index < values.size() ? values[index] : previousValue;
        if (runTimeMin < time) {
            // The same cases as in Interpolate, which jumps here instead of sloping; the two loops
            // have to be changed together.
            if (previousValue < 0 || next < 0 || time <= previousTime) return 0;
            return (next - previousValue) / (time - previousTime);
        }
        previousTime = time;
        previousValue = next;
    }
    return 0;
}

double Timetable::NextMinutesAfter(double minutes) const {
    // The rounded key may lie at or before `minutes`, so each time is compared again: 8.004 starts
    // at key 800, and 8.00 is passed over.
    for (auto it = entries_.lower_bound(KeyOf(minutes)); it != entries_.end(); ++it)
        if (MinutesOf(it->first) > minutes) return MinutesOf(it->first);
    return std::numeric_limits<double>::infinity();
}

std::string Timetable::ToText() const {
    std::string text;
    for (const auto& [key, values] : entries_) {
        if (!text.empty()) text += ';';
        text += FormatNumber("%.2f", MinutesOf(key));
        text += ':';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text += ',';
            AppendExactNumber(text, values[i]);
        }
    }
    return text;
}

bool Timetable::FromText(const std::string& text) {
    // Filled apart from entries_, so that bad text further on leaves the present table untouched.
    std::map<Key, std::vector<double>> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        // Text that ends in ';' ends the loop here without a further entry, and empty text gives
        // an empty table.
        start = end + 1;
        const std::size_t colon = entry.find(':');
        double minutes = 0;
        if (colon == std::string::npos || !ParseDouble(entry.substr(0, colon), minutes) ||
            !(std::abs(minutes) <= kMaxMinutes))
            return false;
        const Key key = KeyOf(minutes);
        std::vector<double> values;
        std::size_t at = colon + 1;
        for (;;) {
            std::size_t comma = entry.find(',', at);
            double value = 0;
            if (!ParseDouble(entry.substr(at, comma == std::string::npos ? std::string::npos : comma - at), value) ||
                !std::isfinite(value))
                return false;
            values.push_back(value);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        // When two run times round to the same key, the later entry replaces the earlier.
        entries[key] = std::move(values);
    }
    entries_ = std::move(entries);
    return true;
}

bool FieldRange::Holds(double value) const {
    if (!std::isfinite(value)) return false;
    // Comes before the range test because -1 may lie outside min..max.
    if (notInUse && value == -1) return true;
    if (whole && value != std::trunc(value)) return false;
    return value >= min && value <= max;
}

void StateVisitor::Flag(std::string_view key, bool& value) {
    std::int64_t number = value ? 1 : 0;
    Integer(key, number, 0, 1);
    value = number != 0;
}

void StateVisitor::Count(std::string_view key, int& value) {
    std::int64_t number = value;
    // The upper limit makes the conversion back to int fit.
    Integer(key, number, 0, std::numeric_limits<int>::max());
    value = static_cast<int>(number);
}

}  // namespace ri1100::sim
