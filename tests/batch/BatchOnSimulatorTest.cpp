// The batch runner with the exported modules against the in-process simulated stack on the virtual clock:
// a short list of the standard mix and a blank, every run's raw file read back on its own, the peaks where
// the simulator's retention law puts them, the experiment records and the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/batch/BatchReport.h"
#include "app/batch/BatchRunner.h"
#include "app/batch/Chromatogram.h"
#include "app/batch/Peaks.h"
#include "app/batch/SampleList.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Configuration.h"
#include "comms/LibraryState.h"
#include "detectors/RI1100VidevuvPDADetector.h"
#include "detectors/RI1100VidevuvUVDetector.h"
#include "host/Clock.h"
#include "host/InletContext.h"
#include "host/Registry.h"
#include "host/StringF.h"
#include "host/method/Method.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"
#include "host/testing/HostTestSupport.h"
#include "oven/RI1100VidevuvOven.h"
#include "pump/RI1100VidevuvPump.h"
#include "sim/FluidPath.h"
#include "sim/InProcessTransport.h"
#include "sim/Sample.h"
#include "sim/Stack.h"
#include "sim/models/AutosamplerModel.h"
#include "sim/models/DiodeArrayModel.h"
#include "sim/testing/SimTestSupport.h"

namespace ri1100::batch {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kGradientMethod = std::string(EXAMPLES_DIR) + "/methods/gradient";

// The example gradient's diode array: a spectrum every 0.2 s (peak width 0.05 min) up to its stop time and
// the balance 0.01 min after it.
constexpr double kSpectrumPeriodS = 0.2;
constexpr double kAcquisitionMin = 18.01;
// The apex at 254 nm from the prediction of the retention law over an ideal plug flow: the detector's
// response (0.5 s), the spacing of the spectra and the plug of up to 10 µl move it by well under a second;
// a scan time taken from the wrong field, lost spectra or a run clock started at the wrong poll move it by
// far more.
constexpr double kRetentionToleranceMin = 0.015;

// The gradient of a method as the prediction takes it: the organic fraction of the pump's timetable (B
// acetonitrile, D methanol), the method's flow, the default liquid path.
sim::sample::GradientProgram GradientOf(const std::string& methodPath) {
    HP1100Method method;
    EXPECT_EQ(LoadMethodFile(method, methodPath), 1);
    const sim::fluid::FluidSettings path = sim::fluid::DefaultFluidSettings();
    sim::sample::GradientProgram program;
    program.flowMlPerMin = method.GetPumpInitialCons()->flow;
    program.dwellVolumeMl = path.dwellVolumeMl;
    program.columnVolumeMl = path.column.VolumeMl();
    for (const GradTimeTableEntry& entry : method.GetPumpGradient()->Entries())
        program.organicAt.emplace_back(entry.time, (entry.compositionB + entry.compositionD) / 100.0);
    return program;
}

// The count of spectra the simulated diode array made in its last run.
class SpectraCounter : public sim::StateVisitor {
public:
    std::int64_t spectra = -1;
    void Number(std::string_view, double&, const sim::FieldRange&) override {}
    void Integer(std::string_view key, std::int64_t& value, std::int64_t, std::int64_t) override {
        if (key == "spectra") spectra = value;
    }
    void Moment(std::string_view, std::int64_t&) override {}
    void Table(std::string_view, sim::Timetable&, const sim::TableRange&) override {}
};

// The peaks of a raw file at 254 nm, as the report finds them.
std::vector<Peak> PeaksAt254(const std::string& rawFile) {
    std::string error;
    const std::vector<Signal> signals = ChromatogramsOfRawFile(rawFile, {254}, error);
    EXPECT_EQ(error, "");
    if (signals.empty()) return {};
    return FindPeaks(signals.front().timeMin, signals.front().values).peaks;
}

class BatchOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        UnloadLibraryState();
        LoadLibraryState();
        sim::RegisterBuiltInSimulator();
        sim::BuiltInStack().Reset(sim::Stack::DefaultModules());
        sim::sample::SampleSettings samples;
        samples.blankVials = {kBlankVial};
        sim::BuiltInStack().SetSampleSettings(samples);
        WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "sim");
        ClearAcquisitionContext();
        pump_ = std::make_unique<CRI1100VidevuvPump>();
        sampler_ = std::make_unique<CRI1100VidevuvAutoSampler>();
        oven_ = std::make_unique<CRI1100VidevuvOven>();
        uv_ = std::make_unique<CRI1100VidevuvUVDetector>(0, 1);
        pda_ = std::make_unique<CRI1100VidevuvPDADetector>(0, 1);
        dadModel_ = dynamic_cast<sim::DiodeArrayModel*>(sim::BuiltInStack().Find("G1315"));
        ASSERT_NE(dadModel_, nullptr);
    }
    void TearDown() override {
        // The diode array's end closes its file through the raw data manager, which outlives it.
        pda_.reset();
        uv_.reset();
        oven_.reset();
        sampler_.reset();
        pump_.reset();
        ClearAcquisitionContext();
        UnloadLibraryState();
        RegisterSimulatorTransport(nullptr);
    }

    // The batch as lc1100 run makes it, polling every 2 s on the virtual clock; the simulator's count of
    // spectra is taken as each run ends.
    std::vector<RunAcquisition> RunBatch(const std::vector<InletRun>& runs, RunnerOptions options = {}) {
        options.dataFolder = directory_.path();
        options.pollSeconds = 2;
        options.rawDataManager = &rawData_;
        RunnerHooks hooks;
        hooks.wait = [this](double seconds) { clock_.clock().Advance(std::llround(seconds * 1000)); };
        hooks.nowSeconds = [this] { return static_cast<double>(clock_.clock().NowMs()) / 1000.0; };
        hooks.log = [this](const std::string& line) { logbook_.push_back(line); };
        hooks.onRunEnd = [this](std::size_t, const RunAcquisition&) {
            SpectraCounter counter;
            sim::BuiltInStack().WithLock([&] { dadModel_->VisitState(counter); });
            spectraOfRun_.push_back(counter.spectra);
        };
        BatchRunner runner({pump_.get(), sampler_.get(), oven_.get(), uv_.get(), pda_.get()}, options, hooks);
        std::string problem;
        EXPECT_TRUE(runner.StartUp(problem)) << problem;
        std::vector<RunAcquisition> results = runner.RunAll(runs);
        EXPECT_EQ(rawData_.WaitForFlush(30000), 1);
        runner.CloseDown();
        return results;
    }

    static InletRun Run(const std::string& name, const std::string& vial, float volume,
                        const std::string& method = kGradientMethod) {
        InletRun run;
        run.name = name;
        run.method = method;
        run.vial = vial;
        run.injectionVolume = volume;
        run.rawFile = name + ".mzML";
        return run;
    }

    static constexpr int kBlankVial = 7;
    ri1100::testing::ScopedSettingsStore settings_;
    ri1100::testing::ScopedOperatorSink operatorSink_;
    ri1100::testing::ScopedDataDirectory directory_{"batch-sim"};
    ScopedVirtualClock clock_;
    CInletRawDataManager rawData_;
    std::unique_ptr<CRI1100VidevuvPump> pump_;
    std::unique_ptr<CRI1100VidevuvAutoSampler> sampler_;
    std::unique_ptr<CRI1100VidevuvOven> oven_;
    std::unique_ptr<CRI1100VidevuvUVDetector> uv_;
    std::unique_ptr<CRI1100VidevuvPDADetector> pda_;
    sim::DiodeArrayModel* dadModel_ = nullptr;
    std::vector<std::string> logbook_;
    std::vector<std::int64_t> spectraOfRun_;
};

