// Cost of one command exchange above its mandated waits (200 ms after the write and 200 ms after the read).
//
//   TcpExchange: against the simulated stack served over TCP on loopback, real clock. Reports the ratio of
//                the measured time to N x 400 ms, the overhead per exchange in ms (mean, median and 99th
//                percentile of the single exchanges) and the gateway requests (round trips) per exchange.
//   Vxi11Exchange: the same exchange over VXI-11 (sim::Vxi11Server on loopback, the settings it prints:
//                events, raw data and LI on links of their own), with the same figures; round trips are
//                RPC calls.
//   TcpEventRead: the event read that follows a status exchange (reply read, then non-waiting read when
//                nothing came), nothing waiting: wall time and round trips per event read.
//   MandatedWait:  one of the exchange's waits (Sleep(200) on the real clock) alone: how far past 200 ms it
//                returns (median, 99th percentile and largest), the part of an exchange's overhead that no
//                transport can take away. Its CPU column is the processor time one wait costs.
//   InProcessExchange: against the built-in simulator on the virtual clock: CPU time per exchange.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "comms/Comms.h"
#include "comms/LibraryState.h"
#include "host/Clock.h"
#include "host/Registry.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"
#include "sim/TcpServer.h"
#include "sim/Vxi11Server.h"

namespace {

void Fresh() {
    ri1100::SetSettingsStore(ri1100::SettingsStore::InMemory());
    ri1100::UnloadLibraryState();
    ri1100::LoadLibraryState();
    ri1100::sim::RegisterBuiltInSimulator();
}

using Milliseconds = std::chrono::duration<double, std::milli>;

// The value below which the given share of the sorted samples lies (nearest rank).
double Percentile(std::vector<double> samples, double share) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(rank, samples.size() - 1)];
}

// Serves the simulated stack over loopback TCP with the control connection open to it, real clock.
class TcpStack {
public:
    TcpStack() : server_(stack_, "127.0.0.1", 0) {
        Fresh();
        ri1100::SetClock(std::make_shared<ri1100::RealClock>());
        server_.Start();
        open_ = OpenControlConnection(server_.Address(), 40, 30000) != 0;
    }
    ~TcpStack() {
        CloseControlConnection();
        server_.Stop();
    }
    bool ok() const { return open_; }
    int RoundTrips() const { return server_.Requests(); }

private:
    ri1100::sim::Stack stack_;
    ri1100::sim::TcpServer server_;
    bool open_ = false;
};

// One status poll after another over a gateway on loopback: what each exchange takes beyond its two
// mandated 200 ms waits, and how many round trips (requests or RPC calls) it makes.
template <typename Gateway>
void GatewayExchange(benchmark::State& state, const char* name) {
    Gateway gateway;
    if (!gateway.ok()) {
        state.SkipWithError((std::string("cannot open the ") + name + " simulator").c_str());
        return;
    }
    CHP1100Comms link("PUMP");
    link.CheckInitialised();
    link.SendCommand("ACT:FLOW?;ACT:PRES?!");  // the first exchange opens the unit (makes the links)
    std::vector<double> overheadMs;
    const int roundTripsBefore = gateway.RoundTrips();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(link.SendCommand("ACT:FLOW?;ACT:PRES?!"));
        overheadMs.push_back(Milliseconds(std::chrono::steady_clock::now() - start).count() - 400.0);
    }
    const auto exchanges = static_cast<double>(overheadMs.size());
    double total = 0;
    for (const double ms : overheadMs) total += ms;
    state.counters["ratio_to_mandated"] = (total + 400.0 * exchanges) / (400.0 * exchanges);
    state.counters["overhead_ms_mean"] = total / exchanges;
    state.counters["overhead_ms_median"] = Percentile(overheadMs, 0.5);
    state.counters["overhead_ms_p99"] = Percentile(overheadMs, 0.99);
    state.counters["round_trips"] = static_cast<double>(gateway.RoundTrips() - roundTripsBefore) / exchanges;
}

void TcpExchange(benchmark::State& state) { GatewayExchange<TcpStack>(state, "TCP"); }
BENCHMARK(TcpExchange)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Serves the simulated stack over VXI-11 on loopback with the control connection open to it, real clock.
class Vxi11Stack {
public:
    Vxi11Stack() : server_(stack_) {
        Fresh();
        ri1100::SetClock(std::make_shared<ri1100::RealClock>());
        server_.Start();
        const std::string key = "Inlets\\InletKernel\\RI1100Videvuv\\VXI-11\\hpib7\\";
        WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\hpib7",
                          "vxi11://127.0.0.1:" + std::to_string(server_.Port()));
        WriteRegistryPath(key + "Modules", server_.ModulesSetting());
        WriteRegistryPath(key + "Unit EV", "link:{device},1");
        WriteRegistryPath(key + "Unit RD", "link:{device},2");
        WriteRegistryPath(key + "Unit LI", "link:{device},3");
        open_ = OpenControlConnection("hpib7,22", 40, 30000) != 0;
    }
    ~Vxi11Stack() {
        CloseControlConnection();
        server_.Stop();
    }
    bool ok() const { return open_; }
    int RoundTrips() const { return server_.Calls(); }

private:
    ri1100::sim::Stack stack_;
    ri1100::sim::Vxi11Server server_;
    bool open_ = false;
};

void Vxi11Exchange(benchmark::State& state) { GatewayExchange<Vxi11Stack>(state, "VXI-11"); }
BENCHMARK(Vxi11Exchange)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void TcpEventRead(benchmark::State& state) {
    TcpStack tcp;
    if (!tcp.ok()) {
        state.SkipWithError("cannot open the TCP simulator");
        return;
    }
    CHP1100Comms link("PUMP");
    link.CheckInitialised();
    link.ReadEvent();
    const int requestsBefore = tcp.RoundTrips();
    for (auto _ : state) benchmark::DoNotOptimize(link.ReadEvent());
    state.counters["round_trips"] =
        static_cast<double>(tcp.RoundTrips() - requestsBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(TcpEventRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

void MandatedWait(benchmark::State& state) {
    ri1100::SetClock(std::make_shared<ri1100::RealClock>());
    std::vector<double> overshootMs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Sleep(200);
        overshootMs.push_back(Milliseconds(std::chrono::steady_clock::now() - start).count() - 200.0);
    }
    state.counters["overshoot_ms_median"] = Percentile(overshootMs, 0.5);
    state.counters["overshoot_ms_p99"] = Percentile(overshootMs, 0.99);
    state.counters["overshoot_ms_max"] = *std::max_element(overshootMs.begin(), overshootMs.end());
}
BENCHMARK(MandatedWait)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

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
