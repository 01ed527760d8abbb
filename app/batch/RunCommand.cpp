#include "app/batch/RunCommand.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/AppContext.h"
#include "app/CommandSupport.h"
#include "app/ExitCodes.h"
#include "app/Interrupt.h"
#include "app/batch/BatchReport.h"
#include "app/batch/BatchRunner.h"
#include "app/batch/Chromatogram.h"
#include "app/batch/Peaks.h"
#include "app/batch/SampleList.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "detectors/RI1100VidevuvPDADetector.h"
#include "host/Clock.h"
#include "host/Log.h"
#include "host/StringF.h"
#include "host/rawdata/RawDataManager.h"
#include "oven/RI1100VidevuvOven.h"
#include "pump/RI1100VidevuvPump.h"

namespace ri1100::app {
namespace {

namespace fs = std::filesystem;
using namespace ri1100::batch;

bool MethodFileExists(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) || fs::is_regular_file(path + ".HP1100.toml", error);
}

void WriteFile(const std::string& path, const std::string& text, const std::string& what) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) FailWith(kExitFailure, "cannot write " + path);
    LogFileWritten(path, what);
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

std::string SpeedText() {
    if (GlobalOptions().speed == 1.0) return "real time";
    return CStringF::Format("x%g", GlobalOptions().speed);
}

// The first signal's finite points, for the peak search.
PeakSearch PeaksOf(const Signal& signal) {
    std::vector<double> t, y;
    for (std::size_t i = 0; i < signal.timeMin.size() && i < signal.values.size(); ++i)
        if (std::isfinite(signal.values[i])) {
            t.push_back(signal.timeMin[i]);
            y.push_back(signal.values[i]);
        }
    return FindPeaks(t, y);
}

