// Autosampler figures: a vial reference turned into its tray position (VialPosition) and the current bed sent
// as the tray definition (DefineTray), on each of the three built-in beds, with the six built-in layouts
// alone and with 1,000 more layouts listed before them, the INI cache warm and cold. The sampler is the
// in-process simulated well-plate sampler on the virtual clock: the figures are the library's own work and
// the exchanges, and the waits a real instrument would add (after every command and reply, and between the
// tray lines) are counted beside them as waits_ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "autosampler/AutosamplerProtocol.h"
#include "autosampler/HP1100AutoSampler.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/LibraryState.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/Profile.h"
#include "host/Registry.h"
#include "host/StringF.h"
#include "pump/RI1100VidevuvPump.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"
#include "tray/IniText.h"
#include "tray/LayoutListIndex.h"
#include "tray/RackControl.h"

namespace {

namespace fs = std::filesystem;

// A built-in bed and a vessel on its last plate position.
struct BuiltInBed {
    const char* name;
    const char* reference;
};
constexpr BuiltInBed kBeds[] = {
    {"222222222222", "1,2:H,12"},  // two 96-well plates and the 10-vial tray
    {"240240240240", "2,1:40"},    // two 40-vial trays
    {"100100100100", "100"},       // the 100-vial tray
};

// The settings store, the virtual clock and the simulated stack with a pump (which holds the connection) and
// a well-plate sampler, set up once for the process.
class Instrument {
public:
    Instrument() {
        ri1100::SetSettingsStore(ri1100::SettingsStore::InMemory());
        ri1100::UnloadLibraryState();
        ri1100::LoadLibraryState();
        ri1100::sim::RegisterBuiltInSimulator();
        ri1100::sim::BuiltInStack().Reset({{"G1311A", "DE10000001 A.06.10 quaternary pump"},
                                           {"G1367A", "DE10000002 A.06.10 well-plate autosampler"}});
        WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "sim");
        pump_ = std::make_unique<CRI1100VidevuvPump>();
        sampler_ = std::make_unique<CRI1100VidevuvAutoSampler>();
        ready_ = pump_->InitialiseComms() == 1 && sampler_->InitialiseComms() == 1;
    }
    bool Ready() const { return ready_; }
    CHP1100AutoSampler& Driver() { return *sampler_->Driver(); }
    ri1100::VirtualClock& Clock() { return clock_.clock(); }

private:
    ri1100::ScopedVirtualClock clock_;
    std::unique_ptr<CRI1100VidevuvPump> pump_;
    std::unique_ptr<CRI1100VidevuvAutoSampler> sampler_;
    bool ready_ = false;
};

Instrument& TheInstrument() {
    static Instrument instrument;
    return instrument;
}

