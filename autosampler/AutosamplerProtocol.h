// The autosampler's command lines, the reading of its replies and the conversion of vial references to
// tray positions, as plain text functions with no I/O: the driver (HP1100AutoSampler.cpp) gathers the
// method, settings and tray values, sends the lines in order and waits between them.
//
// Vial references, plate names and module identifications come from outside (sample lists, tray files,
// the modules themselves) and end up inside command lines. Text that could change a command (';', '!',
// quote marks, control characters) is refused with RefusedText before a line is built, so nothing of it
// is sent.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ri1100::autosampler {

// Input that cannot be sent to the autosampler, or a plate that could not be read. what() is the exact
// operator text; the driver raises it as a communication failure with code -1.
class RefusedText : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr const char* kInvalidVialReference = "Invalid vial reference.\n";
inline constexpr const char* kBedNotOpened = "Failed to open specified bed layout.\n";
// "Failed to open plate: 40 Vials Plate.\n"
std::string PlateNotOpenedText(std::string_view plateName);

// False for text holding ';', '!', a quote mark or a control character: pasted into a command line it
// would end the command, start another or break a quoted field.
bool IsSendableText(std::string_view text);

// --- Autosampler types --------------------------------------------------------------------------------

// The downloads of a method, in the order they are sent.
enum class Download { InjectorParameters, Wash, MicroParameters, InitialConditions };

// What the autosampler type recorded at identification (0 to 4) decides.
struct SamplerType {
    int type;
    bool trayPositions;  // vials are tray positions (";APOS"); the injector parameters and wash go down too
    bool microSpeeds;    // draw and eject speeds as "UDSP"/"UESP"; the "MPRM" line goes down too
    std::span<const Download> downloads;
};

// Any type outside 0 to 4 is treated as type 0: a plain vial number and the initial conditions only.
const SamplerType& SamplerTypeOf(int type);

// --- Run control and status -----------------------------------------------------------------------------

inline constexpr const char* kStatusQuery = "STAT?;ACT:NRDY?!";
inline constexpr const char* kTemperatureQuery = "ACT:TEMP?";
inline constexpr const char* kStartCommand = "STRT";
inline constexpr const char* kStopCommand = "STOP";
inline constexpr const char* kResetCommand = "RSET";

// The run word of a status reply. "POSTRUN" and "PRERUN" both contain "RUN"; the longer words win.
enum class RunWord { None, PreRun, Run, PostRun };

struct StatusReply {
    RunWord runWord = RunWord::None;
    // "NO_ANALYSIS", or "RUN" without "PRERUN" (a plain run or a post-run): the injection that was
    // started has gone on to its run, or there is none.
    bool injectionOver = false;
    bool ready = false;    // " READY" with its leading blank, so "NOT_READY" alone is not ready
    bool noError = false;  // "NO_ERROR"
    // The number after the first "ACT:NRDY "; absent without that keyword.
    std::optional<int> notReadyWord;
};

// nullopt for an empty reply: the module did not answer.
std::optional<StatusReply> ParseStatusReply(std::string_view reply);

// The sample thermostat's temperature from the reply to kTemperatureQuery ("RA 0000 ACT:TEMP 4.0" gives
// 4). nullopt when the reply has no "ACT:TEMP" followed by a number, so a missing or cut answer never
// reads as 0 °C.
std::optional<float> SampleTemperatureFromReply(std::string_view reply);

// --- Method downloads -------------------------------------------------------------------------------------

// The method's three sampler sections, as the downloads read them.
struct SamplerMethod {
    // Initial conditions.
    long vialNumber = 1;       // vial of a plain-vial sampler
    float drawSpeed = 200.0f;  // µl/min, sent with the fraction cut off
    float injectionVolumeUl = 1.0f;
    float nextInjectionVolumeUl = 0.0f;  // overlapped injection
    int ejectSpeed = 200;                // µl/min
    float injectionPosition = 0.0f;      // needle height offset, mm
    float stopTimeMin = 0.0f;
    float sampleTemperatureC = 4.0f;  // sent with the fraction cut off
    int thermostatPower = 0;          // nonzero: thermostat on, and the temperature is sent
    std::string vialReference;        // vial of a tray-position sampler
    std::string nextVialReference;    // next sample's vial (overlapped injection); empty: none

