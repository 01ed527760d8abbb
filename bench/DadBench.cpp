// Diode array record figures: one 1,024-point spectrum record as the raw data unit delivers it, taken
// through the driver's record reading (kind, big-endian decode, scale, wavelength window) into the point
// arrays, against a plain byte-swap loop over the same bytes — the least any decoder of the record does.
// The target is within twice the byte-swap loop's time.
//   decode, window keeps all:   every point inside the window (the most work a record can ask for)
//   decode, window keeps 101:   a 200 to 300 nm window, as a narrow method sets it
//   decode, clipped:            negative intensities clipped to 0
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "detectors/DadProtocol.h"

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

BENCHMARK(BM_ByteSwapLoop);
BENCHMARK(BM_DecodeWindowKeepsAll);
BENCHMARK(BM_DecodeWindowKeeps101);
BENCHMARK(BM_DecodeClipped);

}  // namespace
