/*
 * Runs a sample list on the instrument from the command line, or goes on with a batch that was cut
 * short. AddRunCommand fills a RunRequest from the options; RunBatchCommand then settles the
 * folder and the first run, checks the list and its methods before it connects, and hands the runs
 * to a BatchRunner, which reports back through hooks. The batch folder carries the state between
 * invocations: a copy of the list, a state file rewritten after each run, and the files of the
 * runs, from which a resumed batch rebuilds its earlier results. The hooks refer to local
 * variables of RunBatchCommand and are valid only while it runs.
 */
#include "app/batch/RunCommand.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppContext.h"
#include "app/CommandSupport.h"
#include "app/ExitCodes.h"
#include "app/Interrupt.h"
#include "app/batch/BatchReport.h"
#include "app/batch/BatchRunner.h"
#include "app/batch/BatchState.h"
#include "app/batch/Chromatogram.h"
#include "app/batch/Peaks.h"
#include "app/batch/SampleList.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Comms.h"
#include "comms/ModuleKinds.h"
#include "detectors/RI1100VidevuvPDADetector.h"
#include "detectors/RI1100VidevuvUVDetector.h"
#include "host/Clock.h"
#include "host/FileWrite.h"
#include "host/Log.h"
#include "host/StringF.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"
#include "oven/RI1100VidevuvOven.h"
#include "pump/RI1100VidevuvPump.h"

