#include "host/method/Method.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "host/ExpRecord.h"
#include "host/Operator.h"

namespace method_file {

// A method file larger than this is not a method (the largest real ones are a few kilobytes).
constexpr std::size_t kMaxMethodFileBytes = 1 << 20;
// Longest vial reference text accepted.
constexpr std::size_t kMaxReferenceLength = 64;

// ---------------------------------------------------------------------------------------------------
// Field rules. Each section lists its fields once, through a visitor: the reader checks and stores
// them, the printer lists them. A field's key, unit and range live only here.

struct NumberRule {
    double min;
    double max;
    bool aboveMin;  // the value must be strictly above min
    int decimals;   // shown in listings and messages
    const char* unit;
};

struct IntegerRule {
    long long min;
    long long max;
    const char* unit;
};

constexpr long long kAnyInt = std::numeric_limits<int>::max();
constexpr NumberRule kPercent{0, 100, false, 1, "%"};
constexpr NumberRule kMinutes{0, 99999, false, 2, "min"};
constexpr NumberRule kFlow{0, 10, false, 3, "ml/min"};
constexpr IntegerRule kPressure{0, 400, "bar"};
constexpr NumberRule kPassThrough{-1e9, 1e9, false, 2, ""};
constexpr IntegerRule kWashValue{0, kAnyInt, ""};

template <class V, class S>
void VisitPump(V& v, S& s) {
    v.Number("flow", s.flow, kFlow, "Flow");
    v.Integer("upper_pressure_limit", s.upperPressureLimit, kPressure, "Upper pressure limit");
    v.Integer("lower_pressure_limit", s.lowerPressureLimit, kPressure, "Lower pressure limit");
    v.Number("stop_time", s.stopTime, kMinutes, "Stop time");
    v.Number("percent_b", s.compositionB, kPercent, "Solvent B");
    v.Number("percent_c", s.compositionC, kPercent, "Solvent C");
    v.Number("percent_d", s.compositionD, kPercent, "Solvent D");
    v.Integer("solvent_valve_a", s.solventValveA, IntegerRule{1, 2, ""}, "Solvent selection valve A");
    v.Integer("solvent_valve_b", s.solventValveB, IntegerRule{1, 2, ""}, "Solvent selection valve B");
}

template <class V, class S>
void VisitChannels(V& v, S& s) {
    v.Flag("a", s.channelA, "Channel A");
    v.Flag("b", s.channelB, "Channel B");
    v.Flag("c", s.channelC, "Channel C");
    v.Flag("d", s.channelD, "Channel D");
}

template <class V, class S>
void VisitGradientEntry(V& v, S& s) {
    v.Number("time", s.time, kMinutes, "Time");
    v.Number("flow", s.flow, kFlow, "Flow");
    v.Integer("upper_pressure_limit", s.upperPressureLimit, kPressure, "Upper pressure limit");
    v.Number("percent_b", s.compositionB, kPercent, "Solvent B");
    v.Number("percent_c", s.compositionC, kPercent, "Solvent C");
    v.Number("percent_d", s.compositionD, kPercent, "Solvent D");
}

template <class V, class S>
void VisitEventEntry(V& v, S& s) {
    // Negative times are untimed settings, so the range starts below 0.
    v.Number("time", s.time, NumberRule{-1, 99999, false, 2, "min"}, "Time");
    v.Integers("contacts", s.contacts, IntegerRule{0, 1, ""}, "Contacts 0-3");
    v.Integer("valve", s.columnSwitchPosition, IntegerRule{1, 2, ""}, "Column switching valve");
}

template <class V, class S>
void VisitOven(V& v, S& s) {
    v.Flag("thermostat", s.thermostat, "Thermostat");
    v.Number("left_temperature", s.leftTemperature, NumberRule{0, 100, false, 1, "°C"}, "Left temperature");
    v.Number("right_temperature", s.rightTemperature, NumberRule{0, 100, false, 1, "°C"}, "Right temperature");
}

template <class V, class S>
void VisitSamplerInitial(V& v, S& s) {
    v.Integer("vial", s.vialNumber, IntegerRule{0, kAnyInt, ""}, "Vial");
    v.Number("draw_speed", s.drawSpeed, NumberRule{0, 1e6, true, 1, "µl/min"}, "Draw speed");
    v.Number("injection_volume", s.injectionVolume, NumberRule{0, 1e6, false, 1, "µl"}, "Injection volume");
    v.Number("next_injection_volume", s.nextInjectionVolume, NumberRule{0, 1e6, false, 1, "µl"},
             "Next injection volume");
    v.Integer("eject_speed", s.ejectSpeed, IntegerRule{1, kAnyInt, "µl/min"}, "Eject speed");
    v.Number("injection_position", s.injectionPosition, NumberRule{0, 1e6, false, 1, "mm"}, "Injection position");
    v.Number("stop_time", s.stopTime, kMinutes, "Stop time");
    v.Number("sample_temperature", s.sampleTemperature, NumberRule{-10, 80, false, 1, "°C"}, "Sample temperature");
    v.Flag("thermostat", s.thermostatPower, "Sample thermostat");
    v.Text("vial_reference", s.vialReference, "Vial reference");
    v.Text("next_vial_reference", s.nextVialReference, "Next vial reference");
}

template <class V, class S>
void VisitSamplerInjector(V& v, S& s) {
    v.Integer("injection_mode", s.injectionMode, IntegerRule{0, 2, ""}, "Injection mode");
    v.Flag("bypass", s.bypass, "Bypass");
    v.Flag("overlap", s.overlapEnabled, "Overlapped injection");
    v.Flag("overlap_time_given", s.overlapTimeGiven, "Overlap at a given time");
    v.Number("overlap_time", s.overlapTime, kMinutes, "Overlap time");
    v.Number("wtad", s.wtadValue, kPassThrough, "WTAD");
    v.Number("sfof", s.sfofValue, kPassThrough, "SFOF");
    v.Numbers("mprm", s.mprmValues, kPassThrough, "MPRM");
}

template <class V, class S>
void VisitSamplerWash(V& v, S& s) {
    v.Integer("wash_1", s.washValue1, kWashValue, "Wash value 1");
    v.Text("wash_vial_reference", s.washVialReference, "Wash vial");
    v.Integer("wash_2", s.washValue2, kWashValue, "Wash value 2");
    v.Integer("wash_3", s.washValue3, kWashValue, "Wash value 3");
    v.Flag("program_wash", s.programWashEnabled, "Wash in the injector program");
    v.Integer("pre_draw_wash_1", s.preDrawWashValue1, kWashValue, "Pre-draw wash value 1");
    v.Text("pre_draw_wash_vial_reference", s.preDrawWashVialReference, "Pre-draw wash vial");
    v.Integer("pre_draw_wash_2", s.preDrawWashValue2, kWashValue, "Pre-draw wash value 2");
    v.Integer("pre_draw_wash_3", s.preDrawWashValue3, kWashValue, "Pre-draw wash value 3");
}

template <class V, class S>
void VisitUV(V& v, S& s) {
    v.Integer("signal", s.signal, IntegerRule{190, 600, "nm"}, "Signal wavelength");
    v.Integer("response_time", s.responseTime, IntegerRule{1, 100000, "ms"}, "Response time");
    v.Number("attenuation", s.attenuation, NumberRule{0, 1e6, true, 2, "mAU"}, "Attenuation");
    v.Integer("zero", s.zero, IntegerRule{-kAnyInt, kAnyInt, ""}, "Zero offset");
}

template <class V, class S>
void VisitPDA(V& v, S& s) {
    v.Integer("start_wavelength", s.startWavelength, IntegerRule{190, 950, "nm"}, "Start wavelength");
    v.Integer("end_wavelength", s.endWavelength, IntegerRule{190, 950, "nm"}, "End wavelength");
    v.Number("interval", s.interval, NumberRule{0, 100, true, 1, "nm"}, "Interval");
    v.Flag("store_spectra", s.storeSpectra, "Store spectra in the detector");
    v.Number("peak_width", s.peakWidth, NumberRule{0, 100, false, 3, "min"}, "Peak width");
    v.Flag("stop_time_as_pump", s.stopTimeAsPump, "Stop time as pump");
    v.Number("stop_time", s.stopTime, kMinutes, "Stop time");
    v.Flag("prerun_balance", s.preRunBalance, "Balance before the run");
    v.Flag("postrun_balance", s.postRunBalance, "Balance after the run");
    v.Flag("spectrum_acquisition", s.spectrumAcquisition, "Spectrum acquisition");
}

// ---------------------------------------------------------------------------------------------------
// Problems with their place in the file.

struct Problem {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string text;
};

std::string FormatNumber(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// A number for messages: as short as it reads in the file (seven digits, so that values held as floats
// read as written).
std::string ShortNumber(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.7g", value);
    return buffer;
}

std::string WithUnit(const std::string& value, const char* unit) {
    if (unit == nullptr || *unit == '\0') return value;
    if (std::string(unit) == "%") return value + " %";
    return value + " " + unit;
}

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

class Problems {
public:
    explicit Problems(std::string defaultFile) : defaultFile_(std::move(defaultFile)) {}

    void Add(const toml::source_region& where, std::string text) {
        Problem p;
        p.file = where.path ? *where.path : defaultFile_;
        p.line = where.begin.line;
        p.column = where.begin.column;
        p.text = std::move(text);
        list_.push_back(std::move(p));
    }
    bool Empty() const { return list_.empty(); }
    std::size_t Count() const { return list_.size(); }

    // The first problem in file order, as "<file>:<line>:<column>: <problem>".
    std::string First() const {
        auto it = std::min_element(list_.begin(), list_.end(), [](const Problem& a, const Problem& b) {
            if (a.file != b.file) return a.file < b.file;
            if (a.line != b.line) return a.line < b.line;
            return a.column < b.column;
        });
        std::string message =
            it->file + ":" + std::to_string(it->line) + ":" + std::to_string(it->column) + ": " + it->text;
        if (list_.size() > 1)
            message +=
                " (and " + std::to_string(list_.size() - 1) + " more problem" + (list_.size() > 2 ? "s" : "") + ")";
        return message;
    }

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

    void Number(const char* key, float& out, const NumberRule& rule, const char*) {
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
        if (!std::isfinite(value)) {
            Fail(node->source(), Name(key) + ": " + ShortNumber(value) + " is not a finite number");
            return;
        }
        if (!CheckRange(*node, key, value, rule.min, rule.max, rule.aboveMin, rule.unit)) return;
        out = static_cast<float>(value);
    }

    void Integer(const char* key, int& out, const IntegerRule& rule, const char*) {
        const toml::node* node = Find(key);
        if (node == nullptr) return;
        ReadInteger(*node, Name(key), out, rule);
    }

    void Flag(const char* key, int& out, const char*) {
        const toml::node* node = Find(key);
        if (node == nullptr) return;
        auto b = node->as_boolean();
        if (!b) {
            Mistyped(*node, key, "true or false");
            return;
        }
        out = b->get() ? 1 : 0;
    }

    void Text(const char* key, std::string& out, const char*) {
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
            if (c < 0x20 || c >= 0x7f || c == ';' || c == '!' || c == '\'' || c == '"') {
                Fail(node->source(), Name(key) +
                                         ": vial references hold printable ASCII characters other than "
                                         "; ! ' and \"");
                return;
            }
        }
        out = text;
    }

    template <std::size_t N>
    void Numbers(const char* key, float (&out)[N], const NumberRule& rule, const char*) {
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
    void Integers(const char* key, int (&out)[N], const IntegerRule& rule, const char*) {
        const toml::array* array = FindArray(key, N, "integers");
        if (array == nullptr) return;
        for (std::size_t i = 0; i < N; ++i)
            ReadInteger(*array->get(i), Name(key) + "[" + std::to_string(i) + "]", out[i], rule);
    }

    // A key that the caller reads itself (a sub-table or a timetable).
    void Known(const char* key) { known_.push_back(key); }

    // Records the unknown keys; true when no problem was found in this table.
    bool Finish() {
        for (auto&& [k, v] : table_) {
            if (std::find(known_.begin(), known_.end(), k.str()) != known_.end()) continue;
            Fail(k.source(),
                 (path_.empty() ? std::string() : path_ + ": ") + "unknown key \"" + std::string(k.str()) + "\"");
        }
        return ok_;
    }

    std::string Name(const char* key) const { return path_.empty() ? std::string(key) : path_ + "." + key; }

private:
    void Fail(const toml::source_region& where, std::string text) {
        problems_.Add(where, std::move(text));
        ok_ = false;
    }

    const toml::node* Find(const char* key) {
        known_.push_back(key);
        const toml::node* node = table_.get(key);
        if (node == nullptr) {
            Fail(table_.source(), (path_.empty() ? std::string("method") : path_) + ": missing key \"" + key + "\"");
        }
        return node;
    }

    const toml::array* FindArray(const char* key, std::size_t size, const char* what) {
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

    void ReadInteger(const toml::node& node, const std::string& name, int& out, const IntegerRule& rule) {
        auto i = node.as_integer();
        if (!i) {
            Fail(node.source(), name + ": expected an integer, found " + TypeName(node.type()));
            return;
        }
        long long value = i->get();
        if (value < rule.min) {
            Fail(node.source(), name + ": " + WithUnit(std::to_string(value), rule.unit) +
                                    " is below the smallest allowed value " +
                                    WithUnit(std::to_string(rule.min), rule.unit));
            return;
        }
        if (value > rule.max) {
            Fail(node.source(), name + ": " + WithUnit(std::to_string(value), rule.unit) +
                                    " is above the largest allowed value " +
                                    WithUnit(std::to_string(rule.max), rule.unit));
            return;
        }
        out = static_cast<int>(value);
    }

    void Mistyped(const toml::node& node, const char* key, const char* expected) {
        Fail(node.source(), Name(key) + ": expected " + expected + ", found " + TypeName(node.type()));
    }

    bool CheckRange(const toml::node& node, const char* key, double value, double min, double max, bool aboveMin,
                    const char* unit) {
        return CheckRangeNamed(node, Name(key), value, min, max, aboveMin, unit);
    }

    bool CheckRangeNamed(const toml::node& node, const std::string& name, double value, double min, double max,
                         bool aboveMin, const char* unit) {
        std::string problem;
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

    const toml::table& table_;
    std::string path_;
    Problems& problems_;
    std::vector<std::string_view> known_;
    bool ok_ = true;
};

// Lists the fields of one section as "  Label   value unit" lines.
class Printer {
public:
    explicit Printer(std::string& out) : out_(out) {}

    void Number(const char*, const float& value, const NumberRule& rule, const char* label) {
        Line(label, WithUnit(FormatNumber(value, rule.decimals), rule.unit));
    }
    void Integer(const char*, const int& value, const IntegerRule& rule, const char* label) {
        Line(label, WithUnit(std::to_string(value), rule.unit));
    }
    void Flag(const char*, const int& value, const char* label) { Line(label, value ? "on" : "off"); }
    void Text(const char*, const std::string& value, const char* label) {
        Line(label, value.empty() ? "(none)" : value);
    }
    template <std::size_t N>
    void Numbers(const char*, const float (&values)[N], const NumberRule& rule, const char* label) {
        std::string text;
        for (std::size_t i = 0; i < N; ++i) text += (i ? ", " : "") + FormatNumber(values[i], rule.decimals);
        Line(label, WithUnit(text, rule.unit));
    }
    template <std::size_t N>
    void Integers(const char*, const int (&values)[N], const IntegerRule& rule, const char* label) {
        std::string text;
        for (std::size_t i = 0; i < N; ++i) text += (i ? ", " : "") + std::to_string(values[i]);
        Line(label, WithUnit(text, rule.unit));
    }

private:
    void Line(const char* label, const std::string& value) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "  %-30s ", label);
        out_ += buffer;
        out_ += value;
        out_ += "\n";
    }
    std::string& out_;
};

// Compositions are held as floats and set in steps of 0.1 %, so sums compare within this much.
constexpr double kPercentTolerance = 1e-3;

// ---------------------------------------------------------------------------------------------------
// Building a method from a parsed document.

struct Builder {
    HP1100Method& method;
    Problems& problems;

    const toml::table* SubTable(Reader& parent, const toml::table& table, const char* key, const std::string& name,
                                bool required) {
        parent.Known(key);
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            if (required) problems.Add(table.source(), ParentName(name) + ": missing table \"" + key + "\"");
            return nullptr;
        }
        if (auto t = node->as_table()) return t;
        problems.Add(node->source(), name + ": expected a table, found " + TypeName(node->type()));
        return nullptr;
    }

    static std::string ParentName(const std::string& name) {
        auto dot = name.rfind('.');
        return dot == std::string::npos ? std::string("method") : name.substr(0, dot);
    }

    // Reads an array of tables with `visit` for each entry; returns false on any problem.
    template <class Entry, class Visit>
    bool Timetable(Reader& parent, const toml::table& table, const char* key, const std::string& name,
                   std::vector<Entry>& entries, Visit visit) {
        parent.Known(key);
        const toml::node* node = table.get(key);
        if (node == nullptr) return true;
        auto array = node->as_array();
        if (array == nullptr) {
            problems.Add(node->source(), name + ": expected an array of tables, found " + TypeName(node->type()));
            return false;
        }
        bool ok = true;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::node& element = *array->get(i);
            std::string entryName = name + "[" + std::to_string(i) + "]";
            auto entryTable = element.as_table();
            if (entryTable == nullptr) {
                problems.Add(element.source(), entryName + ": expected a table, found " + TypeName(element.type()));
                ok = false;
                continue;
            }
            Entry entry;
            Reader reader(*entryTable, entryName, problems);
            visit(reader, entry);
            if (!reader.Finish()) {
                ok = false;
                continue;
            }
            if (!entries.empty() && ok && !(entry.time > entries.back().time)) {
                const toml::node* time = entryTable->get("time");
                problems.Add(time->source(), entryName + ".time: " + ShortNumber(entry.time) +
                                                 " min is not after the previous entry's " +
                                                 ShortNumber(entries.back().time) + " min");
                ok = false;
            }
            entries.push_back(entry);
        }
        return ok;
    }

