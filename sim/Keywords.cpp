// Value checks of the command tables; see the header.
#include "sim/Keywords.h"

#include <cmath>

namespace ri1100::sim {

namespace {

// Checks the value texts of one command group against its rule before Dispatch changes the model,
// and gives state visitors the same limits as ranges. CheckValues tests the number of values
// first, then converts them one by one and stops at the first failure, so the numbers are complete
// only when the returned reason is empty. Limits are printed with ten digits because six would
// turn 99999.99 into 100000.
std::string Bound(double value) { return FormatNumber("%.10g", value); }

// One value against a kind and range; an empty text when it passes.
std::string CheckValue(const std::string& text, ValueKind kind, double min, double max, bool notInUse, double& number) {
    if (kind == ValueKind::Integer) {
        long whole = 0;
        if (!ParseInt(text, whole)) return "'" + text + "' is not a whole number";
        number = static_cast<double>(whole);
    } else if (!ParseDouble(text, number) || !std::isfinite(number)) {
        // NaN must be caught here: both range comparisons below are false for it, so it would
        // pass.
        return "'" + text + "' is not a number";
    }
    // Tested before the range, so -1 passes even where the range is 0 to 10.
    if (notInUse && number == -1) return {};
    if (number < min || number > max) return text + " is outside " + Bound(min) + " to " + Bound(max);
    return {};
}

}  // namespace

FieldRange RangeOf(const KeywordRule& rule) {
    return FieldRange{rule.min, rule.max, rule.kind == ValueKind::Integer, rule.notInUse};
}

TableRange TableRangeOf(const KeywordRule& rule) { return TableRange{0, kMaxRunTimeMin, rule.count, RangeOf(rule)}; }

std::string CheckValues(const KeywordRule& rule, const Command& command, std::vector<double>& numbers) {
    // A timed rule with count 2 expects three values, the run time first.
    const std::size_t expected = static_cast<std::size_t>(rule.count) + (rule.timed ? 1 : 0);
    const auto& values = command.values;
    if (values.size() != expected) {
        if (expected == 0) return "takes no values";
        return "takes " + std::to_string(expected) + (expected == 1 ? " value" : " values") + ", got " +
               std::to_string(values.size());
    }
    numbers.assign(values.size(), 0.0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const bool time = rule.timed && i == 0;
        std::string why = time ? CheckValue(values[i], ValueKind::Number, 0, kMaxRunTimeMin, false, numbers[i])
                               : CheckValue(values[i], rule.kind, rule.min, rule.max, rule.notInUse, numbers[i]);
        if (!why.empty()) return time ? "run time " + why : why;
    }
    return {};
}

}  // namespace ri1100::sim
