#include "oven/OvenProtocol.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "comms/ReplyNumbers.h"
#include "host/StringF.h"

namespace ri1100::oven {

std::string TemperaturesCommand(const Temperatures& temperatures) {
    std::string line = temperatures.thermostat != 0 ? "THRM 1" : "THRM 0";
    line += ";SEP 1";
    line += CStringF::Format(";TEMP %.2f", temperatures.leftC);
    line += CStringF::Format(";RTMP %.2f", temperatures.rightC);
    line += '!';
    return line;
}

std::string ValveTimetableCommand(const std::vector<ValveEntry>& entries) {
    std::string line = "AT:VALV:DEL";
    for (const ValveEntry& entry : entries) {
        if (entry.timeMin >= 0)
            line += CStringF::Format(";AT:VALV %.2f,%i", entry.timeMin, entry.position);
        else
            line += CStringF::Format(";VALV %i", entry.position);
    }
    line += '!';
    return line;
}

namespace {

// The text from `from` up to, but not including, the character before `to`: the number between two
// keywords, "ACT:TEMP 40.0;ACT:RTMP ..." reading "40.0" (the ';' before the next keyword is left out).
std::string Between(std::string_view reply, std::size_t from, std::size_t to) {
    if (to == 0 || from >= to - 1) return {};
    return std::string(reply.substr(from, to - 1 - from));
}

}  // namespace

StatusReply ParseStatusReply(std::string_view reply) {
    StatusReply status;
    status.notReady = reply.find("NOT_READY") != std::string_view::npos;
    status.noError = reply.find("NO_ERROR") != std::string_view::npos;

    const std::size_t temp = reply.find("ACT:TEMP ");
    const std::size_t rtmp = reply.find("ACT:RTMP ");
    const std::size_t nrdy = reply.find("ACT:NRDY ");
    if (temp == std::string_view::npos || rtmp == std::string_view::npos || nrdy == std::string_view::npos)
        return status;

    constexpr std::size_t kKeywordLength = 8;  // "ACT:TEMP" without its blank
    status.notReadyWord = ReadReplyInteger(std::string(reply.substr(nrdy + kKeywordLength)));
    // Out of order, the numbers between the keywords cannot be told apart: the temperatures are not read.
    if (!(temp < rtmp && rtmp < nrdy)) return status;
    StatusReply::HeatExchangers temperatures;
    temperatures.leftC = static_cast<float>(ReadReplyNumber(Between(reply, temp + kKeywordLength, rtmp)));
    temperatures.rightC = static_cast<float>(ReadReplyNumber(Between(reply, rtmp + kKeywordLength, nrdy)));
    status.temperatures = temperatures;
    return status;
}

}  // namespace ri1100::oven
