#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "comms/ModuleText.h"
#include "host/testing/HostTestSupport.h"

namespace {

// Time lines are written in local time; the tests pin the zone so that the "%c" text is known.
class ModuleTextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ri1100::testing::SetEnvironment("TZ", "UTC");
        tzset();
    }
};

// The time line of a moment given by its fields, in the C library's "%c" form (which differs between C
// libraries: "Tue Nov 14 22:13:20 2023" with glibc, "11/14/23 22:13:20" with the Windows runtime).
std::string TimeLine(int year, int month, int day, int weekday, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_wday = weekday;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    char text[64];
    std::strftime(text, sizeof text, "%c", &fields);
    return "HP1100 System Time :- " + std::string(text) + ".\n";
}
const std::string kEpochLine = TimeLine(1970, 1, 1, 4, 0, 0, 0);       // 0: a Thursday
const std::string kStampLine = TimeLine(2023, 11, 14, 2, 22, 13, 20);  // 1700000000: a Tuesday

struct NotReadyCase {
    const char* module;
    std::int32_t word;
    const char* expected;
};

TEST_F(ModuleTextTest, NotReadyWordsGiveThePrefixAndTheSetBitsTexts) {
    const NotReadyCase cases[] = {
        // A trailing module text loses its comma; a trailing common text keeps its ", ".
        {"PUMP", 0x400, "HP1100 Pump :- Pump Off"},
        {"PUMP", 0x401, "HP1100 Pump :- Startup, Pump Off"},
        {"PUMP", 0x1, "HP1100 Pump :- Startup, "},
        {"PUMP", 0x3C00, "HP1100 Pump :- Pump Off,Wait Piston,Wait Volume,Wait Pressure"},
        {"OVEN", 0x88 | (1 << 18), "HP1100 Column Heater :- Shutdown, Aborting Active, Right wait Temp"},
        {"OVEN", 0x100, "HP1100 Column Heater :- Temperature control off"},
        {"AUTOSAMPLER", 0x10 | 0x200 | 0x10000, "HP1100 Autosampler :- Cover open, Door Open,Thermostat Off"},
        // Bits 11 to 15 mean nothing to the autosampler.
        {"AUTOSAMPLER", 0x800, "HP1100 Autosampler :- "},
        {"PDADETECTOR", 0x400, "HP1100 PDA :- "},
        {"PDADETECTOR", 0x1800, "HP1100 PDA :- UV Lamp Off,VIS Lamp Off"},
        {"UVDETECTOR", 0x4 | 0x200000, "HP1100 UV :- Leak, Holmium Check"},
        // A bit without text at the end leaves the comma of the text before it to be dropped.
        {"UVDETECTOR", 0x1000 | 0x2000, "HP1100 UV :- VIS Lamp"},
        {"UVDETECTOR", 0x20000 | 0x40, "HP1100 UV :- Wait Controller, "},
        // Every bit set, including the sign bit.
        {"PUMP", -1,
         "HP1100 Pump :- Startup, Reset, Leak, Shutdown, Cover open, Wait Remote, Wait Controller, "
         "Aborting Active, Initializing,Sync Piston,Pump Off,Wait Piston,Wait Volume,Wait Pressure"},
        {"OVEN", 0, ""},
        {"pump", 0x400, ""},
        {"DETECTOR", 0xFF, ""},
        {"", 0x1, ""},
    };
    for (const NotReadyCase& c : cases) {
        EXPECT_EQ(ModuleNotReadyText(c.module, c.word), c.expected) << c.module << " 0x" << std::hex << c.word;
    }
}

struct ErrorCase {
    const char* module;
    const char* report;
    std::string expected;
};