// Two volumes of the standard mix and a blank with the example gradient, one after another on one stack:
// every spectrum in its run's file, the compounds where the retention law puts them in proportion to the
// volume, nothing in the blank, and the records and the report of each run.
TEST_F(BatchOnSimulator, AShortListOfTheStandardMixAndABlankRecordsEveryRunWhereTheSimulatorPutsItsPeaks) {
    const std::vector<RunAcquisition> results =
        RunBatch({Run("Std 5 ul", "5", 5), Run("Std 10 ul", "5", 10), Run("Blank", std::to_string(kBlankVial), 10)});
    ASSERT_EQ(results.size(), 3u);
    ASSERT_EQ(spectraOfRun_.size(), 3u);
    EXPECT_EQ(dadModel_->LostSpectra(), 0);

    const sim::sample::GradientProgram gradient = GradientOf(kGradientMethod);
    std::vector<double> predicted;
    for (const sim::sample::Compound& compound : sim::sample::Compounds())
        predicted.push_back(sim::sample::PredictRetentionMin(compound, gradient));
    std::sort(predicted.begin(), predicted.end());

    std::vector<std::vector<Peak>> peaks;
    std::vector<RunResult> reported;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const RunAcquisition& run = results[i];
        SCOPED_TRACE(run.result.run.name);
        EXPECT_EQ(run.result.outcome, RunOutcome::Done) << run.result.problem;
        EXPECT_EQ(run.rawFilePath, directory_.File(run.result.run.rawFile));
        // Read back on its own: a whole indexed file with every spectrum of the run but the first, which the
        // driver never writes, from one period after the run's start to the balance at its end.
        const RawFileSummary file = ReadRawFile(run.rawFilePath);
        EXPECT_TRUE(file.Complete()) << file.error;
        EXPECT_EQ(file.scans, spectraOfRun_[i] - 1);
        EXPECT_EQ(file.scans, std::lround(kAcquisitionMin * 60 / kSpectrumPeriodS) - 1);
        EXPECT_NEAR(file.firstTimeMin, 2 * kSpectrumPeriodS / 60, 1e-4);
        EXPECT_NEAR(file.lastTimeMin, kAcquisitionMin, 1e-3);
        EXPECT_NEAR(run.result.runMinutes, 20.0, 0.1) << "the pump's stop time";
        // The experiment record: every module's section of the method, then the run's own volume.
        for (const char* section :
             {"Pump\n", "Autosampler\n", "Column oven\n", "UV detector\n", "Diode array detector\n"})
            EXPECT_THAT(run.experimentRecord, HasSubstr(section));
        EXPECT_THAT(run.experimentRecord,
                    HasSubstr(CStringF::Format("Injection Volume (ul)   -   %.2f\n", run.result.run.injectionVolume)));
        EXPECT_EQ(run.experimentRecord.rfind(run.methodRecord, 0), 0u) << "the method's sections come first";
        peaks.push_back(PeaksAt254(run.rawFilePath));
        RunResult result = run.result;
        result.peaks = peaks.back();
        result.peakSignal = "254 nm";
        reported.push_back(result);
    }

    for (std::size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE(results[s].result.run.name);
        ASSERT_EQ(peaks[s].size(), predicted.size());
        for (std::size_t k = 0; k < predicted.size(); ++k)
            EXPECT_NEAR(peaks[s][k].retentionMin, predicted[k], kRetentionToleranceMin) << "peak " << k + 1;
    }
    // Twice the volume, twice the area of each compound.
    for (std::size_t k = 0; k < predicted.size(); ++k)
        EXPECT_NEAR(peaks[1][k].area / peaks[0][k].area, 2.0, 0.1) << "peak " << k + 1;
    EXPECT_THAT(peaks[2], IsEmpty()) << "the blank";

    BatchInfo batch;
    batch.title = "short.csv";
    const std::string html = BatchReportHtml(batch, reported);
    EXPECT_THAT(html, HasSubstr("<td class=\"done\">done</td><td class=\"n\">5</td>"));
    EXPECT_THAT(html, HasSubstr("No peaks at 254 nm."));
    EXPECT_THAT(BatchSummaryText(batch, reported), HasSubstr("3 of 3 runs done."));
    EXPECT_THAT(logbook_, Not(::testing::Contains(HasSubstr("failed"))));
    RI1100_EXPECT_NOTHING_REFUSED(sim::BuiltInStack());
}

