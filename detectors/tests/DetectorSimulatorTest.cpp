// The exported UV and diode array detectors (with the pump that holds the connection and the autosampler
// that starts the run) against the in-process simulated stack on the virtual clock: identification, the
// lamp's ignition and warm-up, the method download, the run states, and an injection of the standard mix
// with the example gradient whose diode-array scans show the compounds where the retention law puts them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Configuration.h"
#include "comms/LibraryState.h"
#include "detectors/HP1100DAD.h"
#include "detectors/HP1100UVDetector.h"
#include "detectors/RI1100VidevuvPDADetector.h"
#include "detectors/RI1100VidevuvUVDetector.h"
#include "host/Clock.h"
#include "host/Registry.h"
#include "host/method/Method.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"
#include "host/testing/HostTestSupport.h"
#include "pump/RI1100VidevuvPump.h"
#include "sim/FluidPath.h"
#include "sim/InProcessTransport.h"
#include "sim/Sample.h"
#include "sim/Stack.h"
#include "sim/models/DiodeArrayModel.h"
#include "sim/models/UVDetectorModel.h"
#include "sim/testing/SimTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ri1100;

const std::string kGradientMethod = std::string(EXAMPLES_DIR) + "/methods/gradient";

// The default stack's sampler takes plain vial numbers; every vial holds the standard mix but the blank.
constexpr const char* kSampleVial = "5";
constexpr int kBlankVial = 7;
constexpr float kInjectionUl = 10.0f;

// Below this the acetonitrile of the gradient absorbs by itself (about 1 AU at 190 nm for pure solvent, still
// 1 mAU at 230 nm between 5 and 95 %): the max-plot is taken from here up so that only the compounds show.
constexpr float kMaxPlotFromNm = 230.0f;
// A peak stands this far above the baseline (the baseline stays within a few mAU: the lamp's drift after
// its balance); the smallest peak of the standard mix is above 300 mAU at its apex.
constexpr double kPeakThresholdMau = 20.0;

// The simulated retention differs from the prediction (the same retention law integrated over an ideal plug
// flow) by the detector's response filter (0.5 s from 10 to 90 %: a lag of at most its time constant, 0.23 s),
// the spacing of the spectra (0.2 s; the apex is interpolated between them) and the injected plug (10 µl,
// 0.6 s at 1 ml/min), together under 0.6 s; the liquid path's parcels blur the gradient only a little. The
// apexes come out 0.001 to 0.003 min late; a fault in the times (a spectrum's time taken from the wrong
// field, a scan lost, the run clock started at the wrong moment) moves them by far more than this.
constexpr double kRetentionToleranceMin = 0.01;

struct LampStep {
    double afterSeconds;  // since the previous step
    int lamp;
    int notReady;
    const char* notReadyInfo;
};

struct TimePoint {
    double timeMin;
    double mau;
};

// Each scan's highest absorbance from fromNm up, mAU.
std::vector<TimePoint> MaxPlot(const std::vector<RawScan>& scans, float fromNm) {
    std::vector<TimePoint> plot;
    for (const RawScan& scan : scans) {
        double highest = -INFINITY;
        for (std::size_t i = 0; i < scan.wavelengthsNm.size(); ++i)
            if (scan.wavelengthsNm[i] >= fromNm) highest = std::max(highest, 1000.0 * scan.intensities[i]);
        plot.push_back({scan.timeMin, highest});
    }
    return plot;
}

// The apex times of the stretches above the threshold, each refined by the parabola through its highest
// point and the two beside it.
std::vector<double> ApexTimes(const std::vector<TimePoint>& signal, double threshold) {
    std::vector<double> apexes;
    std::size_t i = 0;
    while (i < signal.size()) {
        if (signal[i].mau <= threshold) {
            ++i;
            continue;
        }
        std::size_t top = i;
        for (; i < signal.size() && signal[i].mau > threshold; ++i)
            if (signal[i].mau > signal[top].mau) top = i;
        double apex = signal[top].timeMin;
        if (top > 0 && top + 1 < signal.size()) {
            const double left = signal[top - 1].mau, middle = signal[top].mau, right = signal[top + 1].mau;
            const double curvature = left - 2 * middle + right;
            const double step = (signal[top + 1].timeMin - signal[top - 1].timeMin) / 2;
            if (curvature < 0) apex += step * 0.5 * (left - right) / curvature;
        }
        apexes.push_back(apex);
    }
    return apexes;
}