    // Injector parameters.
    int injectionMode = 0;  // 1: program from the method (-5 without program wash), 2: from the settings, else -4
    int bypass = 0;
    int overlapEnabled = 0;
    int overlapTimeGiven = 0;
    float overlapTimeMin = 0.0f;
    float wtadValue = 0.0f;
    float sfofValue = 0.0f;
    float mprmValues[3] = {0.0f, 0.0f, 0.0f};

    // Needle wash.
    int washValue1 = 0;  // nonzero: the wash vial is sent
    std::string washVialReference;
    int washValue2 = 0;
    int washValue3 = 0;
    int programWashEnabled = 0;  // nonzero: the injector program carries the washes instead of "WSPA"
    int preDrawWashValue1 = 0;
    std::string preDrawWashVialReference;
    int preDrawWashValue2 = 0;
    int preDrawWashValue3 = 0;
};

// What the downloads take from the settings store and from the module identification.
struct DownloadSettings {
    bool temperatureControlled = false;  // the autosampler has a sample thermostat
    int nrmd = 2;                        // "Cooled Sampler NRMD": 0 or 1 is sent, other values nothing
    int userDefinedProgram = 33;         // injector program of injection mode 2; 0 selects none
    std::string pumpProductNumber;       // of the pump found at initialisation, "G1311A"
    std::string pumpSerial;              // its serial, "DE10000001"
};

// The serial in a module's identification text: its first blank-separated word ("DE10000001 A.06.10
// quaternary pump" gives "DE10000001").
std::string SerialFromModuleInfo(std::string_view moduleInfo);

// Turns a vial reference into its tray position text (normally VialPosition over the current bed). It
// throws when the reference cannot be used; a line whose reference fails is not built at all.
using PositionOf = std::function<std::string(const std::string& vialReference)>;

// Type 2: "DSPD 199;ESPD 200;IPOS 0.0;IVOL 5.0;APOS 1,1,5,1;STPT 10.00;THRM:PWR 1;NRMD 1;TEMP 4!"
// Type 0: "DSPD 199;ESPD 200;IPOS 0.0;IVOL 5.0;VIAL 12;STPT 10.00!" (no thermostat)
// Type 3: "UDSP 199;UESP 200;..." The thermostat part comes only with temperatureControlled.
std::string InitialConditionsLine(int type, const SamplerMethod& method, const DownloadSettings& settings,
                                  const PositionOf& position);

// Type 3: "MPRM 0.50,1.25!" (the first two MPRM values).
std::string MicroParametersLine(const SamplerMethod& method);

// The injector program of injection mode 1 with program wash:
// "COSY:NEW 1,1;COSY:ISEQ 1, 'WEQT';COSY:ISEQ 1, 'WASH 1,2,3,0.0,1,1,9,1';COSY:ISEQ 1, 'DRAW 5.0,199,0'"
// ";COSY:ISEQ 1, 'WEQT';COSY:ISEQ 1, 'WASH 4,5,6,0.0,1,1,10,1';IPRG 1"
// (the first two steps only when program wash is enabled).
std::string InjectorProgram(const SamplerMethod& method, const PositionOf& position);

// Types 2 and 4: "IPRG -4;VCFG "G1311A:DE10000001";OVLP 1,2,0.50;NAPS 1,1,6,1;NVOL 2.5;VBYP 0;WTAD 0.00;"
// "MPRM 0.00,0.00,0.00;SFOF 0.00!". Injection mode 2 with program 0 sends no "IPRG": the line then
// begins ";VCFG". Throws RefusedText for a pump identification that cannot be sent.
std::string InjectorParametersLine(int type, const SamplerMethod& method, const DownloadSettings& settings,
                                   const PositionOf& position);

// "WSPA 1,2,3;WPOS 1,1,9,1!" ("WPOS" only with wash value 1 nonzero); nullopt with program wash enabled,
// where the injector program carries the wash.
std::optional<std::string> WashLine(const SamplerMethod& method, const PositionOf& position);

// The next sample of a sample list, for overlapped injection.
struct NextSample {
    std::string vialReference;
    float injectionVolumeUl = 0.0f;
};

// The plain vial number of a vial text: its leading digits (after leading blanks), 0 when it does not
// begin with a digit.
long VialNumberFromText(std::string_view vial);

