/*
 * Turns method values, settings and a tray layout into command text, and picks status flags and a
 * temperature out of replies. A table keyed by sampler type decides which wording and which
 * downloads apply, and the line builders consult it through SamplerTypeOf. ApplySample puts the
 * current sample into the method, so it has to run before the lines for that sample are built. The
 * builders get tray positions through a callback; VialPosition can serve as one, going from
 * reference to bed location, plate prefix and vessel. Helpers report unusable input as nullopt,
 * and the functions that build text turn that into RefusedText.
 */
#include "autosampler/AutosamplerProtocol.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "comms/ReplyNumbers.h"
#include "host/StringF.h"
#include "host/Text.h"

namespace ri1100::autosampler {

namespace {

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A float or double with its fraction cut off, as "%i" wants it; bounded so that odd values from a file
// are never undefined.
int CutFraction(double value) {
    // NaN must be caught first: std::clamp hands it back unchanged, since its comparisons are
    // false, and converting it to int is undefined.
    if (std::isnan(value)) return 0;
    // Clamping comes before the cast because a double outside int's range has no defined
    // conversion. 199.9 gives 199, and infinity gives INT_MAX.
    return static_cast<int>(std::trunc(std::clamp(value, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX))));
}

// The decimal number of leading digits, bounded to int.
int LeadingNumber(std::string_view text) { return ReadReplyInteger(std::string(text)); }

constexpr Download kPlainDownloads[] = {Download::InitialConditions};
constexpr Download kTrayDownloads[] = {Download::InjectorParameters, Download::Wash, Download::InitialConditions};
constexpr Download kMicroDownloads[] = {Download::MicroParameters, Download::InitialConditions};

// The spans refer to the arrays above, which have static storage, so they stay valid for the whole
// run. Type 0 has to stay first, because SamplerTypeOf falls back to the first entry.
constexpr SamplerType kSamplerTypes[] = {
    {0, false, false, kPlainDownloads},  // standard autosampler
    {1, false, false, kPlainDownloads},  // thermostatted autosampler
    {2, true, false, kTrayDownloads},    // well-plate sampler
    {3, false, true, kMicroDownloads},   // micro autosampler
    {4, true, false, kTrayDownloads},    // micro well-plate sampler
};

}  // namespace

std::string PlateNotOpenedText(std::string_view plateName) {
    return "Failed to open plate: " + std::string(plateName) + ".\n";
}

// Empty text passes, so a caller that needs content has to check for that itself.
bool IsSendableText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, would
        // compare below 0x20 and would be refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return c == ';' || c == '!' || c == '"' || c == '\'' || byte < 0x20 || byte == 0x7f;
    });
}

// The result refers to an entry of the static table, so callers may keep the reference.
const SamplerType& SamplerTypeOf(int type) {
    for (const SamplerType& entry : kSamplerTypes)
        if (entry.type == type) return entry;
    return kSamplerTypes[0];
}

// --- Run control and status -------------------------------------------------------------------------------

std::optional<StatusReply> ParseStatusReply(std::string_view reply) {
    if (reply.empty()) return std::nullopt;
    StatusReply status;
    // A reply with "PRERUN" or "POSTRUN" also sets `run`, as both words contain "RUN". That is why
    // the longer words are tested first below.
    const bool preRun = Contains(reply, "PRERUN");
    const bool run = Contains(reply, "RUN");
    if (Contains(reply, "POSTRUN"))
        status.runWord = RunWord::PostRun;
    else if (preRun)
        status.runWord = RunWord::PreRun;
    else if (run)
        status.runWord = RunWord::Run;
    // "PRERUN" sets both flags, so the second half is false and the injection still counts as
    // going on. "POSTRUN" sets only `run` and counts as over.
    status.injectionOver = Contains(reply, "NO_ANALYSIS") || (!preRun && run);
    status.ready = Contains(reply, " READY");
    status.noError = Contains(reply, "NO_ERROR");
    // The word starts 8 characters after the keyword: at its blank, which the number reading skips.
    if (const std::size_t at = reply.find("ACT:NRDY "); at != std::string_view::npos)
        status.notReadyWord = LeadingNumber(reply.substr(at + 8));
    return status;
}

