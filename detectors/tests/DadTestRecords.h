// Records of the diode array detector's raw data unit, built for tests: the text records and spectrum
// records laid out as the module sends them (big-endian 32-bit numbers after "SL BIN;").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ri1100::testing {

using RawBlock = std::vector<std::uint8_t>;

inline RawBlock TextRecord(const std::string& text) { return RawBlock(text.begin(), text.end()); }

struct SpectrumFields {
    std::int32_t timeMs = 0;
    std::int32_t firstNmX1000 = 190000;
    std::int32_t stepNmX1000 = 2000;
    std::vector<std::int32_t> raw;        // the intensities carried
    std::optional<std::int32_t> claimed;  // the point count the header gives; raw.size() when not set
    std::string head = "SL BIN;";         // the text part, up to and with its ";"
};

inline void PutBigEndian(RawBlock& block, std::size_t at, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int byte = 0; byte < 4; ++byte) block[at + byte] = static_cast<std::uint8_t>(bits >> (24 - 8 * byte));
}

inline RawBlock SpectrumRecord(const SpectrumFields& fields) {
    RawBlock block(fields.head.begin(), fields.head.end());
    const std::size_t body = block.size();
    block.resize(body + 88 + 4 * fields.raw.size(), 0);
    PutBigEndian(block, body + 12, fields.timeMs);
    PutBigEndian(block, body + 20, fields.firstNmX1000);
    PutBigEndian(block, body + 24, fields.stepNmX1000);
    PutBigEndian(block, body + 84, fields.claimed.value_or(static_cast<std::int32_t>(fields.raw.size())));
    for (std::size_t i = 0; i < fields.raw.size(); ++i) PutBigEndian(block, body + 88 + 4 * i, fields.raw[i]);
    return block;
}

// n raw intensities 0, step, 2 step ...
inline std::vector<std::int32_t> Ramp(int n, std::int32_t step = 1000) {
    std::vector<std::int32_t> raw(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) raw[static_cast<std::size_t>(i)] = i * step;
    return raw;
}

}  // namespace ri1100::testing
