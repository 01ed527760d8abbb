// The generic module model: identification, common status queries, an error reply for everything else.
#include "sim/GenericModule.h"

namespace ri1100::sim {

GenericModule::GenericModule(ModuleIdentity identity) : Module(std::move(identity)) {}

void GenericModule::HandleLine(const std::string& unit, const std::string& line, Replies& replies) {
    if (unit != "IN") return;
    CommandLine parsed = ParseCommandLine(line);
    if (!parsed.error.empty()) {
        replies.Add("RA 0002 " + line + " SYNTAX");
        return;
    }
    bool allKnown = true;
    std::string answers;
    for (const Command& command : parsed.commands) {
        std::string answer;
        if (!command.error.empty() || !Answer(command, answer)) {
            allKnown = false;
            answer = command.text + " ERROR";
        }
        if (!answers.empty()) answers += ';';
        answers += answer;
    }
    replies.Add((allKnown ? "RA 0000 " : "RA 0001 ") + answers);
}

bool GenericModule::Answer(const Command& command, std::string& answer) {
    const std::string& keyword = command.keyword;
    if (!command.query || !command.values.empty()) return false;
    if (keyword == "IDN" || keyword == "*IDN") {
        answer = "IDN " + ProductNumber() + "," + ModuleInfo();
        return true;
    }
    if (keyword == "SERN") {
        answer = "SERN " + ModuleInfo();
        return true;
    }
    if (keyword == "STAT" || keyword == "BSTAT") {
        answer = keyword + " " + StateWords();
        return true;
    }
    if (keyword == "ACT:NRDY") {
        answer = "ACT:NRDY " + std::to_string(notReady_);
        return true;
    }
    return false;
}

void GenericModule::OnRunSignal(RunSignal signal, std::int64_t) { running_ = signal == RunSignal::Start; }

std::string GenericModule::StateWords() const {
    return std::string(running_ ? "RUN, " : "NO_ANALYSIS, ") + (notReady_ != 0 ? "NOT_READY" : "READY") + ", NO_ERROR";
}

}  // namespace ri1100::sim
