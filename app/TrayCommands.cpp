/*
 * Manages the autosampler's tray from the command line: it completes the built-in beds and plates,
 * lists them, picks the current bed and draws a bed as SVG. AddTrayCommands binds each subcommand
 * to a function that calls StartHost before it touches the rack files or the settings store. Show
 * does the most: it picks a bed, resolves the vial reference, collects one BedDrawingPlate per bed
 * position while printing it, and hands the list to BedSvg, which only builds text. Errors the
 * user can cause end in Fail, a RuntimeError with exit code 1.
 */
#include "app/TrayCommands.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>

#include "app/AppContext.h"
#include "autosampler/AutosamplerProtocol.h"
#include "autosampler/HP1100AutoSampler.h"
#include "host/DataDirectory.h"
#include "host/FileFind.h"
#include "host/FileWrite.h"
#include "host/Log.h"
#include "host/Profile.h"
#include "host/Registry.h"
#include "host/StringF.h"
#include "tray/BedLayout.h"
#include "tray/IniText.h"
#include "tray/RackControl.h"

namespace ri1100::app {

namespace {

// The bed layout database the inlet kernel reads, below HKEY_LOCAL_MACHINE.
constexpr const char* kBedLayoutsKey = "Inlets\\InletKernel\\RI1100Videvuv\\Bed Layouts";

// The host prints the message of a RuntimeError and exits with its code.
[[noreturn]] void Fail(const std::string& message) { throw CLI::RuntimeError(message, 1); }

// Turns the name check's exception into an ordinary command failure with the same message. Use and
// Show call it on a name typed by the user before that name becomes part of a file path or a
// lookup.
void RequireSafe(const std::string& name, const char* what) {
    try {
        CheckSafeName(name, what);
    } catch (const UnsafeNameError& error) {
        Fail(error.what());
    }
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// The bed layouts listed in the rack INI file, in order.
std::vector<std::string> ListedBeds() { return CBedRecordSet().LayoutNames(); }

// What to do about a current bed that did not open.
std::string CurrentBedHint(const ri1100::tray::CurrentBedOpening& opening) {
    using Outcome = ri1100::tray::CurrentBedOpening::Outcome;
    // The two outcomes handled here are the ones the user can cure with a tray command; any other
    // outcome gets no hint, and the opening's own message stands alone.
    if (opening.outcome == Outcome::NotSet) return " (run \"lc1100 tray init\" or \"lc1100 tray use BED\")";
    if (opening.outcome == Outcome::Gone) return " (choose one with \"lc1100 tray use BED\")";
    return std::string();
}

// The INI section holds a "Total" and entries keyed "1" to that total. With no total read, the
// count stays 0 and the list is empty. A listed name says nothing about its plate file: Plates
// finds that out when it opens each one.
std::vector<std::string> ListedPlates() {
    std::vector<std::string> names;
    int total = 0;
    ReadIniFileFullPath("Current Plates", "Total", total, GetPlateIniFilePath());
    for (int i = 1; i <= total; ++i) {
        std::string name;
        ReadIniFileFullPath("Current Plates", std::to_string(i), name, GetPlateIniFilePath());
        names.push_back(name);
    }
    return names;
}

int PlateFileCount() {
    CFileFindS finder;
    // A successful FindFile already stands for one match, so the count starts at 1 and each
    // further match adds one: three files give 1 + 2.
    if (!finder.FindFile(GetPlateDirectory() + "*" + GetPlateFileExtension(), 0)) return 0;
    int count = 1;
    while (finder.FindNextFile()) ++count;
    return count;
}

std::string CurrentBedName() {
    std::string name;
    CHP1100RackControl rack;
    rack.GetCurrentBed(name);
    return name;
}

// The listed layouts, as the inlet kernel finds them in the settings store.
int StoreLayoutDatabase() {
    // Returns the number of layouts written, or -1 when the key cannot be opened or the write
    // fails. Init treats any negative result as a failure, while 0 is a valid count for an empty
    // list.
    HKEY root = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kBedLayoutsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                       &root, nullptr) != ERROR_SUCCESS) {
        return -1;
    }
    BedLayoutDB db(root);
    // Clears what the database held before, so that it ends up with the listed layouts only;
    // without this, beds dropped from the list would stay and the others would be added again.
    db.RemoveAll();
    CBedRecordSet beds;
    // Layout numbers start at 1. OpenLayout makes layout i the current one of the record set, and
    // BedLayoutGet then reads from it, so the two calls must stay in this order.
    for (int i = 1; i <= beds.GetTotalLayouts(); ++i) {
        beds.OpenLayout(i);
        BedLayout layout;
        beds.BedLayoutGet(layout, 1);
        db.Add(layout);
    }
    db.Tidy(1);
    // The size is taken only after a successful write, and the key is closed on both outcomes
    // before returning.
    const int written = db.Write(root) ? db.GetSize() : -1;
    RegCloseKey(root);
    return written;
}

// --- Drawing ----------------------------------------------------------------------------------------------

std::string Number(double value) { return CStringF::Format("%.1f", value); }

// A bed location as a vial reference writes it: "2,1".
std::string LocationText(int column, int row) { return std::to_string(column) + "," + std::to_string(row); }

// The plate's corner relative to its top-left vessel, and its extent, before turning.
struct Outline {
    double x0, y0, x1, y1;
};

// Coordinates are relative to the top-left vessel, so the corner is normally negative: an
// xDimension of 800 with an offset of 100 runs from -100 to 700. A plate without a definition has
// no dimensions to use and gets a square of 80 units centred on its position.
Outline PlateOutline(const BedDrawingPlate& plate) {
    if (!plate.defined) return {-40, -40, 40, 40};
    return {-plate.topLeftVialXOffset, -plate.topLeftVialYOffset, plate.xDimension - plate.topLeftVialXOffset,
            plate.yDimension - plate.topLeftVialYOffset};
}

// Bounds of the outline turned by the plate's orientation about its top-left vessel, in bed coordinates.
Outline BedBounds(const BedDrawingPlate& plate) {
    const Outline o = PlateOutline(plate);
    // The sine and cosine functions take radians, while the orientation is in degrees.
    const double angle = plate.orientation * 3.14159265358979323846 / 180.0;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    // Starts inside out, so the first corner replaces all four values. lowest() matters for the
    // maxima: min() of a double is the smallest positive number, and a plate lying wholly at
    // negative coordinates would get a wrong bound.
    Outline bounds{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    // All four corners are needed, because after a turn any of them may be the outermost. At 90
    // degrees, a corner at (10, 0) from the vessel lands at (0, 10). This is the same rotation
    // that SVG's rotate() applies, so the bounds fit what BedSvg draws.
    for (const auto& [x, y] : {std::pair{o.x0, o.y0}, {o.x1, o.y0}, {o.x0, o.y1}, {o.x1, o.y1}}) {
        const double bx = plate.topLeftX + x * c - y * s;
        const double by = plate.topLeftY + x * s + y * c;
        bounds.x0 = std::min(bounds.x0, bx);
        bounds.y0 = std::min(bounds.y0, by);
        bounds.x1 = std::max(bounds.x1, bx);
        bounds.y1 = std::max(bounds.y1, by);
    }
    return bounds;
}

}  // namespace

// Builds the whole drawing in memory from its arguments, with no file access. It first finds the
// area that holds every turned plate, then sizes the page around it, and then writes one group per
// plate followed by the legend. Names and references are escaped where they are inserted, as a "&"
// or "<" in one would break the XML.
std::string BedSvg(const std::string& bedName, const std::vector<BedDrawingPlate>& plates,
                   const std::optional<MarkedVessel>& marked) {
    // Bed coordinates are tenths of a millimetre; the drawing keeps them as its user units.
    Outline all{0, 0, 100, 100};
    // The area starts as 0 to 100 both ways and only grows, so it includes the bed's origin and is
    // never empty, even with no plates.
    for (const BedDrawingPlate& plate : plates) {
        const Outline b = BedBounds(plate);
        all = {std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1), std::max(all.y1, b.y1)};
    }
    const double margin = 60;
    const double title = 80;
    const double legendLine = 55;
    // Must match the number of legend() calls at the end, since the page height is reserved from
    // it: two plates and a marked vessel need three lines.
    const std::size_t legendLines = plates.size() + (marked ? 1 : 0);
    const double x0 = all.x0 - margin;
    const double y0 = all.y0 - margin - title;
    const double width = std::max(all.x1 - all.x0 + 2 * margin, 1200.0);
    const double height = all.y1 - all.y0 + 2 * margin + title + legendLine * static_cast<double>(legendLines);

