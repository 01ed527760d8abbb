// The pieces every module model shares: the run clock, the timetable, the error event line, number
// formatting of replies, and the state visitor that saves and restores a model's fields.
//
// A run, for every model: PRERUN until a run starts; RUN until the stop time (stop time 0: until a stop is
// given); POSTRUN for the post time (none: straight back); then PRERUN again. Timetable entries are keyed by
// run time (1/100 min); an entry fires in the step whose run time interval (previous, now] holds its time, and
// values that change gradually (the pump's flow and composition) are interpolated linearly from the initial
// condition at run time 0 through each entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ri1100::sim {

// "EE nnnn,<seconds since 1970>,<detail>": the one form of an error event line.
std::string FormatErrorEvent(int number, std::int64_t epochSeconds, int detail = 0);

// One number in a reply, formatted with a printf format for one double ("%.2f", "%.0f").
std::string FormatNumber(const char* format, double value);
// A number as the shortest text that reads back to the same double (saved state).
std::string ExactNumber(double value);
void AppendExactNumber(std::string& text, double value);

// Simulation times (ms) stay within +-kMaxSimulationMs (some 35,000 years), so that the difference of any two
// of them, or one plus a stop time, never overflows.
inline constexpr std::int64_t kMaxSimulationMs = std::int64_t{1} << 50;
// The longest run time a run reaches between two simulation times, minutes.
inline constexpr double kMaxRunMinutes = 2.0 * static_cast<double>(kMaxSimulationMs) / 60000.0;
// Milliseconds in a number of minutes, held to what a simulation time can take (0 for NaN), so that a huge
// or invalid number never reaches a conversion to a whole number.
std::int64_t MinutesToMs(double minutes);

enum class RunPhase { PreRun, Run, PostRun };
// "PRERUN", "RUN", "POSTRUN".
const char* RunPhaseWord(RunPhase phase);

class StateVisitor;

class RunClock {
public:
    RunPhase Phase() const { return phase_; }
    bool Running() const { return phase_ == RunPhase::Run; }
    // Starts a run at nowMs; false (and nothing changes) during a run.
    bool Start(std::int64_t nowMs);
    // Ends a run at nowMs: POSTRUN for postTimeMin, or PRERUN at once. False when no run was going on.
    bool Stop(std::int64_t nowMs, double postTimeMin);
    // Moves to nowMs: the run time follows, the run ends at the stop time (stopTimeMin > 0) and the post-run
    // after the post time.
    void Step(std::int64_t nowMs, double stopTimeMin, double postTimeMin);
    // Run time in minutes at the last Start or Step, and before that Step: timetable entries in
    // (PreviousRunTimeMin, RunTimeMin] fire in this step.
    double RunTimeMin() const { return runTimeMin_; }
    double PreviousRunTimeMin() const { return previousRunTimeMin_; }
    // Milliseconds from nowMs until the phase changes by itself (stop time, end of post-run); -1 for never.
    std::int64_t MsToNextChange(std::int64_t nowMs, double stopTimeMin, double postTimeMin) const;
    // Milliseconds from nowMs until the run time reaches `minutes` (a step that ends there fires the entries
    // at that time); -1 when no run goes on or that run time has passed.
    std::int64_t MsUntilRunTime(std::int64_t nowMs, double minutes) const;

    void Visit(StateVisitor& visitor);

private:
    RunPhase phase_ = RunPhase::PreRun;
    std::int64_t runStartMs_ = 0;
    std::int64_t postStartMs_ = 0;
    double runTimeMin_ = 0;
    double previousRunTimeMin_ = 0;
};

// Entries keyed by run time; each holds the values of one timetable command ("AT:COMP 8.00,90,0,0" holds
// 90, 0, 0 at 8.00 min).
class Timetable {
public:
    using Key = long;  // run time in 1/100 min
    // Keys stand for run times within +-kMaxMinutes; KeyOf holds a run time to that (NaN is 0).
    static constexpr double kMaxMinutes = 1e13;
    static Key KeyOf(double minutes);
    static double MinutesOf(Key key) { return static_cast<double>(key) / 100.0; }