// Fills in the sample to inject: its volume; on a tray-position sampler its vial reference, and with
// overlapped injection the next sample when there is one (else the method's next sample stays); on the
// other types the vial number read from the vial text.
void ApplySample(SamplerMethod& method, int type, const std::string& vial, float volumeUl,
                 const std::optional<NextSample>& next);

// --- Vial references and tray definition ---------------------------------------------------------------

// One plate definition; lengths in tenths of a millimetre.
struct PlateGeometry {
    std::string name;
    double rows = 0, columns = 0;
    double numberingByColumns = 0, serpentineNumbering = 0, geometryFlagC = 0;  // flag C: a vial tray's layout
    double xDimension = 0, yDimension = 0, zDimension = 0;
    double topLeftVialXOffset = 0, topLeftVialYOffset = 0;
    double vialSpacingRows = 0, vialSpacingColumns = 0;
    double vialDepth = 0, vialDiameter = 0, offsetLength = 0;
    int firstVialPosition = 1;  // corner of vessel 1: 2 turns the columns, 3 the rows, 4 both
    float volumeUl = 0.0f;
    int isVialTray = 0;
};

// One plate location of the bed.
struct BedLocation {
    // As the bed holds it; empty or "No Plate": nothing stands here.
    std::string plateName;
    // The plate of that name; absent where it could not be read (a plate is then "not opened").
    std::optional<PlateGeometry> plate;
    int xPos = 0, yPos = 0;  // bed position of the location, 0.1 mm
};

struct TrayBed {
    int numberOfPlates = 0;  // the bed's plate count, as its rack file records it
    // columns[c - 1][r - 1]: bed column c, row r, each column down to its number of rows.
    std::vector<std::vector<BedLocation>> columns;

    // The location, or null outside the bed.
    const BedLocation* At(int column, int row) const;
};

// True where no plate stands: an empty (or blank) name, or "No Plate".
bool IsNoPlate(std::string_view plateName);

// "a,b:vessel", or "vessel" alone for location 1,1.
struct VialReference {
    int column = 1;
    int row = 1;
    std::string vessel;  // a vessel number "17" or a row and column pair "B,3"
};

// nullopt when the location part is malformed; the vessel is checked against its plate later.
std::optional<VialReference> ParseVialReference(std::string_view reference);

// The tray position of a vial: plate position and row and column of the vessel, "1,1,5,1" for vessel 5
// of a 10-row vial tray numbered by columns on a one-plate bed. Throws RefusedText with
// kInvalidVialReference + "Vial ref. " + the reference as passed for a reference that is malformed,
// unsafe, outside the bed's plate positions, on a location without a plate, or outside its plate; and
// with PlateNotOpenedText when the location's plate could not be read.
std::string VialPosition(std::string_view reference, const TrayBed& bed);

// Trimmed, cut to 24 characters when 25 or longer, then every blank removed: " My  Plate " gives
// "MyPlate".
std::string InstrumentPlateName(std::string_view name);

// "DFUX "Agilent96WellPlate",127.70,85.60,11.30,14.40,9.00,9.00,0.00,8,12,3,8.50,14.30,11.20,500.00,1"
// ("DEFU" and no trailing ",1" for a vial tray). No closing "!". Throws RefusedText for a plate name that
// cannot be sent.
std::string PlateDefinitionLine(const PlateGeometry& plate);

// Position `positionNumber` (from 1) for the location at column, row: on a three-plate bed
// "STUX 1,1,"Agilent96WellPlate",1,3,4.00,88.00,1" for positions 1 and 2 ("SETU 1,3,..." without the
// trailing ",1" after them); otherwise "SETU 1,1,"40VialsPlate",1,3,0,0". No closing "!". Throws
// RefusedText for a plate name that cannot be sent.
std::string PlatePositionLine(const TrayBed& bed, int column, int row, int positionNumber);

enum class TrayLineKind { Clear, PlateDefinition, PlatePosition };

struct TrayLine {
    TrayLineKind kind;
    std::string text;
};

// Every line that defines the bed in the autosampler, in order: "USET; DELU!"; a definition for each
// plate location, column by column from row 1, except where the same plate stands directly above in the
// column; then a position line for every row of column 1, from its last row up, numbered from 1. All
// lines are built before any is returned, so a refused plate name or an unreadable plate leaves nothing
// to send.
std::vector<TrayLine> TrayDefinitionLines(const TrayBed& bed);

}  // namespace ri1100::autosampler
