// Batch figures, on the virtual clock against the in-process simulated stack of five modules (pump,
// autosampler, column oven, UV and diode array detectors), driven by the batch runner as lc1100 run drives it.
//
//   batch of 100:  100 runs of the example isocratic method cut to 2 minutes (a spectrum every 0.4 s, 200 to
//                  400 nm in 2 nm steps), each into its own raw file, polling every 2 s. The figures: the wall
//                  time of the batch and per run, the process's resident memory after the 10th and the 100th
//                  run and at its peak (the target: flat across the batch, under 50 MB), the spectra lost
//                  (the target: none).
//   poll cycle:    one status poll of the batch's run loop: ReadStatus of each of the five modules merged into
//                  one record, then the diode array's ReadData, on a stack at rest; the CPU time per cycle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/batch/BatchRunner.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/LibraryState.h"
#include "detectors/RI1100VidevuvPDADetector.h"
#include "detectors/RI1100VidevuvUVDetector.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/InletContext.h"
#include "host/Registry.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"
#include "oven/RI1100VidevuvOven.h"
#include "pump/RI1100VidevuvPump.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"
#include "sim/models/DiodeArrayModel.h"

namespace {

using namespace ri1100;

// A value of /proc/self/status in kB ("VmRSS", "VmHWM"); 0 when it cannot be read.
double StatusKb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    return 0;
}

std::string ShortIsocraticMethod(const std::string& folder) {
    // The examples of the source tree this file is in.
    const std::filesystem::path examples = std::filesystem::path(__FILE__).parent_path().parent_path() / "examples";
    std::ifstream in(examples / "methods" / "isocratic.HP1100.toml");
    std::ostringstream text;
    text << in.rdbuf();
    std::string method = text.str();
    for (std::size_t at = method.find("stop_time = 10.0"); at != std::string::npos;
         at = method.find("stop_time = 10.0", at))
        method.replace(at, 16, "stop_time = 2.0");
    const std::string path = folder + "/short";
    std::ofstream(path + ".HP1100.toml") << method;
    return path;
}

// The in-process stack of five modules on a virtual clock, with its facades, in a data directory of its own.
struct Bench {
    std::string folder;
    std::unique_ptr<ScopedVirtualClock> clock;
    std::unique_ptr<CInletRawDataManager> rawData;
    std::unique_ptr<CRI1100VidevuvPump> pump;
    std::unique_ptr<CRI1100VidevuvAutoSampler> sampler;
    std::unique_ptr<CRI1100VidevuvOven> oven;
    std::unique_ptr<CRI1100VidevuvUVDetector> uv;
    std::unique_ptr<CRI1100VidevuvPDADetector> pda;

    Bench() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-batch-XXXXXX").string();
        folder = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
        SetSettingsStore(SettingsStore::InMemory());
        SetDataDirectory(folder);
        clock = std::make_unique<ScopedVirtualClock>();
        UnloadLibraryState();
        LoadLibraryState();
        sim::RegisterBuiltInSimulator();
        sim::BuiltInStack().Reset(sim::Stack::DefaultModules());
        WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "sim");
        rawData = std::make_unique<CInletRawDataManager>();
        pump = std::make_unique<CRI1100VidevuvPump>();
        sampler = std::make_unique<CRI1100VidevuvAutoSampler>();
        oven = std::make_unique<CRI1100VidevuvOven>();
        uv = std::make_unique<CRI1100VidevuvUVDetector>(0, 1);
        pda = std::make_unique<CRI1100VidevuvPDADetector>(0, 1);
    }
    ~Bench() {
        pda.reset();
        uv.reset();
        oven.reset();
        sampler.reset();
        pump.reset();
        rawData.reset();
        UnloadLibraryState();
        RegisterSimulatorTransport(nullptr);
        clock.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    batch::Instrument Modules() { return {pump.get(), sampler.get(), oven.get(), uv.get(), pda.get()}; }
};

