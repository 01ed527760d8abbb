// Tray store figures: opening the current bed (listed last) and the plate at column 1, row 1, with 10,
// 100, 1,000 and 10,000 bed layouts and 200 plate definitions, with the INI cache warm and cold; and saving one
// layout. Each fixture is a data directory of its own with an in-memory settings store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/DataDirectory.h"
#include "host/Profile.h"
#include "host/Registry.h"
#include "host/StringF.h"
#include "tray/IniText.h"
#include "tray/LayoutListIndex.h"
#include "tray/RackControl.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPlates = 200;

class TrayFixture {
public:
    explicit TrayFixture(int layouts) {
        std::string pattern = (fs::temp_directory_path() / "ri1100-tray-bench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        ri1100::SetDataDirectory(dir_);
        store_ = ri1100::SettingsStore::InMemory();
        ri1100::SetSettingsStore(store_);

        // 200 plates: the nine built-in definitions and copies of the 96-well plate under other names.
        CHP1100RackControl rack;
        rack.SetDefaults();
        CHP1100PlateControl& plate = rack.Plate();
        plate.Agilent96WellPlate();
        for (int i = 10; i <= kPlates; ++i) {
            plate.PlateName() = CStringF::Format("Plate %03d", i);
            plate.SavePlate();
        }
        rack.LoadAllPlates();

        // The layouts: copies of the two-well-plate bed's rack file, listed in order, the last current.
        std::vector<std::string> names;
        fs::copy_file(ri1100::tray::RackFilePath("222222222222"), dir_ + "/bed.template");
        for (const auto& entry : fs::directory_iterator(GetRackDirectory())) {
            if (entry.path().extension() == ".rack") fs::remove(entry.path());
        }
        for (int i = 1; i <= layouts; ++i) {
            names.push_back(CStringF::Format("Bed %04d", i));
            fs::copy_file(dir_ + "/bed.template", ri1100::tray::RackFilePath(names.back()));
        }
        ReplaceRackSection("Current Bed Layouts", ri1100::tray::ListSectionText(names, {{"Current Bed", names.back()}}),
                           GetRackIniFileName());
        lastBed_ = names.back();
    }
    ~TrayFixture() {
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    // Makes this fixture's data directory and store the process's.
    void Use() {
        ri1100::SetDataDirectory(dir_);
        ri1100::SetSettingsStore(store_);
    }
    const std::string& LastBed() const { return lastBed_; }

private:
    std::string dir_;
    std::shared_ptr<ri1100::SettingsStore> store_;
    std::string lastBed_;
};

TrayFixture& Fixture(int layouts) {
    static std::map<int, std::unique_ptr<TrayFixture>> fixtures;
    auto& fixture = fixtures[layouts];
    if (!fixture) fixture = std::make_unique<TrayFixture>(layouts);
    fixture->Use();
    return *fixture;
}

// OpenCurrentBed followed by opening the plate at (1, 1). Arguments: layouts, cold (1: the INI cache and
// the layout list are dropped before each iteration, so every file is read and parsed again, as in a
// process that has just started).
void BM_OpenCurrentBedAndFirstPlate(benchmark::State& state) {
    const int layouts = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    TrayFixture& fixture = Fixture(layouts);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            ri1100::ClearIniCache();
            ri1100::tray::LayoutListIndex::Forget();
            state.ResumeTiming();
        }
        CHP1100RackControl rack;
        if (!rack.OpenCurrentBed() || rack.GetBedRecordSet().LayoutName() != fixture.LastBed()) {
            state.SkipWithError("the current bed did not open");
            break;
        }
        if (!rack.Plate().OpenPlate(rack.GetPlateNameAt(1, 1))) {
            state.SkipWithError("the plate at (1, 1) did not open");
            break;
        }
        benchmark::DoNotOptimize(rack.Plate().Rows());
    }
    state.SetLabel(cold ? "cold" : "warm");
}
BENCHMARK(BM_OpenCurrentBedAndFirstPlate)
    ->ArgsProduct({{10, 100, 1000, 10000}, {0, 1}})
    ->ArgNames({"layouts", "cold"})
    ->Unit(benchmark::kMicrosecond);

// One Update of the current (last) layout: the rack file with its plate and spacing keys, written once.
void BM_UpdateLayout(benchmark::State& state) {
    Fixture(static_cast<int>(state.range(0)));
    CHP1100RackControl rack;
    rack.OpenCurrentBed();
    CBedRecordSet& bed = rack.GetBedRecordSet();
    int x = 40;
    for (auto _ : state) {
        bed.ColumnXPositions(1) = CStringF::Format("%d,%d,", x, x);
        x = x == 40 ? 41 : 40;
        bed.Update();
    }
}
BENCHMARK(BM_UpdateLayout)->Arg(10)->Arg(1000)->Arg(10000)->ArgNames({"layouts"})->Unit(benchmark::kMicrosecond);

}  // namespace
