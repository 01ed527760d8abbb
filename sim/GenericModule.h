// The generic module model: reads each "IN" line with the simulator's own parser and answers every group
// from the model's command table (sim/Keywords.h), then from the commands every module knows; everything else
// is refused and recorded (Module::Refusals). Models of particular modules derive from it and hand their
// table to Answer() through AnswerFrom().
//
// Reply forms on "IN" (one reply line per line written):
//   all groups known:   "RA 0000 " + the answers joined by ";"
//   some group refused: "RA 0001 " + the answers joined by ";", each refused group answered "<group> ERROR"
//   malformed line:     "RA 0002 <line> SYNTAX"
// The answer of a query is the keyword and its value ("ACT:PUMP 1"); the answer of a setting is its echo
// ("PUMP 1"). Lines on the other units are accepted and not answered.
//
// Commands every module knows:
//   IDN? / *IDN?   "IDN <product number>,<module info>"
//   SERN?          "SERN <module info>"
//   STAT?, BSTAT?  "<keyword> " + StateWords()  (run phase, READY / NOT_READY, NO_ERROR / ERROR)
//   ACT:NRDY?      "ACT:NRDY <not-ready word>"
//   CLEARFAULTS    leaves the error state an error event put the module in
//
// The generic model itself serves the test modules (product numbers G999x): a run start makes its state
// words report RUN until the run stops.
#pragma once

#include <string>

#include "sim/CommandLanguage.h"
#include "sim/Keywords.h"
#include "sim/Module.h"

namespace ri1100::sim {

class GenericModule : public Module {
public:
    explicit GenericModule(ModuleIdentity identity);

    void HandleLine(const std::string& unit, const std::string& line, Replies& replies) override;
    void OnRunSignal(RunSignal signal, std::int64_t nowMs) override;
    void VisitState(StateVisitor& visitor) override;

    // Not-ready word that the generic status queries report.
    void SetNotReady(long word) { notReady_ = static_cast<double>(word); }
    long NotReady() const { return static_cast<long>(notReady_); }

    // The commands every module knows.
    static const KeywordTable<GenericModule>& CommonTable();

protected:
    // Answers one group of an "IN" line; returns the reason it refuses the group, or an empty text (the
    // answer is then in `answer`). The generic model knows only the common commands.
    virtual std::string Answer(const Command& command, std::string& answer);
    // A model's own table first, then the common commands.
    template <class M>
    std::string AnswerFrom(M& model, const KeywordTable<M>& table, const Command& command, std::string& answer) {
        std::string reason;
        const Outcome outcome = Dispatch(model, table, command, answer, reason);
        if (outcome == Outcome::Unknown) return AnswerCommon(command, answer);
        if (outcome == Outcome::Answered) AfterCommand();
        return reason;
    }
    std::string AnswerCommon(const Command& command, std::string& answer);
    // Called after every group a model's table answered (settings may change derived state).
    virtual void AfterCommand() {}
    // "PRERUN, READY, NO_ERROR" style state words, separated by ", ".
    virtual std::string StateWords() const;
    // "ERROR" or "NO_ERROR".
    const char* ErrorWord() const { return InError() ? "ERROR" : "NO_ERROR"; }

    // The module's run (saved with the module's state).
    RunClock run_;

private:
    std::string Identification() const;
    std::string SerialNumber() const;
    std::string States() const { return StateWords(); }
    std::string ClearFaults(const std::vector<double>&);

    double notReady_ = 0;
};

}  // namespace ri1100::sim
