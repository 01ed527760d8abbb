// Diode array record figures: one 1,024-point spectrum record as the raw data unit delivers it, taken
// through the driver's record reading (kind, big-endian decode, scale, wavelength window) into the point
// arrays, against a plain byte-swap loop over the same bytes — the least any decoder of the record does.
// The target is within twice the byte-swap loop's time.
//   decode, window keeps all:   every point inside the window (the most work a record can ask for)
//   decode, window keeps 101:   a 200 to 300 nm window, as a narrow method sets it
//   decode, clipped:            negative intensities clipped to 0
//
// And a whole run: 20 minutes at the fastest spectrum rate (a spectrum every 50 ms, 190 to 950 nm in 1 nm
// steps: 761 points) from the simulated diode array into a raw data file, on the virtual clock, the host
// polling every 2 s as lc1100 does. The figures: the wall time of the run (the simulated stack making the
// spectra, the driver reading and decoding them, the raw data manager writing them), the spectra the
// detector made, the scans written, and the spectra lost (made, less the first of the run, which is never
// written, less those written): the target is none.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/LibraryState.h"
#include "detectors/DadProtocol.h"
#include "detectors/HP1100DAD.h"
#include "detectors/RI1100VidevuvPDADetector.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/Registry.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"
#include "pump/RI1100VidevuvPump.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"
#include "sim/models/DiodeArrayModel.h"

namespace {

namespace dad = ri1100::detectors::dad;

constexpr int kPoints = 1024;

void PutBigEndian(std::vector<std::uint8_t>& block, std::size_t at, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int byte = 0; byte < 4; ++byte) block[at + byte] = static_cast<std::uint8_t>(bits >> (24 - 8 * byte));
}

// "SL BIN;" and a 1,024-point spectrum from 190 nm in 1 nm steps, intensities of a band over a baseline
// with both signs.
std::vector<std::uint8_t> Record() {
    const std::string head = "SL BIN;";
    std::vector<std::uint8_t> block(head.begin(), head.end());
    const std::size_t body = block.size();
    block.resize(body + dad::kFirstPointOffset + 4 * kPoints);
    PutBigEndian(block, body + dad::kRetentionTimeOffset, 123456);
    PutBigEndian(block, body + dad::kFirstWavelengthOffset, 190000);
    PutBigEndian(block, body + dad::kWavelengthStepOffset, 1000);
    PutBigEndian(block, body + dad::kPointCountOffset, kPoints);
    for (int i = 0; i < kPoints; ++i) {
        const int band = (i - 64) * (i - 64) < 400 ? 2000000 - 5000 * (i - 64) * (i - 64) : 0;
        PutBigEndian(block, body + dad::kFirstPointOffset + 4 * static_cast<std::size_t>(i),
                     band - 3000 + 7 * (i % 13));
    }
    return block;
}

void Decode(benchmark::State& state, dad::SpectrumScale scale, dad::WavelengthWindow window) {
    const std::vector<std::uint8_t> block = Record();
    std::vector<float> wavelengths(dad::kMaxSpectrumPoints);
    std::vector<float> intensities(dad::kMaxSpectrumPoints);
    int kept = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.data());
        const dad::RawRecord record = dad::ClassifyRawRecord(block);
        const auto spectrum = dad::DecodeSpectrum(record.body, scale, window, wavelengths, intensities);
        kept = spectrum ? spectrum->points : -1;
        benchmark::DoNotOptimize(kept);
        benchmark::ClobberMemory();
    }
    state.counters["kept"] = kept;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}

void BM_DecodeWindowKeepsAll(benchmark::State& state) { Decode(state, {1000, 0, 1}, {190, 190 + kPoints - 1, 1.0f}); }
void BM_DecodeWindowKeeps101(benchmark::State& state) { Decode(state, {1000, 0, 1}, {200, 300, 1.0f}); }
void BM_DecodeClipped(benchmark::State& state) { Decode(state, {1000, 0, 0}, {190, 190 + kPoints - 1, 1.0f}); }