    void Set(double minutes, std::vector<double> values) { entries_[KeyOf(minutes)] = std::move(values); }
    void Clear() { entries_.clear(); }
    bool Empty() const { return entries_.empty(); }
    std::size_t Size() const { return entries_.size(); }
    // The entry at exactly this run time, or null.
    const std::vector<double>* At(double minutes) const;
    // Calls f(values) for each entry whose time lies in (fromMin, toMin], in time order.
    template <class F>
    void Fire(double fromMin, double toMin, F&& f) const {
        for (auto it = entries_.upper_bound(KeyBelow(fromMin)); it != entries_.end(); ++it) {
            const double time = MinutesOf(it->first);
            if (time <= fromMin) continue;
            if (time > toMin) break;
            f(it->second);
        }
    }
    // Value `index` at a run time: linear from `initial` at run time 0 through each entry, the last entry's
    // value after it. A value of -1 (a channel not in use) on either side is taken as it is.
    double Interpolate(double runTimeMin, std::size_t index, double initial) const;
    // How fast value `index` changes at a run time, per minute: the slope of the stretch Interpolate follows
    // there (0 after the last entry and where a value jumps).
    double SlopePerMin(double runTimeMin, std::size_t index, double initial) const;
    // Run time of the last entry, minutes (0 when empty).
    double LastMinutes() const { return entries_.empty() ? 0.0 : MinutesOf(entries_.rbegin()->first); }
    // Run time of the first entry after `minutes`; infinity when there is none.
    double NextMinutesAfter(double minutes) const;
    // Every entry in time order (to check a restored table).
    const std::map<Key, std::vector<double>>& Entries() const { return entries_; }

    // "0.00:10,0,0;8.00:90,0,0" (run time in minutes, then the values): the saved form. FromText returns false (and
    // keeps the table) for bad text: a run time that is not a number or beyond kMaxMinutes, a value that is not a
    // finite number.
    std::string ToText() const;
    bool FromText(const std::string& text);

    bool operator==(const Timetable& other) const { return entries_ == other.entries_; }

private:
    static Key KeyBelow(double minutes) { return KeyOf(minutes) - 1; }
    std::map<Key, std::vector<double>> entries_;
};

// A field without a range of its own holds a finite number of at most this size (so that it can become a
// whole number), or a whole number of at most kAnyInteger.
inline constexpr double kAnyNumber = 1e15;
inline constexpr std::int64_t kAnyInteger = std::int64_t{1} << 53;

// The values a saved number may hold.
struct FieldRange {
    double min = -kAnyNumber;
    double max = kAnyNumber;
    bool whole = false;     // whole numbers only
    bool notInUse = false;  // -1 as well: a channel not in use
    bool Holds(double value) const;
};

// The entries a saved timetable may hold: run times within minMinutes..maxMinutes, `count` values each (0: any
// number of values), each within `values`.
struct TableRange {
    double minMinutes = -Timetable::kMaxMinutes;
    double maxMinutes = Timetable::kMaxMinutes;
    int count = 0;
    FieldRange values;
};

// Walks a model's saved fields once, for saving and for restoring (the way the method file's sections list
// their fields once). Keys are the field names; the stack puts the module's index in front of them.
//
// The saved text lies in the user's data directory, where anything may happen to it, so every field says what
// it may hold: a restore refuses a value outside that (naming the line) before it changes anything. A model
// that keeps its fields within their ranges can always restore what it saved.
class StateVisitor {
public:
    virtual ~StateVisitor() = default;
    virtual void Number(std::string_view key, double& value, const FieldRange& range) = 0;
    virtual void Integer(std::string_view key, std::int64_t& value, std::int64_t min, std::int64_t max) = 0;
    // A simulation time that has come: at least -kMaxSimulationMs and at most the simulation time of the state
    // (a start time, "on since"). -1 and 0, the usual "not yet", are always taken.
    virtual void Moment(std::string_view key, std::int64_t& valueMs) = 0;
    virtual void Table(std::string_view key, Timetable& table, const TableRange& range) = 0;

    // Fields without a range of their own (see kAnyNumber).
    void Number(std::string_view key, double& value) { Number(key, value, FieldRange{}); }
    void Integer(std::string_view key, std::int64_t& value) { Integer(key, value, -kAnyInteger, kAnyInteger); }
    void Table(std::string_view key, Timetable& table) { Table(key, table, TableRange{}); }
    void Flag(std::string_view key, bool& value);  // 0 or 1
    void Count(std::string_view key, int& value);  // 0 and up
};

}  // namespace ri1100::sim