// The area (AU x min) of a peak at one wavelength, over a linear baseline between the ends of the time window.
double PeakAreaAuMin(const std::vector<RawScan>& scans, float nm, double fromMin, double toMin) {
    std::vector<std::pair<double, double>> points;
    for (const RawScan& scan : scans) {
        if (scan.timeMin < fromMin || scan.timeMin > toMin) continue;
        for (std::size_t i = 0; i < scan.wavelengthsNm.size(); ++i)
            if (scan.wavelengthsNm[i] == nm) points.emplace_back(scan.timeMin, scan.intensities[i]);
    }
    if (points.size() < 2) return NAN;
    const std::pair<double, double> first = points.front(), last = points.back();
    auto baseline = [&](double t) {
        return first.second + (last.second - first.second) * (t - first.first) / (last.first - first.first);
    };
    double area = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const auto [ta, aa] = points[i - 1];
        const auto [tb, ab] = points[i];
        area += 0.5 * (tb - ta) * ((aa - baseline(ta)) + (ab - baseline(tb)));
    }
    return area;
}

// The gradient of a method as the prediction takes it: the organic fraction of the pump's timetable (the
// default solvents: B acetonitrile, D methanol, A and C water), the method's flow (the example raises it only
// after the last peak), the default liquid path.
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

// Reads the count of spectra the simulated diode array made in its current (or last) run.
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

class DetectorsOnSimulator : public ::testing::Test {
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

