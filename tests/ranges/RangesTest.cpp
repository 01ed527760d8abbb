// The method file and the simulated modules accept the same ranges, those the real modules publish: for
// every field the pump and oven drivers download, the method file's smallest and largest values are
// taken by the simulated module, and a value just beyond either is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "host/Clock.h"
#include "host/StringF.h"
#include "host/method/FieldLimits.h"
#include "sim/Stack.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A method field, the module it goes to and the command that carries it, with the decimals the driver
// writes the value with.
struct DownloadedField {
    const char* section;
    const char* key;
    const char* product;
    const char* command;  // the command line up to the value
    int decimals;         // 0: written as a whole number
};

const DownloadedField kFields[] = {
    {"pump", "flow", "G1311", "FLOW ", 3},
    {"pump", "upper_pressure_limit", "G1311", "HIPR ", 0},
    {"pump", "lower_pressure_limit", "G1311", "LOPR ", 0},
    {"pump.gradient", "flow", "G1311", "AT:FLOW 0.00,", 3},
    {"pump.gradient", "upper_pressure_limit", "G1311", "AT:HIPR 0.00,", 0},
    {"oven", "left_temperature", "G1316", "TEMP ", 2},
    {"oven", "right_temperature", "G1316", "RTMP ", 2},
};

std::optional<method_file::FieldLimit> LimitOf(const DownloadedField& field) {
    for (const method_file::FieldLimit& limit : method_file::FieldLimits()) {
        if (limit.section == field.section && limit.key == field.key) return limit;
    }
    return std::nullopt;
}

class Ranges : public ::testing::Test {
protected:
    void SetUp() override {
        for (int module = 0; module < stack_.Count(); ++module) ASSERT_TRUE(stack_.Open(module, "IN"));
    }
    // The line sent and the module's reply: "FLOW 10.000 -> RA 0000 FLOW 10.000".
    std::string Send(const DownloadedField& field, double value) {
        const std::string line = field.command + CStringF::Format("%.*f", field.decimals, value);
        const int module = stack_.IndexOf(field.product);
        EXPECT_TRUE(stack_.Write(module, "IN", line)) << line;
        return line + " -> " + stack_.ReadLine(module, "IN").value_or("(no reply)");
    }

    ri1100::ScopedVirtualClock clock_;
    ri1100::sim::Stack stack_{std::vector<ri1100::ModuleIdentity>{{"G1311A", "SIM"}, {"G1316A", "SIM"}}};
};

TEST_F(Ranges, EveryDownloadedFieldsLimitsAreTakenAndJustBeyondThemRefused) {
    const auto taken = HasSubstr(" -> RA 0000 ");
    const auto refused = AllOf(HasSubstr(" -> RA "), Not(taken));
    for (const DownloadedField& field : kFields) {
        SCOPED_TRACE(std::string(field.section) + "." + field.key);
        const std::optional<method_file::FieldLimit> limit = LimitOf(field);
        ASSERT_TRUE(limit.has_value()) << "the method file has no such field";
        ASSERT_EQ(limit->integer, field.decimals == 0) << "the command's format does not fit the field";
        const double step = std::pow(10.0, -field.decimals);
        const double lowest = limit->aboveMin ? limit->min + step : limit->min;
        const double belowLowest = limit->aboveMin ? limit->min : limit->min - step;

        EXPECT_THAT(Send(field, lowest), taken);
        EXPECT_THAT(Send(field, limit->max), taken);
        EXPECT_THAT(Send(field, belowLowest), refused);
        EXPECT_THAT(Send(field, limit->max + step), refused);
    }
}

}  // namespace
