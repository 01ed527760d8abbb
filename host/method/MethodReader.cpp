/*
 * Turns the text of a method into a TOML document and that document's tables into plain C++
 * fields. Parse checks size and key depth before toml++ sees the text. A Reader then looks up the
 * expected keys of one table, checks type and range, and writes a field only when its value
 * passes. Problems are collected rather than thrown, so one pass can report several, and they are
 * put in file order only when listed. Finish has to come after the field reads, because it takes
 * the keys looked up so far as the table's whole vocabulary.
 */
#include "host/method/MethodReader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

#include "host/Text.h"
#include "host/method/KeyDepth.h"

namespace method_file {

// The article is part of the phrase because callers place it straight after "found ".
const char* TypeName(toml::node_type type) {
    switch (type) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a floating-point number";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    default:
        return "nothing";
    }
}

namespace {

// Compares the place only, not the text, so two problems at one spot count as equal; All and First
// both then keep the one recorded earlier in front.
bool InFileOrder(const Problem& a, const Problem& b) {
    if (a.file != b.file) return a.file < b.file;
    if (a.line != b.line) return a.line < b.line;
    return a.column < b.column;
}

std::string Placed(const Problem& p) {
    return p.file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": " + p.text;
}

// Edits from a key to a field name as ri1100::EditDistance counts them (insert, delete, replace, swap of
// neighbours, letters without case) when they are at most `limit`, else limit + 1. Every unknown key of a
// table is measured against each of its field names, which are short: three rows on the stack, and the
// measuring stops once no row can come back within the limit.
std::size_t EditsToFieldWithin(std::string_view key, std::string_view field, std::size_t limit) {
    // A row needs one cell more than the field has letters, for the empty prefix, so fields of up
    // to 39 letters use the stack rows and longer ones go to EditDistance.
    constexpr std::size_t kLongestRow = 40;
    if (field.size() + 1 > kLongestRow) return std::min(ri1100::EditDistance(key, field), limit + 1);
    auto same = [](char x, char y) { return ri1100::FoldLower(x) == ri1100::FoldLower(y); };
    std::size_t rows[3][kLongestRow];
    std::size_t* beforeLast = rows[0];  // row i - 2
    std::size_t* last = rows[1];        // row i - 1
    std::size_t* row = rows[2];         // row i
    std::size_t lastLowest = 0;         // the fewest edits in row i - 1
    // Row 0 stands for an empty key: reaching the first j letters of the field takes j insertions.
    for (std::size_t j = 0; j <= field.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= key.size(); ++i) {
        row[0] = i;
        std::size_t lowest = i;
        for (std::size_t j = 1; j <= field.size(); ++j) {
            std::size_t edits = std::min(last[j], row[j - 1]) + 1;
            edits = std::min(edits, last[j - 1] + (same(key[i - 1], field[j - 1]) ? 0 : 1));
            // Swapped neighbours cost one edit on top of the row two above: the final "ta" of
            // "thermostta" against "at" gives 0 + 1, not two replacements. The test i > 1 also
            // keeps beforeLast from being read while it is still unfilled.
            if (i > 1 && j > 1 && same(key[i - 1], field[j - 2]) && same(key[i - 2], field[j - 1]))
                edits = std::min(edits, beforeLast[j - 2] + 1);
            row[j] = edits;
            lowest = std::min(lowest, edits);
        }
        // A later row's cells come from the row above (no fewer edits) or, by a swap, from the row two above
        // (one edit more): once this row and the one before it are past the limit, every later one is.
        if (lowest > limit && lastLowest + 1 > limit) return limit + 1;
        lastLowest = lowest;
        // The three pointers rotate, so the oldest row is overwritten next and no cells are
        // copied.
        std::size_t* oldest = beforeLast;
        beforeLast = last;
        last = row;
        row = oldest;
    }
    // After the rotation `last` is the row just filled. For an empty key the loop does not run and
    // this is row 0, which gives the field's length, capped.
    return std::min(last[field.size()], limit + 1);
}

// The field a key is probably a misspelling of: the closest within two edits (one for keys of three letters
// or fewer).
std::string_view ClosestField(std::string_view key, const std::vector<std::string_view>& fields) {
    const std::size_t allowed = key.size() <= 3 ? 1 : 2;
    std::string_view closest;
    // EditsToFieldWithin returns allowed + 1 for a field that is too far, so such a field cannot
    // pass the strict comparison below. Of equally close fields the one looked up first wins, and
    // the result stays empty when none qualifies.
    std::size_t best = allowed + 1;
    for (const std::string_view field : fields) {
        // Each edit changes the length by one at most: a field whose length is further off is no candidate.
        const std::size_t longer = std::max(key.size(), field.size());
        if (longer - std::min(key.size(), field.size()) > allowed) continue;
        const std::size_t distance = EditsToFieldWithin(key, field, allowed);
        if (distance < best) {
            best = distance;
            closest = field;
        }
    }
    return closest;
}

}  // namespace

