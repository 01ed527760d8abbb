// HP1100Method::Print: the listing of a method's sections for the experiment record.
#include <cstdio>
#include <string>

#include "host/ExpRecord.h"
#include "host/method/FieldRules.h"
#include "host/method/Method.h"

namespace method_file {
namespace {

// Lists the fields of one section as "  Label   value unit" lines.
class Printer {
public:
    // Print() also appends headings and tables to the same string, so the text comes out in the
    // order of the calls. The string must outlive the printer.
    explicit Printer(std::string& out) : out_(out) {}

    // These methods are what the field visitors call for each field, the same visitors that read a
    // section from TOML. The unnamed first parameter is the key, which a listing has no use for.
    void Number(const char*, const float& value, const NumberRule& rule, const char* label) {
        Line(label, WithUnit(FormatNumber(value, rule.decimals), rule.unit));
    }
    void Integer(const char*, const int& value, const IntegerRule& rule, const char* label) {
        Line(label, WithUnit(std::to_string(value), rule.unit));
    }
    void Flag(const char*, const int& value, const char* label) { Line(label, value ? "on" : "off"); }
    // An empty text is spelled out, so that an unset vial reference does not look like a cut-off
    // line.
    void Text(const char*, const std::string& value, const char* label) {
        Line(label, value.empty() ? "(none)" : value);
    }
    // The array is taken by reference so that N comes from its type. The unit follows once, after
    // the last value.
    template <std::size_t N>
    void Numbers(const char*, const float (&values)[N], const NumberRule& rule, const char* label) {
        std::string text;
        for (std::size_t i = 0; i < N; ++i) text += (i ? ", " : "") + FormatNumber(values[i], rule.decimals);
        Line(label, WithUnit(text, rule.unit));
    }
    template <std::size_t N>
    void Integers(const char*, const int (&values)[N], const IntegerRule& rule, const char* label) {
        std::string text;
        // The separator goes before all but the first value: {0, 1, 0, 0} becomes "0, 1, 0, 0".
        for (std::size_t i = 0; i < N; ++i) text += (i ? ", " : "") + std::to_string(values[i]);
        Line(label, WithUnit(text, rule.unit));
    }

private:
    void Line(const char* label, const std::string& value) {
        char buffer[64];
        // Makes 33 characters for labels of up to 30, so values line up; a longer label pushes its
        // value to the right, and one above 60 is cut by the buffer. The value is appended outside
        // the buffer and can have any length.
        std::snprintf(buffer, sizeof buffer, "  %-30s ", label);
        out_ += buffer;
        out_ += value;
        out_ += "\n";
    }
    std::string& out_;
};

// Right-aligns the text: "2.50" at width 8 gets four spaces in front. The width is a minimum, so
// longer text shifts the rest of its row, and the buffer cuts anything beyond 63 characters.
std::string Column(const std::string& text, int width) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%*s", width, text.c_str());
    return buffer;
}

// A composition value, or "-" for a channel that is disabled.
std::string Percent(float value, int enabled) { return enabled ? FormatNumber(value, 1) : std::string("-"); }

}  // namespace
}  // namespace method_file

using namespace method_file;

int HP1100Method::Print(CGenericExpRecord* record, const std::string& sectionName) const {
    if (record == nullptr) return 0;
    // The listing is collected here and handed over in one piece at the end, which is how an
    // unknown section name leaves the record untouched.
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
            // In the order A to D, because the loop turns the index into the letter: index 2 gives
            // 'A' + 2, which is 'C'. Channels A and B alone give "A, B".
            const int flags[] = {channels_.channelA, channels_.channelB, channels_.channelC, channels_.channelD};
            for (int i = 0; i < 4; ++i)
                if (flags[i]) used += std::string(used.empty() ? "" : ", ") + static_cast<char>('A' + i);
            // Padded by hand to the 33 characters that Printer::Line() uses, as are the "(none)"
            // lines below. A change of the label width there has to be repeated here.
            out += "  Solvent channels in use        " + (used.empty() ? std::string("none") : used) + "\n";
            if (gradient_.Count() == 0) {
                out += "  Gradient timetable             (none)\n";
            } else {
                out += "  Gradient timetable\n";
                // The widths 8, 9, 12, 7, 7, 7 must be the same in both heading rows and in the
                // entry rows.
                out += "    " + Column("Time", 8) + Column("Flow", 9) + Column("Upper limit", 12) + Column("B", 7) +
                       Column("C", 7) + Column("D", 7) + "\n";
                out += "    " + Column("(min)", 8) + Column("(ml/min)", 9) + Column("(bar)", 12) + Column("(%)", 7) +
                       Column("(%)", 7) + Column("(%)", 7) + "\n";
                // A disabled channel shows "-" instead of 0. Nothing is hidden by that in a method
                // as built, since CheckComposition() rejects a nonzero share for such a channel.
                for (const GradTimeTableEntry& e : gradient_.Entries())
                    out += "    " + Column(FormatNumber(e.time, 2), 8) + Column(FormatNumber(e.flow, 3), 9) +
                           Column(std::to_string(e.upperPressureLimit), 12) +
                           Column(Percent(e.compositionB, channels_.channelB), 7) +
                           Column(Percent(e.compositionC, channels_.channelC), 7) +
                           Column(Percent(e.compositionD, channels_.channelD), 7) + "\n";
            }
            // The events timetable is listed in two halves: the contacts here with the pump, the
            // valve positions with the oven.
            if (events_.Count() == 0) {
                out += "  External contacts              (none)\n";
            } else {
                out += "  External contacts\n";
                out += "    " + Column("Time", 8) + Column("EC0", 5) + Column("EC1", 5) + Column("EC2", 5) +
                       Column("EC3", 5) + "\n";
                for (const EventTimeTableEntry& e : events_.Entries()) {
                    // Only times below 0 are untimed; an entry at 0 is printed as a time.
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
            // Uses the same entries as the pump's contact list, so a row appears here even where
            // only a contact changes and the position stays the same.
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
            // One flag covers all three parts, because the injector and wash tables are required
            // whenever the autosampler table is present.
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
        // Leaves before AddText(). An absent section does not come this way: its heading and note
        // are added and the result is 1.
        return 0;
    }
    record->AddText(out.c_str());
    return 1;
}
