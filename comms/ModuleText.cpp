// Decoding of the modules' not-ready words and error reports into operator text. Every module shares the
// meaning of not-ready bits 0 to 7 and of error numbers 1 to 999; the rest is looked up in the module's
// tables below.
#include "comms/ModuleText.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string_view>

namespace {

struct NotReadyBit {
    int bit;
    const char* text;  // empty: the bit is known but adds nothing
};

struct ModuleNotReady {
    std::string_view name;
    const char* prefix;
    std::span<const NotReadyBit> bits;
};

// Common texts end with ", ", module texts with ",".
constexpr NotReadyBit kCommonNotReadyBits[] = {
    {0, "Startup, "},         {1, "Reset, "},           {2, "Leak, "},
    {3, "Shutdown, "},        {4, "Cover open, "},      {5, "Wait Remote, "},
    {6, "Wait Controller, "}, {7, "Aborting Active, "},
};

constexpr NotReadyBit kOvenNotReadyBits[] = {
    {8, "Temperature control off,"},
    {9, "Left Temperature too low,"},
    {10, "Left Temperature too high,"},
    {11, "Left heat up,"},
    {12, "Left cool down,"},
    {13, "Right Temperature too low,"},
    {14, "Right Temperature too high,"},
    {15, "Right heat up,"},
    {16, "Right cool down,"},
    {17, "Left wait Temp,"},
    {18, "Right wait Temp,"},
};

constexpr NotReadyBit kPumpNotReadyBits[] = {
    {8, "Initializing,"}, {9, "Sync Piston,"},  {10, "Pump Off,"},
    {11, "Wait Piston,"}, {12, "Wait Volume,"}, {13, "Wait Pressure,"},
};

constexpr NotReadyBit kAutosamplerNotReadyBits[] = {
    {8, "Initializing,"},         {9, "Door Open,"},           {10, "Motor,"}, {16, "Thermostat Off,"},
    {17, "Temperature Falling,"}, {18, "Temperature Rising,"},
};

constexpr NotReadyBit kPdaNotReadyBits[] = {
    {8, "Balancing,"}, {9, "Lamp Ignition,"}, {10, ""}, {11, "UV Lamp Off,"}, {12, "VIS Lamp Off,"},
};

constexpr NotReadyBit kUvNotReadyBits[] = {
    {8, "Balancing,"},
    {9, "Lamp Ignition,"},
    {10, "Lamp Warm Up,"},
    {11, "UV Lamp,"},
    {12, "VIS Lamp,"},
    {13, ""},
    {14, "Sample Scan,"},
    {15, "Blank Scan,"},
    {16, "Scan,"},
    {17, ""},
    {18, "Calibrate,"},
    {19, "Calibration Lost,"},
    {20, ""},
    {21, "Holmium Check,"},
};

constexpr ModuleNotReady kNotReadyModules[] = {
    {"OVEN", "HP1100 Column Heater :- ", kOvenNotReadyBits},
    {"PUMP", "HP1100 Pump :- ", kPumpNotReadyBits},
    {"AUTOSAMPLER", "HP1100 Autosampler :- ", kAutosamplerNotReadyBits},
    {"PDADETECTOR", "HP1100 PDA :- ", kPdaNotReadyBits},
    {"UVDETECTOR", "HP1100 UV :- ", kUvNotReadyBits},
};

struct SpecialError {
    int number;
    const char* text;  // "%d" stands for the value after the report's last comma (the vial position)
};

struct ModuleErrors {
    std::string_view name;
    const char* header;
    int first;  // the module's own error numbers, inclusive
    int last;
    std::span<const SpecialError> specials;
};

constexpr int kFirstCommonError = 1;
constexpr int kLastCommonError = 999;
constexpr SpecialError kCommonSpecialErrors[] = {{64, "Leak detected\n"}};

constexpr SpecialError kAutosamplerSpecialErrors[] = {
    {4019, "No vial found at position %d.\n"},
    {4033, "Vial still in gripper arm.\n"},
};
constexpr SpecialError kPumpSpecialErrors[] = {
    {2014, "Pressure above set limit.\n"},
    {2015, "Pressure below set limit.\n"},
};

constexpr ModuleErrors kErrorModules[] = {
    {"AUTOSAMPLER", "HP1100 AutoSampler Error\n\n", 4000, 4999, kAutosamplerSpecialErrors},
    {"PUMP", "HP1100 Pump Error\n\n", 2000, 2799, kPumpSpecialErrors},
    {"OVEN", "HP1100 Column Heater Error\n\n", 2800, 3000, {}},
    {"UVDETECTOR", "HP1100 UV Detector Error\n\n", 7000, 7999, {}},
    {"PDADETECTOR", "HP1100 PDA Detector Error\n\n", 1000, 1999, {}},
};

// The system's own spelling, which the host's texts and logs carry.
constexpr const char* kUnknownError = "Error Unknowm";

// The error number field: four characters from position 3.
constexpr std::size_t kNumberFieldStart = 3;
constexpr std::size_t kNumberFieldLength = 4;

template <typename Table>
const auto* FindModule(const Table& table, const std::string& name) {
    const auto* found =
        std::find_if(std::begin(table), std::end(table), [&](const auto& entry) { return entry.name == name; });
    return found == std::end(table) ? nullptr : found;
}

bool IsSet(std::int32_t word, int bit) { return (static_cast<std::uint32_t>(word) >> bit) & 1u; }

void AppendSetBits(std::string& text, std::int32_t word, std::span<const NotReadyBit> bits) {
    for (const NotReadyBit& entry : bits) {
        if (IsSet(word, entry.bit)) {
            text += entry.text;
        }
    }
}

// The decimal number at the start of a piece of the report, read as the C library's strtol reads it
// (leading blanks and a sign allowed, reading stops at the first other character, 0 when there is none),
// saturated to the range of long.
long DecimalValue(std::string_view field) {
    const std::string bounded(field);  // zero-terminated copy, so reading stops at the field's end
    return std::strtol(bounded.c_str(), nullptr, 10);
}

int ClampedInt(long value) { return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX)); }