// A region without a path is attributed to the default file. The returned index stays valid
// because entries are only appended or overwritten in place, not removed or reordered.
std::size_t Problems::Add(const toml::source_region& where, std::string text) {
    Problem p;
    p.file = where.path ? *where.path : defaultFile_;
    p.line = where.begin.line;
    p.column = where.begin.column;
    p.text = std::move(text);
    list_.push_back(std::move(p));
    return list_.size() - 1;
}

// Overwrites in place so that indexes held for other missing keys still point at their own
// problems; an index out of range throws from at().
void Problems::Replace(std::size_t index, const toml::source_region& where, std::string text) {
    Problem& p = list_.at(index);
    p.file = where.path ? *where.path : defaultFile_;
    p.line = where.begin.line;
    p.column = where.begin.column;
    p.text = std::move(text);
}

std::vector<std::string> Problems::All() const {
    // Sorts a copy: the indexes handed out by Add are positions in list_, and sorting that would
    // break them.
    std::vector<Problem> sorted = list_;
    std::stable_sort(sorted.begin(), sorted.end(), InFileOrder);
    std::vector<std::string> all;
    for (const Problem& p : sorted) all.push_back(Placed(p));
    return all;
}

// Needs at least one recorded problem, since the minimum of an empty list cannot be dereferenced.
// With three problems the suffix is " (and 2 more problems)", with two it is " (and 1 more
// problem)".
std::string Problems::First() const {
    auto it = std::min_element(list_.begin(), list_.end(), InFileOrder);
    std::string message = Placed(*it);
    if (list_.size() > 1)
        message += " (and " + std::to_string(list_.size() - 1) + " more problem" + (list_.size() > 2 ? "s" : "") + ")";
    return message;
}

// Accepts a TOML integer as well as a float, so 5 and 5.0 both read. On any problem `out` keeps
// the value it had.
void Reader::Number(const char* key, float& out, const NumberRule& rule, const char*) {
    const toml::node* node = Find(key);
    if (node == nullptr) return;
    double value = 0;
    if (auto i = node->as_integer()) {
        value = static_cast<double>(i->get());
    } else if (auto f = node->as_floating_point()) {
        value = f->get();
    } else {
        Mistyped(*node, key, "a number");
        return;
    }
    // Has to come before the range check: NaN compares false with both bounds and would pass it.
    if (!std::isfinite(value)) {
        Fail(node->source(), Name(key) + ": " + ShortNumber(value) + " is not a finite number");
        return;
    }
    // The range is checked on the double, so rounding to float cannot move a value across a bound
    // first.
    if (!CheckRange(*node, key, value, rule.min, rule.max, rule.aboveMin, rule.unit)) return;
    out = static_cast<float>(value);
}

void Reader::Integer(const char* key, int& out, const IntegerRule& rule, const char*) {
    const toml::node* node = Find(key);
    if (node == nullptr) return;
    ReadInteger(*node, Name(key), out, rule);
}

