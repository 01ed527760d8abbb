// Reading a method file: its text into a TOML document, and a document's tables into section fields, each
// problem recorded with its place in the file ("<file>:<line>:<column>: <problem>"). Internal to the
// method library.
#pragma once

#include <toml++/toml.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/method/FieldRules.h"

namespace method_file {

// A method file larger than this is not a method (the largest real ones are a few kilobytes).
constexpr std::size_t kMaxMethodFileBytes = 1 << 20;
// Longest vial reference text accepted.
constexpr std::size_t kMaxReferenceLength = 64;

// "a string", "an integer", ... as messages name what was found.
const char* TypeName(toml::node_type type);

struct Problem {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string text;
};

// The problems found in one method, each with its place in the file.
class Problems {
public:
    explicit Problems(std::string defaultFile) : defaultFile_(std::move(defaultFile)) {}

    // Records a problem; returns its index for Replace.
    std::size_t Add(const toml::source_region& where, std::string text);
    // Puts another problem in the place of the one at `index`.
    void Replace(std::size_t index, const toml::source_region& where, std::string text);
    bool Empty() const { return list_.empty(); }
    std::size_t Count() const { return list_.size(); }

    // The first problem in file order, as "<file>:<line>:<column>: <problem>", followed by how many more
    // there are.
    std::string First() const;
    // Every problem in file order, each as "<file>:<line>:<column>: <problem>".
    std::vector<std::string> All() const;

private:
    std::string defaultFile_;
    std::vector<Problem> list_;
};

// Reads the fields of one table; records a problem for every missing, mistyped or out-of-range value and,
// at Finish(), for every key that is no field of the table.
class Reader {
public:
    Reader(const toml::table& table, std::string path, Problems& problems)
        : table_(table), path_(std::move(path)), problems_(problems) {}

    void Number(const char* key, float& out, const NumberRule& rule, const char*);
    void Integer(const char* key, int& out, const IntegerRule& rule, const char*);
    void Flag(const char* key, int& out, const char*);
    void Text(const char* key, std::string& out, const char*);
    template <std::size_t N>
    void Numbers(const char* key, float (&out)[N], const NumberRule& rule, const char*);
    template <std::size_t N>
    void Integers(const char* key, int (&out)[N], const IntegerRule& rule, const char*);

    // A key that the caller reads itself (a sub-table or a timetable).
    void Known(const char* key) { known_.push_back(key); }

    // Records the unknown keys, each with the field it is probably a misspelling of (whose "missing key"
    // problem it then replaces); true when no problem was found in this table.
    bool Finish();

    std::string Name(const char* key) const { return path_.empty() ? std::string(key) : path_ + "." + key; }

private:
    void Fail(const toml::source_region& where, std::string text);
    const toml::node* Find(const char* key);
    const toml::array* FindArray(const char* key, std::size_t size, const char* what);
    void ReadInteger(const toml::node& node, const std::string& name, int& out, const IntegerRule& rule);
    void Mistyped(const toml::node& node, const char* key, const char* expected);
    bool CheckRange(const toml::node& node, const char* key, double value, double min, double max, bool aboveMin,
                    const char* unit);
    bool CheckRangeNamed(const toml::node& node, const std::string& name, double value, double min, double max,
                         bool aboveMin, const char* unit);

    const toml::table& table_;
    std::string path_;
    Problems& problems_;
    std::vector<std::string_view> known_;
    std::vector<std::pair<std::string_view, std::size_t>> missing_;  // key, index of its problem
    bool ok_ = true;
};

// Parses `text` into `doc`; on a syntax error (or a text too large or nested too deep for a method)
// returns the message, else "".
std::string Parse(const std::string& text, const std::string& sourceName, toml::table& doc);
// Parse for a text that passed Parse's size and depth checks before (a loaded method's own text, an overlay
// already applied): only a syntax error can come of it.
std::string ParseChecked(const std::string& text, const std::string& sourceName, toml::table& doc);

// Reads a whole method file into `text`; false with `error` set when it cannot be read or is too large.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error);

template <std::size_t N>
void Reader::Numbers(const char* key, float (&out)[N], const NumberRule& rule, const char*) {
    const toml::array* array = FindArray(key, N, "numbers");
    if (array == nullptr) return;
    for (std::size_t i = 0; i < N; ++i) {
        const toml::node& node = *array->get(i);
        std::string name = Name(key) + "[" + std::to_string(i) + "]";
        double value = 0;
        if (auto n = node.as_integer()) {
            value = static_cast<double>(n->get());
        } else if (auto f = node.as_floating_point()) {
            value = f->get();
        } else {
            Fail(node.source(), name + ": expected a number, found " + TypeName(node.type()));
            continue;
        }
        if (!std::isfinite(value)) {
            Fail(node.source(), name + ": " + ShortNumber(value) + " is not a finite number");
            continue;
        }
        if (CheckRangeNamed(node, name, value, rule.min, rule.max, rule.aboveMin, rule.unit))
            out[i] = static_cast<float>(value);
    }
}

template <std::size_t N>
void Reader::Integers(const char* key, int (&out)[N], const IntegerRule& rule, const char*) {
    const toml::array* array = FindArray(key, N, "integers");
    if (array == nullptr) return;
    for (std::size_t i = 0; i < N; ++i)
        ReadInteger(*array->get(i), Name(key) + "[" + std::to_string(i) + "]", out[i], rule);
}

}  // namespace method_file
