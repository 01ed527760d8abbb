// The column oven's command lines and the reading of its status reply, as plain text functions with no
// I/O; the driver (HP1100Oven.cpp) sequences them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ri1100::oven {

struct Temperatures {
    int thermostat = 1;  // nonzero: both heat exchangers thermostatted
    float leftC = 40.0f;
    float rightC = 40.0f;
};

// One line of the column switching valve table. A time below 0 sets the valve at once.
struct ValveEntry {
    float timeMin = -1.0f;
    int position = 1;
};

// "THRM 1;SEP 1;TEMP 40.00;RTMP 35.50!"
std::string TemperaturesCommand(const Temperatures& temperatures);
// "AT:VALV:DEL;VALV 1;AT:VALV 2.50,2!"
std::string ValveTimetableCommand(const std::vector<ValveEntry>& entries);

inline constexpr const char* kStatusQuery = "STAT?;ACT:TEMP?;ACT:RTMP?;ACT:NRDY?!";

struct StatusReply {
    bool notReady = false;  // "NOT_READY"
    bool noError = false;   // "NO_ERROR"
    // Read only when "ACT:TEMP ", "ACT:RTMP " and "ACT:NRDY " are all present.
    std::optional<int> notReadyWord;
    // Read only when, besides, the three come in that order: each temperature is the number between its
    // keyword and the next one, which out of order cannot be told apart.
    struct HeatExchangers {
        float leftC = 0.0f;
        float rightC = 0.0f;
    };
    std::optional<HeatExchangers> temperatures;
};

StatusReply ParseStatusReply(std::string_view reply);

}  // namespace ri1100::oven
