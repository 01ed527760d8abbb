// Command tables: a model lists each keyword it knows once — name, the values it takes (kind, range,
// count), the reply format and the state field it sets or answers — and the generic engine reads the line,
// checks the values, sets or answers the field, and says why it refuses a group. Behaviour beyond a table
// (switching on, timetable rules, run start and stop) is a small named member function referenced from the
// keyword's row.
//
//   const KeywordTable<OvenModel>& OvenModel::Table() {
//       static const KeywordTable<OvenModel> table{
//           Setting<OvenModel>("TEMP", ValueKind::Number, 5, 80, "%.2f", "leftSetC", &OvenModel::leftSet_),
//           Reading<OvenModel>("ACT:TEMP", "%.2f", "leftC", &OvenModel::left_),
//           ...
//       };
//       return table;
//   }
#pragma once

#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sim/CommandLanguage.h"
#include "sim/Engine.h"

namespace ri1100::sim {

enum class ValueKind { None, Integer, Number };

// One keyword of a module's command table as the engine (and a test elsewhere) reads it.
struct KeywordRule {
    std::string_view keyword;          // "FLOW", "AT:FLOW", "ACT:PRES"
    ValueKind kind = ValueKind::None;  // of the values a setting takes
    double min = 0, max = 0;           // accepted range of each value (after a timetable entry's run time)
    int count = 0;                     // values a setting takes (after a timetable entry's run time)
    bool timed = false;                // a timetable entry: a run time in minutes comes first
    bool notInUse = false;             // -1 is accepted as "channel not in use"
    bool settable = false;
    bool queryable = false;
    std::string_view format;  // of the answered value ("%.3f"); empty when a function answers
    std::string_view field;   // the state field it sets or answers ("setFlowMlPerMin"); empty for actions
};

// Run time of a timetable entry, minutes.
inline constexpr double kMaxRunTimeMin = 99999.99;

// A keyword bound to a model: the rule plus the field, timetable or function it works on.
template <class M>
struct Keyword {
    KeywordRule rule;
    double M::*field = nullptr;     // set by a setting (or by its function), answered by a query (format from the rule)
    Timetable M::*table = nullptr;  // a timetable entry's home; with count 0 the keyword clears it
    // Named behaviour: a setting gets its checked values (a timetable entry: run time first) and returns
    // the reason it refuses them, or an empty text; a query returns the answered value text.
    std::string (M::*set)(const std::vector<double>& values) = nullptr;
    std::string (M::*query)() const = nullptr;
};

template <class M>
using KeywordTable = std::vector<Keyword<M>>;

// Row builders: one line per keyword in a model's table.
template <class M>
Keyword<M> Setting(std::string_view keyword, ValueKind kind, double min, double max, std::string_view format,
                   std::string_view field, double M::*member) {
    return {{keyword, kind, min, max, 1, false, false, true, true, format, field}, member};
}
template <class M>
Keyword<M> Reading(std::string_view keyword, std::string_view format, std::string_view field, double M::*member) {
    return {{keyword, ValueKind::None, 0, 0, 0, false, false, false, true, format, field}, member};
}
template <class M>
Keyword<M> Report(std::string_view keyword, std::string_view field, std::string (M::*query)() const) {
    return {
        {keyword, ValueKind::None, 0, 0, 0, false, false, false, true, {}, field}, nullptr, nullptr, nullptr, query};
}
template <class M>
Keyword<M> Action(std::string_view keyword, std::string (M::*set)(const std::vector<double>&)) {
    return {{keyword, ValueKind::None, 0, 0, 0, false, false, true, false, {}, {}}, nullptr, nullptr, set};
}
// A setting whose values a function takes (after the engine checked count, kind and range).
template <class M>
Keyword<M> Values(std::string_view keyword, ValueKind kind, double min, double max, int count, bool notInUse,
                  std::string_view field, std::string (M::*set)(const std::vector<double>&),
                  std::string (M::*query)() const = nullptr, double M::*member = nullptr) {
    return {{keyword, kind, min, max, count, false, notInUse, true, query != nullptr || member != nullptr, {}, field},
            member,
            nullptr,
            set,
            query};
}
// A timetable entry "KEYWORD t,v..." stored in a table (or handed to a function that checks more).
template <class M>
Keyword<M> Entry(std::string_view keyword, ValueKind kind, double min, double max, int count, std::string_view field,
                 Timetable M::*table, std::string (M::*set)(const std::vector<double>&) = nullptr,
                 bool notInUse = false) {
    return {{keyword, kind, min, max, count, true, notInUse, true, false, {}, field}, nullptr, table, set};
}
template <class M>
Keyword<M> ClearTable(std::string_view keyword, Timetable M::*table) {
    return {{keyword, ValueKind::None, 0, 0, 0, false, false, true, false, {}, {}}, nullptr, table};
}

// The rules of a bound table, for callers that only read them.
template <class M>
std::vector<KeywordRule> RulesOf(const KeywordTable<M>& table) {
    std::vector<KeywordRule> rules;
    for (const auto& keyword : table) rules.push_back(keyword.rule);
    return rules;
}

// Checks a group's values against a rule. Returns an empty text and the numbers, or the reason (without the
// group in front: "12 is outside 0 to 10").
std::string CheckValues(const KeywordRule& rule, const Command& command, std::vector<double>& numbers);

enum class Outcome { Unknown, Answered, Refused };

// Does what one group of a line asks with a model's table: a setting's answer is the group as written, a
// query's is "<keyword> <value>". `reason` says why a group was refused.
template <class M>
Outcome Dispatch(M& model, const KeywordTable<M>& table, const Command& command, std::string& answer,
                 std::string& reason) {
    const Keyword<M>* found = nullptr;
    for (const auto& keyword : table) {
        if (keyword.rule.keyword == command.keyword) {
            found = &keyword;
            break;
        }
    }
    if (found == nullptr) return Outcome::Unknown;
    const KeywordRule& rule = found->rule;
    if (command.query) {
        if (!rule.queryable) return reason = "cannot be queried", Outcome::Refused;
        if (!command.values.empty()) return reason = "a query takes no values", Outcome::Refused;
        assert((found->query != nullptr || found->field != nullptr) &&
               "a queryable keyword answers a field or a function");
        const char* format = rule.format.empty() ? "%g" : rule.format.data();
        const std::string value =
            found->query != nullptr ? (model.*(found->query))() : FormatNumber(format, model.*(found->field));
        answer = command.keyword + " " + value;
        return Outcome::Answered;
    }
    if (!rule.settable) return reason = "cannot be set", Outcome::Refused;
    std::vector<double> numbers;
    reason = CheckValues(rule, command, numbers);
    if (!reason.empty()) return Outcome::Refused;
    if (found->set != nullptr) {
        reason = (model.*(found->set))(numbers);
        if (!reason.empty()) return Outcome::Refused;
    } else if (found->table != nullptr && rule.count == 0) {
        (model.*(found->table)).Clear();
    } else if (found->table != nullptr) {
        (model.*(found->table)).Set(numbers.front(), std::vector<double>(numbers.begin() + 1, numbers.end()));
    } else if (found->field != nullptr) {
        model.*(found->field) = numbers.front();
    }
    answer = command.text;
    return Outcome::Answered;
}

// What a rule accepts, as a saved field's range: a setting's values, or a timetable entry's run time and values.
FieldRange RangeOf(const KeywordRule& rule);
TableRange TableRangeOf(const KeywordRule& rule);

// The table's fields and timetables through a state visitor (each saved once, under its field name, with the
// range its keyword accepts).
template <class M>
void VisitTableState(M& model, const KeywordTable<M>& table, StateVisitor& visitor) {
    for (const auto& keyword : table) {
        if (keyword.rule.field.empty()) continue;
        if (keyword.field != nullptr && keyword.rule.settable)
            visitor.Number(keyword.rule.field, model.*(keyword.field), RangeOf(keyword.rule));
        if (keyword.table != nullptr && keyword.rule.count > 0)
            visitor.Table(keyword.rule.field, model.*(keyword.table), TableRangeOf(keyword.rule));
    }
}

}  // namespace ri1100::sim
