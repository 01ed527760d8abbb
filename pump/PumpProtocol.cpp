/*
 * Turns pump settings into command lines and status replies back into values, as text work that
 * keeps no state between calls. The line builders chain commands with semicolons and end with an
 * exclamation mark, and the timetable builders put the deletes first so that new entries are not
 * mixed with old ones. When reading a status reply, a value whose keyword is missing stays unset,
 * which lets the driver tell "not reported" from zero.
 */
#include "pump/PumpProtocol.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "comms/ReplyNumbers.h"
#include "host/StringF.h"

namespace ri1100::pump {

namespace {

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// A composition value or "-1" for a channel that is not enabled; `last` omits the trailing comma.
void AppendChannel(std::string& text, bool enabled, float percent, bool last) {
    text += enabled ? CStringF::Format("%.1f", percent) : std::string("-1");
    if (!last) text += ',';
}

}  // namespace

// Channel A is not part of the text, which holds B, C and D only. With B at 40, C disabled and D
// at 0 it reads "40.0,-1,0.0".
std::string CompositionText(float percentB, float percentC, float percentD, const SolventChannels& channels) {
    std::string text;
    AppendChannel(text, channels.enabledB, percentB, false);
    AppendChannel(text, channels.enabledC, percentC, false);
    AppendChannel(text, channels.enabledD, percentD, true);
    return text;
}

std::string InitialConditionsCommand(const InitialConditions& conditions, const SolventChannels& channels,
                                     bool selectionValves) {
    std::string line = CStringF::Format("FLOW %.3f", conditions.flowMlPerMin);
    line += CStringF::Format(";HIPR %i", conditions.upperPressureLimitBar);
    line += CStringF::Format(";LOPR %i", conditions.lowerPressureLimitBar);
    line += CStringF::Format(";STPT %.2f", conditions.stopTimeMin);
    if (selectionValves) {
        line += CStringF::Format(";SSVA %i", conditions.selectionValveA);
        line += CStringF::Format(";SSVB %i", conditions.selectionValveB);
    }
    // The post time is always sent as 0: the method's post time is not downloaded to the pump.
    line += CStringF::Format(";POST %.2f", 0.0);
    line += ";COMP ";
    line += CompositionText(conditions.percentB, conditions.percentC, conditions.percentD, channels);
    line += '!';
    return line;
}

std::string GradientTimetableCommand(const std::vector<GradientEntry>& entries, const SolventChannels& channels) {
    std::string line = "AT:FLOW:DEL;AT:HIPR:DEL;AT:COMP:DEL";
    line.reserve(line.size() + entries.size() * 64);
    for (const GradientEntry& entry : entries) {
        line += CStringF::Format(";AT:HIPR %.2f,%i", entry.timeMin, entry.upperPressureLimitBar);
        line += CStringF::Format(";AT:FLOW %.2f,%.3f", entry.timeMin, entry.flowMlPerMin);
        line += CStringF::Format(";AT:COMP %.2f,", entry.timeMin);
        line += CompositionText(entry.percentB, entry.percentC, entry.percentD, channels);
    }
    line += '!';
    return line;
}

std::string ExternalContactsCommand(const std::vector<ContactEntry>& entries) {
    std::string line = "AT:EC0:DEL;AT:EC1:DEL;AT:EC2:DEL;AT:EC3:DEL";
    for (const ContactEntry& entry : entries) {
        for (int contact = 0; contact < 4; ++contact) {
            const int state = entry.contacts[static_cast<std::size_t>(contact)];
            // A negative time sets the contact at once: contact 2 at state 1 gives ";EC2 1". Time
            // 0 is already a timetable entry and gives ";AT:EC2 0.00,1".
            if (entry.timeMin < 0)
                line += CStringF::Format(";EC%i %i", contact, state);
            else
                line += CStringF::Format(";AT:EC%i %.2f,%i", contact, entry.timeMin, state);
        }
    }
    line += '!';
    return line;
}

int PumpStateFromReply(std::string_view reply) {
    static constexpr std::string_view kStates[] = {"RA 0000 ACT:PUMP 0", "RA 0000 ACT:PUMP 1", "RA 0000 ACT:PUMP 2",
                                                   "RA 0000 ACT:PUMP 3"};
    // The whole reply must match, so a code other than 0000, any extra text or an empty reply
    // gives -1.
    for (int state = 0; state < 4; ++state)
        if (reply == kStates[state]) return state;
    return -1;
}

std::optional<std::string> KeywordValue(std::string_view reply, std::string_view keyword) {
    const std::size_t at = reply.find(keyword);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view text = reply.substr(at);
    if (const std::size_t end = text.find(';'); end != std::string_view::npos) text = text.substr(0, end);
    // Eight characters cover just the keyword, such as "ACT:FLOW". The blank stays in the value,
    // so "ACT:FLOW 1.000;" gives " 1.000".
    constexpr std::size_t kKeywordAndBlank = 8;
    // A keyword with nothing after it gives an empty string, as distinct from nullopt for a
    // missing keyword.
    if (text.size() <= kKeywordAndBlank) return std::string();
    return std::string(text.substr(kKeywordAndBlank));
}

StatusReply ParseStatusReply(std::string_view reply, bool capillary) {
    StatusReply status;
    // States 1 and 3 count as on; 0, 2 and a missing state count as off.
    status.pumpOn = Contains(reply, "ACT:PUMP 1") || Contains(reply, "ACT:PUMP 3");
    // "POSTRUN" and "PRERUN" both contain "RUN": the longer words are looked for first.
    if (Contains(reply, "POSTRUN"))
        status.runState = RunState::PostRunning;
    else if (Contains(reply, "PRERUN"))
        status.runState = RunState::PreRun;
    else if (Contains(reply, "RUN"))
        status.runState = RunState::Running;
    // The leading blank keeps "NOT_READY" from matching, since an underscore stands before READY
    // there.
    status.ready = Contains(reply, " READY");
    status.noError = Contains(reply, "NO_ERROR");

    if (auto value = KeywordValue(reply, "ACT:STPT")) status.stopTimeMin = static_cast<float>(ReadReplyNumber(*value));
    if (auto value = KeywordValue(reply, "ACT:POST")) status.postTimeMin = static_cast<float>(ReadReplyNumber(*value));
    if (auto value = KeywordValue(reply, "ACT:FLOW")) {
        double flow = ReadReplyNumber(*value);
        if (capillary) flow *= 0.001;  // the capillary pump reports µl/min
        status.flowMlPerMin = static_cast<float>(flow);
    }
    // Adding a half and cutting the fraction rounds readings from 0 up to the nearest whole
    // number: 120.4 gives 120 and 120.6 gives 121.
    if (auto value = KeywordValue(reply, "ACT:PRES"))
        status.pressureBar = static_cast<float>(std::trunc(ReadReplyNumber(*value) + 0.5));
    if (auto value = KeywordValue(reply, "ACT:COMP")) {
        // "A,B,C,D"; empty fields (a truncated reply) leave their channel unset.
        std::string_view rest = *value;
        // Stops after four fields or at the end of the text: "60.0,40.0" sets A and B and leaves C
        // and D unset.
        for (std::size_t channel = 0; channel < 4 && !rest.empty(); ++channel) {
            const std::size_t comma = rest.find(',');
            const std::string field(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            // A blank field still uses up its channel, so in "60.0,,40.0" the last number goes to
            // C, not B.
            if (field.find_first_not_of(' ') == std::string::npos) continue;
            const double percent = ReadReplyNumber(field);
            // Reads back the -1 that CompositionText writes for a disabled channel, and reports it
            // as 0 percent.
            status.percent[channel] = percent == -1.0 ? 0.0f : static_cast<float>(percent);
        }
    }
    if (auto value = KeywordValue(reply, "ACT:NRDY ")) status.notReadyWord = ReadReplyInteger(*value);
    return status;
}

}  // namespace ri1100::pump
