// Feeds arbitrary bytes to the diode array detector's raw data record reading, as one read of its raw
// data unit: classifying and decoding may not read outside the record or the point arrays, or do
// anything undefined, whatever the module sends.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "detectors/DadProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dad = ri1100::detectors::dad;
    if (size > dad::kRawBlockBytes) return 0;  // one read never gives more
    // The record exactly as long as what was read, so that a read past it is caught.
    const std::vector<std::uint8_t> block(data, data + size);
    const dad::RawRecord record = dad::ClassifyRawRecord(block);
    if (record.kind != dad::RawRecordKind::Spectrum) return 0;

    // A scale, window and array size taken from the record's first bytes, so they vary with the input.
    const std::uint8_t selector = size > 0 ? data[0] : 0;
    const dad::SpectrumScale scale{1 + selector * 39, (selector & 0x0f) * 100, selector & 1};
    const dad::WavelengthWindow window{190 + (selector & 0x3f), 950 - (selector >> 2), 2.0f};
    std::vector<float> wavelengths(selector & 0x80 ? 16 : dad::kMaxSpectrumPoints);
    std::vector<float> intensities(wavelengths.size());
    const auto spectrum = dad::DecodeSpectrum(record.body, scale, window, wavelengths, intensities);
    volatile float sink = spectrum ? spectrum->timeMin + static_cast<float>(spectrum->points) : -1.0f;
    (void)sink;
    return 0;
}