namespace ri1100::app {
namespace {

namespace fs = std::filesystem;
using namespace ri1100::batch;

// These defaults serve a new batch. On resuming, RunBatchCommand replaces the list, interval and
// error policy with those in the batch's state, and the wavelengths too if the state has any.
struct RunRequest {
    std::string list;
    std::vector<double> wavelengths{254};
    double interval = 2.0;
    std::string onError = "stop";
    bool resume = false;
    std::string resumeFolder;  // empty: the newest batch folder that was not finished
};

// A method counts as present under the path itself or with the ending added. A path that cannot be
// examined counts as absent, since the error_code overloads do not throw.
bool MethodFileExists(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) || fs::is_regular_file(path + ".HP1100.toml", error);
}

// Every file of a batch is written whole or not at all, so that a batch cut short leaves no half file.
void WriteFile(const std::string& path, const std::string& text, const std::string& what) {
    std::string error;
    // A failed write ends the command, so that no batch goes on whose results or state cannot be
    // kept.
    if (!WriteFileAtomically(path, text, error)) FailWith(kExitFailure, "cannot write " + path + ": " + error);
    LogFileWritten(path, what);
}

// Binary mode keeps line ends as they are, so the batch's copy of the list matches the original
// byte for byte. A file that cannot be opened gives an empty text, not an error; callers that must
// tell the two apart check for the file first.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Local date and time, "2026-12-23 19:40:04".
std::string DateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// A speed of 1 reads "real time", a speed of 60 reads "x60".
std::string SpeedText() {
    if (GlobalOptions().speed == 1.0) return "real time";
    return CStringF::Format("x%g", GlobalOptions().speed);
}

// The first signal's finite points, for the peak search.
PeakSearch PeaksOf(const Signal& signal) {
    // FindPeaks refuses a whole series for one value that is not finite, so gaps are left out
    // here. The points on either side of a gap become neighbours in the search.
    std::vector<double> t, y;
    for (std::size_t i = 0; i < signal.timeMin.size() && i < signal.values.size(); ++i)
        if (std::isfinite(signal.values[i])) {
            t.push_back(signal.timeMin[i]);
            y.push_back(signal.values[i]);
        }
    return FindPeaks(t, y);
}

// True when the instrument reports a module of this kind ("UVDETECTOR").
bool InstrumentHas(const std::string& moduleType) {
    // Needs the connection to the instrument, so RunBatchCommand asks only after
    // ConnectInstrument.
    CSocketControl& control = ControlConnection();
    for (int index = 0; index < control.m_ModuleCount; ++index) {
        std::string product, info;
        control.GetModule(product, info, index);
        // A product that is not among the known kinds gives null and is passed over.
        const comms::ModuleKind* kind = comms::FindModuleKind(product);
        if (kind != nullptr && moduleType == kind->moduleType) return true;
    }
    return false;
}

// A new folder for the batch: data/batch-<list>-<date>-<time>, with "-2", "-3" ... when that is taken.
std::string NewBatchFolder(const std::string& stem) {
    const std::string base = DataFilePath("batch-" + stem + "-" + FileTimestamp());
    std::error_code error;
    // The first try is the bare name, then "-2", "-3" and so on up to "-999" before giving up.
    for (int n = 1; n < 1000; ++n) {
        const std::string folder = n == 1 ? base : base + "-" + std::to_string(n);
        if (fs::exists(folder, error)) continue;
        fs::create_directories(folder, error);
        if (error) FailWith(kExitFailure, "cannot create " + folder + ": " + error.message());
        return folder;
    }
    FailWith(kExitFailure, "cannot find a free folder name beside " + base);
}

// Ends the command on a missing or malformed state, because here the folder is the one to be
// resumed. Unfinished meets the same trouble while it searches and merely passes the folder over.
BatchState ReadState(const std::string& folder) {
    const std::string path = folder + "/" + kBatchStateFile;
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        FailWith(kExitFailure, folder + " is not a batch folder (it has no " + kBatchStateFile + ")");
    BatchState state;
    std::string problem;
    if (!ParseBatchState(ReadWholeFile(path), state, problem)) FailWith(kExitFailure, path + ": " + problem);
    return state;
}

// True when the batch of a folder has runs that it did not make or that were not done after its last done one.
bool Unfinished(const fs::path& folder) {
    BatchState state;
    std::string problem;
    if (!ParseBatchState(ReadWholeFile((folder / kBatchStateFile).string()), state, problem)) return false;
    const SampleList list = ReadSampleList((folder / state.list).string());
    // The runs are counted from the list, one per injection: samples with 2 and 3 injections make
    // 5 runs. A first run to resume of 3 then means unfinished, and one of 5 means finished.
    std::size_t runs = 0;
    for (const Sample& sample : list.samples) runs += static_cast<std::size_t>(sample.injections);
    // A list with errors also rules the folder out, as its runs cannot be counted reliably.
    return list.Ok() && FirstRunToResume(state) < runs;
}

// The newest batch folder of the data directory whose batch is unfinished.
std::string UnfinishedBatchFolder() {
    // The file name is a dummy; only the directory that DataFilePath puts it in is used.
    const fs::path data = fs::path(DataFilePath("x")).parent_path();
    // Newest: the one whose state was written last, whatever its list is called.
    std::string newest;
    fs::file_time_type newestTime{};
    std::error_code error;
    // If the directory cannot be opened, the iteration is empty and the search ends with the
    // message below.
    for (const auto& entry : fs::directory_iterator(data, error)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 tests for the prefix only.
        if (name.rfind("batch-", 0) != 0 || !fs::is_regular_file(entry.path() / kBatchStateFile, error)) continue;
        const fs::file_time_type written = fs::last_write_time(entry.path() / kBatchStateFile, error);
        // The test for an unfinished batch reads and parses two files, so it comes last, after the
        // cheap comparison of times. The check for an empty name is needed because newestTime
        // holds no real time until a first folder is accepted.
        if (error || (!newest.empty() && written <= newestTime) || !Unfinished(entry.path())) continue;
        newest = entry.path().string();
        newestTime = written;
    }
    if (newest.empty()) FailWith(kExitFailure, "there is no unfinished batch to resume in " + data.string());
    return newest;
}

// What the report shows of a run made by an earlier, resumed, part of the batch: its files.
RunResult EarlierResult(const InletRun& run, const RunState& state, const std::string& rawFilePath,
                        const std::vector<double>& wavelengths) {
    // Outcome and problem come from the state file; the rest is worked out again from the files on
    // disk. Without the raw file, just these two are filled in.
    RunResult result;
    result.run = run;
    result.outcome = state.outcome;
    result.problem = state.problem;
    std::error_code missing;
    if (!fs::is_regular_file(rawFilePath, missing)) return result;
    std::string readError;
    const std::vector<Signal> signals = ChromatogramsOfRawFile(rawFilePath, wavelengths, readError);
    if (!signals.empty()) {
        result.peaks = PeaksOf(signals.front()).peaks;
        result.peakSignal = signals.front().label;
        // The time of the last scan stands for the length of the run.
        if (!signals.front().timeMin.empty()) result.runMinutes = signals.front().timeMin.back();
    }
    // The plot is read back, not redrawn: it contains the pump's curves, which the signals of the
    // raw file do not provide.
    if (fs::is_regular_file(rawFilePath + ".svg", missing))
        result.chromatogramSvg = ReadWholeFile(rawFilePath + ".svg");
    return result;
}

void RunBatchCommand(const RunRequest& request) {
    // A working copy, so that values from a stored state can replace those of the command line
    // while the request stays as given.
    RunRequest job = request;
    std::string folder;
    BatchState state;
    std::size_t firstRun = 0;
    if (request.resume) {
        // The folder is in the data directory, which the host opens.
        StartHost();
        folder = request.resumeFolder.empty() ? UnfinishedBatchFolder() : request.resumeFolder;
        state = ReadState(folder);
        // The list inside the batch folder is used, so later edits to the original do not shift
        // the numbering that firstRun refers to.
        job.list = folder + "/" + state.list;
        job.wavelengths = state.wavelengths.empty() ? job.wavelengths : state.wavelengths;
        job.interval = state.intervalSeconds;
        job.onError = state.onError;
        firstRun = FirstRunToResume(state);
    }

    const SampleList list = ReadSampleList(job.list);
    // All problems are printed before the command stops, so that they can be mended in one go.
    for (const std::string& error : list.errors) std::cerr << error << "\n";
    if (!list.Ok())
        FailWith(kExitFailure, "the sample list " + job.list + " was not run: " + std::to_string(list.errors.size()) +
                                   " problem" + (list.errors.size() == 1 ? "" : "s"));
    // A resumed batch finds its methods beside the original list, as the first part did.
    const std::string methodBase = request.resume && !state.source.empty() ? state.source : job.list;
    // One entry per sample, in the same order, for RunsOf to pair up. Each method is looked for
    // now, so a missing one stops the batch before the first injection and not halfway through.
    std::vector<std::string> methods;
    for (const Sample& sample : list.samples) {
        const std::string method = ResolveMethod(MethodBesideList(methodBase, sample.method));
        if (!MethodFileExists(method))
            FailWith(kExitFailure, job.list + ":" + std::to_string(sample.line) + ": method \"" + sample.method +
                                       "\" is found neither beside the list nor among the methods");
        methods.push_back(method);
    }
    const std::vector<InletRun> runs = RunsOf(list.samples, methods);
    // Tested before connecting, so a finished batch needs no instrument to say so.
    if (request.resume && firstRun >= runs.size()) {
        std::cout << "Every run of " << folder << " was done; nothing to resume.\n";
        return;
    }

    StartHost();
    ConnectInstrument();
    if (!request.resume) {
        folder = NewBatchFolder(fs::path(job.list).stem().string());
        // Stored as an absolute path, so that a resume from another working directory still finds
        // the methods beside the original list.
        state.source = fs::absolute(job.list).lexically_normal().string();
        state.wavelengths = job.wavelengths;
        state.intervalSeconds = job.interval;
        state.onError = job.onError;
        // The list is written before the state file. The search for unfinished batches recognises
        // a folder by its state file and then reads the list, which must be there by that time.
        WriteFile(folder + "/" + kBatchListCopy, ReadWholeFile(job.list), "sample list of the batch");
    }
    // Records from firstRun on are dropped, since those runs are made anew: with 5 records and a
    // firstRun of 3, the first 3 stay. The minimum keeps the vector from growing. For a new batch
    // it ends up empty.
    state.runs.resize(std::min(state.runs.size(), firstRun));
    WriteFile(folder + "/" + kBatchStateFile, FormatBatchState(state), "batch state");
    // What a run cut short left behind is replaced by the run made anew.
    for (std::size_t i = firstRun; i < runs.size(); ++i)
        for (const char* ending : {"", ".txt", ".svg"}) {
            const std::string left = folder + "/" + runs[i].rawFile + ending;
            std::error_code error;
            // remove returns false when there was no such file, so only real removals are logged.
            if (fs::remove(left, error)) LogEntry(LogKind::File, left + " removed (left by a run cut short)");
        }

    // The raw data manager outlives the diode array, whose end closes its file through it.
    CInletRawDataManager rawData;
    auto pump = std::make_unique<CRI1100VidevuvPump>();
    auto sampler = std::make_unique<CRI1100VidevuvAutoSampler>();
    auto oven = std::make_unique<CRI1100VidevuvOven>();
    std::unique_ptr<CRI1100VidevuvUVDetector> uv;
    // Stays null on an instrument without this module, and the runner is then handed a null
    // pointer for it.
    if (InstrumentHas("UVDETECTOR")) uv = std::make_unique<CRI1100VidevuvUVDetector>(0, 1);
    auto pda = std::make_unique<CRI1100VidevuvPDADetector>(0, 1);

    BatchInfo batch;
    // A resumed batch takes its title from the original list, because job.list then names the copy
    // in the batch folder.
    batch.title = fs::path(request.resume ? state.source : job.list).filename().string();
    batch.instrument = InstrumentDescription();
    batch.speed = SpeedText();
    // For a resumed batch this is the start of the present part, not of the first one.
    batch.startedAt = DateTime();

    std::vector<std::string> logbook;
    const bool terminal = Terminal();
    LiveThrottle live(terminal);
    RunnerOptions options;
    options.dataFolder = folder;
    options.pollSeconds = job.interval;
    options.rawDataManager = &rawData;
    options.onModuleError = job.onError == "continue" ? ModuleErrorPolicy::Continue : ModuleErrorPolicy::Stop;
    RunnerHooks hooks;
    hooks.wait = [](double seconds) { WaitUnlessInterrupted(seconds); };
    hooks.nowSeconds = [] { return static_cast<double>(CurrentClock().NowMs()) / 1000.0; };
    hooks.clockTime = [] { return ClockTime(); };
    // One line goes to three places: the log, the logbook shown in the report, and the screen. On
    // a terminal a line break comes first, so that the message does not run into the live status
    // line.
    hooks.log = [&](const std::string& line) {
        LogToLogbook(LogLevel::Info, "batch: " + line);
        logbook.push_back(ClockTime() + " " + line);
        if (terminal) std::cout << "\n";
        Say(line);
    };
    hooks.onPoll = [&](const InletRun& run, CInletSystemStatus& status, double minutes) {
        live.Show(
            CStringF::Format("%s  %.2f min  %.0f bar  %%B %.1f  %s", run.name.c_str(), minutes,
                             static_cast<double>(status.GetHighPressure()), static_cast<double>(status.GetPercentB()),
                             status.GetRunning() != 0 ? "running" : "injecting"),
            status.GetRunning() != 0 ? "run" : "inject");
    };
    hooks.stopRequested = [] { return Stopped(); };

    // Each run's files and the batch's state are written as soon as the run is over, so that whatever
    // ends the batch, what was done is on the disk and the batch can be resumed after it.
    std::vector<RunResult> results(runs.size());
    // Fills the results of runs that are not repeated, so that the report covers the whole batch.
    // This relies on state.runs still holding an entry for each run before firstRun.
    for (std::size_t i = 0; i < firstRun; ++i)
        results[i] = EarlierResult(runs[i], state.runs[i], folder + "/" + runs[i].rawFile, job.wavelengths);
    // The report shows each method once. For earlier runs its text comes from the first experiment
    // record found on disk that belongs to a run with that method.
    for (std::size_t i = 0; i < firstRun; ++i) {
        const std::string record = folder + "/" + runs[i].rawFile + ".txt";
        const bool known = std::any_of(batch.methods.begin(), batch.methods.end(),
                                       [&](const MethodText& m) { return m.name == runs[i].method; });
        std::error_code missing;
        if (!known && fs::is_regular_file(record, missing))
            batch.methods.push_back({runs[i].method, ReadWholeFile(record)});
    }
    hooks.onRunEnd = [&](std::size_t index, const RunAcquisition& acquisition) {
        RunResult result = acquisition.result;
        // The raw file is read back below, so its data must have reached the disk first.
        rawData.WaitForFlush(60000);
        if (!acquisition.experimentRecord.empty()) {
            WriteFile(acquisition.rawFilePath + ".txt", acquisition.experimentRecord, "experiment record");
            const bool known = std::any_of(batch.methods.begin(), batch.methods.end(),
                                           [&](const MethodText& m) { return m.name == result.run.method; });
            if (!known) batch.methods.push_back({result.run.method, acquisition.methodRecord});
        }
        std::error_code missing;
        // A failed run is still plotted if it left a raw file; only a run that was never made is
        // left out.
        if (result.outcome != RunOutcome::NotRun && fs::is_regular_file(acquisition.rawFilePath, missing)) {
            std::string readError;
            const std::vector<Signal> signals =
                ChromatogramsOfRawFile(acquisition.rawFilePath, job.wavelengths, readError);
            // A read error is added to what the run already reports and leaves its outcome alone.
            // An earlier problem "x" becomes "x; raw file: ..." followed by the reason.
            if (!readError.empty())
                result.problem += (result.problem.empty() ? "raw file: " : "; raw file: ") + readError;
            if (!signals.empty()) {
                const PeakSearch peaks = PeaksOf(signals.front());
                result.peaks = peaks.peaks;
                result.peakSignal = signals.front().label;
            }
            batch::Provenance provenance{result.run.name,  batch.startedAt,
                                         batch.instrument, result.run.method,
                                         batch.speed,      fs::path(acquisition.rawFilePath).filename().string()};
            // Drawn even if no signals could be read, so the pump's curves are still kept.
            result.chromatogramSvg = SampleChromatogramSvg(signals, acquisition.pump, provenance, result.peaks);
            WriteFile(acquisition.rawFilePath + ".svg", result.chromatogramSvg, "chromatogram");
        }
        // Makes room for this index; any entries skipped on the way get default values.
        if (state.runs.size() <= index) state.runs.resize(index + 1);
        state.runs[index] = {result.outcome, result.problem};
        // The state follows the run's own files, so a run recorded as done already has them on
        // disk. Turned round, an interruption in between could leave a run marked done without its
        // files, and a resume would not repeat it.
        WriteFile(folder + "/" + kBatchStateFile, FormatBatchState(state), "batch state");
        // Moved last, because the lines above still read the result.
        results[index] = std::move(result);
    };

    InterruptScope interrupts;
    MarkFollowingARun();
    // The runner gets plain pointers; the modules stay owned by the unique_ptrs above, which must
    // outlive it.
    BatchRunner runner({pump.get(), sampler.get(), oven.get(), uv.get(), pda.get()}, options, hooks);
    std::string problem;
    if (!runner.StartUp(problem)) FailWith(kExitCommunication, "the instrument did not start up: " + problem);
    // firstRun counts from 0 and the message from 1: a firstRun of 3 is announced as run 4.
    if (request.resume)
        hooks.log("resuming " + folder + " at run " + std::to_string(firstRun + 1) + " of " +
                  std::to_string(runs.size()));
    LogRunStart("batch " + job.list + " (" + std::to_string(runs.size()) + " runs)", methods.front());
    runner.RunAll(runs, firstRun);
    if (terminal) std::cout << "\n";
    rawData.WaitForFlush(60000);
    runner.CloseDown();
    batch.finishedAt = DateTime();

    // Copied only after CloseDown, so that lines logged while closing down are in the report as
    // well.
    batch.logbook = logbook;
    // The reports are written before the checks for interruption and undone runs below, both of
    // which leave with an error. A batch cut short therefore still gets its report.
    WriteFile(folder + "/report.html", BatchReportHtml(batch, results), "batch report");
    WriteFile(folder + "/summary.csv", BatchSummaryCsv(results), "batch summary");
    const std::string summary = BatchSummaryText(batch, results);
    WriteFile(folder + "/summary.txt", summary, "batch summary");
    std::cout << summary << "Report: " << folder << "/report.html\n";

    std::size_t done = 0;
    for (const RunResult& r : results) done += r.outcome == RunOutcome::Done ? 1 : 0;
    LogRunEnd("batch " + job.list + ": " + std::to_string(done) + " of " + std::to_string(results.size()) +
              " runs done");
    // Comes before the count of undone runs, because an interrupted batch usually has some too.
    // The signal then decides the exit status, and the user is told how to resume.
    if (const int signal = InterruptSignal(); signal != 0)
        throw CLI::RuntimeError("interrupted by " + InterruptName(signal) + "; lc1100 run --resume '" + folder +
                                    "' goes on after the last completed run",
                                InterruptExitStatus(signal));
    // Any outcome other than Done counts as not done, so a single failed run makes the command end
    // with an error status.
    if (done != results.size())
        FailWith(kExitInstrumentError, std::to_string(results.size() - done) + " of " + std::to_string(results.size()) +
                                           " runs were not done");
}

}  // namespace
}  // namespace ri1100::app

