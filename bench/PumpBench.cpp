// Pump figures.
//
//   StatusParse:        CPU time of reading one pump status reply into its fields.
//   GradientTimetable:  CPU time of building the command line of a 50-entry gradient timetable.
//   TcpStatusPoll:      one full pump + oven status poll against the simulated stack served over TCP on
//                       loopback, real clock: wall time as a ratio to its mandated waits (two exchanges of
//                       400 ms each) and the overhead per poll in ms.
//   SettingsRead:       one ReadRegistryPath of an integer, as the status handling reads the capillary
//                       setting, from the memory store and from a settings file. Warm: nothing changed since
//                       the last read. Cold: before each read another connection to the same store (for the
//                       file: a second store object, as another process would) wrote a different value.
//   InProcessStatusPoll: the pump driver's whole status handling (status exchange, event read, settings
//                       read, reply parsing) for the pump and its oven against the built-in simulator on the
//                       virtual clock, with the memory store and a settings file: CPU time per poll and per
//                       module.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "comms/Comms.h"
#include "comms/LibraryState.h"
#include "host/Clock.h"
#include "host/Operator.h"
#include "host/Registry.h"
#include "interfaces/InletSystemStatus.h"
#include "oven/HP1100Oven.h"
#include "pump/HP1100Pump.h"
#include "pump/PumpProtocol.h"
#include "pump/RI1100VidevuvPump.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"
#include "sim/TcpServer.h"

namespace {

const char* const kReply =
    "RA 0000 BSTAT RUN, READY, NO_ERROR;ACT:STPT 20.00;ACT:POST 0.00;ACT:FLOW 1.000;ACT:PRES 97.3;"
    "ACT:PUMP 1;ACT:COMP 93.0,5.0,2.0,-1;ACT:NRDY 0";

void StatusParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ri1100::pump::ParseStatusReply(kReply, false));
}
BENCHMARK(StatusParse);

void GradientTimetable(benchmark::State& state) {
    std::vector<ri1100::pump::GradientEntry> entries;
    for (int i = 0; i < 50; ++i)
        entries.push_back({0.5f * static_cast<float>(i), 1.0f, 400, 2.0f * static_cast<float>(i), 0.0f, 0.0f});
    const ri1100::pump::SolventChannels channels{true, true, true, false};
    std::size_t length = 0;
    for (auto _ : state) {
        const std::string line = ri1100::pump::GradientTimetableCommand(entries, channels);
        length = line.size();
        benchmark::DoNotOptimize(line.data());
    }
    state.counters["line_chars"] = static_cast<double>(length);
}
BENCHMARK(GradientTimetable);

void TcpStatusPoll(benchmark::State& state) {
    ri1100::SetSettingsStore(ri1100::SettingsStore::InMemory());
    ri1100::SetOperatorSink(nullptr);
    ri1100::UnloadLibraryState();
    ri1100::LoadLibraryState();
    ri1100::SetClock(std::make_shared<ri1100::RealClock>());
    ri1100::sim::Stack stack;
    ri1100::sim::TcpServer server(stack, "127.0.0.1", 0);
    server.Start();
    WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", server.Address());
    {
        CRI1100VidevuvPump pump;
        if (pump.InitialiseComms() != 1 || pump.Driver()->Oven() == nullptr) {
            state.SkipWithError("cannot reach the pump and oven of the TCP simulator");
            return;
        }
        std::int64_t polls = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            CInletSystemStatus status;
            benchmark::DoNotOptimize(pump.ReadStatus(status));
            ++polls;
        }
        const double elapsedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const double mandatedMs = 2 * 400.0 * static_cast<double>(polls);
        state.counters["ratio_to_mandated"] = elapsedMs / mandatedMs;
        state.counters["overhead_ms_per_poll"] = (elapsedMs - mandatedMs) / static_cast<double>(polls);
    }
    CloseControlConnection();
    server.Stop();
}
BENCHMARK(TcpStatusPoll)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A settings file in a directory of its own, removed at the end.
class TemporarySettingsFile {
public:
    TemporarySettingsFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ri1100-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
    }
    ~TemporarySettingsFile() {
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }
    TemporarySettingsFile(const TemporarySettingsFile&) = delete;
    TemporarySettingsFile& operator=(const TemporarySettingsFile&) = delete;
    bool ok() const { return !directory_.empty(); }
    std::string Path() const { return directory_ + "/settings.db"; }