std::optional<float> SampleTemperatureFromReply(std::string_view reply) {
    constexpr std::string_view kKeyword = "ACT:TEMP";
    const std::size_t at = reply.find(kKeyword);
    if (at == std::string_view::npos) return std::nullopt;
    // strtod needs text that ends in a null character, which a string_view does not promise, so
    // the rest of the reply is copied.
    const std::string value(reply.substr(at + kKeyword.size()));
    char* end = nullptr;
    const double temperature = std::strtod(value.c_str(), &end);
    // An unmoved end pointer means no number was read, as when only the "?" of an echoed query
    // follows the keyword. strtod also accepts "nan" and "inf" and returns infinity on overflow;
    // isfinite refuses these.
    if (end == value.c_str() || !std::isfinite(temperature)) return std::nullopt;
    // A finite double can still exceed float's range, where the conversion would be undefined, so
    // it is bounded first.
    return static_cast<float>(std::clamp(temperature, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// --- Method downloads -------------------------------------------------------------------------------------

std::string SerialFromModuleInfo(std::string_view moduleInfo) {
    // Trimming comes first, since a leading blank would otherwise end the first word at once and
    // give an empty serial.
    const std::string_view info = Trim(moduleInfo);
    return std::string(info.substr(0, std::min(info.find(' '), info.size())));
}

// Commands are joined with ';' and the single '!' is added last. An exception from `position`
// leaves the function before anything is returned.
std::string InitialConditionsLine(int type, const SamplerMethod& method, const DownloadSettings& settings,
                                  const PositionOf& position) {
    const SamplerType& sampler = SamplerTypeOf(type);
    // The draw speed is a float and must be cut to int to match "%i"; the eject speed is already
    // an int.
    std::string line = CStringF::Format(sampler.microSpeeds ? "UDSP %i;UESP %i" : "DSPD %i;ESPD %i",
                                        CutFraction(method.drawSpeed), method.ejectSpeed);
    line += CStringF::Format(";IPOS %.1f", method.injectionPosition);
    line += CStringF::Format(";IVOL %.1f", method.injectionVolumeUl);
    if (sampler.trayPositions)
        line += ";APOS " + position(method.vialReference);
    else
        line += CStringF::Format(";VIAL %li", method.vialNumber);
    line += CStringF::Format(";STPT %.2f", method.stopTimeMin);
    // The three thermostat parts depend on each other's settings: with the thermostat switched
    // off, "THRM:PWR 0" still goes out so that the state is sent, but no "TEMP" follows. The
    // default nrmd of 2 adds nothing.
    if (settings.temperatureControlled) {
        line += CStringF::Format(";THRM:PWR %i", method.thermostatPower);
        if (settings.nrmd == 0 || settings.nrmd == 1) line += CStringF::Format(";NRMD %i", settings.nrmd);
        if (method.thermostatPower != 0) line += CStringF::Format(";TEMP %i", CutFraction(method.sampleTemperatureC));
    }
    line += '!';
    return line;
}

std::string MicroParametersLine(const SamplerMethod& method) {
    return CStringF::Format("MPRM %.2f,%.2f!", method.mprmValues[0], method.mprmValues[1]);
}

// The text has no closing '!' because InjectorParametersLine adds further commands behind it. The
// sequence is fixed: the optional wash before the draw, the draw itself, the second wash, then the
// "IPRG 1" that follows the steps.
std::string InjectorProgram(const SamplerMethod& method, const PositionOf& position) {
    std::string program = "COSY:NEW 1,1";
    if (method.programWashEnabled != 0) {
        program += ";COSY:ISEQ 1, 'WEQT'";
        program += CStringF::Format(";COSY:ISEQ 1, 'WASH %i,%i,%i,%.1f,", method.preDrawWashValue1,
                                    method.preDrawWashValue2, method.preDrawWashValue3, method.injectionPosition);
        // The quote mark opened before WASH is closed only here, after the position text, so the
        // position becomes the last fields of the same quoted step.
        program += position(method.preDrawWashVialReference) + "'";
    }
    // The last number of the draw step is always 0.
    program +=
        CStringF::Format(";COSY:ISEQ 1, 'DRAW %.1f,%i,%i'", method.injectionVolumeUl, CutFraction(method.drawSpeed), 0);
    program += ";COSY:ISEQ 1, 'WEQT'";
    program += CStringF::Format(";COSY:ISEQ 1, 'WASH %i,%i,%i,%.1f,", method.washValue1, method.washValue2,
                                method.washValue3, method.injectionPosition);
    program += position(method.washVialReference) + "'";
    program += ";IPRG 1";
    return program;
}

// Each later part starts with its own ';', so the choice of "IPRG" here can leave the line empty
// without upsetting the rest.
std::string InjectorParametersLine(int type, const SamplerMethod& method, const DownloadSettings& settings,
                                   const PositionOf& position) {
    std::string line;
    switch (method.injectionMode) {
    case 1:
        line = method.programWashEnabled != 0 ? InjectorProgram(method, position) : CStringF::Format("IPRG %i", -5);
        break;
    case 2:
        // Program 0 leaves `line` empty; any other number is sent as it stands, so the default 33
        // gives "IPRG 33".
        if (settings.userDefinedProgram != 0) line = CStringF::Format("IPRG %i", settings.userDefinedProgram);
        break;
    default:
        line = CStringF::Format("IPRG %i", -4);
        break;
    }
    if (SamplerTypeOf(type).trayPositions) {
        // Both texts end up between quote marks in "VCFG", where a quote or ';' would break the
        // field, so they are checked before being added.
        if (!IsSendableText(settings.pumpProductNumber) || !IsSendableText(settings.pumpSerial)) {
            throw RefusedText("Invalid pump identification.\nPump " + settings.pumpProductNumber + ":" +
                              settings.pumpSerial);
        }
        line += ";VCFG \"" + settings.pumpProductNumber + ":" + settings.pumpSerial + "\"";
    }
    line += ";OVLP ";
    // Overlap off gives "OVLP 0,1,0.0". Overlap on gives "1,1,0.0" without a time, and "1,2,0.50"
    // with a time of 0.5.
    if (method.overlapEnabled == 0) {
        line += "0,1,0.0";
    } else {
        line += "1,";
        line += method.overlapTimeGiven != 0 ? CStringF::Format("2,%.2f", method.overlapTimeMin) : "1,0.0";
        // The next vial is sent only with overlap on. An empty reference means there is no next
        // sample, so `position` is not called, as it could throw for it.
        if (!method.nextVialReference.empty()) {
            line += ";NAPS " + position(method.nextVialReference);
            line += CStringF::Format(";NVOL %.1f", method.nextInjectionVolumeUl);
        }
    }
    line += CStringF::Format(";VBYP %i", method.bypass);
    line += CStringF::Format(";WTAD %.2f", method.wtadValue);
    line += CStringF::Format(";MPRM %.2f,%.2f,%.2f", method.mprmValues[0], method.mprmValues[1], method.mprmValues[2]);
    line += CStringF::Format(";SFOF %.2f", method.sfofValue);
    line += '!';
    return line;
}

// This tests the same flag as InjectorProgram, so the "WSPA" form and the programmed washes are
// never both produced from one method.
std::optional<std::string> WashLine(const SamplerMethod& method, const PositionOf& position) {
    if (method.programWashEnabled != 0) return std::nullopt;
    std::string line = CStringF::Format("WSPA %i,%i,%i", method.washValue1, method.washValue2, method.washValue3);
    // With wash value 1 at zero the wash vial is not converted, so an unusable wash reference
    // cannot fail the line.
    if (method.washValue1 != 0) line += ";WPOS " + position(method.washVialReference);
    line += '!';
    return line;
}

long VialNumberFromText(std::string_view vial) {
    // For text of blanks only, the search gives npos; the minimum turns that into the text's size,
    // so the substr yields an empty view instead of throwing.
    const std::string_view text = vial.substr(std::min(vial.find_first_not_of(" \t"), vial.size()));
    // Requiring a digit also turns signs away: " 12" gives 12, while "-3" and "A12" give 0.
    if (text.empty() || !IsDigit(text.front())) return 0;
    return LeadingNumber(text);
}

void ApplySample(SamplerMethod& method, int type, const std::string& vial, float volumeUl,
                 const std::optional<NextSample>& next) {
    method.injectionVolumeUl = volumeUl;
    if (!SamplerTypeOf(type).trayPositions) {
        method.vialNumber = VialNumberFromText(vial);
        return;
    }
    method.vialReference = vial;
    // With overlap off the next-sample fields keep their old values, which does no harm because
    // InjectorParametersLine reads them only with overlap on.
    if (method.overlapEnabled != 0 && next) {
        method.nextVialReference = next->vialReference;
        method.nextInjectionVolumeUl = next->injectionVolumeUl;
    }
}

// --- Vial references and tray definition ---------------------------------------------------------------

const BedLocation* TrayBed::At(int column, int row) const {
    // The test for values below 1 has to come before the cast, which would turn a negative column
    // into a huge size. Rows are checked against their own column, as columns may differ in
    // length. The returned pointer lasts only as long as the bed's vectors are unchanged.
    if (column < 1 || static_cast<std::size_t>(column) > columns.size()) return nullptr;
    const std::vector<BedLocation>& rows = columns[static_cast<std::size_t>(column) - 1];
    if (row < 1 || static_cast<std::size_t>(row) > rows.size()) return nullptr;
    return &rows[static_cast<std::size_t>(row) - 1];
}

bool IsNoPlate(std::string_view plateName) { return Trim(plateName).empty() || plateName == "No Plate"; }

std::optional<VialReference> ParseVialReference(std::string_view reference) {
    VialReference parsed;
    const std::size_t colon = reference.find(':');
    // Without a colon, a comma belongs to the vessel: "B,3" is vessel "B,3" at location 1,1.
    if (colon == std::string_view::npos) {
        parsed.vessel = std::string(reference);
        return parsed;
    }
    const std::size_t comma = reference.find(',');
    // The comma must stand before the colon. "2,1:B,3" gives column 2, row 1 and vessel "B,3";
    // "2:B,3" is refused because its only comma lies in the vessel.
    if (comma == std::string_view::npos || comma > colon) return std::nullopt;
    const std::string_view column = reference.substr(0, comma);
    const std::string_view row = reference.substr(comma + 1, colon - comma - 1);
    if (column.empty() || !IsDigit(column.front()) || row.empty() || !IsDigit(row.front())) return std::nullopt;
    // A zero such as in "0,1:5" gets through here and is refused later, when TrayBed::At finds no
    // such location.
    parsed.column = LeadingNumber(column);
    parsed.row = LeadingNumber(row);
    parsed.vessel = std::string(reference.substr(colon + 1));
    return parsed;
}

namespace {

// The plate position that leads a vial's position, by the bed's number of plates; nullopt for a location
// the bed does not have.
std::optional<std::string> PlatePositionPrefix(int numberOfPlates, int column, int row) {
    switch (numberOfPlates) {
    case 1:
        if (column != 1 && row != 1) return std::nullopt;
        return "1,1";
    case 2:
        if ((column != 1 && column != 2) || row != 1) return std::nullopt;
        return CStringF::Format("%i,1", column);
    case 3: {
        // Column 2 has only row 1. The numbers for column 1 agree with TrayDefinitionLines, which
        // counts from the last row up: with two rows, row 2 is position 1 and row 1 is position 2.
        const bool oneOrTwo = (column == 1 || column == 2) && (row == 1 || row == 2);
        if (!oneOrTwo || (column == 2 && row != 1)) return std::nullopt;
        // Column 1 holds positions 2 (row 1) and 1 (row 2), column 2 position 3.
        return CStringF::Format("1,%i", column == 2 ? 3 : (row == 1 ? 2 : 1));
    }
    default:
        // Only one-, two- and three-plate beds have plate positions in the instrument.
        return std::nullopt;
    }
}

// One part of a row and column pair: a number, or a letter counting from A = 1. nullopt for anything else.
std::optional<int> PairPart(std::string_view part) {
    if (part.empty()) return std::nullopt;
    if (IsDigit(part.front())) return LeadingNumber(part);
    const char letter = FoldUpper(part.front());
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    // 'A' gives 1 and 'H' gives 8; the caller checks the result against the plate's size.
    return letter - 'A' + 1;
}

// Both values count from 1 once filled in, so the initial zeros lie outside any plate.
struct Vessel {
    int row = 0;
    int column = 0;
};

// The plate's flags decide which form of vessel is accepted: a pair only on a plate with neither
// serpentine numbering nor flag C, a single number only on a plate with at least one of them.
std::optional<Vessel> VesselOnPlate(std::string_view vessel, const PlateGeometry& plate, int numberOfPlates) {
    const int rows = CutFraction(plate.rows);
    const int columns = CutFraction(plate.columns);
    // Rows and columns are divisors further down, so zero must be refused before any counting.
    if (rows < 1 || columns < 1) return std::nullopt;
    const bool byColumns = plate.numberingByColumns != 0;
    const bool serpentine = plate.serpentineNumbering != 0;
    Vessel at;

    if (const std::size_t comma = vessel.find(','); comma != std::string_view::npos) {
        // A row and column pair, on a plate of plain rows and columns only.
        if (serpentine || plate.geometryFlagC != 0) return std::nullopt;
        const std::optional<int> first = PairPart(vessel.substr(0, comma));
        const std::optional<int> second = PairPart(vessel.substr(comma + 1));
        if (!first || !second) return std::nullopt;
        // The first part names the row when numbering runs by columns, else the column. "B,3" is
        // row 2, column 3 in the first case and column 2, row 3 in the second.
        at.row = byColumns ? *first : *second;
        at.column = byColumns ? *second : *first;
    } else {
        // A vessel number, counted along the plate's numbering.
        if (!serpentine && plate.geometryFlagC == 0) return std::nullopt;
        if (vessel.empty() || !IsDigit(vessel.front())) return std::nullopt;
        const int number = LeadingNumber(vessel);
        if (number < 1) return std::nullopt;
        // Vessel 17 with 10 rows, numbered by columns: 16 / 10 + 1 is column 2 and 16 % 10 + 1 is
        // row 7. Serpentine numbering runs even columns backwards, which makes it row 10 - 7 + 1 =
        // 4.
        if (byColumns) {
            at.column = (number - 1) / rows + 1;
            at.row = (number - 1) % rows + 1;
            if (serpentine && at.column % 2 == 0) at.row = rows - at.row + 1;
        } else {
            at.row = (number - 1) / columns + 1;
            at.column = (number - 1) % columns + 1;
            if (serpentine && at.row % 2 == 0) at.column = columns - at.column + 1;
        }
        // The count above assumes vessel 1 at row 1, column 1; here it is mirrored to the plate's
        // real starting corner. On a three-plate bed this is done only for vial trays.
        if (plate.isVialTray == 1 || numberOfPlates == 1 || numberOfPlates == 2) {
            if (plate.firstVialPosition == 2 || plate.firstVialPosition == 4) at.column = columns - at.column + 1;
            if (plate.firstVialPosition == 3 || plate.firstVialPosition == 4) at.row = rows - at.row + 1;
        }
    }
    // This is the only upper limit on a vessel number. Mirroring cannot hide an excess: with 10
    // columns, column 11 becomes 10 - 11 + 1 = 0, which is refused as well.
    if (at.row < 1 || at.row > rows || at.column < 1 || at.column > columns) return std::nullopt;
    return at;
}

}  // namespace

std::string VialPosition(std::string_view reference, const TrayBed& bed) {
    // The inner parentheses matter: they make a std::string first, since two C string constants
    // cannot be added to each other.
    const auto invalid = [&] { return RefusedText(kInvalidVialReference + ("Vial ref. " + std::string(reference))); };
    if (!IsSendableText(reference)) throw invalid();
    const std::optional<VialReference> parsed = ParseVialReference(reference);
    if (!parsed) throw invalid();

    const BedLocation* location = bed.At(parsed->column, parsed->row);
    if (location == nullptr || IsNoPlate(location->plateName)) throw invalid();
    // A named plate without geometry is a plate that could not be read, so the operator gets the
    // plate's name here and not a complaint about the reference.
    if (!location->plate) throw RefusedText(PlateNotOpenedText(location->plateName));

    const std::optional<std::string> prefix = PlatePositionPrefix(bed.numberOfPlates, parsed->column, parsed->row);
    if (!prefix) throw invalid();
    const std::optional<Vessel> vessel = VesselOnPlate(parsed->vessel, *location->plate, bed.numberOfPlates);
    if (!vessel) throw invalid();
    // The row goes before the column. Vessel 17 from a plain count by columns of 10 rows, on a
    // one-plate bed, gives "1,1,7,2".
    return *prefix + CStringF::Format(",%i,%i", vessel->row, vessel->column);
}

std::string InstrumentPlateName(std::string_view name) {
    std::string cleaned(Trim(name));
    // The cut comes before the blanks are removed, so inner blanks use up part of the 24
    // characters: a 30-character name with 3 blanks among its first 24 ends up with 21.
    if (cleaned.size() >= 25) cleaned.resize(24);
    std::erase(cleaned, ' ');
    return cleaned;
}

namespace {

// The plate name as the instrument receives it, inside double quote marks.
std::string QuotedPlateName(std::string_view name) {
    const std::string cleaned = InstrumentPlateName(name);
    // The check looks at the cleaned name, exactly what would be sent, while the message shows the
    // name as passed. An empty name is accepted and gives a pair of quote marks with nothing
    // between.
    if (!IsSendableText(cleaned)) throw RefusedText("Invalid plate name.\nPlate " + std::string(name));
    return "\"" + cleaned + "\"";
}

}  // namespace

std::string PlateDefinitionLine(const PlateGeometry& plate) {
    std::string line = plate.isVialTray == 1 ? "DEFU " : "DFUX ";
    line += QuotedPlateName(plate.name);
    // The list order is the field order of the command, with the Y offset ahead of the X offset,
    // so reordering it would put values in the wrong fields. Tenths of a millimetre become
    // millimetres: 1277 gives 127.70.
    for (double length : {plate.xDimension, plate.yDimension, plate.topLeftVialYOffset, plate.topLeftVialXOffset,
                          plate.vialSpacingRows, plate.vialSpacingColumns, plate.offsetLength})
        line += CStringF::Format(",%.2f", length * 0.1);
    line += CStringF::Format(",%i,%i,%i", CutFraction(plate.rows), CutFraction(plate.columns), plate.firstVialPosition);
    for (double length : {plate.vialDiameter, plate.zDimension, plate.vialDepth})
        line += CStringF::Format(",%.2f", length * 0.1);
    // The volume is not a length, so it is not scaled by 0.1.
    line += CStringF::Format(",%.2f", plate.volumeUl);
    if (plate.isVialTray != 1) line += ",1";
    return line;
}

std::string PlatePositionLine(const TrayBed& bed, int column, int row, int positionNumber) {
    const BedLocation* location = bed.At(column, row);
    static const BedLocation kNothing;
    // A location outside the bed is handled as an empty one, so its position line still goes out,
    // with an empty plate name and zero coordinates.
    if (location == nullptr) location = &kNothing;
    const bool threePlates = bed.numberOfPlates == 3;
    const bool frontPositions = threePlates && positionNumber < 3;
    std::string line = frontPositions ? "STUX " : "SETU ";
    // Three-plate beds count in the second number, other beds in the first: position 2 is "1,2" or
    // "2,1".
    line += CStringF::Format(threePlates ? "1,%i" : "%i,1", positionNumber);
    line += "," + QuotedPlateName(location->plateName) + ",1";
    if (threePlates)
        line += CStringF::Format(",3,%.2f,%.2f", location->xPos * 0.1, location->yPos * 0.1);
    else
        line += ",3,0,0";
    if (frontPositions) line += ",1";
    return line;
}

// Definitions are collected before positions because a position line refers to its plate by name.
// Both pass the name through the same cleaning, so the names match.
std::vector<TrayLine> TrayDefinitionLines(const TrayBed& bed) {
    std::vector<TrayLine> lines = {{TrayLineKind::Clear, "USET; DELU!"}};
    for (std::size_t c = 0; c < bed.columns.size(); ++c) {
        const std::vector<BedLocation>& column = bed.columns[c];
        for (std::size_t r = 0; r < column.size(); ++r) {
            const BedLocation& location = column[r];
            // An empty location needs no definition, but the loop over column 1 below still gives
            // it a position line.
            if (IsNoPlate(location.plateName)) continue;
            // Throwing here drops the lines collected so far, so the caller never receives part of
            // a tray definition.
            if (!location.plate) throw RefusedText(PlateNotOpenedText(location.plateName));
            // The same plate directly above in the column was defined with it.
            if (r > 0 && column[r - 1].plateName == location.plateName) continue;
            lines.push_back({TrayLineKind::PlateDefinition, PlateDefinitionLine(*location.plate)});
        }
    }
    // Calling front() on a bed without columns would be undefined; such a bed yields just the
    // clearing line.
    if (!bed.columns.empty()) {
        int positionNumber = 1;
        // The row is a signed int so that the countdown can end below 1. With three rows, row 3
        // gets position 1 and row 1 gets position 3; a column without rows adds nothing.
        for (int row = static_cast<int>(bed.columns.front().size()); row >= 1; --row)
            lines.push_back({TrayLineKind::PlatePosition, PlatePositionLine(bed, 1, row, positionNumber++)});
    }
    return lines;
}

}  // namespace ri1100::autosampler
