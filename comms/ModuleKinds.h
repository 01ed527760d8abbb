// Every kind of module the drivers know, by product number, and the five module types the drivers are
// built for. The module search, the pump's gradient type, the autosampler type and the host program's
// module list all read these two tables; product numbers appear nowhere else.
#pragma once

#include <span>
#include <string_view>

#include "host/Platform.h"

namespace ri1100::comms {

struct ModuleKind {
    std::string_view productPrefix;  // the product number's first five characters, "G1311"
    const char* moduleType;          // the driver that takes it: "PUMP", "AUTOSAMPLER", "OVEN", ...
    const char* description;         // "quaternary pump"
    int gradientType;                // pumps: 4 quaternary, 2 binary, 1 isocratic; 1 for every other kind
    bool capillary;                  // pumps: a capillary pump reports its flow in µl/min
    bool temperatureControlled;      // autosamplers: has a sample thermostat
    int autosamplerType;             // autosamplers: the configuration's AutosamplerType; 0 for other kinds
};

// One module type a driver is built for, with the texts its failures are reported under.
struct ModuleType {
    std::string_view name;      // "PUMP"
    const char* commsHeading;   // heading of its communication failures, "HP1100 PUMP Communications.\n\n"
    const char* notRecognised;  // when the link finds no module of the type
};

RI1100_EXPORT std::span<const ModuleKind> ModuleKinds();
// The kind whose prefix the product number begins with, or null.
RI1100_EXPORT const ModuleKind* FindModuleKind(std::string_view productNumber);
// The module type of that name (compared exactly), or null.
RI1100_EXPORT const ModuleType* FindModuleType(std::string_view name);

}  // namespace ri1100::comms