private:
    std::string directory_;
};

double ThreadCpuUs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return 1e6 * static_cast<double>(now.tv_sec) + 1e-3 * static_cast<double>(now.tv_nsec);
}

enum StoreKind { kMemoryStore = 0, kFileStore = 1 };
enum ReadKind { kWarmRead = 0, kColdRead = 1 };

constexpr const char* kSettingsKey = "Inlets\\InletKernel\\RI1100Videvuv\\Configuration";
constexpr const char* kSettingsPath = "Inlets\\InletKernel\\RI1100Videvuv\\Configuration\\CapilliaryLC";

void SettingsRead(benchmark::State& state) {
    TemporarySettingsFile file;
    if (!file.ok()) {
        state.SkipWithError("cannot make a temporary directory");
        return;
    }
    const bool onFile = state.range(0) == kFileStore;
    const bool cold = state.range(1) == kColdRead;
    auto store = onFile ? ri1100::SettingsStore::OpenFile(file.Path()) : ri1100::SettingsStore::InMemory();
    // The memory store has no second connection: its own writes stand for the change.
    auto writer = onFile ? ri1100::SettingsStore::OpenFile(file.Path()) : store;
    auto previous = ri1100::SetSettingsStore(store);
    for (int i = 0; i < 20; ++i) store->SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, "Other" + std::to_string(i), i);
    WriteRegistryPath(kSettingsPath, 0);
    DWORD written = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            writer->SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, "Gradient", ++written);
            state.ResumeTiming();
        }
        int value = -1;
        benchmark::DoNotOptimize(ReadRegistryPath(kSettingsPath, value));
        benchmark::DoNotOptimize(value);
    }
    ri1100::SetSettingsStore(std::move(previous));
}
BENCHMARK(SettingsRead)
    ->ArgNames({"file", "cold"})
    ->Args({kMemoryStore, kWarmRead})
    ->Args({kMemoryStore, kColdRead})
    ->Args({kFileStore, kWarmRead})
    ->Args({kFileStore, kColdRead})
    ->Unit(benchmark::kMicrosecond);

void InProcessStatusPoll(benchmark::State& state) {
    TemporarySettingsFile file;
    if (!file.ok()) {
        state.SkipWithError("cannot make a temporary directory");
        return;
    }
    ri1100::SetSettingsStore(state.range(0) == kFileStore ? ri1100::SettingsStore::OpenFile(file.Path())
                                                          : ri1100::SettingsStore::InMemory());
    ri1100::SetOperatorSink(nullptr);
    ri1100::UnloadLibraryState();
    ri1100::LoadLibraryState();
    ri1100::ScopedVirtualClock clock;
    ri1100::sim::RegisterBuiltInSimulator();
    ri1100::sim::BuiltInStack().Reset(ri1100::sim::Stack::DefaultModules());
    WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", "sim");
    {
        CRI1100VidevuvPump pump;
        if (pump.InitialiseComms() != 1 || pump.Driver()->Oven() == nullptr) {
            state.SkipWithError("cannot reach the pump and oven of the built-in simulator");
            return;
        }
        const double startUs = ThreadCpuUs();
        for (auto _ : state) {
            CInletSystemStatus status;
            benchmark::DoNotOptimize(pump.ReadStatus(status));
        }
        // Two modules answer each poll: the pump and its oven.
        state.counters["cpu_us_per_module"] =
            (ThreadCpuUs() - startUs) / (2.0 * static_cast<double>(state.iterations()));
    }
    CloseControlConnection();
    ri1100::UnloadLibraryState();
    ri1100::SetSettingsStore(ri1100::SettingsStore::InMemory());
}
BENCHMARK(InProcessStatusPoll)->ArgName("file")->Arg(kMemoryStore)->Arg(kFileStore)->Unit(benchmark::kMicrosecond);

}  // namespace