void Reader::Flag(const char* key, int& out, const char*) {
    const toml::node* node = Find(key);
    if (node == nullptr) return;
    // Only a TOML boolean will do; the integer 1 is refused although the field itself stores 0 or
    // 1.
    auto b = node->as_boolean();
    if (!b) {
        Mistyped(*node, key, "true or false");
        return;
    }
    out = b->get() ? 1 : 0;
}

void Reader::Text(const char* key, std::string& out, const char*) {
    const toml::node* node = Find(key);
    if (node == nullptr) return;
    auto s = node->as_string();
    if (!s) {
        Mistyped(*node, key, "a string");
        return;
    }
    const std::string& text = s->get();
    if (text.size() > kMaxReferenceLength) {
        Fail(node->source(), Name(key) + ": longer than " + std::to_string(kMaxReferenceLength) + " characters");
        return;
    }
    for (unsigned char c : text) {
        // The bytes of a non-ASCII UTF-8 character are 0x80 or above, so they are refused here
        // together with control characters and DEL.
        if (c < 0x20 || c >= 0x7f || c == ';' || c == '!' || c == '\'' || c == '"') {
            Fail(node->source(), Name(key) +
                                     ": vial references hold printable ASCII characters other than "
                                     "; ! ' and \"");
            return;
        }
    }
    out = text;
}

// Call it once all fields have been read or named through Known; a key not yet in known_ would be
// reported as unknown.
bool Reader::Finish() {
    for (auto&& [k, v] : table_) {
        if (std::find(known_.begin(), known_.end(), k.str()) != known_.end()) continue;
        std::string text =
            (path_.empty() ? std::string() : path_ + ": ") + "unknown key \"" + std::string(k.str()) + "\"";
        const std::string_view closest = ClosestField(k.str(), known_);
        if (closest.empty()) {
            Fail(k.source(), text);
            continue;
        }
        text += " (did you mean \"" + std::string(closest) + "\"?)";
        // Only a field that is itself absent has an entry here. When the field is present too, the
        // unknown key stays a separate problem, still with its suggestion.
        const auto missing =
            std::find_if(missing_.begin(), missing_.end(), [&](const auto& entry) { return entry.first == closest; });
        if (missing == missing_.end()) {
            Fail(k.source(), text);
            continue;
        }
        // The misspelt key is the missing field: one problem, where the key stands.
        problems_.Replace(missing->second, k.source(), text);
        // The entry is spent: a second misspelling of the same field then gets its own problem
        // instead of overwriting this one. ok_ is already false, because Find cleared it when the
        // field was missing.
        missing_.erase(missing);
    }
    return ok_;
}

// ok_ belongs to this Reader while problems_ is held by reference, so Finish can answer for one
// table even when the list holds problems from others.
void Reader::Fail(const toml::source_region& where, std::string text) {
    problems_.Add(where, std::move(text));
    ok_ = false;
}

const toml::node* Reader::Find(const char* key) {
    // Remembered even when the key is absent, so that Finish can suggest it. The view does not own
    // the characters, so the key must outlive the Reader.
    known_.push_back(key);
    const toml::node* node = table_.get(key);
    if (node == nullptr) {
        // Adds directly instead of through Fail because the index is needed: Finish uses it to
        // merge this problem with a misspelt key. The place is that of the table, as the key has
        // none.
        missing_.emplace_back(key, problems_.Add(table_.source(), (path_.empty() ? std::string("method") : path_) +
                                                                      ": missing key \"" + key + "\""));
        ok_ = false;
    }
    return node;
}

// A null result means the problem is already recorded. Otherwise the array has exactly `size`
// elements, which lets Numbers and Integers index it without further checks.
const toml::array* Reader::FindArray(const char* key, std::size_t size, const char* what) {
    const toml::node* node = Find(key);
    if (node == nullptr) return nullptr;
    auto array = node->as_array();
    if (array == nullptr || array->size() != size) {
        Fail(node->source(),
             Name(key) + ": expected an array of " + std::to_string(size) + " " + what + ", found " +
                 (array ? std::to_string(array->size()) + " values" : std::string(TypeName(node->type()))));
        return nullptr;
    }
    return array;
}

