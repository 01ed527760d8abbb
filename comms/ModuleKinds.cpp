/*
 * Two constant tables and linear searches over them, which turn a product number into a module
 * kind and a type name into its texts. A kind's moduleType is spelled as the name of a kTypes row,
 * so it can be passed on to FindModuleType. Returned pointers and spans refer to static storage:
 * they stay valid and must not be freed.
 */
#include "comms/ModuleKinds.h"

#include <array>

namespace ri1100::comms {

namespace {

// Product number, driver, description, gradient type, capillary, temperature-controlled, autosampler type.
constexpr std::array<ModuleKind, 13> kKinds{{
    {"G1310", "PUMP", "isocratic pump", 1, false, false, 0},
    {"G1311", "PUMP", "quaternary pump", 4, false, false, 0},
    {"G1312", "PUMP", "binary pump", 2, false, false, 0},
    {"G1376", "PUMP", "capillary pump", 2, true, false, 0},
    {"G1313", "AUTOSAMPLER", "autosampler", 1, false, false, 0},
    {"G1329", "AUTOSAMPLER", "thermostatted autosampler", 1, false, true, 1},
    {"G1327", "AUTOSAMPLER", "thermostatted autosampler", 1, false, true, 1},
    {"G1367", "AUTOSAMPLER", "well-plate autosampler", 1, false, true, 2},
    {"G1389", "AUTOSAMPLER", "micro autosampler", 1, false, true, 3},
    {"G1377", "AUTOSAMPLER", "micro well-plate autosampler", 1, false, true, 4},
    {"G1316", "OVEN", "column compartment", 1, false, false, 0},
    {"G1314", "UVDETECTOR", "variable wavelength detector", 1, false, false, 0},
    {"G1315", "PDADETECTOR", "diode array detector", 1, false, false, 0},
}};

// Headings end with a blank line because callers append their message directly.
constexpr std::array<ModuleType, 5> kTypes{{
    {"PUMP", "HP1100 PUMP Communications.\n\n", "Pump module not recognised."},
    {"AUTOSAMPLER", "HP1100 AUTOSAMPLER Communications.\n\n", "Autosampler module not recognised."},
    {"OVEN", "HP1100 OVEN Communications.\n\n", "Column heater module not recognised."},
    {"UVDETECTOR", "HP1100 UV Detector Communications.\n\n", "UV detector module not recognised."},
    {"PDADETECTOR", "HP1100 PDA Detector Communications.\n\n", "Photo diode array detector module not recognised."},
}};

}  // namespace

std::span<const ModuleKind> ModuleKinds() { return kKinds; }

// Only the first five characters count: "G1311A" is cut to "G1311" and finds the quaternary pump,
// gradient type 4. A shorter or empty number is compared whole, matches no row and gives null.
const ModuleKind* FindModuleKind(std::string_view productNumber) {
    const std::string_view prefix = productNumber.substr(0, 5);
    for (const ModuleKind& kind : kKinds) {
        if (kind.productPrefix == prefix) return &kind;
    }
    return nullptr;
}

const ModuleType* FindModuleType(std::string_view name) {
    for (const ModuleType& type : kTypes) {
        if (type.name == name) return &type;
    }
    return nullptr;
}

}  // namespace ri1100::comms