void BM_BatchOf100Runs(benchmark::State& state) {
    constexpr int kRuns = 100;
    for (auto _ : state) {
        Bench bench;
        const std::string method = ShortIsocraticMethod(bench.folder);
        std::vector<InletRun> runs;
        for (int i = 1; i <= kRuns; ++i) {
            InletRun run;
            run.name = "S" + std::to_string(i);
            run.method = method;
            run.vial = std::to_string(1 + i % 10);
            run.injectionVolume = 5;
            run.rawFile = run.name + ".mzML";
            runs.push_back(run);
        }
        batch::RunnerOptions options;
        options.dataFolder = bench.folder;
        options.pollSeconds = 2;
        options.rawDataManager = bench.rawData.get();
        batch::RunnerHooks hooks;
        hooks.wait = [&](double seconds) { bench.clock->clock().Advance(static_cast<std::int64_t>(seconds * 1000)); };
        hooks.nowSeconds = [&] { return static_cast<double>(bench.clock->clock().NowMs()) / 1000.0; };
        double rssAfter10 = 0, rssAfter100 = 0;
        long scans = 0, incomplete = 0;
        int done = 0;
        hooks.onRunEnd = [&](std::size_t index, const batch::RunAcquisition& acquisition) {
            bench.rawData->WaitForFlush(60000);
            const RawFileSummary file = ReadRawFile(acquisition.rawFilePath);
            scans += file.scans;
            incomplete += file.Complete() ? 0 : 1;
            done += acquisition.result.outcome == batch::RunOutcome::Done ? 1 : 0;
            if (index + 1 == 10) rssAfter10 = StatusKb("VmRSS");
            if (index + 1 == kRuns) rssAfter100 = StatusKb("VmRSS");
        };
        batch::BatchRunner runner(bench.Modules(), options, hooks);
        std::string problem;
        if (!runner.StartUp(problem)) {
            state.SkipWithError(problem.c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        runner.RunAll(runs);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        runner.CloseDown();
        auto* model = dynamic_cast<sim::DiodeArrayModel*>(sim::BuiltInStack().Find("G1315"));
        state.counters["wall_s"] = wall;
        state.counters["wall_per_run_ms"] = wall * 1000 / kRuns;
        state.counters["runs_done"] = done;
        state.counters["files_incomplete"] = static_cast<double>(incomplete);
        state.counters["scans"] = static_cast<double>(scans);
        state.counters["spectra_lost"] = model != nullptr ? static_cast<double>(model->LostSpectra()) : -1;
        state.counters["rss_after_10_MB"] = rssAfter10 / 1024;
        state.counters["rss_after_100_MB"] = rssAfter100 / 1024;
        state.counters["rss_peak_MB"] = StatusKb("VmHWM") / 1024;
    }
}
BENCHMARK(BM_BatchOf100Runs)->Unit(benchmark::kSecond)->Iterations(1);

void BM_PollCycleOfFiveModules(benchmark::State& state) {
    Bench bench;
    if (bench.pump->InitialiseComms() != 1 || bench.sampler->InitialiseComms() != 1 ||
        bench.oven->InitialiseComms() != 1 || bench.uv->InitialiseComms() != 1 || bench.pda->InitialiseComms() != 1 ||
        bench.pda->Initialise() != 1) {
        state.SkipWithError("the simulated modules were not found");
        return;
    }
    for (auto _ : state) {
        CInletSystemStatus merged, sampler, oven, uv, pda;
        bench.pump->ReadStatus(merged);
        bench.sampler->ReadStatus(sampler);
        bench.oven->ReadStatus(oven);
        bench.uv->ReadStatus(uv);
        bench.pda->ReadStatus(pda);
        merged |= sampler;
        merged |= oven;
        merged |= uv;
        merged |= pda;
        bench.pda->ReadData();
        benchmark::DoNotOptimize(merged);
    }
}
BENCHMARK(BM_PollCycleOfFiveModules)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
