/*
 * Turns a parsed TOML document into an HP1100Method, all or nothing. BuildMethod() hands a fresh
 * method and an empty problem list to Builder, whose section functions fill the method in place,
 * append what they find wrong to the list and let the next section run. The caller's method is
 * replaced only if the list ends empty, so a section function may leave half-filled data or a set
 * flag behind once it has added a problem. Merge() works on documents alone and checks nothing, so
 * its result still has to go through BuildMethod().
 */
#include "host/method/MethodBuilder.h"

#include <cmath>
#include <vector>

#include "host/method/FieldRules.h"
#include "host/method/MethodReader.h"

namespace method_file {

// Compositions are held as floats and set in steps of 0.1 %, so sums compare within this much.
constexpr double kPercentTolerance = 1e-3;

// Method.h names this struct a friend, which is what lets it write the private sections and flags.
// It owns neither the method nor the problem list; both must outlive it.
struct Builder {
    HP1100Method& method;
    Problems& problems;

    const toml::table* SubTable(Reader& parent, const toml::table& table, const char* key, const std::string& name,
                                bool required) {
        // The key is named to the parent reader before the lookup, so this happens for an absent
        // table and a wrong type too. Callers therefore run the parent's Finish() only after their
        // SubTable() and Timetable() calls.
        parent.Known(key);
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            // A missing table has no position of its own, so the problem points at the table that
            // should contain it. An absent optional table gives null without a problem, while a
            // value of the wrong type is a problem in both cases.
            if (required) problems.Add(table.source(), ParentName(name) + ": missing table \"" + key + "\"");
            return nullptr;
        }
        if (auto t = node->as_table()) return t;
        problems.Add(node->source(), name + ": expected a table, found " + TypeName(node->type()));
        return nullptr;
    }

    static std::string ParentName(const std::string& name) {
        // "autosampler.wash" gives "autosampler"; a top-level name such as "oven" has no dot and
        // gives "method".
        auto dot = name.rfind('.');
        return dot == std::string::npos ? std::string("method") : name.substr(0, dot);
    }