        pump_ = std::make_unique<CRI1100VidevuvPump>();
        ASSERT_EQ(pump_->InitialiseComms(), 1);
        sampler_ = std::make_unique<CRI1100VidevuvAutoSampler>();
        ASSERT_EQ(sampler_->InitialiseComms(), 1);
        uv_ = std::make_unique<CRI1100VidevuvUVDetector>(0, 1);
        ASSERT_EQ(uv_->InitialiseComms(), 1);
        dad_ = std::make_unique<CRI1100VidevuvPDADetector>(0, 1);
        ASSERT_EQ(dad_->InitialiseComms(), 1);
        ASSERT_EQ(dad_->Initialise(), 1);
        uvModel_ = dynamic_cast<sim::UVDetectorModel*>(sim::BuiltInStack().Find("G1314"));
        dadModel_ = dynamic_cast<sim::DiodeArrayModel*>(sim::BuiltInStack().Find("G1315"));
        ASSERT_NE(uvModel_, nullptr);
        ASSERT_NE(dadModel_, nullptr);
    }
    void TearDown() override {
        // The diode array's end closes its file through the raw data manager, which outlives it.
        dad_.reset();
        uv_.reset();
        sampler_.reset();
        pump_.reset();
        UnloadLibraryState();
        RegisterSimulatorTransport(nullptr);
    }

    void Wait(double seconds) { clock_.clock().Advance(static_cast<std::int64_t>(seconds * 1000)); }

    // Switches the lamp on, then off, checking the lamp and the not-ready state the detector reports after
    // each wait.
    void ExpectLampSequence(CDetector& detector, const std::vector<LampStep>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const LampStep& step = steps[i];
            if (i == 1) {
                EXPECT_EQ(detector.SwitchLamp(SwitchOn), 1);
            }
            if (i + 1 == steps.size()) {
                EXPECT_EQ(detector.SwitchLamp(SwitchOff), 1);
            }
            Wait(step.afterSeconds);
            CInletSystemStatus status;
            ASSERT_EQ(detector.ReadStatus(status), 1);
            EXPECT_EQ(status.GetLamp(), step.lamp) << "step " << i;
            EXPECT_EQ(detector.LampOn(), step.lamp) << "step " << i;
            EXPECT_EQ(status.GetNotReady(), step.notReady) << "step " << i;
            EXPECT_EQ(status.GetNotReadyInfo(), step.notReadyInfo) << "step " << i;
            EXPECT_EQ(status.GetError(), 0) << "step " << i << ": " << status.GetErrorInfo();
        }
        EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
    }

    // Every module polled until none is not ready; the texts of those still not ready after `minutes`.
    std::string WaitUntilReady(double minutes) {
        std::string notReady;
        for (double waited = 0; waited < minutes * 60; waited += 5) {
            CInletSystemStatus pump, sampler, uv, dad;
            pump_->ReadStatus(pump);
            sampler_->ReadStatus(sampler);
            uv_->ReadStatus(uv);
            dad_->ReadStatus(dad);
            notReady.clear();
            for (CInletSystemStatus* status : {&pump, &sampler, &uv, &dad})
                if (status->GetNotReady() != 0) notReady += status->GetNotReadyInfo() + "; ";
            if (notReady.empty()) return notReady;
            Wait(5);
        }
        return notReady;
    }

    std::int64_t SpectraOfTheRun() {
        SpectraCounter counter;
        sim::BuiltInStack().WithLock([&] { dadModel_->VisitState(counter); });
        return counter.spectra;
    }

    // What one injection left: the scans of its raw file and what the diode array reported during the run.
    struct Recording {
        RawFileSummary summary;
        std::vector<RawScan> scans;
        std::set<std::string> dadStates;
        int mostScansReported = 0;
        // Run time (from the first poll that found the pump running, after the injection cycle) of the first and
        // the last poll that found the detector acquiring, minutes.
        double firstAcquiringMin = -1;
        double lastAcquiringMin = -1;
    };

    // Lamps and pump on, the whole gradient method downloaded, the raw file opened, the stack equilibrated; then
    // the injection from `vial`. The raw file's path.
    std::string Inject(const std::string& vial) {
        EXPECT_EQ(uv_->SwitchLamp(SwitchOn), 1);
        EXPECT_EQ(dad_->SwitchLamp(SwitchOn), 1);
        // The pump's on-state is the driver's process-wide copy: read first, so that it is this stack's.
        CInletSystemStatus pump;
        pump_->ReadStatus(pump);
        EXPECT_EQ(pump_->SwitchPump(SwitchOn), 3);
        EXPECT_EQ(pump_->LoadMethod(kGradientMethod), 1);
        EXPECT_EQ(sampler_->LoadMethod(kGradientMethod), 1);
        EXPECT_EQ(uv_->LoadMethod(kGradientMethod), 1);
        EXPECT_EQ(dad_->LoadMethod(kGradientMethod), 1);

        const std::string file = directory_.File("vial-" + vial + ".mzML");
        dad_->InitialiseRawDataManager(&rawData_);
        EXPECT_EQ(dad_->InitialiseNewDataAcquisition(file, kGradientMethod), 1);
        EXPECT_EQ(DadFileHandle().m_Open.load(), 1) << rawData_.LastError();
        EXPECT_EQ(dad_->PreStartDataAcquisition(), 1);
        EXPECT_EQ(WaitUntilReady(30), "") << "the stack did not become ready";
        EXPECT_EQ(sampler_->StartMethod(kGradientMethod, vial, kInjectionUl), 1);
        return file;
    }

    // One injection from `vial` recorded into a raw file, polling every two seconds as a host does, until the
    // run is over.
    Recording RecordInjection(const std::string& vial) {
        Recording recording;
        const std::string file = Inject(vial);
        const std::int64_t startMs = clock_.clock().NowMs();
        double runStartMin = -1;
        bool seenRun = false;
        for (double waited = 0; waited < 40 * 60; waited += 2) {
            CInletSystemStatus pump, dad;
            pump_->ReadStatus(pump);
            EXPECT_EQ(dad_->ReadStatus(dad), 1);
            EXPECT_EQ(dad_->ReadData(), 1);
            EXPECT_EQ(dad.GetError(), 0) << dad.GetErrorInfo();
            recording.dadStates.insert(dad.GetStatusInfo());
            recording.mostScansReported = std::max(recording.mostScansReported, dad.GetDadScan());
            const double minutes = static_cast<double>(clock_.clock().NowMs() - startMs) / 60000.0;
            if (runStartMin < 0 && pump.GetRunning() != 0) runStartMin = minutes;
            if (dad.DADAcquiring() != 0) {
                if (recording.firstAcquiringMin < 0) recording.firstAcquiringMin = minutes - runStartMin;
                recording.lastAcquiringMin = minutes - runStartMin;
            }
            const bool running = pump.GetRunning() != 0 || dad_->Driver()->ReadingFlag() != 0;
            seenRun = seenRun || running;
            if (seenRun && !running) break;
            Wait(2);
        }
        EXPECT_TRUE(seenRun);
        EXPECT_EQ(dad_->TerminateDataAcquisition(), 1);
        EXPECT_EQ(dad_->ResetDataAcquisition(), 1);
        EXPECT_EQ(rawData_.WaitForFlush(30000), 1);
        recording.summary = ReadRawFile(file, [&](const RawScan& scan) { recording.scans.push_back(scan); });
        return recording;
    }

    ri1100::testing::ScopedSettingsStore settings_;
    ri1100::testing::ScopedOperatorSink operatorSink_;
    ri1100::testing::ScopedDataDirectory directory_{"detectors-sim"};
    ScopedVirtualClock clock_;
    CInletRawDataManager rawData_;
    std::unique_ptr<CRI1100VidevuvPump> pump_;
    std::unique_ptr<CRI1100VidevuvAutoSampler> sampler_;
    std::unique_ptr<CRI1100VidevuvUVDetector> uv_;
    std::unique_ptr<CRI1100VidevuvPDADetector> dad_;
    sim::UVDetectorModel* uvModel_ = nullptr;
    sim::DiodeArrayModel* dadModel_ = nullptr;
};