    // Compositions of one pump line against the enabled channels.
    void CheckComposition(const toml::table& table, const std::string& name, float b, float c, float d) {
        const SolventChannels& ch = method.channels_;
        const struct {
            const char* key;
            const char* channel;
            float value;
            int enabled;
        } parts[] = {
            {"percent_b", "B", b, ch.channelB}, {"percent_c", "C", c, ch.channelC}, {"percent_d", "D", d, ch.channelD}};
        for (const auto& part : parts) {
            if (part.enabled || part.value == 0.0f) continue;
            problems.Add(table.get(part.key)->source(), name + "." + part.key + ": " + ShortNumber(part.value) +
                                                            " % for channel " + part.channel +
                                                            ", which is disabled in pump.channels");
        }
        double sum = static_cast<double>(b) + c + d;
        if (sum > 100.0 + kPercentTolerance) {
            problems.Add(table.source(),
                         name + ": solvents B + C + D add up to " + ShortNumber(sum) + " %, more than 100 %");
        } else if (!ch.channelA && std::fabs(sum - 100.0) > kPercentTolerance) {
            problems.Add(table.source(), name + ": channel A is disabled, so B + C + D must make 100 %, not " +
                                             ShortNumber(sum) + " %");
        }
    }

    void Pump(Reader& root, const toml::table& doc) {
        const toml::table* table = SubTable(root, doc, "pump", "pump", false);
        if (table == nullptr) return;
        Reader reader(*table, "pump", problems);
        VisitPump(reader, method.pump_);

        bool channelsOk = false;
        if (const toml::table* channels = SubTable(reader, *table, "channels", "pump.channels", true)) {
            Reader channelReader(*channels, "pump.channels", problems);
            VisitChannels(channelReader, method.channels_);
            channelsOk = channelReader.Finish();
        }
        bool gradientOk = Timetable(reader, *table, "gradient", "pump.gradient", method.gradient_.Entries(),
                                    [](Reader& r, GradTimeTableEntry& e) { VisitGradientEntry(r, e); });
        bool fieldsOk = reader.Finish();
        if (fieldsOk && method.pump_.lowerPressureLimit > method.pump_.upperPressureLimit) {
            problems.Add(table->get("lower_pressure_limit")->source(),
                         "pump.lower_pressure_limit: " + std::to_string(method.pump_.lowerPressureLimit) +
                             " bar is above the upper pressure limit of " +
                             std::to_string(method.pump_.upperPressureLimit) + " bar");
        }
        if (!channelsOk) return;
        const PumpInitialCons& p = method.pump_;
        if (fieldsOk) CheckComposition(*table, "pump", p.compositionB, p.compositionC, p.compositionD);
        if (!gradientOk) return;
        const toml::array* gradient = table->get_as<toml::array>("gradient");
        for (std::size_t i = 0; gradient != nullptr && i < gradient->size(); ++i) {
            const GradTimeTableEntry& e = method.gradient_.Entries()[i];
            CheckComposition(*gradient->get(i)->as_table(), "pump.gradient[" + std::to_string(i) + "]", e.compositionB,
                             e.compositionC, e.compositionD);
        }
        method.hasPump_ = true;
    }

