// The method file and the simulated modules accept the same ranges, those the real modules publish: for
// every field the pump and oven drivers download, the method file's smallest and largest values are
// taken by the simulated module, and a value just beyond either is refused.
//
// The autosampler's kinds differ (the micro sampler draws and ejects from 1 µl/min, the others from 10), and
// one method file serves them all: each kind takes its own range and refuses just beyond it, and the method
// file takes what some kind takes and refuses what none takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

// A field of the method's [autosampler] table, one sampler kind that takes it and the range that kind
// accepts, as the real modules publish it. The decimals are those the driver writes; 0 for a number it sends
// with the fraction cut off.
struct SamplerField {
    const char* key;
    const char* product;
    const char* command;
    int decimals;
    double min;
    double max;
};

const SamplerField kSamplerFields[] = {
    {"injection_volume", "G1329", "IVOL ", 1, 0, 100},      {"injection_volume", "G1389", "IVOL ", 1, 0, 100},
    {"next_injection_volume", "G1367", "NVOL ", 1, 0, 100}, {"injection_position", "G1329", "IPOS ", 1, 0, 30},
    {"draw_speed", "G1329", "DSPD ", 0, 10, 1000},          {"draw_speed", "G1367", "DSPD ", 0, 10, 1000},
    {"draw_speed", "G1389", "UDSP ", 0, 1, 1000},           {"eject_speed", "G1329", "ESPD ", 0, 10, 1000},
    {"eject_speed", "G1389", "UESP ", 0, 1, 1000},          {"sample_temperature", "G1329", "TEMP ", 0, 4, 40},
    {"sample_temperature", "G1367", "TEMP ", 0, 4, 40},
};

std::optional<method_file::FieldLimit> LimitOf(const std::string& section, const std::string& key) {
    for (const method_file::FieldLimit& limit : method_file::FieldLimits()) {
        if (limit.section == section && limit.key == key) return limit;
    }
    return std::nullopt;
}

std::optional<method_file::FieldLimit> LimitOf(const DownloadedField& field) {
    return LimitOf(field.section, field.key);
}

class Ranges : public ::testing::Test {
protected:
    void SetUp() override {
        for (int module = 0; module < stack_.Count(); ++module) ASSERT_TRUE(stack_.Open(module, "IN"));
    }
    // The line sent and the module's reply: "FLOW 10.000 -> RA 0000 FLOW 10.000".
    template <class Field>
    std::string Send(const Field& field, double value) {
        const std::string line = field.command + CStringF::Format("%.*f", field.decimals, value);
        const int module = stack_.IndexOf(field.product);
        EXPECT_GE(module, 0) << field.product << " is not in the stack";
        EXPECT_TRUE(stack_.Write(module, "IN", line)) << line;
        return line + " -> " + stack_.ReadLine(module, "IN").value_or("(no reply)");
    }

    ri1100::ScopedVirtualClock clock_;
    // The pump, the column compartment, and a thermostatted, a well-plate and a micro autosampler.
    ri1100::sim::Stack stack_{std::vector<ri1100::ModuleIdentity>{
        {"G1311A", "SIM"}, {"G1316A", "SIM"}, {"G1329A", "SIM"}, {"G1367A", "SIM"}, {"G1389A", "SIM"}}};
};

const auto kTaken = HasSubstr(" -> RA 0000 ");
const auto kRefused = AllOf(HasSubstr(" -> RA "), Not(kTaken));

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

TEST_F(Ranges, EverySamplerKindTakesItsPublishedRangeAndRefusesJustBeyondIt) {
    for (const SamplerField& field : kSamplerFields) {
        SCOPED_TRACE(std::string(field.product) + " " + field.key);
        const double step = std::pow(10.0, -field.decimals);
        EXPECT_THAT(Send(field, field.min), kTaken);
        EXPECT_THAT(Send(field, field.max), kTaken);
        EXPECT_THAT(Send(field, field.min - step), kRefused);
        EXPECT_THAT(Send(field, field.max + step), kRefused);
    }
}

// What the sampler kinds together take of one field.
struct KindsRange {
    double min;
    double max;
};

KindsRange RangeOfAllKinds(const std::string& key) {
    KindsRange range{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()};
    for (const SamplerField& field : kSamplerFields) {
        if (field.key != key) continue;
        range.min = std::min(range.min, field.min);
        range.max = std::max(range.max, field.max);
    }
    return range;
}

TEST_F(Ranges, TheMethodFileRefusesNoSamplerValueThatSomeKindTakes) {
    for (const SamplerField& field : kSamplerFields) {
        SCOPED_TRACE(std::string(field.product) + " " + field.key);
        const std::optional<method_file::FieldLimit> limit = LimitOf("autosampler", field.key);
        ASSERT_TRUE(limit.has_value()) << "the method file has no such field";
        EXPECT_TRUE(limit->aboveMin ? limit->min < field.min : limit->min <= field.min) << limit->min;
        EXPECT_GE(limit->max, field.max);
    }
}

// The method file's sampler limits are still the reader's placeholders (draw speeds and volumes up to 10^6,
// sample temperatures from -10 to 80 °C), so a method that no sampler can run loads and is refused only
// when its line reaches the instrument. Enabled once the method file takes the kinds' ranges.
TEST_F(Ranges, TheMethodFileTakesExactlyWhatSomeSamplerKindTakes) {
    for (const SamplerField& field : kSamplerFields) {
        SCOPED_TRACE(field.key);
        const std::optional<method_file::FieldLimit> limit = LimitOf("autosampler", field.key);
        ASSERT_TRUE(limit.has_value()) << "the method file has no such field";
        const KindsRange kinds = RangeOfAllKinds(field.key);
        EXPECT_FALSE(limit->aboveMin);
        EXPECT_EQ(limit->min, kinds.min);
        EXPECT_EQ(limit->max, kinds.max);
    }
}

}  // namespace
