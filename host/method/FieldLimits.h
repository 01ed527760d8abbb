// The range of every numeric field of a method file, as the method reader checks it: for tools and tests
// that compare the method file's limits with what an instrument (or the simulator) accepts.
#pragma once

#include <string>
#include <vector>

#include "host/Platform.h"

namespace method_file {

struct FieldLimit {
    std::string section;  // the field's table in a method file: "pump", "pump.gradient", "events", "oven", ...
    std::string key;      // "flow"; for an array of values ("contacts", "mprm") the range of each element
    double min;
    double max;
    bool aboveMin;  // the value must be strictly above min
    bool integer;   // the field takes integers only
    std::string unit;
};

// Every numeric field of every section, in file order, produced by the same field lists that the reader
// checks against.
RI1100_EXPORT std::vector<FieldLimit> FieldLimits();

}  // namespace method_file