    void Events(Reader& root, const toml::table& doc) {
        method.hasEvents_ = doc.get("events") != nullptr;
        Timetable(root, doc, "events", "events", method.events_.Entries(),
                  [](Reader& r, EventTimeTableEntry& e) { VisitEventEntry(r, e); });
    }

    template <class Section, class Visit>
    bool Simple(Reader& root, const toml::table& doc, const char* key, Section& section, Visit visit,
                const toml::table** tableOut = nullptr) {
        const toml::table* table = SubTable(root, doc, key, key, false);
        if (table == nullptr) return false;
        Reader reader(*table, key, problems);
        visit(reader, section);
        if (tableOut) *tableOut = table;
        return reader.Finish();
    }

    void Autosampler(Reader& root, const toml::table& doc) {
        const toml::table* table = SubTable(root, doc, "autosampler", "autosampler", false);
        if (table == nullptr) return;
        Reader reader(*table, "autosampler", problems);
        VisitSamplerInitial(reader, method.samplerInitial_);
        bool ok = true;
        if (const toml::table* t = SubTable(reader, *table, "injector", "autosampler.injector", true)) {
            Reader r(*t, "autosampler.injector", problems);
            VisitSamplerInjector(r, method.samplerInjector_);
            ok = r.Finish() && ok;
        }
        if (const toml::table* t = SubTable(reader, *table, "wash", "autosampler.wash", true)) {
            Reader r(*t, "autosampler.wash", problems);
            VisitSamplerWash(r, method.samplerWash_);
            ok = r.Finish() && ok;
        }
        method.hasAutosampler_ = reader.Finish() && ok;
    }

