// The pump's command lines and the reading of its replies, as plain text functions with no I/O: the
// driver (HP1100Pump.cpp) sequences them, these only build and parse.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ri1100::pump {

// Which solvent channels are fitted and enabled in the method. A disabled channel's composition is
// written as -1.
struct SolventChannels {
    bool enabledA = true;
    bool enabledB = true;
    bool enabledC = true;
    bool enabledD = true;
};

struct InitialConditions {
    float flowMlPerMin = 0.0f;
    int upperPressureLimitBar = 400;
    int lowerPressureLimitBar = 0;
    float stopTimeMin = 0.0f;
    float percentB = 0.0f;
    float percentC = 0.0f;
    float percentD = 0.0f;
    int selectionValveA = 0;  // solvent selection valves, sent only to a binary pump (gradient type 2)
    int selectionValveB = 0;
};

struct GradientEntry {
    float timeMin = 0.0f;
    float flowMlPerMin = 0.0f;
    int upperPressureLimitBar = 400;
    float percentB = 0.0f;
    float percentC = 0.0f;
    float percentD = 0.0f;
};

// One line of the external contacts table. A time below 0 sets the contacts at once.
struct ContactEntry {
    float timeMin = -1.0f;
    std::array<int, 4> contacts{};  // EC0..EC3
};

// "B,C,D" each "%.1f", a disabled channel as "-1": "30.0,-1,-1".
std::string CompositionText(float percentB, float percentC, float percentD, const SolventChannels& channels);

// "FLOW 1.000;HIPR 400;LOPR 0;STPT 10.00[;SSVA a;SSVB b];POST 0.00;COMP 30.0,0.0,0.0!"
std::string InitialConditionsCommand(const InitialConditions& conditions, const SolventChannels& channels,
                                     bool selectionValves);
// "AT:FLOW:DEL;AT:HIPR:DEL;AT:COMP:DEL" then ";AT:HIPR t,p;AT:FLOW t,f;AT:COMP t,B,C,D" per entry, then "!".
// The link splits it when it is longer than a command line may be.
std::string GradientTimetableCommand(const std::vector<GradientEntry>& entries, const SolventChannels& channels);
// "AT:EC0:DEL;AT:EC1:DEL;AT:EC2:DEL;AT:EC3:DEL" then per entry ";EC0 s;..." (untimed) or ";AT:EC0 t,s;..."
// then "!".
std::string ExternalContactsCommand(const std::vector<ContactEntry>& entries);

inline constexpr const char* kStatusQuery =
    "BSTAT?;ACT:STPT?;ACT:POST?;ACT:FLOW?;ACT:PRES?;ACT:PUMP?;ACT:COMP?;ACT:NRDY?!";
inline constexpr const char* kPumpStateQuery = "ACT:PUMP?";

// Pump state from the reply to "ACT:PUMP?": 0 to 3, or -1 for anything else.
int PumpStateFromReply(std::string_view reply);

// The value of a keyword in a reply: the text from the keyword to the next ';' (or the end), less its
// first 8 characters (the keyword and the blank after it). Empty when that text is 8 characters or
// shorter; nullopt when the keyword is absent.
std::optional<std::string> KeywordValue(std::string_view reply, std::string_view keyword);

enum class RunState { Idle, PreRun, Running, PostRunning };

// What one status reply says. Values are absent when their keyword is missing.
struct StatusReply {
    bool pumpOn = false;  // "ACT:PUMP 1" or "ACT:PUMP 3"
    RunState runState = RunState::Idle;
    bool ready = false;    // " READY"
    bool noError = false;  // "NO_ERROR"
    std::optional<float> stopTimeMin;
    std::optional<float> postTimeMin;
    std::optional<float> flowMlPerMin;  // already converted from µl/min on a capillary system
    std::optional<float> pressureBar;   // rounded to whole bar
    // A, B, C, D; a channel not fitted (-1) is 0. Only the values the reply carries are set.
    std::array<std::optional<float>, 4> percent{};
    std::optional<int> notReadyWord;
};

StatusReply ParseStatusReply(std::string_view reply, bool capillary);

}  // namespace ri1100::pump
