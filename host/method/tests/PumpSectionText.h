// A valid pump section of a method file, for tests and the fuzz target; malformed cases change one line of
// it (the line numbers of its keys start at 1 with "[pump]").
#pragma once

#include <string>

namespace ri1100::testing {

inline const std::string kValidPumpSection = R"([pump]
flow = 1.0
upper_pressure_limit = 400
lower_pressure_limit = 0
stop_time = 10.0
percent_b = 40.0
percent_c = 0.0
percent_d = 0.0
solvent_valve_a = 1
solvent_valve_b = 1
[pump.channels]
a = true
b = true
c = false
d = false
)";

}  // namespace ri1100::testing