    void PDA(Reader& root, const toml::table& doc) {
        const toml::table* table = nullptr;
        if (!Simple(
                root, doc, "pda_detector", method.pda_, [](Reader& r, PDADetectorParams& s) { VisitPDA(r, s); },
                &table))
            return;
        const PDADetectorParams& p = method.pda_;
        if (p.startWavelength >= p.endWavelength)
            problems.Add(table->get("end_wavelength")->source(),
                         "pda_detector.end_wavelength: " + std::to_string(p.endWavelength) +
                             " nm is not above the start wavelength of " + std::to_string(p.startWavelength) + " nm");
        if (p.stopTimeAsPump && doc.get("pump") == nullptr)
            problems.Add(table->get("stop_time_as_pump")->source(),
                         "pda_detector.stop_time_as_pump: the method has no [pump] table to take the stop time from");
        method.hasPDA_ = true;
    }

    void Build(const toml::table& doc) {
        Reader root(doc, "", problems);
        Pump(root, doc);
        Events(root, doc);
        method.hasOven_ = Simple(root, doc, "oven", method.oven_, [](Reader& r, OvenParams& s) { VisitOven(r, s); });
        Autosampler(root, doc);
        method.hasUV_ =
            Simple(root, doc, "uv_detector", method.uv_, [](Reader& r, UVDetectorParams& s) { VisitUV(r, s); });
        PDA(root, doc);
        root.Finish();
    }
};

