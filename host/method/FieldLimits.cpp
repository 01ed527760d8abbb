/*
 * Builds the list of numeric ranges by running each section's visitor with a collector in place of
 * a reader. Collect pairs a table name with a visitor, the visitor calls the collector once per
 * field, and the collector appends the field's rule to the shared output. Field values play no
 * part, so default-made sections are enough.
 */
#include "host/method/FieldLimits.h"

#include <cstddef>

#include "host/method/FieldRules.h"
#include "host/method/Method.h"

namespace method_file {

namespace {

// Notes the range of every numeric field a visitor shows it.
class LimitCollector {
public:
    // Keeps the pointer and the reference without copying, so both must outlive the collector.
    LimitCollector(const char* section, std::vector<FieldLimit>& out) : section_(section), out_(out) {}

    void Number(const char* key, const float&, const NumberRule& rule, const char*) {
        out_.push_back({section_, key, rule.min, rule.max, rule.aboveMin, false, rule.unit});
    }
    void Integer(const char* key, const int&, const IntegerRule& rule, const char*) {
        out_.push_back(
            {section_, key, static_cast<double>(rule.min), static_cast<double>(rule.max), false, true, rule.unit});
    }
    // Flags and texts have no range to report, but the visitors call these for such fields, so
    // they must exist for the templates to compile.
    void Flag(const char*, const int&, const char*) {}
    void Text(const char*, const std::string&, const char*) {}
    template <std::size_t N>
    void Numbers(const char* key, const float (&values)[N], const NumberRule& rule, const char* label) {
        // One rule covers the whole array, so the first element stands for all: "contacts" gives
        // one entry, 0 to 1.
        Number(key, values[0], rule, label);
    }
    template <std::size_t N>
    void Integers(const char* key, const int (&values)[N], const IntegerRule& rule, const char* label) {
        Integer(key, values[0], rule, label);
    }

private:
    const char* section_;
    std::vector<FieldLimit>& out_;
};

// The limits of one table's fields, listed by its visitor.
template <class Section>
void Collect(std::vector<FieldLimit>& out, const char* table, void (*visit)(LimitCollector&, const Section&)) {
    LimitCollector collector(table, out);
    // Section is const in the visitor's signature, so the visit cannot change it.
    visit(collector, Section{});
}

}  // namespace

std::vector<FieldLimit> FieldLimits() {
    std::vector<FieldLimit> limits;
    Collect<PumpInitialCons>(limits, "pump", VisitPump);
    Collect<SolventChannels>(limits, "pump.channels", VisitChannels);
    Collect<GradTimeTableEntry>(limits, "pump.gradient", VisitGradientEntry);
    Collect<EventTimeTableEntry>(limits, "events", VisitEventEntry);
    Collect<OvenParams>(limits, "oven", VisitOven);
    Collect<SamplerInitialCons>(limits, "autosampler", VisitSamplerInitial);
    Collect<SamplerInjectorParams>(limits, "autosampler.injector", VisitSamplerInjector);
    Collect<SamplerWash>(limits, "autosampler.wash", VisitSamplerWash);
    Collect<UVDetectorParams>(limits, "uv_detector", VisitUV);
    Collect<PDADetectorParams>(limits, "pda_detector", VisitPDA);
    return limits;
}

}  // namespace method_file