    // For a bed without plates or a mark, the page begins at (-60, -140) and measures 1200 by 300
    // units: the width is raised from 220 to the minimum, and the height is 100 + 2 * 60 + 80.
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // A unit is a tenth of a millimetre, so dividing by 10 gives the size in mm and the drawing
    // comes out at true scale: 1200 units become "120.0mm".
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(width / 10) + "mm\" height=\"" +
           Number(height / 10) + "mm\" viewBox=\"" + Number(x0) + " " + Number(y0) + " " + Number(width) + " " +
           Number(height) + "\" font-family=\"sans-serif\">\n";
    svg += "  <title>Bed " + ri1100::EscapeXml(bedName) + "</title>\n";
    // The background starts at the view's own corner, not at 0,0, because the view usually begins
    // at negative coordinates.
    svg += "  <rect x=\"" + Number(x0) + "\" y=\"" + Number(y0) + "\" width=\"" + Number(width) + "\" height=\"" +
           Number(height) + "\" fill=\"#f4f4f0\"/>\n";
    // The baseline sits one margin above the bed area, inside the strip of `title` units that y0
    // reserved.
    svg += "  <text x=\"" + Number(all.x0) + "\" y=\"" + Number(all.y0 - margin) + "\" font-size=\"50\">Bed " +
           ri1100::EscapeXml(bedName) + "</text>\n";
    for (const BedDrawingPlate& plate : plates) {
        const Outline o = PlateOutline(plate);
        const std::string location = LocationText(plate.bedColumn, plate.bedRow);
        // The turn applies first and the shift second, so the plate rotates about its top-left
        // vessel, as in BedBounds. Everything inside the group can then use coordinates relative
        // to that vessel.
        svg += "  <g transform=\"translate(" + Number(plate.topLeftX) + " " + Number(plate.topLeftY) + ") rotate(" +
               std::to_string(plate.orientation) + ")\">\n";
        svg += "    <title>Plate " + std::string(1, plate.letter) + " at " + location + ": " +
               ri1100::EscapeXml(plate.name) + "</title>\n";
        svg += "    <rect x=\"" + Number(o.x0) + "\" y=\"" + Number(o.y0) + "\" width=\"" + Number(o.x1 - o.x0) +
               "\" height=\"" + Number(o.y1 - o.y0) + "\" rx=\"20\" fill=\"" + (plate.defined ? "#ffffff" : "#fbe3e3") +
               "\" stroke=\"#333\" stroke-width=\"6\"/>\n";
        // Rows run along Y, columns along X, from the top-left vessel.
        const double radius = std::max(plate.vialDiameter / 2, 4.0);
        // Rows and columns count from 1, so vessel 1,1 lies at the group's origin. With a spacing
        // of 90 both ways, row 2, column 3 gives cx 180 and cy 90. The outlines and the mark share
        // this function and therefore coincide.
        const auto centre = [&](const PlateVessel& vessel) {
            return "cx=\"" + Number((vessel.column - 1) * plate.vialSpacingColumns) + "\" cy=\"" +
                   Number((vessel.row - 1) * plate.vialSpacingRows) + "\"";
        };
        for (int row = 1; row <= plate.rows; ++row) {
            for (int column = 1; column <= plate.columns; ++column) {
                svg += "    <circle " + centre({row, column}) + " r=\"" + Number(radius) +
                       "\" fill=\"none\" stroke=\"#3a6ea5\" stroke-width=\"3\"/>\n";
            }
        }
        // The mark is matched by bed location, not by plate name, since the same plate may stand
        // at several locations. It is written after the vessel circles because SVG paints later
        // elements on top, and inside the group so that it turns with the plate.
        if (marked && marked->bedColumn == plate.bedColumn && marked->bedRow == plate.bedRow) {
            svg += "    <circle class=\"marked-vessel\" " + centre(marked->vessel) + " r=\"" + Number(radius) +
                   "\" fill=\"#d33\" fill-opacity=\"0.75\" stroke=\"#a00\" stroke-width=\"6\"><title>Vial " +
                   ri1100::EscapeXml(marked->reference) + ": position " + ri1100::EscapeXml(marked->position) +
                   "</title></circle>\n";
        }
        // Absent when the bed's plate count was not read or no form of reference was accepted; the
        // plate is then drawn without a label.
        if (plate.firstVessel) {
            const PlateVessel& first = *plate.firstVessel;
            // The font size follows the vessel radius within limits: a radius of 4 still gets 16,
            // and one of 60 gets 40.
            svg += "    <text class=\"first-vessel\" x=\"" + Number((first.column - 1) * plate.vialSpacingColumns) +
                   "\" y=\"" + Number((first.row - 1) * plate.vialSpacingRows) + "\" font-size=\"" +
                   Number(std::clamp(radius, 16.0, 40.0)) +
                   "\" text-anchor=\"middle\" dominant-baseline=\"central\" fill=\"#3a6ea5\">" +
                   ri1100::EscapeXml(plate.firstVesselLabel) + "</text>\n";
        }
        svg += "    <text x=\"" + Number(o.x0 + 8) + "\" y=\"" + Number(o.y0 + 48) +
               "\" font-size=\"50\" font-weight=\"bold\" fill=\"#a33\">" + std::string(1, plate.letter) +
               "<tspan class=\"location\" font-size=\"36\" font-weight=\"normal\" dx=\"12\">" + location +
               "</tspan></text>\n";
        svg += "  </g>\n";
    }
    // Legend: one line per plate below the bed, and the marked vessel.
    double legendY = all.y1 + margin + legendLine * 0.6;
    // Takes finished markup, so callers escape names before passing them in. Each call moves
    // legendY down one line: with the area ending at 100, the baselines are 193, 248, 303 and so
    // on, and the last one stays 22 units above the page's lower edge.
    const auto legend = [&](const std::string& text) {
        svg +=
            "  <text x=\"" + Number(all.x0) + "\" y=\"" + Number(legendY) + "\" font-size=\"40\">" + text + "</text>\n";
        legendY += legendLine;
    };
    for (const BedDrawingPlate& plate : plates) {
        legend(std::string(1, plate.letter) + " at " + LocationText(plate.bedColumn, plate.bedRow) + ": " +
               ri1100::EscapeXml(plate.name) + ", top-left vessel at (" + std::to_string(plate.topLeftX) + ", " +
               std::to_string(plate.topLeftY) + ")" +
               (plate.orientation != 0 ? ", turned " + std::to_string(plate.orientation) + " degrees" : "") +
               (plate.defined ? "" : " (no plate definition)"));
    }
    if (marked) {
        legend("Marked: vial " + ri1100::EscapeXml(marked->reference) + ", row " + std::to_string(marked->vessel.row) +
               ", column " + std::to_string(marked->vessel.column) + " of the plate at " +
               LocationText(marked->bedColumn, marked->bedRow) + ", position " + ri1100::EscapeXml(marked->position));
    }
    svg += "</svg>\n";
    return svg;
}