// The same points' bytes turned into native integers, and nothing else.
void BM_ByteSwapLoop(benchmark::State& state) {
    const std::vector<std::uint8_t> block = Record();
    const std::uint8_t* points = block.data() + 7 + dad::kFirstPointOffset;
    std::vector<std::int32_t> out(kPoints);
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.data());
        for (int i = 0; i < kPoints; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, points + 4 * static_cast<std::size_t>(i), sizeof bits);
            out[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(__builtin_bswap32(bits));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}

// --- A whole run ---------------------------------------------------------------------------------------------

// Isocratic at 1 ml/min for 20 min; the plain-vial sampler injects from vial 1; the diode array takes the
// pump's stop time, its widest range and its narrowest peak width (code 0: a spectrum every 50 ms).
constexpr const char* kRunMethod = R"([pump]
flow = 1.0
upper_pressure_limit = 400
lower_pressure_limit = 0
stop_time = 20.0
percent_b = 50.0
percent_c = 0.0
percent_d = 0.0
solvent_valve_a = 1
solvent_valve_b = 1
[pump.channels]
a = true
b = true
c = false
d = false
[autosampler]
vial = 1
draw_speed = 100.0
injection_volume = 5.0
next_injection_volume = 0.0
eject_speed = 400
injection_position = 0.0
stop_time = 20.0
sample_temperature = 6.0
thermostat = false
vial_reference = ""
next_vial_reference = ""
[autosampler.injector]
injection_mode = 0
bypass = false
overlap = false
overlap_time_given = false
overlap_time = 0.0
wtad = 0.0
sfof = 0.0
mprm = [0.0, 0.0, 0.0]
[autosampler.wash]
wash_1 = 0
wash_vial_reference = ""
wash_2 = 0
wash_3 = 0
program_wash = false
pre_draw_wash_1 = 0
pre_draw_wash_vial_reference = ""
pre_draw_wash_2 = 0
pre_draw_wash_3 = 0
[pda_detector]
start_wavelength = 190
end_wavelength = 950
interval = 1.0
store_spectra = true
peak_width = 0.005
stop_time_as_pump = true
stop_time = 0.0
prerun_balance = false
postrun_balance = false
spectrum_acquisition = true
)";

constexpr double kPollSeconds = 2.0;

// Reads the count of spectra the simulated diode array made in its current (or last) run.
class SpectraCounter : public ri1100::sim::StateVisitor {
public:
    std::int64_t spectra = -1;
    void Number(std::string_view, double&, const ri1100::sim::FieldRange&) override {}
    void Integer(std::string_view key, std::int64_t& value, std::int64_t, std::int64_t) override {
        if (key == "spectra") spectra = value;
    }
    void Moment(std::string_view, std::int64_t&) override {}
    void Table(std::string_view, ri1100::sim::Timetable&, const ri1100::sim::TableRange&) override {}
};

// What one run gave; problem is empty when it went through.
struct RunFigures {
    std::string problem;
    double wallSeconds = 0;
    std::int64_t spectraMade = 0;
    long scansWritten = 0;
    long scansInFile = 0;
    std::int64_t spectraLostBySimulator = 0;
    int points = 0;
};

