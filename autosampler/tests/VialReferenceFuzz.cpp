// Feeds arbitrary text to the autosampler's vial reference conversion and to its status and temperature
// reply readers. Nothing may read outside the input or do anything undefined, a refusal is always the
// protocol's own, and a position that comes back only ever holds digits and commas, so no reference can
// change the command it is sent in. The first byte picks one of four beds; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "autosampler/AutosamplerProtocol.h"

namespace {

using namespace ri1100::autosampler;

PlateGeometry Plate(const char* name, double rows, double columns, double byColumns, double serpentine, double flagC,
                    int firstVial, int vialTray) {
    PlateGeometry plate;
    plate.name = name;
    plate.rows = rows;
    plate.columns = columns;
    plate.numberingByColumns = byColumns;
    plate.serpentineNumbering = serpentine;
    plate.geometryFlagC = flagC;
    plate.firstVialPosition = firstVial;
    plate.isVialTray = vialTray;
    return plate;
}

BedLocation At(const PlateGeometry& plate) { return {plate.name, plate, 40, 880}; }

const TrayBed& BedFor(std::uint8_t pick) {
    static const PlateGeometry tray = Plate("Tray", 10, 10, 1, 0, 1, 4, 1);
    static const PlateGeometry wells = Plate("Wells", 8, 12, 1, 0, 0, 3, 0);
    static const PlateGeometry snake = Plate("Snake", 3, 4, 0, 1, 0, 2, 0);
    static const PlateGeometry empty = Plate("Empty", 0, 0, 0, 1, 1, 1, 1);
    static const TrayBed beds[] = {
        {1, {{At(tray)}}},
        {2, {{At(snake)}, {At(tray)}}},
        {3, {{At(wells), At(wells)}, {At(tray)}}},
        {3, {{BedLocation{}, BedLocation{"No Plate", std::nullopt}}, {At(empty)}, {BedLocation{"Lost", std::nullopt}}}},
    };
    return beds[pick % 4];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    (void)ParseVialReference(text);
    try {
        const std::string position = VialPosition(text, BedFor(data[0]));
        if (position.empty() || position.find_first_not_of("0123456789,") != std::string::npos) __builtin_trap();
    } catch (const RefusedText&) {
    }

    const auto status = ParseStatusReply(text);
    if (status.has_value() == text.empty()) __builtin_trap();
    const auto temperature = SampleTemperatureFromReply(text);
    // Touch the results so nothing is optimised away.
    volatile float sink =
        temperature.value_or(0.0f) + static_cast<float>(status ? status->notReadyWord.value_or(0) : 0);
    (void)sink;
    return 0;
}
