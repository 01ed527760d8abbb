// Simulator engine figures, on a virtual clock (no waits).
//
//   SimulatedSecond:   CPU time of advancing the default five-module stack by one simulated second with the
//                      pump on and a slow gradient running (to 90 % B at 99999 min).
//   TwentyMinuteRun:   a 20-minute gradient run end to end: settings downloaded, run started, the stack
//                      polled once per simulated second (status and pressure) until the run is over.
//   SaveAndRestore:    SaveState of that stack in mid-run and RestoreState of the text into another stack;
//                      the counter state_chars is the size of the saved text.
//   CatchUpThreeDays:  RestoreState of a stack left with the pump on, then three days of catch-up.
//   CatchUpSevenDaysSlowly: RestoreState and seven days of catch-up of a stack that only changes slowly: a run
//                      whose last timetable entry is late (0), and 1 µl/min after a composition change (1).
//   CatchUpSevenDaysPumpOn: RestoreState and seven days of catch-up of the five-module stack left with the pump
//                      on at 1 ml/min and both detector lamps lit (what a command a week after the last one
//                      restores); the counter steps is how often the engine stepped the stack's modules.
//   RefusedRestore:    RestoreState of a saved text with one unknown field added at its end (refused after
//                      every field was read and checked), then SaveState of the unchanged stack.
//   RefusedGroups/N:   one "IN" line of N unknown commands (about 4 kB for 1024) written to a generic module:
//                      read, answered "ERROR" group by group and recorded as refusals.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "host/Clock.h"
#include "sim/GenericModule.h"
#include "sim/Stack.h"