// A data directory with the built-in plates and beds and `extraLayouts` copies of the two-well-plate bed,
// listed before the built-in layouts so that finding a built-in bed walks past them.
class BedsFixture {
public:
    explicit BedsFixture(int extraLayouts) {
        std::string pattern = (fs::temp_directory_path() / "ri1100-sampler-bench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        ri1100::SetDataDirectory(dir_);
        CHP1100RackControl rack;
        rack.SetDefaults();
        const std::vector<std::string> builtIn = CBedRecordSet().LayoutNames();
        std::vector<std::string> names;
        for (int i = 1; i <= extraLayouts; ++i) {
            names.push_back(CStringF::Format("Bed %04d", i));
            fs::copy_file(ri1100::tray::RackFilePath("222222222222"), ri1100::tray::RackFilePath(names.back()));
        }
        names.insert(names.end(), builtIn.begin(), builtIn.end());
        ReplaceRackSection("Current Bed Layouts",
                           ri1100::tray::ListSectionText(names, {{"Current Bed", "222222222222"}}),
                           GetRackIniFileName());
    }
    ~BedsFixture() {
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    // Makes this fixture's data directory the process's, with `bed` current.
    bool Use(const std::string& bed) {
        ri1100::SetDataDirectory(dir_);
        ri1100::ClearIniCache();
        ri1100::tray::LayoutListIndex::Forget();
        CHP1100RackControl rack;
        return rack.SetCurrentBed(bed) == 1;
    }

private:
    std::string dir_;
};

BedsFixture& Beds(int extraLayouts) {
    static std::map<int, std::unique_ptr<BedsFixture>> fixtures;
    auto& fixture = fixtures[extraLayouts];
    if (!fixture) fixture = std::make_unique<BedsFixture>(extraLayouts);
    return *fixture;
}

// Arguments: extra layouts, bed (index in kBeds), cold (1: the INI cache and the layout list are dropped
// before each iteration, as in a process that has just started). Returns false, having said why, when the
// set-up failed.
bool SetUp(benchmark::State& state, Instrument& instrument, const BuiltInBed& bed) {
    if (!instrument.Ready()) {
        state.SkipWithError("the simulated sampler was not found");
        return false;
    }
    if (!Beds(static_cast<int>(state.range(0))).Use(bed.name)) {
        state.SkipWithError("the bed could not be made current");
        return false;
    }
    state.SetLabel(std::string(bed.name) + (state.range(2) != 0 ? " cold" : " warm"));
    return true;
}

void DropCachesWhenCold(benchmark::State& state) {
    if (state.range(2) == 0) return;
    state.PauseTiming();
    ri1100::ClearIniCache();
    ri1100::tray::LayoutListIndex::Forget();
    state.ResumeTiming();
}

// The driver's VialPosition: the current bed opened, its plates read, the reference converted.
void BM_VialPosition(benchmark::State& state) {
    Instrument& instrument = TheInstrument();
    const BuiltInBed& bed = kBeds[state.range(1)];
    if (!SetUp(state, instrument, bed)) return;
    for (auto _ : state) {
        DropCachesWhenCold(state);
        std::string position;
        try {
            position = instrument.Driver().VialPosition(bed.reference);
        } catch (...) {
            state.SkipWithError("the reference was refused");
            break;
        }
        benchmark::DoNotOptimize(position);
    }
}
BENCHMARK(BM_VialPosition)
    ->ArgsProduct({{0, 1000}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"extra_layouts", "bed", "cold"})
    ->Unit(benchmark::kMicrosecond);

// The conversion alone, on a bed already read: what VialPosition adds to opening the bed and its plates.
void BM_VialPositionOnAReadBed(benchmark::State& state) {
    const BuiltInBed& bed = kBeds[state.range(0)];
    if (!Beds(0).Use(bed.name)) {
        state.SkipWithError("the bed could not be made current");
        return;
    }
    CHP1100RackControl rack;
    if (!rack.OpenCurrentBed()) {
        state.SkipWithError("the current bed did not open");
        return;
    }
    const ri1100::autosampler::TrayBed tray = ri1100::autosampler::ReadTrayBed(rack);
    for (auto _ : state) benchmark::DoNotOptimize(ri1100::autosampler::VialPosition(bed.reference, tray));
    state.SetLabel(bed.name);
}
BENCHMARK(BM_VialPositionOnAReadBed)->DenseRange(0, 2)->ArgNames({"bed"});

// The driver's DefineTray of the current bed: every line built, then sent to the simulated sampler and
// answered.
void BM_DefineTray(benchmark::State& state) {
    Instrument& instrument = TheInstrument();
    const BuiltInBed& bed = kBeds[state.range(1)];
    if (!SetUp(state, instrument, bed)) return;
    const std::int64_t startMs = instrument.Clock().NowMs();
    for (auto _ : state) {
        DropCachesWhenCold(state);
        int sent = 0;
        try {
            sent = instrument.Driver().DefineTray(bed.name);
        } catch (...) {
            sent = 0;
        }
        if (sent != 1) {
            state.SkipWithError("the tray was not defined");
            break;
        }
    }
    const double waited = static_cast<double>(instrument.Clock().NowMs() - startMs);
    state.counters["waits_ms"] = benchmark::Counter(waited, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DefineTray)
    ->ArgsProduct({{0, 1000}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"extra_layouts", "bed", "cold"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
