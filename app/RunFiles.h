// The files a run leaves in the data directory's data/ folder: a trace (CSV) written as the samples arrive,
// and a plot (SVG) written whole at the end; both say where they come from.
//
// A trace file is claimed under a name no earlier file has ("<stem>-<YYYYmmdd-HHMMSS>.csv", "-2", "-3" ...
// added when that name is taken), so two runs in the same second keep both. It is a valid CSV at every
// moment: each row is appended whole (a row that could not be written whole is cut off again) and the file
// is flushed to the disk every few seconds and when it is closed. Its layout:
//
//   # <what the file is>. Lines starting with "#" are notes about the run; the first other line names the
//   # columns.
//   # date: 2026-12-23T19:16:00Z                   (UTC, when the run was started)
//   # instrument: built-in simulator (hpib7,22); G1311A DE10000001, ...
//   # method: /absolute/path/of/the/method.HP1100.toml
//   # speed: real time | simulated ×N (built-in simulator, clock accelerated) | simulated, real time
//   # <further notes: pressure limits, vial and volume, sample interval>
//   time_min,...                                   (the column names)
//   ...                                            (one row per sample)
//   # end: <how the run ended>, <samples>           (missing only when the program was killed outright)
//
// A spreadsheet can skip the note lines (pandas: comment="#"; others: skip the lines before "time_min").
// The plot carries the same notes in its footer.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

class CInletSystemStatus;
class HP1100Method;

namespace ri1100::app {

// Where a run's data come from.
struct Provenance {
    std::string date;        // UTC, ISO 8601
    std::string instrument;  // connection, address and modules (product number, serial number)
    std::string method;      // absolute path of the method file
    std::string speed;       // "real time", "simulated ×N (...)"
    std::vector<std::pair<std::string, std::string>> notes;  // further "key: value" lines
};

// The provenance of a run of `methodPath` started now on the open connection.
Provenance RunProvenance(const std::string& methodPath);
// "date: ...", "instrument: ...", ... one per line, without the "# ".
std::vector<std::string> ProvenanceLines(const Provenance& provenance);

// A trace file being written.
class TraceFile {
public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Claims a new file for `stem` in data/, writes the note lines (each given without its "# ") and the
    // column names, and flushes them to the disk. False with the reason when the file cannot be had.
    bool Open(const std::string& stem, const std::vector<std::string>& notes, const std::string& columns,
              std::string& error);
    // Appends one row (without its line break). After a failure nothing more is written; Failure() says why.
    void Append(const std::string& row);
    // Appends the "# end: ..." line, flushes and closes. False with the reason when any write failed.
    bool Close(const std::string& end, std::string& error);
    // Removes a file that holds no sample (a run that never started).
    void Discard();

    const std::string& Path() const { return path_; }
    // The path without ".csv", for the files that go with the trace.
    std::string Base() const;
    int Rows() const { return rows_; }
    const std::string& Failure() const { return failure_; }

private:
    bool Write(const std::string& text);
    void Sync();

    int fd_ = -1;
    std::string path_;
    std::string failure_;
    long long length_ = 0;  // bytes written whole
    int rows_ = 0;
    std::chrono::steady_clock::time_point syncedAt_{};
};

// One sample of a run.
struct PumpTracePoint {
    double timeMin = 0;  // since the run (or the injection) was started
    int running = 0;
    int postRunning = 0;
    double flowMlPerMin = 0;
    double pressureBar = 0;
    double percent[4] = {0, 0, 0, 0};
    double ovenLeftC = 0;
    double ovenRightC = 0;
};

// The sample of a status poll of the pump (and the oven behind it), `timeMin` after the start.
PumpTracePoint PumpTracePointOf(CInletSystemStatus& status, double timeMin);

// A method file's name without its extensions, as part of a file name (letters, digits, '-' and '_').
std::string MethodFileStem(const std::string& path);

// Column names and one row of a pump trace.
std::string PumpTraceColumns();
std::string PumpTraceRow(const PumpTracePoint& point);

// The pressure limits the method sets: the lower one, and the upper one from the start and at each gradient
// entry (minutes, bar), in time order.
struct PressureLimits {
    double lowerBar = 0;
    std::vector<std::pair<double, double>> upperBar;
};

// The limits of `method`: its lower limit, and its upper limit from the start and wherever the gradient timetable
// changes it. None without a pump section.
PressureLimits PressureLimitsOf(const HP1100Method& method);
// "lower 5 bar, upper 350 bar, 380 bar from 15.5 min, ..."
std::string PressureLimitsText(const PressureLimits& limits);

// Pressure with its limits (left axis) and composition (right axis, %) against run time, flow below it, and the
// provenance lines in the footer.
std::string PumpTraceSvg(const std::vector<PumpTracePoint>& trace, const std::string& title,
                         const PressureLimits& limits, const std::vector<std::string>& footer);

// Writes the plot beside the trace (durably, whole or not at all); false with the reason.
bool WritePlot(const std::string& path, const std::string& svg, std::string& error);

// The files of one run: the trace, written as the samples arrive, and the plot, written when the run is over.
class RunRecord {
public:
    // Claims the trace file "<stem>-<time>.csv" and writes its notes: `what` (the first line), the provenance
    // and the column names. Throws CLI::RuntimeError (status 1) with the reason when it cannot, so that nothing
    // is sent to the instrument for a run whose data could not be kept.
    RunRecord(const std::string& stem, const std::string& what, Provenance provenance, const std::string& columns);
    // One sample; `more` is the rest of its row (with its leading comma), for columns after the pump's.
    void Add(const PumpTracePoint& point, const std::string& more = {});
    // Closes the trace with how the run ended ("the run ended after 20.09 min"), writes the plot, and prints
    // "Trace: PATH" and "Plot:  PATH" for the files that are whole on the disk. Returns what could not be
    // written, empty when both were.
    std::string Finish(const std::string& end, const std::string& title, const PressureLimits& limits);
    // Removes the trace of a run that never started.
    void Discard() { trace_.Discard(); }

    const std::vector<PumpTracePoint>& Points() const { return points_; }

private:
    Provenance provenance_;
    TraceFile trace_;
    std::vector<PumpTracePoint> points_;
};

}  // namespace ri1100::app
