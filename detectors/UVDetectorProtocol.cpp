/*
 * Turns lamp states and method values into the text sent to the module, and reads its status reply
 * by searching for words. MethodCommand gets its two codes from the lookups, and no state is kept
 * between calls.
 */
#include "detectors/UVDetectorProtocol.h"

#include "comms/ReplyNumbers.h"
#include "host/StringF.h"

namespace ri1100::detectors {

namespace {

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

const char* LampCommand(int state) { return state == 1 ? "LAMP 1" : "LAMP 0"; }

std::optional<StatusReply> ParseStatusReply(std::string_view reply) {
    if (reply.empty()) return std::nullopt;
    StatusReply status;
    status.lampOn = !Contains(reply, "ACT:LAMP 0");
    status.notReady = Contains(reply, "NOT_READY");
    status.noError = Contains(reply, "NO_ERROR");
    // The trailing space keeps an echoed "ACT:NRDY?" from matching; "ACT:NRDY 2048" gives 2048.
    constexpr std::string_view kNotReadyKeyword = "ACT:NRDY ";
    if (const std::size_t at = reply.find(kNotReadyKeyword); at != std::string_view::npos)
        status.notReadyWord = ReadReplyInteger(std::string(reply.substr(at + kNotReadyKeyword.size())));
    return status;
}

int ResponseTimeCodeOf(int milliseconds) {
    for (const ResponseTimeCode& entry : kResponseTimeCodes)
        if (entry.milliseconds == milliseconds) return entry.code;
    return kOtherResponseTimeCode;
}

int AttenuationCodeOf(float attenuation) {
    // Compared as floats without a tolerance, so a value matches only when it rounds to the same
    // float as the table's literal.
    for (const AttenuationCode& entry : kAttenuationCodes)
        if (entry.value == attenuation) return entry.code;
    return kOtherAttenuationCode;
}

std::string MethodCommand(const UVMethod& method) {
    // Wavelength and zero go out unchecked, so their range is up to the caller.
    return CStringF::Format("SIG1 %d;PKWD %d;AAT1 %d;AZE1 %d!", method.signalNm,
                            ResponseTimeCodeOf(method.responseTimeMs), AttenuationCodeOf(method.attenuation),
                            method.zero);
}

}  // namespace ri1100::detectors
