// Method texts that tests and fuzz targets build on. Header-only, so that a fuzz target can use them
// without the test-support library; tests call ValidMethodText() (host/testing/HostTestSupport.h).
#pragma once

namespace ri1100::testing {

// A valid pump section (initial conditions and solvent channels A and B). Malformed cases change one line
// of it: the line numbers of its keys start at 1 with "[pump]".
inline constexpr char kValidPumpSection[] = R"([pump]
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

// What follows the pump section in a complete valid method: a gradient timetable, external events (one
// untimed entry) and the column oven at set points the column compartment accepts.
inline constexpr char kValidMethodRest[] = R"([[pump.gradient]]
time = 0.0
flow = 1.0
upper_pressure_limit = 400
percent_b = 40.0
percent_c = 0.0
percent_d = 0.0
[[pump.gradient]]
time = 8.0
flow = 1.0
upper_pressure_limit = 400
percent_b = 90.0
percent_c = 0.0
percent_d = 0.0
[[events]]
time = -1.0
contacts = [0, 0, 0, 0]
valve = 1
[[events]]
time = 2.0
contacts = [1, 0, 0, 0]
valve = 2
[oven]
thermostat = true
left_temperature = 40.0
right_temperature = 35.0
)";

}  // namespace ri1100::testing