void RunBatchCommand(const std::string& listPath, const std::vector<double>& wavelengths, double interval) {
    const SampleList list = ReadSampleList(listPath);
    for (const std::string& error : list.errors) std::cerr << error << "\n";
    if (!list.Ok())
        FailWith(kExitFailure, "the sample list " + listPath + " was not run: " + std::to_string(list.errors.size()) +
                                   " problem" + (list.errors.size() == 1 ? "" : "s"));
    std::vector<std::string> methods;
    for (const Sample& sample : list.samples) {
        const std::string method = ResolveMethod(MethodBesideList(listPath, sample.method));
        if (!MethodFileExists(method))
            FailWith(kExitFailure, listPath + ":" + std::to_string(sample.line) + ": method \"" + sample.method +
                                       "\" is found neither beside the list nor among the methods");
        methods.push_back(method);
    }
    const std::vector<InletRun> runs = RunsOf(list.samples, methods);

    StartHost();
    ConnectInstrument();
    const std::string stem = fs::path(listPath).stem().string();
    const std::string folder = DataFilePath("batch-" + stem + "-" + FileTimestamp());
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) FailWith(kExitFailure, "cannot create " + folder + ": " + error.message());

    // The raw data manager outlives the diode array, whose end closes its file through it.
    CInletRawDataManager rawData;
    auto pump = std::make_unique<CRI1100VidevuvPump>();
    auto sampler = std::make_unique<CRI1100VidevuvAutoSampler>();
    auto oven = std::make_unique<CRI1100VidevuvOven>();
    auto pda = std::make_unique<CRI1100VidevuvPDADetector>(0, 1);

    std::vector<std::string> logbook;
    const bool terminal = Terminal();
    LiveThrottle live(terminal);
    RunnerOptions options;
    options.dataFolder = folder;
    options.pollSeconds = interval;
    options.rawDataManager = &rawData;
    RunnerHooks hooks;
    hooks.wait = [](double seconds) { WaitUnlessInterrupted(seconds); };
    hooks.nowSeconds = [] { return static_cast<double>(CurrentClock().NowMs()) / 1000.0; };
    hooks.clockTime = [] { return ClockTime(); };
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
    hooks.stopRequested = [] { return Interrupted(); };

    InterruptScope interrupts;
    BatchRunner runner({pump.get(), sampler.get(), oven.get(), nullptr, pda.get()}, options, hooks);
    BatchInfo batch;
    batch.title = fs::path(listPath).filename().string();
    batch.instrument = InstrumentDescription();
    batch.speed = SpeedText();
    batch.startedAt = DateTime();
    std::string problem;
    if (!runner.StartUp(problem)) FailWith(kExitCommunication, "the instrument did not start up: " + problem);
    LogRunStart("batch " + listPath + " (" + std::to_string(runs.size()) + " runs)", methods.front());
    const std::vector<RunAcquisition> acquisitions = runner.RunAll(runs);
    if (terminal) std::cout << "\n";
    rawData.WaitForFlush(60000);
    runner.CloseDown();
    batch.finishedAt = DateTime();

    std::vector<RunResult> results;
    for (const RunAcquisition& acquisition : acquisitions) {
        RunResult result = acquisition.result;
        if (!acquisition.experimentRecord.empty()) {
            WriteFile(acquisition.rawFilePath + ".txt", acquisition.experimentRecord, "experiment record");
            const bool known = std::any_of(batch.methods.begin(), batch.methods.end(),
                                           [&](const MethodText& m) { return m.name == result.run.method; });
            if (!known) batch.methods.push_back({result.run.method, acquisition.methodRecord});
        }
        std::error_code missing;
        if (result.outcome != RunOutcome::NotRun && fs::is_regular_file(acquisition.rawFilePath, missing)) {
            std::string readError;
            const std::vector<Signal> signals = ChromatogramsOfRawFile(acquisition.rawFilePath, wavelengths, readError);
            if (!readError.empty())
                result.problem += (result.problem.empty() ? "raw file: " : "; raw file: ") + readError;
            if (!signals.empty()) {
                const PeakSearch peaks = PeaksOf(signals.front());
                result.peaks = peaks.peaks;
                result.peakSignal = signals.front().label;
            }
            Provenance provenance{result.run.name,  batch.startedAt,
                                  batch.instrument, result.run.method,
                                  batch.speed,      fs::path(acquisition.rawFilePath).filename().string()};
            result.chromatogramSvg = SampleChromatogramSvg(signals, acquisition.pump, provenance, result.peaks);
            WriteFile(acquisition.rawFilePath + ".svg", result.chromatogramSvg, "chromatogram");
        }
        results.push_back(std::move(result));
    }
    batch.logbook = logbook;
    WriteFile(folder + "/report.html", BatchReportHtml(batch, results), "batch report");
    WriteFile(folder + "/summary.csv", BatchSummaryCsv(results), "batch summary");
    const std::string summary = BatchSummaryText(batch, results);
    WriteFile(folder + "/summary.txt", summary, "batch summary");
    std::cout << summary << "Report: " << folder << "/report.html\n";

    std::size_t done = 0;
    for (const RunResult& r : results) done += r.outcome == RunOutcome::Done ? 1 : 0;
    LogRunEnd("batch " + listPath + ": " + std::to_string(done) + " of " + std::to_string(results.size()) +
              " runs done");
    if (const int signal = InterruptSignal(); signal != 0)
        throw CLI::RuntimeError("interrupted by " + InterruptName(signal), InterruptExitStatus(signal));
    if (done != results.size())
        FailWith(kExitInstrumentError, std::to_string(results.size() - done) + " of " + std::to_string(results.size()) +
                                           " runs were not done");
}

}  // namespace
}  // namespace ri1100::app

void AddRunCommand(CLI::App& app) {
    using namespace ri1100::app;
    auto* run = app.add_subcommand(
        "run", "Run a sample list: inject each sample, record its diode-array data, write the batch report");
    static std::string list;
    static std::vector<double> wavelengths{254};
    static double interval = 2.0;
    run->add_option("SAMPLES", list, "Sample list (CSV, see docs/sample-lists.md)")->required();
    run->add_option("--wavelength", wavelengths, "Wavelengths to plot (nm); peaks are found at the first")
        ->check(CLI::Range(190.0, 950.0));
    run->add_option("--interval", interval, "Seconds between status polls")->check(AboveZero());
    run->callback([] { RunBatchCommand(list, wavelengths, interval); });
}