TEST_F(ModuleTextTest, ErrorReportsGiveTheHeaderTimeLineAndDetail) {
    const std::string pump = "HP1100 Pump Error\n\n";
    const std::string sampler = "HP1100 AutoSampler Error\n\n";
    const ErrorCase cases[] = {
        {"PUMP", "EE 2014,1700000000,0", pump + kStampLine + "Pressure above set limit.\n"},
        {"PUMP", "EE 2015,1700000000,0", pump + kStampLine + "Pressure below set limit.\n"},
        {"PUMP", "EE 2100,1700000000,0", pump + kStampLine + "Error Code :- 2100.\n"},
        {"PUMP", "EE 2799,0,0", pump + kEpochLine + "Error Code :- 2799.\n"},
        // Another module's number is unknown to the pump and has no time line.
        {"PUMP", "EE 4019,1700000000,17", pump + "Error Unknowm"},
        {"PUMP", "EE 2800,1700000000,0", pump + "Error Unknowm"},
        {"AUTOSAMPLER", "EE 4019,1700000000,17", sampler + kStampLine + "No vial found at position 17.\n"},
        {"AUTOSAMPLER", "EE 4033,1700000000,0", sampler + kStampLine + "Vial still in gripper arm.\n"},
        {"AUTOSAMPLER", "EE 4999,1700000000,0", sampler + kStampLine + "Error Code :- 4999.\n"},
        {"OVEN", "EE 3000,1700000000,0",
         "HP1100 Column Heater Error\n\n" + std::string(kStampLine) + "Error Code :- 3000.\n"},
        {"OVEN", "EE 2799,1700000000,0", "HP1100 Column Heater Error\n\nError Unknowm"},
        {"UVDETECTOR", "EE 7000,1700000000,0",
         "HP1100 UV Detector Error\n\n" + std::string(kStampLine) + "Error Code :- 7000.\n"},
        {"PDADETECTOR", "EE 1999,1700000000,0",
         "HP1100 PDA Detector Error\n\n" + std::string(kStampLine) + "Error Code :- 1999.\n"},
        {"PDADETECTOR", "EE 2000,1700000000,0", "HP1100 PDA Detector Error\n\nError Unknowm"},
        // Common numbers decode the same for every module.
        {"OVEN", "EE 0064,1700000000,0",
         "HP1100 Column Heater Error\n\n" + std::string(kStampLine) + "Leak detected\n"},
        {"UVDETECTOR", "EE   64,1700000000,0",
         "HP1100 UV Detector Error\n\n" + std::string(kStampLine) + "Leak detected\n"},
        {"AUTOSAMPLER", "EE 0999,1700000000,0", sampler + kStampLine + "Error Code :- 999.\n"},
        {"PUMP", "", ""},
        {"Pump", "EE 2014,1700000000,0", ""},
        {"SAMPLER", "EE 0064,0,0", ""},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(ModuleErrorText(c.module, c.report), c.expected) << c.module << " '" << c.report << "'";
    }
}

TEST_F(ModuleTextTest, MalformedReportsDecodeFromWhatIsThere) {
    const std::string pump = "HP1100 Pump Error\n\n";
    const std::string sampler = "HP1100 AutoSampler Error\n\n";
    const ErrorCase cases[] = {
        // A short report gives the number formed from what is there; no digits give 0.
        {"PUMP", "E", pump + "Error Unknowm"},
        {"PUMP", "EE ", pump + "Error Unknowm"},
        {"PUMP", "EE x", pump + "Error Unknowm"},
        {"PUMP", "EE 20", pump + kEpochLine + "Error Code :- 20.\n"},
        {"PUMP", "EE abcd,1700000000,0", pump + "Error Unknowm"},
        // Without commas, or with a single one, the time stamp is 0.
        {"PUMP", "EE 2014", pump + kEpochLine + "Pressure above set limit.\n"},
        {"PUMP", "EE 2014,1700000000", pump + kEpochLine + "Pressure above set limit.\n"},
        // The number field is four characters, whatever follows it.
        {"PUMP", "EE 20141700000000", pump + kEpochLine + "Pressure above set limit.\n"},
        // The stamp is read as a C long, which stops at its largest value: with a 64-bit long a moment the C
        // library cannot convert, so the date stays empty rather than failing; with a 32-bit long (Windows)
        // 2038-01-19 03:14:07, a Tuesday.
        {"PUMP", "EE 2014,99999999999999999999999,0",
         pump +
             (std::numeric_limits<long>::max() == 2147483647L ? TimeLine(2038, 1, 19, 2, 3, 14, 7)
                                                              : std::string("HP1100 System Time :- .\n")) +
             "Pressure above set limit.\n"},
        // The vial position is whatever number follows the last comma, 0 when none does.
        {"AUTOSAMPLER", "EE 4019,1700000000,", sampler + kStampLine + "No vial found at position 0.\n"},
        {"AUTOSAMPLER", "EE 4019", sampler + kEpochLine + "No vial found at position 0.\n"},
        {"AUTOSAMPLER", "EE 4019,0,1,2,-5", sampler + kEpochLine + "No vial found at position -5.\n"},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(ModuleErrorText(c.module, c.report), c.expected) << c.module << " '" << c.report << "'";
    }
}

}  // namespace
