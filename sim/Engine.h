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
    // Run time of the last entry, minutes (0 when empty).
    double LastMinutes() const { return entries_.empty() ? 0.0 : MinutesOf(entries_.rbegin()->first); }

    // "0.00:10,0,0;8.00:90,0,0" (run time in minutes, then the values): the saved form. FromText returns false (and
    // keeps the table) for bad text.
    std::string ToText() const;
    bool FromText(const std::string& text);

    bool operator==(const Timetable& other) const { return entries_ == other.entries_; }

private:
    static Key KeyBelow(double minutes) { return KeyOf(minutes) - 1; }
    std::map<Key, std::vector<double>> entries_;
};

// Walks a model's saved fields once, for saving and for restoring (the way the method file's sections list
// their fields once). Keys are the field names; the stack puts the module's index in front of them.
class StateVisitor {
public:
    virtual ~StateVisitor() = default;
    virtual void Number(std::string_view key, double& value) = 0;
    virtual void Integer(std::string_view key, std::int64_t& value) = 0;
    virtual void Table(std::string_view key, Timetable& table) = 0;
    void Flag(std::string_view key, bool& value);
    void Count(std::string_view key, int& value);
};

}  // namespace ri1100::sim