// Moves every value of `overlay` into `base`; tables present in both are merged key by key, anything else
// (values, timetables) replaces what the base holds. Moved nodes keep their place in the overlay text.
void Merge(toml::table& base, toml::table& overlay) {
    for (auto&& [key, node] : overlay) {
        toml::node* existing = base.get(key.str());
        if (existing != nullptr && existing->is_table() && node.is_table()) {
            Merge(*existing->as_table(), *node.as_table());
            continue;
        }
        base.insert_or_assign(key, std::move(node));
    }
}

// Dotted keys nest tables, and the TOML library walks nested tables recursively, so a key of a few
// hundred thousand parts would exhaust the stack. A method needs three levels; longer dotted keys (or
// table headers) are refused before parsing. Strings and comments are skipped so that their dots do not
// count. Returns "" or the message.
std::string CheckKeyDepth(const std::string& text, const std::string& sourceName) {
    constexpr int kMaxKeyParts = 16;
    auto isBare = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    int parts = 0;           // parts of the dotted key being read
    bool afterPart = false;  // a part ended and only blanks followed
    bool afterDot = false;   // a '.' followed a part
    std::uint32_t line = 1;
    std::size_t lineStart = 0;
    auto part = [&](std::size_t at) -> std::string {
        parts = afterDot ? parts + 1 : 1;
        afterDot = false;
        afterPart = true;
        if (parts <= kMaxKeyParts) return "";
        return sourceName + ":" + std::to_string(line) + ":" + std::to_string(at - lineStart + 1) +
               ": keys are nested more than " + std::to_string(kMaxKeyParts) + " levels deep";
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            lineStart = i + 1;
            parts = 0;
            afterPart = afterDot = false;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            const std::size_t start = i;
            const bool multi = text.compare(i, 3, std::string(3, c)) == 0;
            i += multi ? 3 : 1;
            while (i < n) {
                if (c == '"' && text[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (multi ? text.compare(i, 3, std::string(3, c)) == 0 : text[i] == c) break;
                if (!multi && text[i] == '\n') break;
                if (text[i] == '\n') {
                    ++line;
                    lineStart = i + 1;
                }
                ++i;
            }
            i = std::min(n, i + (multi ? 3 : 1));
            if (std::string error = part(start); !error.empty()) return error;
        } else if (isBare(c)) {
            const std::size_t start = i;
            while (i < n && isBare(text[i])) ++i;
            if (std::string error = part(start); !error.empty()) return error;
        } else if (c == '.' && afterPart) {
            afterDot = true;
            afterPart = false;
            ++i;
        } else {
            parts = 0;
            afterPart = afterDot = false;
            ++i;
        }
    }
    return "";
}

// Parses `text` into `doc`; on a syntax error returns the message, else "".
std::string Parse(const std::string& text, const std::string& sourceName, toml::table& doc) {
    if (text.size() > kMaxMethodFileBytes)
        return sourceName + ":1:1: the text is larger than " + std::to_string(kMaxMethodFileBytes) +
               " bytes, too large for a method";
    if (std::string error = CheckKeyDepth(text, sourceName); !error.empty()) return error;
    try {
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
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        buffer.write(chunk, in.gcount());
        if (static_cast<std::size_t>(buffer.tellp()) > kMaxMethodFileBytes) {
            error = path + ": the file is larger than " + std::to_string(kMaxMethodFileBytes) +
                    " bytes, too large for a method";
            return false;
        }
    }
    if (in.bad()) {
        error = path + ": cannot read the method file";
        return false;
    }
    text = buffer.str();
    return true;
}

}  // namespace method_file

