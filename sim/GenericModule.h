// The generic module model: answers identification, the common status queries and every command of the
// module language it does not know with an error reply. Models of particular modules derive from it and
// answer their own commands in Answer().
//
// Reply forms on "IN" (one reply line per line written):
//   all groups known:   "RA 0000 " + the answers joined by ";"
//   some group unknown: "RA 0001 " + the answers joined by ";", each unknown group answered "<group> ERROR"
//   malformed line:     "RA 0002 <line> SYNTAX"
// The answer of a query is the keyword and its value ("ACT:PUMP 1"); the answer of a setting is its echo
// ("PUMP 1"). Lines on the other units are accepted and not answered.
#pragma once

#include "sim/CommandLanguage.h"
#include "sim/Module.h"

namespace ri1100::sim {

class GenericModule : public Module {
public:
    explicit GenericModule(ModuleIdentity identity);

    void HandleLine(const std::string& unit, const std::string& line, Replies& replies) override;
    // A run start makes the generic state words report RUN until the run stops.
    void OnRunSignal(RunSignal signal, std::int64_t nowMs) override;

    // Not-ready word and state words that the generic status queries report.
    void SetNotReady(long word) { notReady_ = word; }
    long NotReady() const { return notReady_; }

protected:
    // Answers one group of an "IN" line. Returns false when the group is unknown or its arguments are
    // wrong; the reply then carries "<group> ERROR" for it. Derived models answer their own groups and
    // fall back to GenericModule::Answer for the common ones:
    //   "IDN?" / "*IDN?"   -> "IDN <product number>,<module info>"
    //   "SERN?"            -> "SERN <module info>"
    //   "STAT?"            -> "STAT " + StateWords()
    //   "ACT:NRDY?"        -> "ACT:NRDY <word>"
    //   "BSTAT?"           -> "BSTAT " + StateWords()
    virtual bool Answer(const Command& command, std::string& answer);
    // "READY, NO_ERROR, NO_ANALYSIS" style state words, separated by ", ".
    virtual std::string StateWords() const;

private:
    long notReady_ = 0;
    bool running_ = false;
};

}  // namespace ri1100::sim