namespace {

// --- Commands ---------------------------------------------------------------------------------------------

void Init() {
    StartHost();
    CHP1100RackControl rack;
    // Has to be found out before CompleteDefaults, which adds racks and plate files; afterwards a
    // new tray and a completed one would look alike.
    const bool fresh = NumberOfRacks("HP1100") == 0 && PlateFileCount() == 0;
    std::vector<ri1100::tray::TrayAddition> notWritten;
    // Returns the pieces that were added and puts those that could not be written into notWritten.
    // Both lists can be filled in one run, so the messages below treat them separately.
    const std::vector<ri1100::tray::TrayAddition> added = rack.CompleteDefaults(notWritten);
    using Kind = ri1100::tray::TrayAddition::Kind;
    const auto count = [&](Kind kind) {
        return std::count_if(added.begin(), added.end(), [&](const auto& piece) { return piece.kind == kind; });
    };
    // Comes before the plain empty test, which would otherwise report everything as in place
    // although pieces are missing.
    if (added.empty() && !notWritten.empty()) {
        Say("Nothing added to the tray in " + DataDirectory());
    } else if (added.empty()) {
        Say("Nothing added: the built-in plates and beds are all in place in " + DataDirectory());
    } else if (fresh) {
        Say("Created " + std::to_string(count(Kind::PlateFile)) + " plate definitions and " +
            std::to_string(count(Kind::Bed)) + " bed layouts in " + DataDirectory());
    } else {
        Say("Completed the tray in " + DataDirectory() + ":");
        // A completed tray names each added piece, while a new one gives only the two totals.
        for (const auto& piece : added) Say("  added " + piece.Message());
    }
    // Failures are listed here but do not end the command yet: the current bed is still reported
    // and the layouts that exist are still stored. The failing exit comes at the very end.
    for (const auto& piece : notWritten) std::cerr << "error: could not add " << piece.Message() << "\n";
    std::string current;
    rack.GetCurrentBed(current);
    // The stored current bed is left as it is; a bed that no longer exists is said so, not shown as current.
    const ri1100::tray::CurrentBedOpening opening = rack.TryOpenCurrentBed();
    if (opening.outcome == ri1100::tray::CurrentBedOpening::Outcome::Gone)
        std::cerr << "warning: " << opening.Message() << CurrentBedHint(opening) << "\n";
    else if (!current.empty())
        Say("Current bed: " + current);
    // Runs after CompleteDefaults so that beds just added are included, and also when nothing was
    // added, which brings the settings store back in line with the rack INI file.
    const int stored = StoreLayoutDatabase();
    if (stored < 0) Fail("could not store the bed layout database in the settings store");
    // Logged before the last failure, so the entry also records an incomplete run.
    LogEntry(LogKind::Action,
             "tray init: " + std::to_string(added.size()) + " pieces added, " + std::to_string(stored) +
                 " bed layouts stored" +
                 (notWritten.empty() ? "" : ", " + std::to_string(notWritten.size()) + " not written"));
    Say(std::to_string(stored) + " bed layouts in the settings store under HKEY_LOCAL_MACHINE\\" + kBedLayoutsKey);
    if (!notWritten.empty())
        Fail(std::to_string(notWritten.size()) + (notWritten.size() == 1 ? " piece" : " pieces") +
             " of the built-in tray could not be written (see above)");
}

void Beds() {
    StartHost();
    const std::vector<std::string> beds = ListedBeds();
    // No listed beds is a normal result with a hint, not an error: the command still ends
    // successfully.
    if (beds.empty()) {
        Say("No bed layouts (run \"lc1100 tray init\")");
        return;
    }
    CHP1100RackControl rack;
    const ri1100::tray::CurrentBedOpening opening = rack.TryOpenCurrentBed();
    // Left empty unless the current bed was found in the list, so that no line is starred when
    // there is no usable current bed.
    const std::string current = opening.Positioned() ? opening.bedName : std::string();
    for (const std::string& name : beds) {
        // Declared inside the loop and preset, so a bed whose rack file lacks the entry shows 0
        // plates, not the previous bed's number.
        int plates = 0;
        ReadRackFile("Parameters", "Number Of Plates", plates, name, "HP1100");
        std::string tray;
        ReadRackFile("Parameters", "Template Tray", tray, name, "HP1100");
        std::cout << (name == current ? "* " : "  ") << name << "  (" << plates << (plates == 1 ? " plate" : " plates")
                  << (tray.empty() ? std::string() : ", tray " + tray) << ")\n";
    }
    if (opening.outcome == ri1100::tray::CurrentBedOpening::Outcome::Gone)
        std::cerr << "warning: " << opening.Message() << CurrentBedHint(opening) << "\n";
}

void Plates() {
    StartHost();
    const std::vector<std::string> plates = ListedPlates();
    if (plates.empty()) {
        Say("No plate definitions (run \"lc1100 tray init\")");
        return;
    }
    // One control is reused for the list; OpenPlate has to succeed before its rows and columns are
    // read, otherwise they would not belong to this name.
    CHP1100PlateControl plate;
    for (const std::string& name : plates) {
        // A plate that is listed but cannot be opened is shown as such, and the listing goes on
        // with the next one.
        if (!plate.OpenPlate(name)) {
            std::cout << "  " << name << "  (no plate file)\n";
            continue;
        }
        std::cout << "  " << name << "  (" << plate.Rows() << " x " << plate.Columns()
                  << (plate.IsVialTray() ? ", vial tray" : ", well plate") << ")\n";
    }
}

// Nothing is changed until every check has passed: the name is acceptable, the bed is listed and
// its rack file exists. A failure at any of them leaves the previous current bed in place.
void Use(const std::string& bed) {
    StartHost();
    RequireSafe(bed, "bed");
    const std::vector<std::string> beds = ListedBeds();
    // The comparison is exact, so upper and lower case count here.
    if (std::find(beds.begin(), beds.end(), bed) == beds.end()) Fail("no bed layout named " + Quoted(bed));
    // A listed bed whose rack file is gone would be a current bed that no longer exists.
    if (!std::filesystem::is_regular_file(GetRackDirectory() + bed + GetRackFileExtension("HP1100")))
        Fail("the bed layout " + Quoted(bed) + " has no rack file");
    CHP1100RackControl rack;
    if (!rack.SetCurrentBed(bed)) Fail("could not record " + Quoted(bed) + " as the current bed");
    // Logged only after the setting was recorded, so a refused bed leaves no such entry.
    LogEntry(LogKind::Action, "tray use: current bed " + Quoted(bed));
    Say("Current bed: " + bed);
}

// Operator texts end with a line break; on the command line they end the line themselves.
std::string WithoutFinalBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The vessel's row and column: the last two numbers of its tray position ("1,2,2,3" gives row 2, column 3).
PlateVessel VesselOfPosition(const std::string& position) {
    // Works from the end, so any number of leading fields is accepted. In "1,2,2,3" the last comma
    // is at index 5 and the one before it at index 3.
    const std::size_t lastComma = position.rfind(',');
    const std::size_t rowComma = lastComma == std::string::npos ? lastComma : position.rfind(',', lastComma - 1);
    // A precondition on callers: they pass only positions that VialPosition has produced.
    assert(rowComma != std::string::npos && "a tray position ends with the vessel's row and column");
    // atoi stops at the first character that is not a digit, so the row can be read straight from
    // "2,3" without cutting the text: it yields 2, and the rest yields 3.
    return {std::atoi(position.c_str() + rowComma + 1), std::atoi(position.c_str() + lastComma + 1)};
}

// Where vessel 1 stands on the plate at a bed location, and how a reference names it there: by number on a
// plate numbered vessel by vessel, else by row and column. nullopt where the autosampler has no position for
// it (a bed of more than three plates, a location it cannot address).
std::optional<std::pair<PlateVessel, std::string>> FirstVesselAt(const ri1100::autosampler::TrayBed& tray, int column,
                                                                 int row) {
    // For column 2, row 1 this tries "2,1:1" and then "2,1:A,1"; the first form accepted decides
    // both the vessel and the label drawn on it.
    for (const char* vessel : {"1", "A,1"}) {
        try {
            const std::string position =
                ri1100::autosampler::VialPosition(LocationText(column, row) + ":" + vessel, tray);
            return std::pair{VesselOfPosition(position), std::string(vessel)};
        } catch (const ri1100::autosampler::RefusedText&) {
            // Not a form this plate takes: the next one.
        }
    }
    return std::nullopt;
}

// The shown bed's number of plates, as its rack file records it; false when it does not.
bool ReadPlateCount(CHP1100RackControl& rack, const std::string& bed) {
    int plates = 0;
    // On failure the rack's own count is left untouched, and the caller decides whether that
    // matters: only a vial reference and the vessel 1 labels depend on it.
    if (!ReadRackFile("Parameters", "Number Of Plates", plates, bed, "HP1100")) return false;
    // Stored in the rack because ReadTrayBed is later given this rack, not the number itself.
    rack.NumberOfPlates() = plates;
    return true;
}

// With a vial reference, the drawing marks its vessel. The reference is read as "tray vial" reads it, and
// one it refuses fails the same way, before anything is printed or drawn.
void Show(const std::string& requested, const std::string& svgPath, const std::optional<std::string>& vial) {
    // The steps depend on each other: the bed must be open before its tray is read, the tray is
    // needed to convert the vial reference, and the mark must be ready before the first line of
    // output.
    StartHost();
    CHP1100RackControl rack;
    CBedRecordSet& beds = rack.GetBedRecordSet();
    std::string name = requested;
    bool counted = false;  // the bed's number of plates was read, so vial references can be converted
    if (name.empty()) {
        // A bed without its number of plates is still shown; one that no longer exists is not replaced
        // by another.
        const ri1100::tray::CurrentBedOpening opening = rack.TryOpenCurrentBed();
        // Two levels of success: a positioned bed is enough to be shown, but a vial reference
        // needs the opening to have succeeded completely.
        if (!opening.Positioned() || (vial && !opening)) Fail(opening.Message() + CurrentBedHint(opening));
        name = opening.bedName;
        counted = static_cast<bool>(opening);
    } else {
        RequireSafe(name, "bed");
        const int index = beds.FindLayout(name);
        // FindLayout counts from 1 and uses 0 for a name that is not listed.
        if (index == 0) Fail("no bed layout named " + Quoted(name));
        beds.OpenLayout(index);
        // Kept as a flag, not treated as an error, so that a bed without a plate count can still
        // be shown when no vial is asked for.
        counted = ReadPlateCount(rack, name);
        if (vial && !ri1100::tray::HasRackFile(name)) Fail("the bed layout " + Quoted(name) + " has no rack file");
        if (vial && !counted) Fail("the bed layout " + Quoted(name) + " does not say how many plates it holds");
    }
    // Both branches end here with an open layout and a name; the rack is given the name before
    // ReadTrayBed uses it.
    rack.SetBedName(name);

    const ri1100::autosampler::TrayBed tray = ri1100::autosampler::ReadTrayBed(rack);
    // Stays empty without --vial, and the text output and BedSvg then both leave out everything
    // about a mark.
    std::optional<MarkedVessel> marked;
    if (vial) {
        MarkedVessel mark;
        try {
            mark.position = ri1100::autosampler::VialPosition(*vial, tray);
        } catch (const ri1100::autosampler::RefusedText& refused) {
            // Exit through Fail replaces the autosampler's exception with a command failure; the
            // final line breaks go because the printed message ends its own line.
            Fail(WithoutFinalBreaks(refused.what()));
        }
        // The position alone does not say which bed location was meant, so the reference is parsed
        // as well for its column and row; the vessel itself comes from the position.
        const std::optional<ri1100::autosampler::VialReference> reference =
            ri1100::autosampler::ParseVialReference(*vial);
        assert(reference && "a reference with a tray position has a plate location");
        mark.bedColumn = reference->column;
        mark.bedRow = reference->row;
        mark.vessel = VesselOfPosition(mark.position);
        mark.reference = *vial;
        marked = mark;
    }

    std::cout << "Bed " << name;
    if (!beds.TemplateTray().empty()) std::cout << " (tray " << beds.TemplateTray() << ")";
    std::cout << (name == CurrentBedName() ? ", current" : "") << "\n";

    std::vector<BedDrawingPlate> drawing;
    // Runs on across columns and is not reset: with two rows in column 1, the first plate of
    // column 2 is number 3.
    int plateNumber = 0;
    CHP1100PlateControl plate;
    // At most three columns are shown, even when the layout has more.
    for (int column = 1; column <= std::min(beds.Columns(), 3); ++column) {
        const int rows = beds.GetRowsInColumn(column);
        std::cout << "Column " << column << ": " << rows << (rows == 1 ? " row" : " rows") << "\n";
        for (int row = 1; row <= rows; ++row) {
            ++plateNumber;
            BedDrawingPlate item;
            // Code 65 is "A", so plate 1 becomes "A" and plate 3 becomes "C".
            item.letter = static_cast<char>(64 + std::min(plateNumber, 191));
            item.bedColumn = column;
            item.bedRow = row;
            item.name = beds.GetRackName(column, row);
            item.topLeftX = beds.GetXPosForColumnRow(column, row);
            item.topLeftY = beds.GetYPosForColumnRow(column, row);
            // Fresh for each position, so that a login state or a turn does not carry over from
            // the plate before when the lookup below fails.
            BedPosDesc position;
            // This call counts columns and rows from 0, unlike the getters above, which count from
            // 1: the plate at 2,1 is asked for as 1,0.
            if (beds.BedPosDescGet(column - 1, row - 1, position, 1)) item.orientation = position.Orientation();
            // An empty name is not looked up. A plate without a definition still goes into the
            // list, so its letter is used up and it is drawn as a placeholder.
            item.defined = !item.name.empty() && plate.OpenPlate(item.name);
            if (item.defined) {
                item.xDimension = plate.XDimension();
                item.yDimension = plate.YDimension();
                item.topLeftVialXOffset = plate.TopLeftVialXOffset();
                item.topLeftVialYOffset = plate.TopLeftVialYOffset();
                // The clamp bounds the drawing: a damaged plate file cannot ask for more than 100
                // x 100 circles, and a negative count becomes 0.
                item.rows = std::clamp(static_cast<int>(plate.Rows()), 0, 100);
                item.columns = std::clamp(static_cast<int>(plate.Columns()), 0, 100);
                item.vialSpacingRows = plate.VialSpacingRows();
                item.vialSpacingColumns = plate.VialSpacingColumns();
                item.vialDiameter = plate.VialDiameter();
                // Without the plate count the tray cannot be used to convert references, so the
                // label is left out.
                if (counted) {
                    if (const auto first = FirstVesselAt(tray, column, row)) {
                        item.firstVessel = first->first;
                        item.firstVesselLabel = first->second;
                    }
                }
            }
            std::cout << "  row " << row << ": plate " << item.letter << " " << Quoted(item.name) << " at ("
                      << item.topLeftX << ", " << item.topLeftY << ")";
            if (item.orientation != 0) std::cout << ", turned " << item.orientation << " degrees";
            if (position.PlateLogin()) std::cout << ", logged in";
            if (!item.defined) std::cout << "  (no plate definition)";
            std::cout << "\n";
            drawing.push_back(item);
        }
    }
    if (marked) {
        std::cout << "Vial " << marked->reference << ": row " << marked->vessel.row << ", column "
                  << marked->vessel.column << " of the plate at " << LocationText(marked->bedColumn, marked->bedRow)
                  << ", position " << marked->position << "\n";
    }

    // Bed "X" goes to "bed-X.svg" by default, so showing the same bed again replaces its earlier
    // drawing.
    const std::string path = svgPath.empty() ? DataFilePath("bed-" + name + ".svg") : svgPath;
    std::string error;
    // The text output is already printed at this point; a failed write still ends the command with
    // an error, and neither the log entry nor the path line appears.
    if (!WriteFileAtomically(path, BedSvg(name, drawing, marked), error))
        Fail("could not write the drawing to " + path + ": " + error);
    LogFileWritten(path, "drawing of bed " + Quoted(name));
    std::cout << "Drawing: " << path << "\n";
}

void Plate(const std::string& name) {
    StartHost();
    RequireSafe(name, "plate");
    CHP1100PlateControl plate;
    if (!plate.OpenPlate(name)) Fail("no plate definition named " + Quoted(name));
    // Plate dimensions are held in tenths of a millimetre: 1278 prints as "127.8 mm". The volume
    // below is printed as it is, in ul.
    const auto mm = [](double tenths) { return CStringF::Format("%.1f mm", tenths / 10); };
    std::cout << "Plate " << name << (plate.IsVialTray() ? " (vial tray)" : " (well plate)") << "\n"
              << "  vessels:            " << plate.Rows() << " rows x " << plate.Columns() << " columns, numbered "
              << (plate.NumberingByColumns() ? "down each column" : "along each row")
              << (plate.SerpentineNumbering() ? ", serpentine" : "") << ", vessel 1 at corner " << plate.FirstVialPos()
              << "\n"
              << "  size:               " << mm(plate.XDimension()) << " x " << mm(plate.YDimension()) << " x "
              << mm(plate.ZDimension()) << "\n"
              << "  top-left vessel:    " << mm(plate.TopLeftVialXOffset()) << ", " << mm(plate.TopLeftVialYOffset())
              << " from the corner\n"
              << "  spacing:            " << mm(plate.VialSpacingRows()) << " between rows, "
              << mm(plate.VialSpacingColumns()) << " between columns\n"
              << "  vessel:             " << mm(plate.VialDiameter()) << " wide, " << mm(plate.VialDepth()) << " deep, "
              << plate.Volume() << " ul\n";
    // Printed only when set, since a plate without an offset has nothing to show here.
    if (plate.OffsetLength() != 0) std::cout << "  offset length:      " << mm(plate.OffsetLength()) << "\n";
}

}  // namespace

}  // namespace ri1100::app