    // Reads an array of tables with `visit` for each entry; returns false on any problem.
    template <class Entry, class Visit>
    bool Timetable(Reader& parent, const toml::table& table, const char* key, const std::string& name,
                   std::vector<Entry>& entries, Visit visit) {
        parent.Known(key);
        const toml::node* node = table.get(key);
        // An absent timetable is valid and leaves the entries empty.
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
            // A fresh entry per line means that nothing carries over from the line before.
            Entry entry;
            Reader reader(*entryTable, entryName, problems);
            visit(reader, entry);
            if (!reader.Finish()) {
                ok = false;
                continue;
            }
            // The negated comparison rejects equal times as well as falling ones: after 2.5,
            // another 2.5 fails and 2.6 passes. Once any entry has failed, order is no longer
            // checked, because the last stored entry may not be the direct predecessor; later
            // entries are still read for their own problems.
            if (!entries.empty() && ok && !(entry.time > entries.back().time)) {
                const toml::node* time = entryTable->get("time");
                problems.Add(time->source(), entryName + ".time: " + ShortNumber(entry.time) +
                                                 " min is not after the previous entry's " +
                                                 ShortNumber(entries.back().time) + " min");
                ok = false;
            }
            entries.push_back(entry);
        }
        // True means that no entry was skipped, so entry i belongs to element i of the array.
        // Pump() depends on this when it walks both together.
        return ok;
    }

    // Compositions of one pump line against the enabled channels.
    void CheckComposition(const toml::table& table, const std::string& name, float b, float c, float d) {
        // The channels must have been read without problems before this is called, otherwise the
        // defaults would be judged instead of the file's values.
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
            // The key is sure to exist here: compositions default to 0, so a nonzero value can
            // only have come from the file.
            problems.Add(table.get(part.key)->source(), name + "." + part.key + ": " + ShortNumber(part.value) +
                                                            " % for channel " + part.channel +
                                                            ", which is disabled in pump.channels");
        }
        // Summed in double to keep float rounding well inside the tolerance. B 60, C 30 and D 20
        // make 110 and fail the first test. B 60 and C 30 make 90, which is fine while channel A
        // supplies the other 10 % but fails the second test when A is disabled.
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

        // Stays false when the table is missing or has a bad field. The composition checks are
        // then skipped, as they would only add misleading follow-up problems.
        bool channelsOk = false;
        if (const toml::table* channels = SubTable(reader, *table, "channels", "pump.channels", true)) {
            Reader channelReader(*channels, "pump.channels", problems);
            VisitChannels(channelReader, method.channels_);
            channelsOk = channelReader.Finish();
        }
        bool gradientOk = Timetable(reader, *table, "gradient", "pump.gradient", method.gradient_.Entries(),
                                    [](Reader& r, GradTimeTableEntry& e) { VisitGradientEntry(r, e); });
        // Comes after the channels and the gradient, whose keys must be known to this reader
        // first.
        bool fieldsOk = reader.Finish();
        // Equal limits pass; a lower limit of 300 bar with an upper limit of 200 bar does not.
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
        // The unchecked index and as_table() rely on gradientOk: each element is a table and has
        // its entry at the same index. The array pointer is null for a method without a gradient.
        for (std::size_t i = 0; gradient != nullptr && i < gradient->size(); ++i) {
            const GradTimeTableEntry& e = method.gradient_.Entries()[i];
            CheckComposition(*gradient->get(i)->as_table(), "pump.gradient[" + std::to_string(i) + "]", e.compositionB,
                             e.compositionC, e.compositionD);
        }
        method.hasPump_ = true;
    }

    void Events(Reader& root, const toml::table& doc) {
        // Tells whether the file has the key at all, even with an empty array. The result of
        // Timetable() can be ignored because its problems are already in the list.
        method.hasEvents_ = doc.get("events") != nullptr;
        Timetable(root, doc, "events", "events", method.events_.Entries(),
                  [](Reader& r, EventTimeTableEntry& e) { VisitEventEntry(r, e); });
    }

    // Reads a section without sub-tables. False covers both an absent table and a faulty one; only
    // the second adds a problem, so callers need not tell them apart.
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
            // Finish() stands before ok so that short-circuiting cannot skip it, and with it the
            // problems it reports, after an earlier failure.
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
        // Looks for the table in the document rather than at hasPump_, so a pump table with errors
        // of its own does not also cause a complaint that it is missing.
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
        // Must stay last: the section functions above name their keys to the root reader as they
        // run.
        root.Finish();
    }
};

// With a base [pump] of percent_b 20 and lower_pressure_limit 10, an overlay percent_b of 35 gives
// 35 and 10. A gradient of two lines replaces one of five completely, since arrays are not merged.
void Merge(toml::table& base, toml::table& overlay) {
    for (auto&& [key, node] : overlay) {
        toml::node* existing = base.get(key.str());
        if (existing != nullptr && existing->is_table() && node.is_table()) {
            Merge(*existing->as_table(), *node.as_table());
            continue;
        }
        // The node is moved out, so the overlay's contents are not to be used afterwards.
        base.insert_or_assign(key, std::move(node));
    }
}

std::string BuildMethod(const toml::table& doc, const std::string& sourceName, HP1100Method& out,
                        std::vector<std::string>* all) {
    Problems problems(sourceName);
    HP1100Method built;
    Builder{built, problems}.Build(doc);
    // Filled before the early return, so the caller gets the list on failure too.
    if (all != nullptr) *all = problems.All();
    if (!problems.Empty()) return problems.First();
    // This replaces the whole object, including loaded_, the source name and text, the overlays
    // and the last error, none of which Builder sets. A caller must set those after this call, not
    // before.
    out = std::move(built);
    return "";
}

}  // namespace method_file
