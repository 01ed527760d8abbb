// Pump figures.
//
//   StatusParse:        CPU time of reading one pump status reply into its fields.
//   GradientTimetable:  CPU time of building the command line of a 50-entry gradient timetable.
//   TcpStatusPoll:      one full pump + oven status poll against the simulated stack served over TCP on
//                       loopback, real clock: wall time as a ratio to its mandated waits (two exchanges of
//                       400 ms each) and the overhead per poll in ms.
#include <benchmark/benchmark.h>

#include <chrono>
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

}  // namespace