// Defined outside the namespace, unlike the functions it binds. The option variables below are
// static because the parser fills them and the callbacks read them after this function has
// returned.
void AddTrayCommands(CLI::App& app) {
    using namespace ri1100::app;
    auto* tray = app.add_subcommand("tray", "Bed layouts, plate definitions and the current bed");
    // "tray" alone does nothing: exactly one subcommand has to follow.
    tray->require_subcommand(1);

    tray->add_subcommand("init", "Create the built-in plates and beds, or complete those that are missing")
        ->callback(Init);
    tray->add_subcommand("beds", "List the bed layouts (* marks the current bed)")->callback(Beds);
    tray->add_subcommand("plates", "List the plate definitions")->callback(Plates);

    static std::string useBed;
    auto* use = tray->add_subcommand("use", "Make a bed layout the current bed");
    use->add_option("BED", useBed, "Bed layout name")->required();
    use->callback([] { Use(useBed); });

    static std::string showBed;
    static std::string svgPath;
    static std::string showVial;
    auto* show = tray->add_subcommand("show", "Show a bed's columns and plates and draw it as SVG");
    show->add_option("BED", showBed, "Bed layout name (default: the current bed)");
    show->add_option("--svg", svgPath, "Where to write the drawing (default: the data directory's data/ folder)");
    // The option object is kept so that the callback can ask whether --vial was given; it belongs
    // to the app and outlives this function.
    auto* vialOption =
        show->add_option("--vial", showVial,
                         "Mark the vessel of a vial reference (\"COLUMN,ROW:VESSEL\" or a vessel, as tray vial takes)");
    // Counting uses tells a missing --vial from one given an empty text: the empty text is passed
    // on and judged as a reference, not ignored. An empty bed name or path, in contrast, selects
    // the default.
    show->callback([vialOption] {
        Show(showBed, svgPath, vialOption->count() > 0 ? std::optional<std::string>(showVial) : std::nullopt);
    });

    static std::string plateName;
    auto* plate = tray->add_subcommand("plate", "Show a plate definition's geometry");
    plate->add_option("NAME", plateName, "Plate definition name")->required();
    plate->callback([] { Plate(plateName); });
}
