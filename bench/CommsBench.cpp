// Cost of one command exchange above its mandated waits (200 ms after the write and 200 ms after the read).
//
//   TcpExchange: against the simulated stack served over TCP on loopback, real clock. Reports the ratio of
//                the measured time to N x 400 ms and the overhead per exchange in ms.
//   InProcessExchange: against the built-in simulator on the virtual clock: CPU time per exchange.
#include <benchmark/benchmark.h>

#include <chrono>

#include "comms/Comms.h"
#include "comms/LibraryState.h"
#include "host/Clock.h"
#include "host/Registry.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"
#include "sim/TcpServer.h"

namespace {

void Fresh() {
    ri1100::SetSettingsStore(ri1100::SettingsStore::InMemory());
    ri1100::UnloadLibraryState();
    ri1100::LoadLibraryState();
    ri1100::sim::RegisterBuiltInSimulator();
}

void TcpExchange(benchmark::State& state) {
    Fresh();
    ri1100::SetClock(std::make_shared<ri1100::RealClock>());
    ri1100::sim::Stack stack;
    ri1100::sim::TcpServer server(stack, "127.0.0.1", 0);
    server.Start();
    if (!OpenControlConnection(server.Address(), 40, 30000)) {
        state.SkipWithError("cannot open the TCP simulator");
        return;
    }
    CHP1100Comms link("PUMP");
    link.CheckInitialised();
    std::int64_t exchanges = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(link.SendCommand("ACT:FLOW?;ACT:PRES?!"));
        ++exchanges;
    }
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double mandatedMs = 400.0 * static_cast<double>(exchanges);
    state.counters["ratio_to_mandated"] = elapsedMs / mandatedMs;
    state.counters["overhead_ms_per_exchange"] = (elapsedMs - mandatedMs) / static_cast<double>(exchanges);
    CloseControlConnection();
    server.Stop();
}
BENCHMARK(TcpExchange)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void InProcessExchange(benchmark::State& state) {
    Fresh();
    ri1100::ScopedVirtualClock clock;
    ri1100::sim::BuiltInStack().Reset(ri1100::sim::Stack::DefaultModules());
    if (!OpenControlConnection("sim", 40, 30000)) {
        state.SkipWithError("cannot open the built-in simulator");
        return;
    }
    CHP1100Comms link("PUMP");
    link.CheckInitialised();
    for (auto _ : state) benchmark::DoNotOptimize(link.SendCommand("ACT:FLOW?;ACT:PRES?!"));
    CloseControlConnection();
}
BENCHMARK(InProcessExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