// Only registers the options and the callback; the work starts when the parser calls back.
void AddRunCommand(CLI::App& app) {
    using namespace ri1100::app;
    auto* run = app.add_subcommand(
        "run", "Run a sample list: inject each sample, record its diode-array data, write the batch report");
    // Static, because the parser keeps references to these fields and fills them after this
    // function has returned.
    static RunRequest request;
    run->add_option("SAMPLES", request.list, "Sample list (CSV, see docs/sample-lists.md)");
    run->add_option("--wavelength", request.wavelengths, "Wavelengths to plot (nm); peaks are found at the first")
        ->check(CLI::Range(190.0, 950.0));
    run->add_option("--interval", request.interval, "Seconds between status polls")->check(AboveZero());
    run->add_option("--on-error", request.onError,
                    "After a module's error (the run under way fails): stop the batch, or continue with the next run")
        ->check(CLI::IsMember({"stop", "continue"}));
    // The folder is optional: a bare --resume leaves resumeFolder empty, which selects the newest
    // unfinished batch.
    run->add_option("--resume", request.resumeFolder,
                    "Go on with a batch cut short, after its last completed run (its folder; default: the newest "
                    "batch of the data directory)")
        ->expected(0, 1);
    run->callback([run] {
        // The count tells a bare --resume from none at all, which the empty folder name alone
        // could not.
        request.resume = run->count("--resume") > 0;
        if (!request.resume && request.list.empty())
            throw CLI::RuntimeError("run: a sample list is required (or --resume)", kExitUsage);
        // The two are exclusive: a resumed batch brings its own list, and one named here would be
        // silently overridden.
        if (request.resume && !request.list.empty())
            throw CLI::RuntimeError("run: --resume takes the batch folder, not a sample list", kExitUsage);
        RunBatchCommand(request);
    });
}