namespace {

using ri1100::sim::Stack;

constexpr int kPump = 0, kOven = 2;

void Send(Stack& stack, int module, const std::string& line) {
    stack.Write(module, "IN", line);
    stack.ReadLine(module, "IN");
}

// Opens the units the drivers use and starts a gradient run of `minutes` (0: a run that goes on).
void StartGradient(Stack& stack, double minutes) {
    for (int module = 0; module < stack.Count(); ++module) {
        stack.Open(module, "IN");
        stack.Open(module, "EV");
    }
    const std::string stop = std::to_string(minutes);
    Send(stack, kPump, "FLOW 1.000;HIPR 400;STPT " + stop + ";COMP 10.0,0.0,0.0;PUMP 1");
    Send(stack, kPump,
         "AT:COMP:DEL;AT:COMP 0.00,10.0,0.0,0.0;AT:COMP " + (minutes > 0 ? stop : "99999") + ",90.0,0.0,0.0");
    Send(stack, kOven, "THRM 1;TEMP 40.00;RTMP 40.00");
    Send(stack, kPump, "RUNL");
}

void SimulatedSecond(benchmark::State& state) {
    ri1100::ScopedVirtualClock clock;
    Stack stack;
    StartGradient(stack, 0);
    for (auto _ : state) {
        clock.clock().Advance(1000);
        stack.Advance();
    }
    state.counters["simulated_s_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(SimulatedSecond);

void TwentyMinuteRun(benchmark::State& state) {
    for (auto _ : state) {
        ri1100::ScopedVirtualClock clock;
        Stack stack;
        StartGradient(stack, 20);
        for (int second = 0; second < 20 * 60 + 5; ++second) {
            clock.clock().Advance(1000);
            Send(stack, kPump, "BSTAT?;ACT:PRES?;ACT:COMP?");
            Send(stack, kOven, "STAT?;ACT:TEMP?");
            benchmark::DoNotOptimize(stack.ReadLine(kPump, "EV"));
        }
    }
    state.SetLabel("1205 polls of pump and oven");
}
BENCHMARK(TwentyMinuteRun)->Unit(benchmark::kMillisecond);

void SaveAndRestore(benchmark::State& state) {
    ri1100::ScopedVirtualClock clock;
    Stack stack;
    StartGradient(stack, 20);
    clock.clock().Advance(5 * 60000);
    Stack other;
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = stack.SaveState();
        other.RestoreState(text, 0);
        size = text.size();
    }
    state.counters["state_chars"] = static_cast<double>(size);
}
BENCHMARK(SaveAndRestore)->Unit(benchmark::kMicrosecond);

void CatchUpThreeDays(benchmark::State& state) {
    ri1100::ScopedVirtualClock clock;
    Stack stack;
    StartGradient(stack, 20);
    clock.clock().Advance(30 * 60000);  // the run is over, the oven at its set point
    const std::string text = stack.SaveState();
    Stack other;
    for (auto _ : state) other.RestoreState(text, 3LL * 24 * 3600 * 1000);
}
BENCHMARK(CatchUpThreeDays)->Unit(benchmark::kMicrosecond);

void CatchUpSevenDaysSlowly(benchmark::State& state) {
    ri1100::ScopedVirtualClock clock;
    Stack stack;
    for (int module = 0; module < stack.Count(); ++module) stack.Open(module, "IN");
    if (state.range(0) == 0) {
        Send(stack, kPump, "FLOW 1.000;STPT 0;AT:FLOW:DEL;AT:FLOW 99999,2.000;PUMP 1");
        Send(stack, kPump, "RUNL");
    } else {
        Send(stack, kPump, "FLOW 0.001;COMP 0.0,0.0,0.0;PUMP 1");
        clock.clock().Advance(60000);
        Send(stack, kPump, "COMP 50.0,0.0,0.0");
    }
    clock.clock().Advance(60000);
    const std::string text = stack.SaveState();
    Stack other;
    for (auto _ : state) other.RestoreState(text, Stack::kMaxCatchUpMs);
    state.SetLabel(state.range(0) == 0 ? "late timetable entry" : "1 ul/min after a composition change");
}
BENCHMARK(CatchUpSevenDaysSlowly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Counts the engine's steps of the stack it is added to.
class StepCounter : public ri1100::sim::GenericModule {
public:
    using GenericModule::GenericModule;
    void Step(std::int64_t) override { ++steps; }
    std::int64_t steps = 0;
};

void CatchUpSevenDaysPumpOn(benchmark::State& state) {
    constexpr int kUV = 3, kDad = 4;
    ri1100::ScopedVirtualClock clock;
    Stack stack;
    stack.Add(std::make_unique<StepCounter>(ri1100::ModuleIdentity{"G9999A", "counter"}));
    for (int module = 0; module < stack.Count(); ++module) stack.Open(module, "IN");
    Send(stack, kUV, "LAMP 1");
    Send(stack, kDad, "LAMP 1");
    Send(stack, kPump, "FLOW 1.000;COMP 0.0,0.0,0.0;PUMP 1");
    clock.clock().Advance(60000);
    const std::string text = stack.SaveState();
    Stack other;
    auto counter = std::make_unique<StepCounter>(ri1100::ModuleIdentity{"G9999A", "counter"});
    const StepCounter& steps = *counter;
    other.Add(std::move(counter));
    std::int64_t before = 0, taken = 0;
    for (auto _ : state) {
        before = steps.steps;
        other.RestoreState(text, Stack::kMaxCatchUpMs);
        taken = steps.steps - before;
    }
    state.counters["steps"] = static_cast<double>(taken);
}
BENCHMARK(CatchUpSevenDaysPumpOn)->Unit(benchmark::kMicrosecond);

void RefusedRestore(benchmark::State& state) {
    ri1100::ScopedVirtualClock clock;
    Stack stack;
    StartGradient(stack, 20);
    clock.clock().Advance(5 * 60000);
    const std::string text = stack.SaveState() + "0.noSuchField = 1\n";
    Stack other;
    for (auto _ : state) {
        try {
            other.RestoreState(text, 0);
        } catch (const std::runtime_error&) {
        }
        benchmark::DoNotOptimize(other.SaveState());
    }
}
BENCHMARK(RefusedRestore)->Unit(benchmark::kMicrosecond);

void RefusedGroups(benchmark::State& state) {
    ri1100::ScopedVirtualClock clock;
    std::string line = "XYZ";
    for (int n = 1; n < state.range(0); ++n) line += ";XYZ";
    ri1100::sim::GenericModule module({"G9999A", "bench"});
    for (auto _ : state) {
        ri1100::sim::Replies replies;
        module.HandleLine("IN", line, replies);
        benchmark::DoNotOptimize(replies.lines.front().size());
    }
}
BENCHMARK(RefusedGroups)->Arg(16)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
