// The generic module model: the line reader over the command tables, and the commands every module knows.
#include "sim/GenericModule.h"

namespace ri1100::sim {

GenericModule::GenericModule(ModuleIdentity identity) : Module(std::move(identity)) {}

const KeywordTable<GenericModule>& GenericModule::CommonTable() {
    using M = GenericModule;
    // Built once, on the first call, and shared by all modules; the entries hold member pointers,
    // so the object itself is handed to Dispatch separately.
    static const KeywordTable<M> table{
        Report<M>("IDN", "", &M::Identification),
        Report<M>("SERN", "", &M::SerialNumber),
        Report<M>("STAT", "", &M::States),
        Report<M>("BSTAT", "", &M::States),
        Reading<M>("ACT:NRDY", "%.0f", "notReady", &M::notReady_),
        Action<M>("CLEARFAULTS", &M::ClearFaults),
    };
    return table;
}

// Lines for units other than IN get no reply. Otherwise one reply covers the whole line: the
// answers joined by ';' in command order, where a refused command contributes its text and ERROR
// while the commands after it still run.
void GenericModule::HandleLine(const std::string& unit, const std::string& line, Replies& replies) {
    if (unit != "IN") return;
    CommandLine parsed = ParseCommandLine(line);
    // An error of the whole line ends here, before any command has run; an error in a single
    // command refuses only that command, in the loop below.
    if (!parsed.error.empty()) {
        Refuse(unit, line, "syntax: " + parsed.error);
        replies.Add("RA 0002 " + line + " SYNTAX");
        return;
    }
    std::vector<std::string> refused;
    std::string answers = "RA 0000 ";
    const std::size_t answersStart = answers.size();
    for (const Command& command : parsed.commands) {
        std::string answer;
        const std::string reason = command.error.empty() ? Answer(command, answer) : "syntax: " + command.error;
        if (!reason.empty()) {
            answer = command.text + " ERROR";
            refused.push_back((command.text.empty() ? std::string("(empty)") : command.text) + ": " + reason);
        }
        if (answers.size() > answersStart) answers += ';';
        answers += answer;
    }
    if (!refused.empty()) {
        // Index 6 is the last digit of the code in "RA 0000 ", so the prefix must keep its length
        // and layout.
        answers[6] = '1';  // "RA 0001 "
        Refuse(unit, line, std::move(refused));
    }
    replies.Add(std::move(answers));
}

std::string GenericModule::Answer(const Command& command, std::string& answer) { return AnswerCommon(command, answer); }

std::string GenericModule::AnswerCommon(const Command& command, std::string& answer) {
    // "*IDN" is another name of "IDN": the group is copied only to be renamed.
    Command renamed;
    if (command.keyword == "*IDN") {
        renamed = command;
        renamed.keyword = "IDN";
    }
    // The reference may point at renamed, which is why that copy is declared outside the if block.
    const Command& common = command.keyword == "*IDN" ? renamed : command;
    std::string reason;
    const Outcome outcome = Dispatch(static_cast<GenericModule&>(*this), CommonTable(), common, answer, reason);
    if (outcome == Outcome::Unknown) return "unknown command";
    // An accepted command that is not a query is acknowledged with its own text as received,
    // replacing whatever Dispatch left in answer.
    if (outcome == Outcome::Answered && !command.query) answer = command.text;
    return reason;
}

std::string GenericModule::Identification() const { return ProductNumber() + "," + ModuleInfo(); }

std::string GenericModule::SerialNumber() const { return ModuleInfo(); }

std::string GenericModule::ClearFaults(const std::vector<double>&) {
    ClearError();
    return {};
}

// Every signal other than Start ends the run.
void GenericModule::OnRunSignal(RunSignal signal, std::int64_t nowMs) {
    if (signal == RunSignal::Start)
        run_.Start(nowMs);
    else
        run_.Stop(nowMs, 0);
}

void GenericModule::VisitState(StateVisitor& visitor) {
    Module::VisitState(visitor);
    visitor.Number("notReady", notReady_);
    run_.Visit(visitor);
}

// Computed afresh from the members on each call: with no run and notReady_ at 0 it gives
// "NO_ANALYSIS, READY, " and then the error word.
std::string GenericModule::StateWords() const {
    return std::string(run_.Running() ? "RUN, " : "NO_ANALYSIS, ") + (notReady_ != 0 ? "NOT_READY" : "READY") + ", " +
           ErrorWord();
}

}  // namespace ri1100::sim