using namespace method_file;

// ---------------------------------------------------------------------------------------------------

GradTimeTableEntry* PumpGradient::TableEntry(int index) {
    return index >= 0 && index < Count() ? &entries_[static_cast<std::size_t>(index)] : nullptr;
}
const GradTimeTableEntry* PumpGradient::TableEntry(int index) const {
    return index >= 0 && index < Count() ? &entries_[static_cast<std::size_t>(index)] : nullptr;
}
EventTimeTableEntry* ExternalEvents::TableEntry(int index) {
    return index >= 0 && index < Count() ? &entries_[static_cast<std::size_t>(index)] : nullptr;
}
const EventTimeTableEntry* ExternalEvents::TableEntry(int index) const {
    return index >= 0 && index < Count() ? &entries_[static_cast<std::size_t>(index)] : nullptr;
}

void HP1100Method::Clear() {
    std::string error = std::move(lastError_);
    *this = HP1100Method();
    lastError_ = std::move(error);
}

namespace method_file {

// Builds a method from a parsed document into `out`; "" on success, else the first problem.
std::string BuildMethod(const toml::table& doc, const std::string& sourceName, HP1100Method& out) {
    Problems problems(sourceName);
    HP1100Method built;
    Builder{built, problems}.Build(doc);
    if (!problems.Empty()) return problems.First();
    out = std::move(built);
    return "";
}

}  // namespace method_file