TEST_F(DetectorsOnSimulator, BothDetectorsAreFoundByTheirProductNumbers) {
    EXPECT_EQ(uv_->Driver()->Link().ModuleDescription().m_ProductNumber, "G1314A");
    EXPECT_EQ(dad_->Driver()->Link().ModuleDescription().m_ProductNumber, "G1315B");
}

// Off in a new module; switched on, the lamp ignites (5 s), warms up (2 min) with the balance that follows
// the ignition (2 s), then the detector is ready; switched off it is not ready again.
TEST_F(DetectorsOnSimulator, TheUVLampIgnitesAndWarmsUpBeforeTheDetectorIsReady) {
    ExpectLampSequence(*uv_, {
                                 {0, 0, 1, "HP1100 UV :- UV Lamp"},
                                 {1, 1, 1, "HP1100 UV :- Lamp Ignition"},
                                 {5, 1, 1, "HP1100 UV :- Balancing,Lamp Warm Up"},
                                 {10, 1, 1, "HP1100 UV :- Lamp Warm Up"},
                                 {110, 1, 0, ""},
                                 {1, 0, 1, "HP1100 UV :- UV Lamp"},
                             });
}

// As the UV detector, but the diode array's warm-up bit has no text of its own.
TEST_F(DetectorsOnSimulator, TheDiodeArrayLampIgnitesAndWarmsUpBeforeTheDetectorIsReady) {
    ExpectLampSequence(*dad_, {
                                  {0, 0, 1, "HP1100 PDA :- UV Lamp Off,VIS Lamp Off"},
                                  {1, 1, 1, "HP1100 PDA :- Lamp Ignition"},
                                  {5, 1, 1, "HP1100 PDA :- Balancing"},
                                  {10, 1, 1, "HP1100 PDA :- "},
                                  {110, 1, 0, ""},
                                  {1, 0, 1, "HP1100 PDA :- UV Lamp Off,VIS Lamp Off"},
                              });
}

TEST_F(DetectorsOnSimulator, TheMethodDownloadSetsBothDetectorsAsTheMethodSays) {
    ASSERT_EQ(uv_->LoadMethod(kGradientMethod), 1);
    ASSERT_EQ(dad_->LoadMethod(kGradientMethod), 1);
    // signal 220 nm, response 500 ms
    EXPECT_EQ(uvModel_->WavelengthNm(), 220);
    EXPECT_DOUBLE_EQ(uvModel_->ResponseS(), 0.5);
    // 190 to 600 nm in steps of 1 nm; a peak width of 0.05 min gives a spectrum every 0.2 s
    EXPECT_EQ(dadModel_->StartNm(), 190);
    EXPECT_EQ(dadModel_->EndNm(), 600);
    EXPECT_DOUBLE_EQ(dadModel_->StepNm(), 1.0);
    EXPECT_EQ(dadModel_->Points(), 411);
    EXPECT_EQ(dadModel_->SpectrumPeriodMs(), 200);
    EXPECT_EQ(DadWavelengthWindow().startNm, 190);
    EXPECT_EQ(DadWavelengthWindow().endNm, 600);

    CInletSystemStatus status;
    ASSERT_EQ(dad_->ReadStatus(status), 1);
    EXPECT_EQ(status.GetStatusInfo(), "Prerun") << "the module's word between runs";
    EXPECT_EQ(status.DADAcquiring(), 0);
    EXPECT_EQ(dad_->MethodRunning(), 0);
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
}

