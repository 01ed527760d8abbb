/*
 * Formats numbers and units for the text of listings and messages.
 */
#include "host/method/FieldRules.h"

#include <cstdio>

namespace method_file {

std::string WithUnit(const std::string& value, const char* unit) {
    if (unit == nullptr || *unit == '\0') return value;
    if (std::string(unit) == "%") return value + " %";
    return value + " " + unit;
}

std::string FormatNumber(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string ShortNumber(double value) {
    char buffer[64];
    // A float 0.1 widened to double is 0.100000001..., which seven significant digits print as
    // "0.1".
    std::snprintf(buffer, sizeof buffer, "%.7g", value);
    return buffer;
}

}  // namespace method_file