int HP1100Method::LoadFromString(const std::string& text, const std::string& sourceName) {
    Clear();
    toml::table doc;
    std::string error = Parse(text, sourceName, doc);
    if (error.empty()) error = BuildMethod(doc, sourceName, *this);
    if (!error.empty()) {
        Clear();
        lastError_ = error;
        return 0;
    }
    loaded_ = true;
    sourceName_ = sourceName;
    sourceText_ = text;
    lastError_.clear();
    return 1;
}

int HP1100Method::GetMethodFromDiskFile(const std::string& path) {
    Clear();
    std::string text;
    std::string error;
    if (ReadWholeFile(path, text, error) && LoadFromString(text, path)) return 1;
    if (error.empty()) error = lastError_;
    Clear();
    lastError_ = error;
    SendMessageBox("The method could not be loaded.\n" + error, MB_ICONEXCLAMATION);
    return 0;
}

std::string HP1100Method::Validate(const std::string& path) {
    std::string text;
    std::string error;
    if (!ReadWholeFile(path, text, error)) return error;
    return ValidateString(text, path);
}

std::string HP1100Method::ValidateString(const std::string& text, const std::string& sourceName) {
    HP1100Method method;
    method.LoadFromString(text, sourceName);
    return method.LastError();
}

int HP1100Method::Overlay(const std::string& overlay, int mode) {
    if (mode == 0 || overlay.empty()) return 1;
    std::string error;
    if (!loaded_) {
        error = "<overlay>: no method is loaded to apply the overlay to";
    } else {
        // The method is rebuilt from its own text and every overlay in turn, so that each problem still
        // points at the line it comes from.
        toml::table doc;
        error = Parse(sourceText_, sourceName_, doc);
        std::vector<std::string> overlays = overlays_;
        overlays.push_back(overlay);
        for (std::size_t i = 0; error.empty() && i < overlays.size(); ++i) {
            toml::table changes;
            std::string name = i == 0 ? std::string("<overlay>") : "<overlay " + std::to_string(i + 1) + ">";
            error = Parse(overlays[i], name, changes);
            if (error.empty()) Merge(doc, changes);
        }
        HP1100Method merged;
        if (error.empty()) error = BuildMethod(doc, sourceName_, merged);
        if (error.empty()) {
            merged.loaded_ = true;
            merged.sourceName_ = sourceName_;
            merged.sourceText_ = sourceText_;
            merged.overlays_ = std::move(overlays);
            *this = std::move(merged);
            return 1;
        }
    }
    lastError_ = error;
    SendMessageBox("The method overlay could not be applied.\n" + error, MB_ICONEXCLAMATION);
    return 0;
}

double HP1100Method::GetRunLength() const {
    double length = 0;
    if (hasPump_) length = std::max(length, static_cast<double>(pump_.stopTime));
    if (hasAutosampler_) length = std::max(length, static_cast<double>(samplerInitial_.stopTime));
    if (hasPDA_) length = std::max(length, static_cast<double>(GetPDAStopTime()));
    return length;
}

