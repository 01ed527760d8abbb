// Method library figures: what loading a method file and applying a per-sample overlay cost.
//
//   LoadExample:        LoadFromString of the gradient example method (every section, timetables).
//   OverlayValue:       Overlay of one changed value on that method (the method's text is parsed again, the
//                       overlay on top, and the whole method checked).
//   OverlayNotToml:     Overlay of a text that is not TOML: refused by its own parse, before the method's.
//   MisspeltKeys/N:     LoadFromString of the example with N unknown keys in [pump], half of them a few
//                       letters off a field and half of them long: each is measured against the table's
//                       fields for a "did you mean".
//   DeepKeyCheck/KB:    LoadFromString of KB kilobytes of key-value lines (the check for nesting that runs
//                       before the TOML parser reads every character).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/method/Method.h"

namespace {

const std::string& GradientText() {
    static const std::string text = [] {
        std::ifstream in(std::string(RI1100_SOURCE_DIR) + "/examples/methods/gradient.HP1100.toml");
        std::ostringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }();
    return text;
}

void LoadExample(benchmark::State& state) {
    for (auto _ : state) {
        HP1100Method method;
        benchmark::DoNotOptimize(method.LoadFromString(GradientText(), "gradient.toml"));
    }
}
BENCHMARK(LoadExample)->Unit(benchmark::kMicrosecond);

void OverlayValue(benchmark::State& state) {
    HP1100Method loaded;
    loaded.LoadFromString(GradientText(), "gradient.toml");
    for (auto _ : state) {
        HP1100Method method = loaded;
        benchmark::DoNotOptimize(method.Overlay("pump.flow = 0.5", 1));
    }
}
BENCHMARK(OverlayValue)->Unit(benchmark::kMicrosecond);

void OverlayNotToml(benchmark::State& state) {
    HP1100Method loaded;
    loaded.LoadFromString(GradientText(), "gradient.toml");
    for (auto _ : state) {
        HP1100Method method = loaded;
        benchmark::DoNotOptimize(method.Overlay("pump.flow = = 0.5", 1));
    }
}
BENCHMARK(OverlayNotToml)->Unit(benchmark::kMicrosecond);

void MisspeltKeys(benchmark::State& state) {
    std::string keys;
    for (int i = 0; i < state.range(0); ++i)
        keys += (i % 2 == 0 ? "flw_" : std::string(60, 'k') + "_") + std::to_string(i) + " = 1\n";
    std::string text = GradientText();
    text.insert(text.find("[pump]\n") + 7, keys);
    for (auto _ : state) {
        HP1100Method method;
        benchmark::DoNotOptimize(method.LoadFromString(text, "misspelt.toml"));
    }
}
BENCHMARK(MisspeltKeys)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void DeepKeyCheck(benchmark::State& state) {
    std::string text = "[pump]\n";
    while (text.size() < static_cast<std::size_t>(state.range(0)) * 1024)
        text += "some_long_key_name = \"a value with \\\"quotes\\\" and # no comment\" # a comment\n";
    for (auto _ : state) {
        HP1100Method method;
        benchmark::DoNotOptimize(method.LoadFromString(text, "long.toml"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(DeepKeyCheck)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