RunFigures WholeRun(const std::string& folder) {
    RunFigures figures;
    ri1100::SetSettingsStore(ri1100::SettingsStore::InMemory());
    ri1100::SetDataDirectory(folder);
    ri1100::ScopedVirtualClock clock;
    ri1100::UnloadLibraryState();
    ri1100::LoadLibraryState();
    ri1100::sim::RegisterBuiltInSimulator();
    ri1100::sim::Stack& stack = ri1100::sim::BuiltInStack();
    stack.Reset({{"G1311A", "DE10000001 A.06.10 quaternary pump"},
                 {"G1329A", "DE10000002 A.06.10 thermostatted autosampler"},
                 {"G1315B", "DE10000005 A.06.10 diode array detector"}});
    WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "sim");
    const std::string method = folder + "/run";
    std::ofstream(method + ".HP1100.toml") << kRunMethod;
    const std::string file = folder + "/run.mzML";
    auto* model = dynamic_cast<ri1100::sim::DiodeArrayModel*>(stack.Find("G1315"));

    CInletRawDataManager rawData;
    {
        CRI1100VidevuvPump pump;
        CRI1100VidevuvAutoSampler sampler;
        CRI1100VidevuvPDADetector dad(0, 1);
        if (model == nullptr || pump.InitialiseComms() != 1 || sampler.InitialiseComms() != 1 ||
            dad.InitialiseComms() != 1 || dad.Initialise() != 1) {
            figures.problem = "the simulated modules were not found";
            return figures;
        }
        CInletSystemStatus status;
        pump.ReadStatus(status);
        pump.SwitchPump(SwitchOn);
        dad.SwitchLamp(SwitchOn);
        if (pump.LoadMethod(method) != 1 || sampler.LoadMethod(method) != 1 || dad.LoadMethod(method) != 1) {
            figures.problem = "the method did not download";
            return figures;
        }
        dad.InitialiseRawDataManager(&rawData);
        dad.InitialiseNewDataAcquisition(file, method);
        dad.PreStartDataAcquisition();
        // Lamp ignition and warm-up, and the pump's pressure.
        for (int polls = 0;; ++polls) {
            CInletSystemStatus pumpStatus, dadStatus;
            pump.ReadStatus(pumpStatus);
            dad.ReadStatus(dadStatus);
            if (!pumpStatus.GetNotReady() && !dadStatus.GetNotReady()) break;
            if (polls > 1000) {
                figures.problem = "the stack did not become ready";
                return figures;
            }
            clock.clock().Advance(5000);
        }
        figures.points = model->Points();

        const auto started = std::chrono::steady_clock::now();
        if (sampler.StartMethod(method, "1", 5.0f) != 1) {
            figures.problem = "the injection did not start";
            return figures;
        }
        bool seenRun = false;
        for (;;) {
            CInletSystemStatus pumpStatus, dadStatus;
            pump.ReadStatus(pumpStatus);
            dad.ReadStatus(dadStatus);
            dad.ReadData();
            const bool running = pumpStatus.GetRunning() != 0 || dad.Driver()->ReadingFlag() != 0;
            seenRun = seenRun || running;
            if (seenRun && !running) break;
            clock.clock().Advance(static_cast<std::int64_t>(kPollSeconds * 1000));
        }
        dad.TerminateDataAcquisition();
        dad.ResetDataAcquisition();
        rawData.WaitForFlush(-1);
        figures.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        SpectraCounter counter;
        stack.WithLock([&] { model->VisitState(counter); });
        figures.spectraMade = counter.spectra;
        figures.spectraLostBySimulator = model->LostSpectra();
        figures.scansWritten = rawData.ScansWritten();
    }
    figures.scansInFile = ri1100::ReadRawFile(file).scans;
    ri1100::UnloadLibraryState();
    ri1100::RegisterSimulatorTransport(nullptr);
    return figures;
}

void BM_WholeRunAtTheFastestSpectrumRate(benchmark::State& state) {
    RunFigures figures;
    for (auto _ : state) {
        state.PauseTiming();
        std::string pattern = (std::filesystem::temp_directory_path() / "ri1100-dad-bench-XXXXXX").string();
        const std::string folder = mkdtemp(pattern.data());
        state.ResumeTiming();
        figures = WholeRun(folder);
        state.PauseTiming();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        state.ResumeTiming();
        if (!figures.problem.empty()) {
            state.SkipWithError(figures.problem.c_str());
            return;
        }
    }
    state.counters["run_wall_s"] = figures.wallSeconds;
    state.counters["spectra_made"] = static_cast<double>(figures.spectraMade);
    state.counters["scans_written"] = static_cast<double>(figures.scansWritten);
    state.counters["scans_in_file"] = static_cast<double>(figures.scansInFile);
    state.counters["spectra_lost"] = static_cast<double>(figures.spectraMade - 1 - figures.scansWritten);
    state.counters["lost_in_detector"] = static_cast<double>(figures.spectraLostBySimulator);
    state.counters["points"] = figures.points;
    state.counters["spectra_per_wall_s"] =
        figures.wallSeconds > 0 ? static_cast<double>(figures.spectraMade) / figures.wallSeconds : 0;
}

BENCHMARK(BM_ByteSwapLoop);
BENCHMARK(BM_DecodeWindowKeepsAll);
BENCHMARK(BM_DecodeWindowKeeps101);
BENCHMARK(BM_DecodeClipped);
BENCHMARK(BM_WholeRunAtTheFastestSpectrumRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