int ErrorNumber(const std::string& report) {
    if (report.size() <= kNumberFieldStart) {
        return 0;
    }
    return ClampedInt(DecimalValue(std::string_view(report).substr(kNumberFieldStart, kNumberFieldLength)));
}

// Seconds since 1970 between the first and the last comma; 0 without two commas.
long TimeStamp(const std::string& report) {
    const std::size_t first = report.find(',');
    const std::size_t last = report.rfind(',');
    if (first == std::string::npos || last <= first) {
        return 0;
    }
    return DecimalValue(std::string_view(report).substr(first + 1, last - first - 1));
}

// The value after the last comma (the vial position of a "no vial" error); 0 without a comma.
int ValueAfterLastComma(const std::string& report) {
    const std::size_t last = report.rfind(',');
    if (last == std::string::npos) {
        return 0;
    }
    return ClampedInt(DecimalValue(std::string_view(report).substr(last + 1)));
}

// "HP1100 System Time :- " and the time stamp as local date and time. A stamp beyond what the C library
// can convert leaves the date empty.
std::string TimeLine(const std::string& report) {
    const std::time_t stamp = static_cast<std::time_t>(TimeStamp(report));
    std::string line = "HP1100 System Time :- ";
    std::tm local{};
    char formatted[128] = {};
    if (localtime_r(&stamp, &local) != nullptr) {
        if (std::strftime(formatted, sizeof formatted, "%c", &local) == 0) {
            formatted[0] = '\0';
        }
    }
    line += formatted;
    line += ".\n";
    return line;
}

std::string SpecialText(const SpecialError& special, const std::string& report) {
    std::string text = special.text;
    const std::size_t placeholder = text.find("%d");
    if (placeholder != std::string::npos) {
        text.replace(placeholder, 2, std::to_string(ValueAfterLastComma(report)));
    }
    return text;
}

std::string ErrorDetail(int number, std::span<const SpecialError> specials, const std::string& report) {
    const auto special = std::find_if(specials.begin(), specials.end(),
                                      [&](const SpecialError& entry) { return entry.number == number; });
    if (special != specials.end()) {
        return SpecialText(*special, report);
    }
    return "Error Code :- " + std::to_string(number) + ".\n";
}

std::string ModuleErrorDetail(const ModuleErrors& module, int number, const std::string& report) {
    if (number >= kFirstCommonError && number <= kLastCommonError) {
        return CommonErrorText(number, report);
    }
    if (number < module.first || number > module.last) {
        return kUnknownError;
    }
    return TimeLine(report) + ErrorDetail(number, module.specials, report);
}

}  // namespace

std::string CommonNotReadyText(std::int32_t notReadyWord) {
    std::string text;
    AppendSetBits(text, notReadyWord, kCommonNotReadyBits);
    return text;
}

std::string ModuleNotReadyText(const std::string& moduleName, std::int32_t notReadyWord) {
    if (notReadyWord == 0) {
        return {};
    }
    const ModuleNotReady* module = FindModule(kNotReadyModules, moduleName);
    if (module == nullptr) {
        return {};
    }
    std::string text = CommonNotReadyText(notReadyWord);
    AppendSetBits(text, notReadyWord, module->bits);
    if (!text.empty() && text.back() == ',') {
        text.pop_back();
    }
    return module->prefix + text;
}

std::string CommonErrorText(int number, const std::string& report) {
    if (number < kFirstCommonError || number > kLastCommonError) {
        return kUnknownError;
    }
    return TimeLine(report) + ErrorDetail(number, kCommonSpecialErrors, report);
}

std::string ModuleErrorText(const std::string& moduleName, const std::string& report) {
    if (report.empty()) {
        return {};
    }
    const int number = ErrorNumber(report);
    const ModuleErrors* module = FindModule(kErrorModules, moduleName);
    if (module == nullptr) {
        return {};
    }
    return module->header + ModuleErrorDetail(*module, number, report);
}