TEST_F(DetectorsOnSimulator, AnInjectionOfTheStandardMixShowsItsCompoundsInElutionOrderAtThePredictedTimes) {
    const Recording recording = RecordInjection(kSampleVial);
    const RawFileSummary& file = recording.summary;
    EXPECT_TRUE(file.Complete()) << file.error;
    // Every spectrum the detector made in the run is in the file but the first, which is never written.
    EXPECT_EQ(dadModel_->LostSpectra(), 0);
    EXPECT_EQ(file.scans, SpectraOfTheRun() - 1);
    // The run lasts the method's 18 min and the 0.01 min of the balance at its end.
    EXPECT_NEAR(file.lastTimeMin, 18.01, 0.001);
    EXPECT_NEAR(file.firstTimeMin, 2 * 0.2 / 60, 1e-4);
    EXPECT_EQ(file.run.windowStartNm, 190);
    EXPECT_EQ(file.run.windowEndNm, 600);
    EXPECT_FLOAT_EQ(file.lowestWavelengthNm, 190);
    EXPECT_FLOAT_EQ(file.highestWavelengthNm, 600);
    // "Reading" once the module has left its run while its last spectra are still read.
    EXPECT_THAT(recording.dadStates, ::testing::IsSupersetOf({"Running", "Reading"}));
    // Acquiring from the first poll of the run to its end.
    EXPECT_GE(recording.firstAcquiringMin, 0);
    EXPECT_LT(recording.firstAcquiringMin, 0.1);
    EXPECT_GT(recording.lastAcquiringMin, 17.9);
    EXPECT_GT(recording.mostScansReported, 5000);

    const sim::sample::GradientProgram gradient = GradientOf(kGradientMethod);
    std::vector<std::pair<double, std::string>> predicted;
    for (const sim::sample::Compound& compound : sim::sample::Compounds())
        predicted.emplace_back(sim::sample::PredictRetentionMin(compound, gradient), compound.name);
    std::sort(predicted.begin(), predicted.end());
    std::vector<std::string> order;
    for (const auto& [minutes, name] : predicted) order.push_back(name);
    EXPECT_THAT(order, ElementsAre("uracil", "caffeine", "acetophenone", "nitrobenzene", "naphthalene"));

    const std::vector<double> apexes = ApexTimes(MaxPlot(recording.scans, kMaxPlotFromNm), kPeakThresholdMau);
    ASSERT_EQ(apexes.size(), predicted.size());
    for (std::size_t i = 0; i < apexes.size(); ++i)
        EXPECT_NEAR(apexes[i], predicted[i].first, kRetentionToleranceMin) << predicted[i].second;

    // The absorbance scale, end to end: a peak's area at a wavelength is the compound's absorptivity there
    // times the amount injected, over the flow (1 ml/min while these elute). The detector's response keeps
    // the area; the sampling every 0.2 s of peaks at least 0.5 s wide and the diodes' interpolation (0.74 nm
    // apart, across bands at least 7 nm wide) change it by well under 1 %. 254 nm: the acetonitrile of the
    // gradient does not absorb there.
    constexpr float kAreaNm = 254.0f;
    for (const sim::sample::Ingredient& ingredient : sim::sample::StandardMix()) {
        const sim::sample::Compound& compound = sim::sample::Compounds()[static_cast<std::size_t>(ingredient.compound)];
        const double apex = sim::sample::PredictRetentionMin(compound, gradient);
        const double amountUg = ingredient.concentrationUgPerMl * kInjectionUl / 1000.0;
        const double expected = compound.AbsorptivityAt(kAreaNm) * amountUg / gradient.flowMlPerMin;
        EXPECT_NEAR(PeakAreaAuMin(recording.scans, kAreaNm, apex - 0.4, apex + 0.4), expected, 0.02 * expected)
            << compound.name;
    }
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
}

// 411 points every 0.2 s fill the detector's 2 MiB buffer in about 4 min.
TEST_F(DetectorsOnSimulator, SpectraThatFindTheDetectorsBufferFullAreLostAndTheDetectorReportsTheError) {
    Inject(kSampleVial);
    Wait(6 * 60);
    CInletSystemStatus status;
    ASSERT_EQ(dad_->ReadStatus(status), 1);
    EXPECT_EQ(status.GetError(), 1);
    EXPECT_THAT(status.GetErrorInfo(), HasSubstr("HP1100 PDA Detector Error"));
    EXPECT_THAT(status.GetErrorInfo(), HasSubstr("Error Code :- 1040."));
    EXPECT_THAT(dad_->Driver()->LastErrorText(), ::testing::StartsWith("EE 1040,"));
    EXPECT_GT(dadModel_->LostSpectra(), 0);
    // What the buffer held is still read.
    EXPECT_EQ(dad_->ReadData(), 1);
    EXPECT_GT(dad_->Driver()->ScanCount(), 1000);
}

TEST_F(DetectorsOnSimulator, AnInjectionFromABlankVialShowsNoPeaks) {
    const Recording recording = RecordInjection(std::to_string(kBlankVial));
    EXPECT_TRUE(recording.summary.Complete()) << recording.summary.error;
    EXPECT_EQ(recording.summary.scans, SpectraOfTheRun() - 1);
    EXPECT_THAT(ApexTimes(MaxPlot(recording.scans, kMaxPlotFromNm), kPeakThresholdMau), ::testing::IsEmpty());
    EXPECT_TRUE(sim::NothingRefused(sim::BuiltInStack()));
}

}  // namespace
