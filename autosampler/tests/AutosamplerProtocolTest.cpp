/*
 * Checks the autosampler's text protocol without an instrument: replies are parsed, methods become
 * download lines, vial references become tray positions, and beds become definition lines. Small
 * helpers copy built-in plates into PlateGeometry values and wrap them into beds, while one
 * example method is altered case by case. The download functions receive the position conversion
 * as a callback, so a refused reference passes straight through them to the test. Expected lines
 * are compared character for character, which makes separators, decimals and order part of what is
 * fixed here. Refusals are compared by the full text of the thrown RefusedText.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "autosampler/AutosamplerProtocol.h"
#include "tray/PlateControl.h"

using namespace ri1100::autosampler;

namespace {

// A built-in plate definition as the driver reads it from the plate control.
PlateGeometry BuiltInPlate(const char* name) {
    const CHP1100PlateControl::Definition* d = CHP1100PlateControl::FindDefinition(name);
    EXPECT_NE(d, nullptr) << name;
    // EXPECT_NE records the failure but carries on, and ASSERT_NE cannot be used in a function
    // that returns a value. This return keeps the null pointer from being read below; the test
    // goes on with a default plate and is already marked as failed.
    if (d == nullptr) return {};
    PlateGeometry plate;
    plate.name = d->name;
    plate.rows = d->rows;
    plate.columns = d->columns;
    plate.numberingByColumns = d->numberingByColumns;
    plate.serpentineNumbering = d->serpentineNumbering;
    plate.geometryFlagC = d->geometryFlagC;
    plate.xDimension = d->xDimension;
    plate.yDimension = d->yDimension;
    plate.zDimension = d->zDimension;
    plate.topLeftVialXOffset = d->topLeftVialXOffset;
    plate.topLeftVialYOffset = d->topLeftVialYOffset;
    plate.vialSpacingRows = d->vialSpacingRows;
    plate.vialSpacingColumns = d->vialSpacingColumns;
    plate.vialDepth = d->vialDepth;
    plate.vialDiameter = d->vialDiameter;
    plate.offsetLength = d->offsetLength;
    plate.firstVialPosition = d->firstVialPosition;
    plate.volumeUl = d->volume;
    plate.isVialTray = d->isVialTray;
    return plate;
}

// The location takes its name from the plate, so name and geometry agree. Tests that need them to
// differ, or need a location without geometry, build a BedLocation directly. The offsets are in
// tenths of what the position lines print: 880 is sent as 88.00.
BedLocation At(const PlateGeometry& plate, int x = 0, int y = 0) { return {plate.name, plate, x, y}; }

// The braces nest as number of plates, then columns, then the locations of a column. Here that is
// one column with one location, which a reference names as "1,1".
TrayBed OneTray(const PlateGeometry& plate) { return {1, {{At(plate)}}}; }

// The built-in beds: two 40-vial trays side by side; two 96-well plates in column 1 beside a 10-vial tray.
TrayBed TwoTrays() {
    const PlateGeometry tray = BuiltInPlate("40 Vials Plate");
    // Two columns of one location each, so the second tray is "2,1" in a reference, not "1,2".
    return {2, {{At(tray, 0, 0)}, {At(tray, 770, 0)}}};
}

TrayBed ThreePlates() {
    const PlateGeometry wells = BuiltInPlate("Agilent 96 Well Plate");
    // Column 1 holds two locations and column 2 one. The order within column 1 matters: the
    // instrument counts it from the last location up, so the plate at y 880 gets position 1 and
    // the one at y 10 gets position 2.
    return {3, {{At(wells, 40, 10), At(wells, 40, 880)}, {At(BuiltInPlate("10 Vials Plate"), 1320, 0)}}};
}

// The reference is repeated unchanged, even when it is empty or holds a line break, so the
// expected text must not be trimmed.
std::string InvalidText(const std::string& reference) { return "Invalid vial reference.\nVial ref. " + reference; }

// The text of the RefusedText that `call` throws, or "<none>".
std::string RefusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const RefusedText& refused) {
        return refused.what();
    }
    return "<none>";
}

// --- Status -------------------------------------------------------------------------------------------------

TEST(AutosamplerStatus, RunWordsReadinessErrorsAndTheNotReadyWord) {
    struct Case {
        const char* reply;
        RunWord run;
        // True for RUN, POSTRUN and NO_ANALYSIS, false for PRERUN and IDLE. It cannot be derived
        // from the run word alone: NO_ANALYSIS and IDLE both give RunWord::None but differ here.
        bool over;
        bool ready;
        // Needs the word NO_ERROR in the reply. A truncated reply that lacks it counts as not free
        // of errors.
        bool noError;
        // Empty when the reply has no "ACT:NRDY " part. With that part but no readable number the
        // value is 0, and a number too large for an int becomes INT_MAX.
        std::optional<int> word;
    };
    // PRERUN and POSTRUN both contain the letters RUN, so these rows also fix that the longer
    // words are told apart from a plain RUN.
    const Case cases[] = {
        {"RA 0000 STAT PRERUN, READY, NO_ERROR;ACT:NRDY 0", RunWord::PreRun, false, true, true, 0},
        {"RA 0000 STAT RUN, NOT_READY, NO_ERROR;ACT:NRDY 512", RunWord::Run, true, false, true, 512},
        {"RA 0000 STAT POSTRUN, READY, ERROR;ACT:NRDY 0", RunWord::PostRun, true, true, false, 0},
        {"RA 0000 STAT NO_ANALYSIS, NOT_READY, NO_ERROR;ACT:NRDY 65536", RunWord::None, true, false, true, 65536},
        {"RA 0000 STAT IDLE, READY, NO_ERROR", RunWord::None, false, true, true, std::nullopt},
        // " READY" anywhere makes the module ready; without its blank it does not.
        {"RA 0000 STAT NOT_READY, READY", RunWord::None, false, true, false, std::nullopt},
        {"RA 0000 STAT IDLE,READY", RunWord::None, false, false, false, std::nullopt},
        // Truncated and garbled replies.
        {"RA 0000 STAT RUN, REA", RunWord::Run, true, false, false, std::nullopt},
        {"RA 0000 STAT IDLE;ACT:NRDY ", RunWord::None, false, false, false, 0},
        {"RA 0000 ACT:NRDY 99999999999999", RunWord::None, false, false, false, INT_MAX},
        {"ACT:NRDY x", RunWord::None, false, false, false, 0},
        {"\x01\xff\x7fRA", RunWord::None, false, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::optional<StatusReply> status = ParseStatusReply(c.reply);
        // ASSERT rather than EXPECT, because the lines below dereference the optional. A failure
        // here ends the whole test, not just this row.
        ASSERT_TRUE(status);
        EXPECT_EQ(status->runWord, c.run);
        EXPECT_EQ(status->injectionOver, c.over);
        EXPECT_EQ(status->ready, c.ready);
        EXPECT_EQ(status->noError, c.noError);
        EXPECT_EQ(status->notReadyWord, c.word);
    }
    // The empty reply gives no status at all, unlike the garbled bytes above, which give one with
    // nothing recognised in it.
    EXPECT_FALSE(ParseStatusReply(""));
}

TEST(AutosamplerStatus, SampleTemperatureOnlyFromAReplyThatCarriesOne) {
    EXPECT_EQ(SampleTemperatureFromReply("RA 0000 ACT:TEMP 4.0"), 4.0f);
    EXPECT_EQ(SampleTemperatureFromReply("RA 0000 ACT:TEMP -2.5"), -2.5f);
    // A number beyond the range of float is dropped instead of being reported as infinity.
    EXPECT_EQ(SampleTemperatureFromReply("RA 0000 ACT:TEMP 1e999"), std::nullopt);
    // Both the tag and a number after it are needed: the last reply has a number without the tag,
    // the others lack the number or are cut inside the tag.
    for (const char* reply : {"", "RA 0000 ACT:TEMP", "RA 0000 ACT:TEMP abc", "RA 0000 ACT:TE", "RA 0000 4.0"})
        EXPECT_EQ(SampleTemperatureFromReply(reply), std::nullopt) << reply;
}

// --- Method downloads -------------------------------------------------------------------------------------

SamplerMethod ExampleMethod() {
    // The base that the download cases change. Most of its values differ from one another, so a
    // field written in the wrong place shows up in the compared line. injectionMode and the
    // overlap fields keep their defaults, which the cases rely on.
    SamplerMethod method;
    method.vialNumber = 12;
    // Sent as 199: speeds are cut to whole numbers, not rounded.
    method.drawSpeed = 199.9f;
    method.ejectSpeed = 150;
    method.injectionPosition = 1.5f;
    method.injectionVolumeUl = 5.0f;
    method.stopTimeMin = 10.0f;
    method.sampleTemperatureC = 4.7f;
    method.thermostatPower = 1;
    method.vialReference = "5";
    method.wtadValue = 0.25f;
    method.sfofValue = 0.5f;
    method.mprmValues[0] = 1.0f;
    method.mprmValues[1] = 2.0f;
    method.mprmValues[2] = 3.0f;
    method.washValue1 = 4;
    method.washValue2 = 5;
    method.washValue3 = 6;
    method.washVialReference = "10";
    method.preDrawWashValue1 = 1;
    method.preDrawWashValue2 = 2;
    method.preDrawWashValue3 = 3;
    method.preDrawWashVialReference = "9";
    return method;
}

DownloadSettings PumpFound() {
    DownloadSettings settings;
    settings.pumpProductNumber = "G1311A";
    settings.pumpSerial = "DE10000001";
    return settings;
}

// Positions on a one-plate bed holding the 100-vial tray: vessel n of column 1 is "1,1,n,1".
const PositionOf kOnTray = [](const std::string& reference) {
    // The bed is built on each call, not when this constant is initialised, so the plate
    // definitions need not exist before static initialisation reaches this file. A reference the
    // tray cannot hold throws from here.
    return VialPosition(reference, OneTray(BuiltInPlate("100 Vials Plate")));
};

TEST(AutosamplerDownloads, EachTypeSendsItsDownloadsInOrder) {
    using D = Download;
    const std::vector<D> plain = {D::InitialConditions};
    const std::vector<D> tray = {D::InjectorParameters, D::Wash, D::InitialConditions};
    const std::vector<D> micro = {D::MicroParameters, D::InitialConditions};
    // Types 5 and -1 stand for values outside the known range and fall back to the single download
    // of types 0 and 1.
    const std::pair<int, std::vector<D>> cases[] = {{0, plain}, {1, plain}, {2, tray},  {3, micro},
                                                    {4, tray},  {5, plain}, {-1, plain}};
    for (const auto& [type, downloads] : cases) {
        // std::span has no equality operator, so its elements are copied into a vector for the
        // comparison.
        const std::span<const D> actual = SamplerTypeOf(type).downloads;
        EXPECT_EQ(std::vector<D>(actual.begin(), actual.end()), downloads) << "type " << type;
    }
}

// Types 0, 1 and 3 send the plain vial number as VIAL, whereas 2 and 4 send the converted vial
// reference as APOS. Type 3 also uses its own words for the two speeds. The THRM part depends on
// temperatureControlled, not on the type.
TEST(AutosamplerDownloads, InitialConditionsPerTypeAndThermostat) {
    struct Case {
        int type;
        bool temperatureControlled;
        // Sent as NRMD when it is 0 or 1. The value 2 leaves the command out, as the first
        // thermostat row of type 1 shows.
        int nrmd;
        // With power 0 the line still carries PWR 0 but no TEMP.
        int thermostatPower;
        // Cut toward zero when sent: 4.7 gives TEMP 4 and -4.7 gives TEMP -4, where rounding down
        // would give -5.
        float temperature;
        const char* line;
    };
    const Case cases[] = {
        {0, false, 2, 1, 4.7f, "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00!"},
        {3, false, 2, 1, 4.7f, "UDSP 199;UESP 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00!"},
        {2, false, 1, 1, 4.7f, "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;APOS 1,1,5,1;STPT 10.00!"},
        {2, true, 1, 1, 4.7f, "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;APOS 1,1,5,1;STPT 10.00;THRM:PWR 1;NRMD 1;TEMP 4!"},
        {4, true, 0, 1, -4.7f,
         "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;APOS 1,1,5,1;STPT 10.00;THRM:PWR 1;NRMD 0;TEMP -4!"},
        {1, true, 2, 1, 4.7f, "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00;THRM:PWR 1;TEMP 4!"},
        {1, true, 1, 0, 4.7f, "DSPD 199;ESPD 150;IPOS 1.5;IVOL 5.0;VIAL 12;STPT 10.00;THRM:PWR 0;NRMD 1!"},
    };
    for (const Case& c : cases) {
        SamplerMethod method = ExampleMethod();
        method.thermostatPower = c.thermostatPower;
        method.sampleTemperatureC = c.temperature;
        DownloadSettings settings;
        settings.temperatureControlled = c.temperatureControlled;
        settings.nrmd = c.nrmd;
        EXPECT_EQ(InitialConditionsLine(c.type, method, settings, kOnTray), c.line);
    }
}

TEST(AutosamplerDownloads, InjectorParametersByModeAndOverlap) {
    // The same end for every type and mode, since no case below touches the fields it is made
    // from.
    const std::string tail = ";VBYP 0;WTAD 0.25;MPRM 1.00,2.00,3.00;SFOF 0.50!";
    // Sent for types 2 and 4 but not for type 3, even though the settings hold a pump in each
    // case.
    const std::string pump = ";VCFG \"G1311A:DE10000001\"";
    struct Case {
        int type;
        // Edits a fresh method and fresh settings before the line is built, so a change does not
        // carry over to the next row.
        std::function<void(SamplerMethod&, DownloadSettings&)> change;
        std::string line;
    };
    // Mode 0 selects program -4, mode 1 program -5, and mode 2 the number in userDefinedProgram,
    // which is 33 unless a case sets it.
    const Case cases[] = {
        {2, [](SamplerMethod&, DownloadSettings&) {}, "IPRG -4" + pump + ";OVLP 0,1,0.0" + tail},
        {2, [](SamplerMethod& m, DownloadSettings&) { m.injectionMode = 1; },
         "IPRG -5" + pump + ";OVLP 0,1,0.0" + tail},
        {4, [](SamplerMethod& m, DownloadSettings&) { m.injectionMode = 2; },
         "IPRG 33" + pump + ";OVLP 0,1,0.0" + tail},
        // Program 0 selects none: the line begins with the next command's separator.
        {2,
         [](SamplerMethod& m, DownloadSettings& s) {
             m.injectionMode = 2;
             s.userDefinedProgram = 0;
         },
         pump + ";OVLP 0,1,0.0" + tail},
        // Overlap without a next sample, with and without an overlap time.
        {2, [](SamplerMethod& m, DownloadSettings&) { m.overlapEnabled = 1; },
         "IPRG -4" + pump + ";OVLP 1,1,0.0" + tail},
        {2,
         [](SamplerMethod& m, DownloadSettings&) {
             m.overlapEnabled = 1;
             // A given time turns the second OVLP field from 1 to 2, and the time is then printed
             // with two decimals, 0.50. Without it the fixed text 0.0 is sent.
             m.overlapTimeGiven = 1;
             m.overlapTimeMin = 0.5f;
         },
         "IPRG -4" + pump + ";OVLP 1,2,0.50" + tail},
        {2,
         [](SamplerMethod& m, DownloadSettings&) {
             m.overlapEnabled = 1;
             // Goes through the same callback as the sample's own vial, so "6" becomes NAPS
             // 1,1,6,1.
             m.nextVialReference = "6";
             m.nextInjectionVolumeUl = 2.5f;
         },
         "IPRG -4" + pump + ";OVLP 1,1,0.0;NAPS 1,1,6,1;NVOL 2.5" + tail},
        // The next sample goes with overlapped injection only.
        {2, [](SamplerMethod& m, DownloadSettings&) { m.nextVialReference = "6"; },
         "IPRG -4" + pump + ";OVLP 0,1,0.0" + tail},
        {3, [](SamplerMethod&, DownloadSettings&) {}, "IPRG -4;OVLP 0,1,0.0" + tail},
    };
    for (const Case& c : cases) {
        SamplerMethod method = ExampleMethod();
        DownloadSettings settings = PumpFound();
        c.change(method, settings);
        EXPECT_EQ(InjectorParametersLine(c.type, method, settings, kOnTray), c.line);
    }
}

TEST(AutosamplerDownloads, ProgramWashTravelsInTheInjectorProgramInsteadOfWspa) {
    SamplerMethod method = ExampleMethod();
    method.injectionMode = 1;
    method.programWashEnabled = 1;
    // The order of steps is the point here: the pre-draw wash in vial 9, then the draw, then the
    // wash in vial 10. Each wash has a WEQT step before it, and the closing IPRG 1 selects the
    // program just written.
    const std::string program =
        "COSY:NEW 1,1;COSY:ISEQ 1, 'WEQT';COSY:ISEQ 1, 'WASH 1,2,3,1.5,1,1,9,1';COSY:ISEQ 1, 'DRAW 5.0,199,0'"
        ";COSY:ISEQ 1, 'WEQT';COSY:ISEQ 1, 'WASH 4,5,6,1.5,1,1,10,1';IPRG 1";
    EXPECT_EQ(InjectorProgram(method, kOnTray), program);
    EXPECT_EQ(InjectorParametersLine(2, method, PumpFound(), kOnTray),
              program + ";VCFG \"G1311A:DE10000001\";OVLP 0,1,0.0;VBYP 0;WTAD 0.25;MPRM 1.00,2.00,3.00;SFOF 0.50!");
    // The wash is already part of the program, so no separate line is sent; sending both would
    // wash twice.
    EXPECT_EQ(WashLine(method, kOnTray), std::nullopt);

    // Without the flag the program loses its pre-draw wash and starts with the draw, and the wash
    // has a line of its own again.
    method.programWashEnabled = 0;
    EXPECT_EQ(InjectorProgram(method, kOnTray),
              "COSY:NEW 1,1;COSY:ISEQ 1, 'DRAW 5.0,199,0';COSY:ISEQ 1, 'WEQT';COSY:ISEQ 1, 'WASH 4,5,6,1.5,1,1,10,1'"
              ";IPRG 1");
    EXPECT_EQ(WashLine(method, kOnTray), "WSPA 4,5,6;WPOS 1,1,10,1!");
    // A first wash value of 0 drops WPOS, so the wash vial is not sent; the other two values still
    // are.
    method.washValue1 = 0;
    EXPECT_EQ(WashLine(method, kOnTray), "WSPA 0,5,6!");
    // Only the first two of the three MPRM values travel in this line; the injector parameters
    // carry all three.
    EXPECT_EQ(MicroParametersLine(method), "MPRM 1.00,2.00!");
}

TEST(AutosamplerDownloads, AnUnusableReferenceOrPumpIdentificationLeavesNoLine) {
    SamplerMethod method = ExampleMethod();
    // One past the last vial of the 100-vial tray. The refusal comes from the callback, and the
    // line builder must let it through without returning a partial line.
    method.vialReference = "1,1:101";
    EXPECT_EQ(RefusalOf([&] { InitialConditionsLine(2, method, {}, kOnTray); }), InvalidText("1,1:101"));

    method = ExampleMethod();
    method.overlapEnabled = 1;
    // The semicolon separates commands, so pasting this text would add a second command to the
    // line. The overlap must be on, or the next reference is not converted at all.
    method.nextVialReference = "7;STRT";
    EXPECT_EQ(RefusalOf([&] { InjectorParametersLine(2, method, PumpFound(), kOnTray); }), InvalidText("7;STRT"));

    method = ExampleMethod();
    // The first wash value is still 4, so a wash position is needed and the empty reference is
    // refused.
    method.washVialReference = "";
    EXPECT_EQ(RefusalOf([&] { WashLine(method, kOnTray); }), InvalidText(""));

    DownloadSettings settings = PumpFound();
    // The quote would end the quoted text of VCFG early. The refusal names product number and
    // serial joined, as they would have been sent.
    settings.pumpSerial = "DE1\";RSET";
    EXPECT_EQ(RefusalOf([&] { InjectorParametersLine(2, ExampleMethod(), settings, kOnTray); }),
              "Invalid pump identification.\nPump G1311A:DE1\";RSET");
}

TEST(AutosamplerDownloads, SerialIsTheFirstWordOfTheModuleInfo) {
    EXPECT_EQ(SerialFromModuleInfo("DE10000001 A.06.10 quaternary pump"), "DE10000001");
    EXPECT_EQ(SerialFromModuleInfo("  DE10000001"), "DE10000001");
    EXPECT_EQ(SerialFromModuleInfo(""), "");
}

TEST(AutosamplerInjectionStart, TrayPositionSamplersTakeTheVialReferenceAndTheNextSample) {
    const NextSample next{"7", 3.0f};
    SamplerMethod method = ExampleMethod();
    method.overlapEnabled = 1;
    method.nextVialReference = "3";
    method.nextInjectionVolumeUl = 1.0f;

    SamplerMethod withNext = method;
    // Type 2 keeps the reference as text and leaves vialNumber at the method's 12. The next sample
    // replaces the method's own because overlap is on.
    ApplySample(withNext, 2, "1,1:5", 2.0f, next);
    EXPECT_EQ(withNext.vialReference, "1,1:5");
    EXPECT_EQ(withNext.injectionVolumeUl, 2.0f);
    EXPECT_EQ(withNext.nextVialReference, "7");
    EXPECT_EQ(withNext.nextInjectionVolumeUl, 3.0f);
    EXPECT_EQ(withNext.vialNumber, 12);

    SamplerMethod lastSample = method;  // no next sample: the method's stays
    ApplySample(lastSample, 4, "8", 2.0f, std::nullopt);
    EXPECT_EQ(lastSample.nextVialReference, "3");
    EXPECT_EQ(lastSample.nextInjectionVolumeUl, 1.0f);

    SamplerMethod noOverlap = ExampleMethod();
    // With overlap off the offered next sample is ignored, so the next reference stays empty.
    ApplySample(noOverlap, 2, "8", 2.0f, next);
    EXPECT_EQ(noOverlap.nextVialReference, "");

    SamplerMethod plain = method;
    // Type 0 reads the text as a number into vialNumber and leaves the method's vialReference at
    // "5".
    ApplySample(plain, 0, "21", 2.5f, next);
    EXPECT_EQ(plain.vialNumber, 21);
    EXPECT_EQ(plain.vialReference, "5");
    EXPECT_EQ(plain.injectionVolumeUl, 2.5f);
}

TEST(AutosamplerInjectionStart, PlainVialNumberFromTheVialText) {
    // Blanks before the number are skipped and reading stops at the first character that is not a
    // digit, so "1,1:5" gives 1. A sign counts as such a character and gives 0, and a number that
    // is too large is held at INT_MAX.
    const std::pair<const char*, long> cases[] = {{"12", 12}, {"12abc", 12}, {" 7", 7},
                                                  {"A1", 0},  {"", 0},       {"-3", 0},
                                                  {"+3", 0},  {"1,1:5", 1},  {"99999999999", INT_MAX}};
    for (const auto& [text, number] : cases) EXPECT_EQ(VialNumberFromText(text), number) << text;
}

// --- Vial positions ---------------------------------------------------------------------------------------

TEST(VialPositions, VesselNumbersLetterPairsAndPlatePositions) {
    // Serpentine numbering reverses every second line. With 4 columns, vial 5 starts row 2 at its
    // far end, column 4. Numbered by columns with 3 rows, vial 4 starts column 2 at the bottom,
    // row 3.
    PlateGeometry serpentine;
    serpentine.name = "Serpentine";
    serpentine.rows = 3;
    serpentine.columns = 4;
    serpentine.serpentineNumbering = 1;
    PlateGeometry serpentineByColumns = serpentine;
    serpentineByColumns.numberingByColumns = 1;

    struct Case {
        TrayBed bed;
        const char* reference;
        const char* position;
    };
    const TrayBed hundred = OneTray(BuiltInPlate("100 Vials Plate"));
    // The last two fields are row and column on the plate: with 10 rows, vial 15 is row 5 of
    // column 2. The first two are the location. With one or two plates they follow the reference,
    // but on the three-plate bed the first is always 1 and the second counts positions, so "2,1"
    // becomes 1,3. A bare number means location 1,1, and row letters may be lower case.
    const Case cases[] = {
        {hundred, "5", "1,1,5,1"},
        {hundred, "1,1:15", "1,1,5,2"},
        {hundred, "100", "1,1,10,10"},
        {hundred, "10", "1,1,10,1"},
        {OneTray(serpentine), "4", "1,1,1,4"},
        {OneTray(serpentine), "5", "1,1,2,4"},
        {OneTray(serpentineByColumns), "4", "1,1,3,2"},
        {TwoTrays(), "12", "1,1,2,2"},
        {TwoTrays(), "1,1:40", "1,1,10,4"},
        {TwoTrays(), "2,1:7", "2,1,7,1"},
        {ThreePlates(), "1,1:B,3", "1,2,2,3"},
        {ThreePlates(), "1,2:A,12", "1,1,1,12"},
        {ThreePlates(), "1,1:h,1", "1,2,8,1"},
        {ThreePlates(), "2,1:5", "1,3,5,1"},
    };
    for (const Case& c : cases) EXPECT_EQ(VialPosition(c.reference, c.bed), c.position) << c.reference;
}

TEST(VialPositions, FirstVialPositionTurnsTheNumbering) {
    // Vial 5 is row 5, column 1 when unturned. Corner 2 mirrors the column (11 - 1 = 10), corner 3
    // the row (11 - 5 = 6), and corner 4 both.
    const std::pair<int, const char*> corners[] = {{1, "1,1,5,1"}, {2, "1,1,5,10"}, {3, "1,1,6,1"}, {4, "1,1,6,10"}};
    for (const auto& [corner, position] : corners) {
        PlateGeometry tray = BuiltInPlate("100 Vials Plate");
        tray.firstVialPosition = corner;
        EXPECT_EQ(VialPosition("5", OneTray(tray)), position) << corner;
    }
    // On a three-plate bed only a vial tray is turned.
    TrayBed bed = ThreePlates();
    // Taken by reference so that the edits below reach the bed. Corner 3 then moves vial 1 of this
    // ten-row tray from row 1 to row 10.
    PlateGeometry& plate = *bed.columns[1][0].plate;
    plate.firstVialPosition = 3;
    EXPECT_EQ(VialPosition("2,1:1", bed), "1,3,10,1");
    plate.isVialTray = 0;
    EXPECT_EQ(VialPosition("2,1:1", bed), "1,3,1,1");
}

TEST(VialPositions, UnusableReferencesAreRefusedNamingTheReference) {
    struct Case {
        TrayBed bed;
        const char* reference;
    };
    PlateGeometry noRows = BuiltInPlate("100 Vials Plate");
    noRows.rows = 0;
    TrayBed fourPlates = ThreePlates();
    // The reference used with this bed is valid on the three-plate bed, so it is the plate count
    // alone that gets it refused.
    fourPlates.numberOfPlates = 4;
    const Case cases[] = {
        // Malformed location or vessel.
        {TwoTrays(), ""},
        {TwoTrays(), "x"},
        {TwoTrays(), "1:5"},
        {TwoTrays(), "5:1,1"},
        {TwoTrays(), "a,1:5"},
        {TwoTrays(), "1,b:5"},
        {TwoTrays(), "1,1:"},
        {TwoTrays(), "1,1:x5"},
        {TwoTrays(), "1,1:0"},
        // Outside the plate positions of the bed, or outside the plate.
        {TwoTrays(), "3,1:5"},
        {TwoTrays(), "1,2:5"},
        {ThreePlates(), "2,2:5"},
        {fourPlates, "1,1:B,3"},
        {TwoTrays(), "1,1:41"},
        {ThreePlates(), "1,1:I,3"},
        {ThreePlates(), "1,1:B,13"},
        {ThreePlates(), "1,1:B,0"},
        {ThreePlates(), "1,1:B,"},
        {ThreePlates(), "1,1:-1,3"},
        {OneTray(noRows), "5"},
        // Letter pairs on a vial tray, vessel numbers on a well plate.
        {TwoTrays(), "1,1:B,3"},
        {ThreePlates(), "1,1:5"},
        // No plate at the location.
        {TrayBed{1, {{BedLocation{}}}}, "5"},
        {TrayBed{1, {{BedLocation{"No Plate", BuiltInPlate("100 Vials Plate")}}}}, "5"},
        // Text that would change the command it is pasted into.
        {TwoTrays(), "5;STRT"},
        {TwoTrays(), "5!"},
        {TwoTrays(), "5\""},
        {TwoTrays(), "5'"},
        {TwoTrays(), "5\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RefusalOf([&] { VialPosition(c.reference, c.bed); }), InvalidText(c.reference)) << c.reference;

    // A named plate without geometry has a message of its own, because the reference is not at
    // fault. An empty name or "No Plate" is refused as an invalid reference instead, and "No
    // Plate" is so even with geometry present.
    const TrayBed unreadable{1, {{BedLocation{"Lost Plate", std::nullopt}}}};
    EXPECT_EQ(RefusalOf([&] { VialPosition("5", unreadable); }), "Failed to open plate: Lost Plate.\n");
}

// --- Plate names and tray definition -------------------------------------------------------------------

TEST(TrayDefinition, InstrumentPlateNamesAreTrimmedCutAndWithoutBlanks) {
    // The order is trim, cut to 24 characters, then remove blanks. In the 30-character name the
    // cut keeps two blanks among the first 24, so 22 letters remain; removing blanks first would
    // have left 24.
    const std::pair<const char*, const char*> cases[] = {
        {"  Agilent 96 Well Plate  ", "Agilent96WellPlate"},
        {"\tPlate\r\n", "Plate"},
        {"ABCDEFGHIJ KLMNOPQRST UVWXYZ01", "ABCDEFGHIJKLMNOPQRSTUV"},  // 30 characters: cut before blanks go
        {"ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"},      // 24: kept whole
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWX"},     // 25: cut
        {"", ""},
    };
    for (const auto& [name, cleaned] : cases) EXPECT_EQ(InstrumentPlateName(name), cleaned) << name;
}

TEST(TrayDefinition, BuiltInThreePlateBed) {
    const std::vector<std::string> expected = {
        "USET; DELU!",
        // Both 96-well plates of column 1 are one definition.
        "DFUX \"Agilent96WellPlate\",127.70,85.60,11.30,14.40,9.00,9.00,0.00,8,12,3,8.50,14.30,11.20,500.00,1",
        "DEFU \"10VialsPlate\",21.00,174.00,11.00,10.50,17.00,0.00,0.00,10,1,1,13.00,30.00,11.00,2000.00",
        // Column 1 only, from its last row up.
        "STUX 1,1,\"Agilent96WellPlate\",1,3,4.00,88.00,1",
        "STUX 1,2,\"Agilent96WellPlate\",1,3,4.00,1.00,1",
    };
    // Runs parallel to the expected texts, so a line added to one list must be added to the other.
    const std::vector<TrayLineKind> kinds = {TrayLineKind::Clear, TrayLineKind::PlateDefinition,
                                             TrayLineKind::PlateDefinition, TrayLineKind::PlatePosition,
                                             TrayLineKind::PlatePosition};
    const std::vector<TrayLine> lines = TrayDefinitionLines(ThreePlates());
    // The loop indexes both lists by the number of lines received, so a different count has to end
    // the test here.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, expected[i]);
        EXPECT_EQ(lines[i].kind, kinds[i]) << expected[i];
    }
    // Past the two front positions of a three-plate bed the line changes its word and loses its last field.
    EXPECT_EQ(PlatePositionLine(ThreePlates(), 2, 1, 3), "SETU 1,3,\"10VialsPlate\",1,3,132.00,0.00");
}

TEST(TrayDefinition, BuiltInTwoTrayBed) {
    // Expected twice, once per column, but followed by a position line for column 1 only. On this
    // bed the zero offsets are printed as plain 0,0, not with two decimals.
    const char* definition =
        "DEFU \"40VialsPlate\",75.50,184.00,15.00,8.50,17.00,18.50,8.00,10,4,1,13.00,37.00,13.00,2000.00";
    std::vector<std::string> texts;
    for (const TrayLine& line : TrayDefinitionLines(TwoTrays())) texts.push_back(line.text);
    // The same plate in another column is defined again.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"USET; DELU!", definition, definition, "SETU 1,1,\"40VialsPlate\",1,3,0,0"}));
}

TEST(TrayDefinition, LocationsWithoutAPlateAreNotDefinedButKeepTheirPosition) {
    const PlateGeometry tray = BuiltInPlate("40 Vials Plate");
    const PlateGeometry wells = BuiltInPlate("Agilent 96 Well Plate");
    // Column 1: an empty name, the tray, "No Plate", the tray again, the well plate, the well plate again.
    const TrayBed bed{
        2, {{BedLocation{}, At(tray), BedLocation{"No Plate", std::nullopt}, At(tray), At(wells), At(wells)}}};
    std::vector<std::string> texts;
    // Cut to 20 characters, which keeps the command word, the location and the start of the name,
    // so the dimensions are not compared here.
    for (const TrayLine& line : TrayDefinitionLines(bed)) texts.push_back(line.text.substr(0, 20));
    // Equal plates share a definition only when they are neighbours: the two well plates give one,
    // but the trays on either side of "No Plate" give two. Positions run from the last location
    // up, and those without a plate are still sent, under their own name or an empty one, so the
    // numbers after them do not shift.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "USET; DELU!", "DEFU \"40VialsPlate\",", "DEFU \"40VialsPlate\",", "DFUX \"Agilent96WellP",
                         "SETU 1,1,\"Agilent96W", "SETU 2,1,\"Agilent96W", "SETU 3,1,\"40VialsPla",
                         "SETU 4,1,\"NoPlate\",1", "SETU 5,1,\"40VialsPla", "SETU 6,1,\"\",1,3,0,0"}));
}

TEST(TrayDefinition, AnUnsendableOrUnreadablePlateLeavesNothingToSend) {
    PlateGeometry unsafe = BuiltInPlate("40 Vials Plate");
    // The quote would close the quoted name and the rest would be read as a further command.
    unsafe.name = "Tray\";DELU";
    const TrayBed unsafeBed{1, {{At(unsafe)}}};
    // The exception replaces the whole list, so not even the clearing line is returned and the
    // instrument's present definition would not be wiped halfway.
    EXPECT_EQ(RefusalOf([&] { TrayDefinitionLines(unsafeBed); }), "Invalid plate name.\nPlate Tray\";DELU");
    EXPECT_EQ(RefusalOf([&] { PlateDefinitionLine(unsafe); }), "Invalid plate name.\nPlate Tray\";DELU");

    // The unreadable plate is in column 2, which gets no position line, yet its definition is
    // still needed. The good plate in column 1 does not produce a partial list.
    const TrayBed unreadable{2, {{At(BuiltInPlate("40 Vials Plate"))}, {BedLocation{"Lost Plate", std::nullopt}}}};
    EXPECT_EQ(RefusalOf([&] { TrayDefinitionLines(unreadable); }), "Failed to open plate: Lost Plate.\n");
}

}  // namespace
