// Building a method from a parsed document: every section read through its field visitor, then the checks
// that span fields (pressure limits, compositions against the channels in use, ascending timetables, the
// diode array's stop time). Internal to the method library.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "host/method/Method.h"

namespace method_file {

// Builds a method from a parsed document into `out`; "" on success, else the first problem. `all`, when
// given, receives every problem in file order.
std::string BuildMethod(const toml::table& doc, const std::string& sourceName, HP1100Method& out,
                        std::vector<std::string>* all = nullptr);

// Moves every value of `overlay` into `base`; tables present in both are merged key by key, anything else
// (values, timetables) replaces what the base holds. Moved nodes keep their place in the overlay text.
void Merge(toml::table& base, toml::table& overlay);

}  // namespace method_file