float HP1100Method::GetPDAStopTime() const {
    if (!hasPDA_) return 0.0f;
    if (pda_.stopTimeAsPump && hasPump_) return pump_.stopTime;
    return pda_.stopTime;
}

// ---------------------------------------------------------------------------------------------------
// Listings.

namespace {

std::string Column(const std::string& text, int width) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%*s", width, text.c_str());
    return buffer;
}

// A composition value, or "-" for a channel that is disabled.
std::string Percent(float value, int enabled) { return enabled ? FormatNumber(value, 1) : std::string("-"); }

}  // namespace

int HP1100Method::Print(CGenericExpRecord* record, const std::string& sectionName) const {
    if (record == nullptr) return 0;
    std::string out;
    Printer printer(out);
    auto absent = [&](const char* title) { out += std::string(title) + "\n  (not set by this method)\n"; };

    if (sectionName == "PUMP") {
        if (!hasPump_) {
            absent("Pump");
        } else {
            out += "Pump\n";
            VisitPump(printer, pump_);
            std::string used;
            const int flags[] = {channels_.channelA, channels_.channelB, channels_.channelC, channels_.channelD};
            for (int i = 0; i < 4; ++i)
                if (flags[i]) used += std::string(used.empty() ? "" : ", ") + static_cast<char>('A' + i);
            out += "  Solvent channels in use        " + (used.empty() ? std::string("none") : used) + "\n";
            if (gradient_.Count() == 0) {
                out += "  Gradient timetable             (none)\n";
            } else {
                out += "  Gradient timetable\n";
                out += "    " + Column("Time", 8) + Column("Flow", 9) + Column("Upper limit", 12) + Column("B", 7) +
                       Column("C", 7) + Column("D", 7) + "\n";
                out += "    " + Column("(min)", 8) + Column("(ml/min)", 9) + Column("(bar)", 12) + Column("(%)", 7) +
                       Column("(%)", 7) + Column("(%)", 7) + "\n";
                for (const GradTimeTableEntry& e : gradient_.Entries())
                    out += "    " + Column(FormatNumber(e.time, 2), 8) + Column(FormatNumber(e.flow, 3), 9) +
                           Column(std::to_string(e.upperPressureLimit), 12) +
                           Column(Percent(e.compositionB, channels_.channelB), 7) +
                           Column(Percent(e.compositionC, channels_.channelC), 7) +
                           Column(Percent(e.compositionD, channels_.channelD), 7) + "\n";
            }
            if (events_.Count() == 0) {
                out += "  External contacts              (none)\n";
            } else {
                out += "  External contacts\n";
                out += "    " + Column("Time", 8) + Column("EC0", 5) + Column("EC1", 5) + Column("EC2", 5) +
                       Column("EC3", 5) + "\n";
                for (const EventTimeTableEntry& e : events_.Entries()) {
                    out += "    " + Column(e.time < 0 ? std::string("at once") : FormatNumber(e.time, 2), 8);
                    for (int c : e.contacts) out += Column(c ? "on" : "off", 5);
                    out += "\n";
                }
            }
        }
    } else if (sectionName == "OVEN") {
        if (!hasOven_) {
            absent("Column oven");
        } else {
            out += "Column oven\n";
            VisitOven(printer, oven_);
            if (events_.Count() == 0) {
                out += "  Valve timetable                (none)\n";
            } else {
                out += "  Valve timetable\n";
                out += "    " + Column("Time", 8) + Column("Position", 10) + "\n";
                for (const EventTimeTableEntry& e : events_.Entries())
                    out += "    " + Column(e.time < 0 ? std::string("at once") : FormatNumber(e.time, 2), 8) +
                           Column(std::to_string(e.columnSwitchPosition), 10) + "\n";
            }
        }
    } else if (sectionName == "AUTOSAMPLER") {
        if (!hasAutosampler_) {
            absent("Autosampler");
        } else {
            out += "Autosampler\n";
            VisitSamplerInitial(printer, samplerInitial_);
            out += "Autosampler injector\n";
            VisitSamplerInjector(printer, samplerInjector_);
            out += "Autosampler needle wash\n";
            VisitSamplerWash(printer, samplerWash_);
        }
    } else if (sectionName == "UVDETECTOR") {
        if (!hasUV_) {
            absent("UV detector");
        } else {
            out += "UV detector\n";
            VisitUV(printer, uv_);
        }
    } else if (sectionName == "PDADETECTOR") {
        if (!hasPDA_) {
            absent("Diode array detector");
        } else {
            out += "Diode array detector\n";
            VisitPDA(printer, pda_);
        }
    } else {
        return 0;
    }
    record->AddText(out.c_str());
    return 1;
}