void Reader::ReadInteger(const toml::node& node, const std::string& name, int& out, const IntegerRule& rule) {
    auto i = node.as_integer();
    if (!i) {
        Fail(node.source(), name + ": expected an integer, found " + TypeName(node.type()));
        return;
    }
    // Both bounds are compared in 64 bits, so 99999999999 is reported as too large rather than
    // being cut down to an int first.
    long long value = i->get();
    if (value < rule.min) {
        Fail(node.source(), name + ": " + WithUnit(std::to_string(value), rule.unit) +
                                " is below the smallest allowed value " +
                                WithUnit(std::to_string(rule.min), rule.unit));
        return;
    }
    if (value > rule.max) {
        Fail(node.source(), name + ": " + WithUnit(std::to_string(value), rule.unit) +
                                " is above the largest allowed value " + WithUnit(std::to_string(rule.max), rule.unit));
        return;
    }
    out = static_cast<int>(value);
}

void Reader::Mistyped(const toml::node& node, const char* key, const char* expected) {
    Fail(node.source(), Name(key) + ": expected " + expected + ", found " + TypeName(node.type()));
}

bool Reader::CheckRange(const toml::node& node, const char* key, double value, double min, double max, bool aboveMin,
                        const char* unit) {
    return CheckRangeNamed(node, Name(key), value, min, max, aboveMin, unit);
}

bool Reader::CheckRangeNamed(const toml::node& node, const std::string& name, double value, double min, double max,
                             bool aboveMin, const char* unit) {
    std::string problem;
    // With aboveMin the lower bound itself is refused: a value equal to min takes this branch,
    // while without the flag it passes.
    if (aboveMin && value <= min)
        problem = " must be above " + WithUnit(ShortNumber(min), unit);
    else if (value < min)
        problem = " is below the smallest allowed value " + WithUnit(ShortNumber(min), unit);
    else if (value > max)
        problem = " is above the largest allowed value " + WithUnit(ShortNumber(max), unit);
    if (problem.empty()) return true;
    Fail(node.source(), name + ": " + WithUnit(ShortNumber(value), unit) + problem);
    return false;
}

std::string Parse(const std::string& text, const std::string& sourceName, toml::table& doc) {
    // Size comes first as the cheapest check, and depth before parsing, so toml++ receives only
    // text within both limits.
    if (text.size() > kMaxMethodFileBytes)
        return sourceName + ":1:1: the text is larger than " + std::to_string(kMaxMethodFileBytes) +
               " bytes, too large for a method";
    if (std::string error = CheckKeyDepth(text, sourceName); !error.empty()) return error;
    return ParseChecked(text, sourceName, doc);
}

std::string ParseChecked(const std::string& text, const std::string& sourceName, toml::table& doc) {
    try {
        // The assignment happens only when parsing succeeds; if parse throws, `doc` keeps its
        // earlier content.
        doc = toml::parse(text, sourceName);
    } catch (const toml::parse_error& error) {
        const toml::source_position& at = error.source().begin;
        return sourceName + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
               ": TOML syntax error: " + std::string(error.description());
    }
    return "";
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open the method file";
        return false;
    }
    std::ostringstream buffer;
    char chunk[8192];
    // The last, partial read fails but still delivers bytes, hence the gcount test. A file of
    // 10000 bytes gives 8192, then 1808, then 0, which ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        buffer.write(chunk, in.gcount());
        // Checked after each chunk, so an oversized file is given up at most one chunk past the
        // limit instead of being read to its end.
        if (static_cast<std::size_t>(buffer.tellp()) > kMaxMethodFileBytes) {
            error = path + ": the file is larger than " + std::to_string(kMaxMethodFileBytes) +
                    " bytes, too large for a method";
            return false;
        }
    }
    // Reaching the end sets eofbit and failbit but not badbit, so this catches real read errors
    // only.
    if (in.bad()) {
        error = path + ": cannot read the method file";
        return false;
    }
    text = buffer.str();
    return true;
}

}  // namespace method_file