// A vial taken from the tray: the sampler's error fails that run with its text, the run's raw file is closed
// whole, and the batch goes on when told to.
TEST_F(BatchOnSimulator, AMissingVialFailsItsRunWithTheSamplersTextAndTheBatchGoesOnWhenToldTo) {
    std::ifstream in(std::string(EXAMPLES_DIR) + "/methods/isocratic.HP1100.toml");
    std::string method((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = method.find("stop_time = 10.0"); at != std::string::npos;
         at = method.find("stop_time = 10.0", at))
        method.replace(at, 16, "stop_time = 1.0");
    const std::string shortMethod = directory_.File("short");
    std::ofstream(shortMethod + ".HP1100.toml") << method;
    auto* sampler = dynamic_cast<sim::AutosamplerModel*>(sim::BuiltInStack().Find("G1329"));
    ASSERT_NE(sampler, nullptr);
    sampler->SetVial({3}, false);
    RunnerOptions options;
    options.onModuleError = ModuleErrorPolicy::Continue;
    const std::vector<RunAcquisition> results = RunBatch(
        {Run("A", "2", 5, shortMethod), Run("B", "3", 5, shortMethod), Run("C", "4", 5, shortMethod)}, options);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].result.outcome, RunOutcome::Done) << results[0].result.problem;
    EXPECT_EQ(results[1].result.outcome, RunOutcome::Failed);
    EXPECT_THAT(results[1].result.problem, HasSubstr("a module reported an error: HP1100 AutoSampler Error"));
    EXPECT_THAT(results[1].result.problem, HasSubstr("No vial found at position 3."));
    EXPECT_EQ(results[2].result.outcome, RunOutcome::Done) << results[2].result.problem;
    EXPECT_THAT(logbook_, ::testing::Contains("resetting the autosampler's injector for the next run"));
    for (const RunAcquisition& r : results) {
        SCOPED_TRACE(r.result.run.name);
        const RawFileSummary file = ReadRawFile(r.rawFilePath);
        EXPECT_TRUE(file.Complete()) << file.error;
        EXPECT_EQ(file.scans > 0, r.result.outcome == RunOutcome::Done);
    }
}

}  // namespace
}  // namespace ri1100::batch
