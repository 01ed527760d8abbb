// The variable-wavelength UV detector's command lines, its method codes and the reading of its status
// reply, as plain text functions with no I/O; the driver (HP1100UVDetector.cpp) sequences them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ri1100::detectors {

// The module name of the UV detector: its link, its failure heading and its decoding tables go by it.
inline constexpr const char* kUVModuleName = "UVDETECTOR";

// --- Lamp and status ---------------------------------------------------------------------------------------

// "LAMP 1" for on (1); "LAMP 0" for any other value.
const char* LampCommand(int state);

inline constexpr const char* kStatusQuery = "ACT:LAMP?;STAT?;ACT:NRDY?!";

// What one reply to kStatusQuery says. The words are found anywhere in the reply, not by position.
struct StatusReply {
    // Off only when the reply carries "ACT:LAMP 0"; a reply that does not say so (a garbled one too)
    // leaves the lamp reported as on.
    bool lampOn = true;
    bool notReady = false;  // "NOT_READY"
    bool noError = false;   // "NO_ERROR"
    // The decimal number after "ACT:NRDY ", read as the other modules' numbers are (comms/ReplyNumbers.h:
    // it ends at the first character that is not a digit, and is bounded to int); 0 without the keyword.
    int notReadyWord = 0;
};

// nullopt for an empty reply: the module did not answer.
std::optional<StatusReply> ParseStatusReply(std::string_view reply);

// --- Method ------------------------------------------------------------------------------------------------

// Response time in ms and the code the module takes for it.
struct ResponseTimeCode {
    int milliseconds;
    int code;
};

// Attenuation (full scale, mAU) and its code. The values are single-precision and match only exactly.
struct AttenuationCode {
    float value;
    int code;
};

inline constexpr ResponseTimeCode kResponseTimeCodes[] = {
    {60, 0}, {120, 1}, {250, 2}, {500, 3}, {1000, 4}, {2000, 5}, {4000, 6}, {8000, 7},
};
// Any response time not in the table.
inline constexpr int kOtherResponseTimeCode = 1;

inline constexpr AttenuationCode kAttenuationCodes[] = {
    {4000.0f, 12}, {2000.0f, 11}, {1000.0f, 10}, {500.0f, 9}, {250.0f, 8}, {125.0f, 7},
    {62.5f, 6},    {31.25f, 5},   {15.63f, 4},   {7.81f, 3},  {3.91f, 2},  {1.95f, 1},
};
// Any attenuation not in the table, 15.625 among them (only 15.63 is code 4).
inline constexpr int kOtherAttenuationCode = 0;

// 250 gives 2; 100 gives kOtherResponseTimeCode.
int ResponseTimeCodeOf(int milliseconds);
// 1000 gives 10; 15.625 gives kOtherAttenuationCode.
int AttenuationCodeOf(float attenuation);

// The detector's part of a method.
struct UVMethod {
    int signalNm = 254;           // sent as it is
    int responseTimeMs = 2000;    // sent as its code
    float attenuation = 1000.0f;  // mAU full scale, sent as its code
    int zero = 0;                 // sent as it is
};

// "SIG1 254;PKWD 2;AAT1 10;AZE1 5!" for 254 nm, 250 ms, 1000 mAU and zero 5.
std::string MethodCommand(const UVMethod& method);

}  // namespace ri1100::detectors
