/*
 * Exercises method loading, validation, overlays, listings and field limits through the public
 * HP1100Method calls, with GoogleTest. Most cases start from a small valid TOML section, change
 * one piece of it with Replace, and compare the result or the exact place of the message. Expected
 * lines and columns therefore depend on the layout of the section constants and of the text that
 * GradientLine and EventLine build. Other tests load the example methods from the source tree and
 * rely on the values in them. Tests that need files or count message boxes use the MethodFileTest
 * fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/ExpRecord.h"
#include "host/method/FieldLimits.h"
#include "host/method/Method.h"
#include "host/testing/HostTestSupport.h"

namespace {

// Ends in a slash because the tests append bare file names. RI1100_SOURCE_DIR must be defined for
// this file as a string.
const std::string kExamples = std::string(RI1100_SOURCE_DIR) + "/examples/methods/";

const std::string kPump = ri1100::testing::kValidPumpSection;

const std::string kOven = R"([oven]
thermostat = true
left_temperature = 40.0
right_temperature = 35.5
)";

// stop_time_as_pump is false so that the section loads on its own; set to true it needs a [pump]
// table, which one malformed case relies on.
const std::string kPDA = R"([pda_detector]
start_wavelength = 200
end_wavelength = 400
interval = 2.0
store_spectra = true
peak_width = 0.1
stop_time_as_pump = false
stop_time = 5.0
prerun_balance = false
postrun_balance = false
spectrum_acquisition = true
)";

// Changes the first occurrence only. It throws when the text is absent, since a case would
// otherwise run on an unchanged fixture and test nothing.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture has no \"" + from + "\"");
    return text.replace(at, from.size(), to);
}

std::string Repeat(const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

// Builds one seven-line gradient entry: time is on its second line, percent_b on the fifth,
// percent_c on the sixth. Values are pasted as TOML text. The defaults keep C and D at 0 %, which
// suits the channels kPump enables.
std::string GradientLine(const char* time, const char* b = "40.0", const char* c = "0.0") {
    return std::string("[[pump.gradient]]\ntime = ") + time +
           "\nflow = 1.0\nupper_pressure_limit = 400\npercent_b = " + b + "\npercent_c = " + c + "\npercent_d = 0.0\n";
}

std::string EventLine(const char* time, const char* contacts = "[0, 0, 0, 0]", const char* valve = "1") {
    return std::string("[[events]]\ntime = ") + time + "\ncontacts = " + contacts + "\nvalve = " + valve + "\n";
}

// The number of the first line of a file that begins with `start`.
int LineOf(const std::string& path, const std::string& start) {
    std::ifstream in(path);
    std::string line;
    // Counting starts at 1 to match the line numbers in messages. rfind with position 0 tests the
    // prefix only and does not search the rest of the line.
    for (int number = 1; std::getline(in, line); ++number)
        if (line.rfind(start, 0) == 0) return number;
    // 0 cannot be a real line number, so a prefix that is not found makes the comparison in the
    // calling test fail.
    return 0;
}

// GoogleTest builds a new fixture object for each TEST_F, so the box counts in one test do not
// include those of another.
class MethodFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir_.File(name);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed to a loader. Binary mode keeps the line ends as written.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    const std::vector<ri1100::MessageBoxEvent>& Boxes() { return operator_.sink().boxes; }

    ri1100::testing::ScopedDataDirectory dir_{"method-test"};
    ri1100::testing::ScopedOperatorSink operator_;
};

TEST(MethodExamples, IsocraticExampleLoadsEverySection) {
    HP1100Method m;
    ASSERT_TRUE(m.GetMethodFromDiskFile(kExamples + "isocratic.HP1100.toml")) << m.LastError();
    ASSERT_TRUE(m.HasPump() && m.HasOven() && m.HasAutosampler() && m.HasUVDetector() && m.HasPDADetector());

    const PumpInitialCons& p = *m.GetPumpInitialCons();
    EXPECT_FLOAT_EQ(p.flow, 1.0f);
    EXPECT_EQ(p.upperPressureLimit, 400);
    EXPECT_FLOAT_EQ(p.compositionB, 40.0f);
    EXPECT_EQ(m.GetSolventChannels()->channelC, 0);
    // An isocratic method still has a gradient object, with no entries, because the pump section
    // exists.
    EXPECT_EQ(m.GetPumpGradient()->Count(), 0);
    EXPECT_FALSE(m.HasExternalEvents());
    // Events differ from the other sections: a loaded method without any gives an empty table, not
    // null. Only HasExternalEvents tells that none were set.
    ASSERT_NE(m.GetExternalEvents(), nullptr);
    EXPECT_EQ(m.GetExternalEvents()->Count(), 0);

    EXPECT_EQ(m.GetOven()->thermostat, 1);
    EXPECT_FLOAT_EQ(m.GetOven()->leftTemperature, 40.0f);
    EXPECT_FLOAT_EQ(m.GetSamplerInitialCons()->injectionVolume, 5.0f);
    EXPECT_EQ(m.GetSamplerInitialCons()->vialReference, "");
    EXPECT_EQ(m.GetUVDetector()->signal, 254);
    EXPECT_EQ(m.GetUVDetector()->responseTime, 2000);
    EXPECT_EQ(m.GetUVDetector()->zero, 5);
    EXPECT_EQ(m.GetPDADetector()->startWavelength, 200);
    EXPECT_EQ(m.GetPDADetector()->stopTimeAsPump, 1);
    // stopTimeAsPump is 1, so the detector takes over the pump's 10 minutes, which is also the run
    // length.
    EXPECT_FLOAT_EQ(m.GetPDAStopTime(), 10.0f);  // the pump's
    EXPECT_DOUBLE_EQ(m.GetRunLength(), 10.0);
}

TEST(MethodExamples, GradientExampleLoadsTimetablesAndSamplerProgram) {
    HP1100Method m;
    ASSERT_TRUE(m.GetMethodFromDiskFile(kExamples + "gradient.HP1100.toml")) << m.LastError();

    const PumpGradient& g = *m.GetPumpGradient();
    ASSERT_EQ(g.Count(), 4);
    EXPECT_FLOAT_EQ(g.TableEntry(1)->time, 15.0f);
    EXPECT_FLOAT_EQ(g.TableEntry(1)->compositionB, 95.0f);
    EXPECT_FLOAT_EQ(g.TableEntry(2)->flow, 1.2f);
    EXPECT_EQ(g.TableEntry(2)->upperPressureLimit, 380);
    // Four entries make 0 to 3 the valid indexes; one past the end and a negative index both give
    // null.
    EXPECT_EQ(g.TableEntry(4), nullptr);
    EXPECT_EQ(g.TableEntry(-1), nullptr);
    EXPECT_EQ(m.GetSolventChannels()->channelC, 1);
    EXPECT_EQ(m.GetPumpInitialCons()->solventValveB, 2);

    const ExternalEvents& e = *m.GetExternalEvents();
    ASSERT_EQ(e.Count(), 4);
    // A negative time is valid for an event; the oven listing test shows -1.0 printed as "at
    // once".
    EXPECT_LT(e.TableEntry(0)->time, 0.0f);
    EXPECT_EQ(e.TableEntry(1)->contacts[2], 1);
    EXPECT_EQ(e.TableEntry(2)->columnSwitchPosition, 2);
    EXPECT_EQ(e.TableEntry(4), nullptr);

    EXPECT_FLOAT_EQ(m.GetOven()->rightTemperature, 35.5f);
    // The copy holds its own strings and numbers, so the checks below read the copy and not the
    // method's section.
    const SamplerInitialCons sampler = *m.GetSamplerInitialCons();  // sections copy by value
    EXPECT_EQ(sampler.vialReference, "1,1:A,1");
    EXPECT_EQ(sampler.thermostatPower, 1);
    EXPECT_EQ(m.GetSamplerInjectorParams()->injectionMode, 1);
    EXPECT_FLOAT_EQ(m.GetSamplerInjectorParams()->overlapTime, 18.5f);
    EXPECT_EQ(m.GetSamplerWash()->programWashEnabled, 1);
    EXPECT_EQ(m.GetSamplerWash()->preDrawWashVialReference, "1,1:H,11");
    EXPECT_EQ(m.GetUVDetector()->responseTime, 500);
    EXPECT_EQ(m.GetPDADetector()->postRunBalance, 1);
    // The detector's own 18 minutes and the run length of 20 differ on purpose here, so mixing up
    // the two would show.
    EXPECT_FLOAT_EQ(m.GetPDAStopTime(), 18.0f);  // its own
    EXPECT_DOUBLE_EQ(m.GetRunLength(), 20.0);
    EXPECT_EQ(HP1100Method::Validate(kExamples + "gradient.HP1100.toml"), "");
}

// A method may set just one module. Getters for the others return null, which callers have to
// check, and the run length is 0 without a pump.
TEST(MethodSections, MissingTablesLeaveTheirModulesWithoutASection) {
    HP1100Method m;
    ASSERT_TRUE(m.LoadFromString(kOven)) << m.LastError();
    EXPECT_TRUE(m.HasOven());
    EXPECT_FALSE(m.HasPump());
    EXPECT_EQ(m.GetPumpInitialCons(), nullptr);
    EXPECT_EQ(m.GetPumpGradient(), nullptr);
    EXPECT_EQ(m.GetSamplerWash(), nullptr);
    EXPECT_EQ(m.GetPDADetector(), nullptr);
    EXPECT_DOUBLE_EQ(m.GetRunLength(), 0.0);

    // A method that was never loaded gives null even for events, unlike a loaded method that has
    // none.
    HP1100Method empty;
    EXPECT_EQ(empty.GetExternalEvents(), nullptr);
    EXPECT_EQ(empty.GetOven(), nullptr);
}

TEST(MethodSections, CompositionsThatMakeExactly100PercentLoadDespiteFloatRounding) {
    // 33.33 + 33.33 + 33.34 is 100 on paper, but none of the three is exact in binary, so a strict
    // comparison of their float sum could refuse a correct method.
    std::string text = Replace(
        Replace(Replace(kPump, "percent_b = 40.0", "percent_b = 33.33"), "percent_c = 0.0", "percent_c = 33.33"),
        "percent_d = 0.0", "percent_d = 33.34");
    // Channel A goes off because only then must B + C + D make 100 %. C and D go on because a
    // share on a disabled channel is a problem of its own.
    text = Replace(Replace(Replace(text, "a = true", "a = false"), "c = false", "c = true"), "d = false", "d = true");
    HP1100Method m;
    EXPECT_TRUE(m.LoadFromString(text)) << m.LastError();
}

// One faulty text with the place and part of the message expected for its first problem.
struct MalformedCase {
    const char* name;
    std::string text;
    // Line and column count from 1. The column is usually that of the value, as in "flow = -0.5",
    // where the value starts at column 8; for an unknown key it is that of the key.
    int line;
    int column;
    const char* problem;  // part of the message
};

TEST(MethodMalformed, EachProblemIsRefusedWithItsPlace) {
    const std::vector<MalformedCase> cases = {
        {"syntax error", "[oven\nthermostat = true\n", 1, 6, "TOML syntax error"},
        {"duplicate key", kOven + "thermostat = false\n", 5, 14, "TOML syntax error"},
        {"unknown key", Replace(kPump, "solvent_valve_b = 1\n", "solvent_valve_b = 1\nflw = 1.0\n"), 11, 1,
         "pump: unknown key \"flw\""},
        {"unknown table", kOven + "[column]\nlength = 150\n", 5, 2, "unknown key \"column\""},
        {"string for a number", Replace(kPump, "flow = 1.0", "flow = \"fast\""), 2, 8,
         "pump.flow: expected a number, found a string"},
        {"integer for a flag", Replace(kOven, "thermostat = true", "thermostat = 1"), 2, 14,
         "oven.thermostat: expected true or false, found an integer"},
        {"fraction for an integer", Replace(kPump, "upper_pressure_limit = 400", "upper_pressure_limit = 400.5"), 3, 24,
         "expected an integer, found a floating-point number"},
        {"negative flow", Replace(kPump, "flow = 1.0", "flow = -0.5"), 2, 8,
         "pump.flow: -0.5 ml/min is below the smallest allowed value 0 ml/min"},
        {"composition above 100 %", Replace(kPump, "percent_b = 40.0", "percent_b = 120.0"), 6, 13,
         "pump.percent_b: 120 % is above the largest allowed value 100 %"},
        {"channels above 100 %",
         Replace(Replace(Replace(kPump, "percent_b = 40.0", "percent_b = 60.0"), "percent_c = 0.0", "percent_c = 50.0"),
                 "c = false", "c = true"),
         1, 1, "B + C + D add up to 110 %"},
        {"composition on a disabled channel", Replace(kPump, "percent_c = 0.0", "percent_c = 10.0"), 7, 13,
         "channel C, which is disabled"},
        {"channel A off without 100 %", Replace(kPump, "a = true", "a = false"), 1, 1,
         "channel A is disabled, so B + C + D must make 100 %"},
        {"lower limit above upper", Replace(kPump, "lower_pressure_limit = 0", "lower_pressure_limit = 401"), 4, 24,
         "above the largest allowed value 400 bar"},
        {"lower limit above upper limit",
         Replace(Replace(kPump, "upper_pressure_limit = 400", "upper_pressure_limit = 100"), "lower_pressure_limit = 0",
                 "lower_pressure_limit = 150"),
         4, 24, "150 bar is above the upper pressure limit of 100 bar"},
        {"gradient times not ascending", kPump + GradientLine("0.0") + GradientLine("5.0") + GradientLine("2.5"), 31, 8,
         "pump.gradient[2].time: 2.5 min is not after the previous entry's 5 min"},
        {"gradient composition above 100 %", kPump + GradientLine("0.0", "140.0"), 20, 13,
         "pump.gradient[0].percent_b: 140 %"},
        {"gradient entry with a disabled channel", kPump + GradientLine("0.0", "40.0", "5.0"), 21, 13,
         "pump.gradient[0].percent_c: 5 % for channel C"},
        {"gradient entry missing a key", kPump + "[[pump.gradient]]\ntime = 0.0\n", 16, 1,
         "pump.gradient[0]: missing key \"flow\""},
        {"events with equal times", EventLine("1.0") + EventLine("1.0"), 6, 8, "events[1].time: 1 min is not after"},
        {"three contacts", EventLine("1.0", "[0, 0, 0]"), 3, 12,
         "events[0].contacts: expected an array of 4 integers, found 3 values"},
        {"contact state 2", EventLine("1.0", "[0, 2, 0, 0]"), 3, 16,
         "events[0].contacts[1]: 2 is above the largest allowed value 1"},
        {"valve position 3", EventLine("1.0", "[0, 0, 0, 0]", "3"), 4, 9, "events[0].valve: 3 is above"},
        {"events not a timetable", "events = 5\n", 1, 10, "events: expected an array of tables, found an integer"},
        {"missing key", Replace(kOven, "right_temperature = 35.5\n", ""), 1, 1,
         "oven: missing key \"right_temperature\""},
        {"missing channels table", kPump.substr(0, kPump.find("[pump.channels]")), 1, 1,
         "pump: missing table \"channels\""},
        {"not-a-number temperature", Replace(kOven, "left_temperature = 40.0", "left_temperature = nan"), 3, 20,
         "oven.left_temperature: nan is not a finite number"},
        {"start wavelength above end", Replace(kPDA, "start_wavelength = 200", "start_wavelength = 500"), 3, 18,
         "end_wavelength: 400 nm is not above the start wavelength of 500 nm"},
        {"stop time as pump without a pump", Replace(kPDA, "stop_time_as_pump = false", "stop_time_as_pump = true"), 7,
         21, "the method has no [pump] table"},
        {"interval below 1 nm", Replace(kPDA, "interval = 2.0", "interval = 0.5"), 4, 12,
         "interval: 0.5 nm is below the smallest allowed value 1 nm"},
        {"integer overflow", Replace(kPDA, "end_wavelength = 400", "end_wavelength = 99999999999"), 3, 18,
         "99999999999 nm is above the largest allowed value 950 nm"},
        {"section that is a value", "oven = 40\n", 1, 8, "oven: expected a table, found an integer"},
        {"keys nested too deep",
         "# a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r\nx = \"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q\"\n" + Repeat("a.", 20) +
             "b = 1\n",
         3, 33, "keys are nested more than 16 levels deep"},
        // Dots inside multi-line, escaped and literal strings do not count; their lines do.
        {"keys nested too deep after strings",
         "x = \"\"\"" + Repeat("a.", 20) + "\n" + Repeat("b.", 20) + "\\\"\"\"\"\ny = \"q \\\" " + Repeat("c.", 20) +
             "\"\nz = '''" + Repeat("d.", 20) + "\n'''\nw = '" + Repeat("e.", 20) + "'\n" + Repeat("a.", 20) +
             "b = 1\n",
         7, 33, "keys are nested more than 16 levels deep"},
    };
    // Every case must fail in the same way: the load returns 0, the message begins with the place,
    // and no section is left behind.
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        HP1100Method m;
        EXPECT_EQ(m.LoadFromString(c.text, "case.toml"), 0);
        const std::string place = "case.toml:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ";
        // rfind with position 0 demands that the message starts with the place; LastError reports
        // the first problem in file order, so a stray earlier problem would fail here.
        EXPECT_EQ(m.LastError().rfind(place, 0), 0u) << m.LastError();
        EXPECT_NE(m.LastError().find(c.problem), std::string::npos) << m.LastError();
        EXPECT_FALSE(m.IsLoaded());
        EXPECT_FALSE(m.HasPump() || m.HasOven() || m.HasPDADetector());
        EXPECT_EQ(m.GetExternalEvents(), nullptr);
        // Validating must give the very message that loading gives, so that a check beforehand and
        // the actual load cannot disagree.
        EXPECT_EQ(HP1100Method::ValidateString(c.text, "case.toml"), m.LastError());
    }
}

// Replaces the thermostat key by a misspelling, so that the unknown key and the missing field
// arise together, and checks when the two are merged into one problem.
TEST(MethodMalformed, AnUnknownKeyNamesTheFieldItIsCloseTo) {
    struct Case {
        const char* key;
        const char* suggestion;  // null: too far from every field
    };
    // The limit is two edits for keys this long. "thermostatxyz" has 13 letters against 10 and is
    // ruled out by length alone. "hermosttx" has 9, so it passes the length test and must be
    // measured to be found three edits away.
    const Case cases[] = {
        {"thermostta", "thermostat"},    // neighbours swapped
        {"THERMOSTAT", "thermostat"},    // letters compared without case
        {"thermosta", "thermostat"},     // one letter left out
        {"thermostatxy", "thermostat"},  // two letters added
        {"thermostatxyz", nullptr},      // three edits
        {"xthermostatxy", nullptr},      // three edits, two of them at the ends
        {"hermosttx", nullptr},          // two letters left out and one added
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string text = Replace(kOven, "thermostat = true", std::string(c.key) + " = true");
        const std::vector<std::string> problems = HP1100Method::ProblemsOfString(text, "case.toml");
        const std::string unknown = std::string("case.toml:2:1: oven: unknown key \"") + c.key + "\"";
        if (c.suggestion != nullptr) {
            // The misspelt key stands for the missing field: one problem, where the key is.
            EXPECT_EQ(problems, std::vector<std::string>{unknown + " (did you mean \"" + c.suggestion + "\"?)"});
            continue;
        }
        // Without a suggestion the missing thermostat is reported as well, so the unknown key is
        // searched for among several problems instead of being compared with the whole list.
        ASSERT_FALSE(problems.empty());
        EXPECT_NE(std::find(problems.begin(), problems.end(), unknown), problems.end())
            << ::testing::PrintToString(problems);
    }
    // A long key is far from every field and costs no more than that.
    const std::string longKey(100000, 'k');
    // The proper thermostat line is kept after the long key, so nothing is missing and the unknown
    // key is the one problem expected.
    const std::vector<std::string> problems =
        HP1100Method::ProblemsOfString(Replace(kOven, "thermostat = true", longKey + " = true\nthermostat = true"));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].find("did you mean"), std::string::npos);
}

// Puts a refused character into an otherwise valid reference. The method and the rest of the text
// come from the gradient example, so the message must be about the reference.
TEST(MethodMalformed, VialReferencesCannotCarryCommandSeparators) {
    HP1100Method m;
    ASSERT_TRUE(m.GetMethodFromDiskFile(kExamples + "gradient.HP1100.toml"));
    std::ifstream in(kExamples + "gradient.HP1100.toml");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last value is a TOML escape and not a raw control byte: the parser accepts it and
    // decodes it to byte 1, which leaves the refusal to the reader's own character check.
    for (const char* bad : {"\"1,1:A,1;STRT\"", "\"A1!\"", "\"A1'\"", "\"A\\u0001\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(m.LoadFromString(Replace(text, "\"1,1:A,1\"", bad), "g.toml"));
        EXPECT_NE(m.LastError().find("autosampler.vial_reference: vial references hold printable ASCII"),
                  std::string::npos)
            << m.LastError();
    }
}

// Loads a good file first, so that sections surviving the failed second load would be noticed.
TEST_F(MethodFileTest, AFileThatDoesNotLoadLeavesTheMethodEmptyAndWarnsTheOperator) {
    HP1100Method m;
    ASSERT_TRUE(m.GetMethodFromDiskFile(kExamples + "gradient.HP1100.toml"));
    const std::string path =
        Write("bad.HP1100.toml", Replace(kOven, "left_temperature = 40.0", "left_temperature = -5"));

    EXPECT_EQ(m.GetMethodFromDiskFile(path), 0);
    EXPECT_FALSE(m.IsLoaded());
    EXPECT_FALSE(m.HasPump());  // nothing of the earlier method survives
    // "left_temperature = " is 19 characters long, which puts the value at column 20 of the third
    // line.
    EXPECT_EQ(m.LastError(), path + ":3:20: oven.left_temperature: -5 °C is below the smallest allowed value 5 °C");
    // One box for one failed load; the successful load before it must not have shown any.
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].style, MB_ICONEXCLAMATION);
    EXPECT_NE(Boxes()[0].text.find(m.LastError()), std::string::npos);
    EXPECT_EQ(HP1100Method::Validate(path), m.LastError());
}

TEST_F(MethodFileTest, AMissingFileIsReportedWithItsPath) {
    HP1100Method m;
    const std::string path = dir_.File("none.HP1100.toml");
    EXPECT_EQ(m.GetMethodFromDiskFile(path), 0);
    // No line and column here, because the file could not be opened and there is no text to point
    // into.
    EXPECT_EQ(m.LastError(), path + ": cannot open the method file");
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(HP1100Method::Validate(path), m.LastError());
}

// Runs as one sequence on one method, so each step depends on the overlays accepted before it. The
// order matters for the expected values and for the overlay numbers in messages.
TEST_F(MethodFileTest, OverlayReplacesValuesAndTimetablesOrLeavesTheMethodAsItWas) {
    HP1100Method m;
    ASSERT_TRUE(m.GetMethodFromDiskFile(kExamples + "gradient.HP1100.toml"));

    // Mode 0 reports success without applying anything, and it does not count towards the overlay
    // numbers checked below.
    EXPECT_EQ(m.Overlay("pump.flow = 0.5", 0), 1);  // mode 0: nothing changes
    EXPECT_FLOAT_EQ(m.GetPumpInitialCons()->flow, 1.0f);

    // Overlays merge by key, but a timetable is replaced as a whole: one entry here takes the
    // place of the example's four.
    ASSERT_EQ(m.Overlay("[pump]\nflow = 0.5\n[[pump.gradient]]\ntime = 0.0\nflow = 0.5\n"
                        "upper_pressure_limit = 300\npercent_b = 50.0\npercent_c = 0.0\npercent_d = 0.0\n",
                        1),
              1)
        << m.LastError();
    EXPECT_FLOAT_EQ(m.GetPumpInitialCons()->flow, 0.5f);
    // 350 comes from the example file; the 300 in the overlay belongs to the gradient entry only.
    EXPECT_EQ(m.GetPumpInitialCons()->upperPressureLimit, 350);  // untouched
    ASSERT_EQ(m.GetPumpGradient()->Count(), 1);
    EXPECT_EQ(m.GetPumpGradient()->TableEntry(0)->upperPressureLimit, 300);
    EXPECT_FLOAT_EQ(m.GetOven()->leftTemperature, 45.0f);

    // A second overlay builds on the first; a refused one changes nothing.
    ASSERT_EQ(m.Overlay("oven.left_temperature = 50.0", 1), 1) << m.LastError();
    EXPECT_FLOAT_EQ(m.GetPumpInitialCons()->flow, 0.5f);
    EXPECT_EQ(m.Overlay("\npump.flow = -1.0", 1), 0);
    EXPECT_EQ(m.LastError().rfind("<overlay 3>:2:13: pump.flow: -1 ml/min is below", 0), 0u) << m.LastError();
    EXPECT_FLOAT_EQ(m.GetPumpInitialCons()->flow, 0.5f);
    EXPECT_FLOAT_EQ(m.GetOven()->leftTemperature, 50.0f);
    // The single box belongs to the refused overlay; accepted ones show nothing.
    EXPECT_EQ(Boxes().size(), 1u);

    // A problem that the overlay causes in the method's own lines points at the method file.
    EXPECT_EQ(m.Overlay("pump.channels.c = false", 1), 0);
    // Disabling channel C makes the file's own 2 % wrong, so the message must give the line in the
    // file and not one in the overlay. LineOf takes the first matching line, which is the one in
    // [pump].
    const std::string place = kExamples + "gradient.HP1100.toml:" +
                              std::to_string(LineOf(kExamples + "gradient.HP1100.toml", "percent_c = 2.0")) + ":13: ";
    EXPECT_EQ(m.LastError().rfind(place + "pump.percent_c: 2 % for channel C", 0), 0u) << m.LastError();
    // An overlay that is not TOML is named as the next overlay, and changes nothing either.
    EXPECT_EQ(m.Overlay("oven.left_temperature = 55.0\npump.flow = = 0.7", 1), 0);
    // Still number 3, because refused overlays are not counted.
    EXPECT_EQ(m.LastError().rfind("<overlay 3>:2:13: TOML syntax error", 0), 0u) << m.LastError();
    // The first line of that overlay was valid by itself, yet its 55.0 must not be applied: an
    // overlay is taken whole or not at all.
    EXPECT_FLOAT_EQ(m.GetOven()->leftTemperature, 50.0f);

    // An overlay needs a loaded method beneath it; on an empty one it is refused.
    HP1100Method empty;
    EXPECT_EQ(empty.Overlay("pump.flow = 0.5", 1), 0);
}

TEST(MethodPrint, OvenListingShowsSetPointsAndValveTimetable) {
    HP1100Method m;
    // The first event carries a negative time to cover the "at once" wording, the second an
    // ordinary time with another valve position.
    ASSERT_TRUE(m.LoadFromString(kOven + EventLine("-1.0") + EventLine("2.5", "[1, 0, 0, 0]", "2")));
    CGenericExpRecord record;
    record.AddText("Sample 1\n");
    EXPECT_EQ(m.Print(&record, "OVEN"), 1);
    // Print appends to the record, so the text added earlier has to remain in front. The oven
    // listing shows the valve positions of the events but not their contacts.
    EXPECT_EQ(record.Text(),
              "Sample 1\n"
              "Column oven\n"
              "  Thermostat                     on\n"
              "  Left temperature               40.0 °C\n"
              "  Right temperature              35.5 °C\n"
              "  Valve timetable\n"
              "        Time  Position\n"
              "     at once         1\n"
              "        2.50         2\n");
}

TEST(MethodPrint, PumpListingShowsTimetablesAndAbsentSectionsSaySo) {
    HP1100Method m;
    ASSERT_TRUE(m.GetMethodFromDiskFile(kExamples + "gradient.HP1100.toml"));
    CGenericExpRecord record;
    ASSERT_EQ(m.Print(&record, "PUMP"), 1);
    const std::string& text = record.Text();
    // Position 0 ties the comparison to the start of the listing, so the pump heading and the flow
    // must come first.
    EXPECT_EQ(text.rfind("Pump\n  Flow                           1.000 ml/min\n", 0), 0u) << text;
    EXPECT_NE(text.find("  Solvent channels in use        A, B, C\n"), std::string::npos) << text;
    // The last column is a dash because channel D is not in use; a share of 0 on an enabled
    // channel would be a number.
    EXPECT_NE(text.find("       15.50    1.200         380   95.0    2.0      -\n"), std::string::npos) << text;
    // Contacts are listed with the pump while valve positions go with the oven, although both come
    // from the same events.
    EXPECT_NE(text.find("        0.50  off  off   on  off\n"), std::string::npos) << text;

    HP1100Method ovenOnly;
    ASSERT_TRUE(ovenOnly.LoadFromString(kOven));
    CGenericExpRecord other;
    // A known section that the method does not set still counts as printed and returns 1, with a
    // note in its place.
    EXPECT_EQ(ovenOnly.Print(&other, "PDADETECTOR"), 1);
    EXPECT_EQ(other.Text(), "Diode array detector\n  (not set by this method)\n");
    // An unknown section name and a null record both return 0, and the last check confirms that
    // neither call added text.
    EXPECT_EQ(ovenOnly.Print(&other, "COLUMN"), 0);
    EXPECT_EQ(ovenOnly.Print(nullptr, "OVEN"), 0);
    EXPECT_EQ(other.Text(), "Diode array detector\n  (not set by this method)\n");
}

// ---------------------------------------------------------------------------------------------------
// Field limits as the reader checks them.

const method_file::FieldLimit* FindLimit(const std::vector<method_file::FieldLimit>& limits, const std::string& section,
                                         const std::string& key) {
    // The result points into `limits`, so the caller must keep that vector alive while using it.
    for (const method_file::FieldLimit& limit : limits)
        if (limit.section == section && limit.key == key) return &limit;
    return nullptr;
}

std::string NumberText(double value, bool integer) {
    char buffer[64];
    // An integer field must be written without a decimal point, since the reader refuses a TOML
    // float there even when it has no fraction.
    if (integer)
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    else
        std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return buffer;
}

// Compares the listed limits with fixed numbers and then with what loading accepts, so that the
// list and the reader cannot drift apart unnoticed.
TEST(MethodFieldLimits, ListedLimitsAreTheReadersOwnAtBothEnds) {
    struct Case {
        const char* section;
        const char* key;
        double min;
        double max;
        bool aboveMin;
        bool integer;
        const char* unit;
        // Replace fills only the first "@", so each text must contain it exactly once, or the
        // parser would meet the leftover.
        std::string text;  // a method in which "@" stands for the field's value
    };
    // The pump's own flow stays at 1.0 and only the entry's flow varies, so a refusal comes from
    // the timetable's limit.
    const std::string gradientFlow = kPump +
                                     "[[pump.gradient]]\ntime = 0.0\nflow = @\nupper_pressure_limit = 400\n"
                                     "percent_b = 40.0\npercent_c = 0.0\npercent_d = 0.0\n";
    const std::vector<Case> cases = {
        {"pump", "flow", 0, 10, false, false, "ml/min", Replace(kPump, "flow = 1.0", "flow = @")},
        {"pump", "upper_pressure_limit", 0, 400, false, true, "bar",
         Replace(kPump, "upper_pressure_limit = 400", "upper_pressure_limit = @")},
        {"pump.gradient", "flow", 0, 10, false, false, "ml/min", gradientFlow},
        {"events", "time", -1, 99999, false, false, "min", EventLine("@")},
        {"events", "contacts", 0, 1, false, true, "", EventLine("1.0", "[0, 0, @, 0]")},
        {"oven", "left_temperature", 5, 80, false, false, "°C",
         Replace(kOven, "left_temperature = 40.0", "left_temperature = @")},
        {"oven", "right_temperature", 5, 80, false, false, "°C",
         Replace(kOven, "right_temperature = 35.5", "right_temperature = @")},
        {"pda_detector", "interval", 1, 100, false, false, "nm", Replace(kPDA, "interval = 2.0", "interval = @")},
    };
    // Kept in a variable because FindLimit returns pointers into it.
    const auto limits = method_file::FieldLimits();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "." + c.key);
        const method_file::FieldLimit* limit = FindLimit(limits, c.section, c.key);
        ASSERT_NE(limit, nullptr);
        EXPECT_EQ(limit->min, c.min);
        EXPECT_EQ(limit->max, c.max);
        EXPECT_EQ(limit->aboveMin, c.aboveMin);
        EXPECT_EQ(limit->integer, c.integer);
        EXPECT_EQ(limit->unit, c.unit);

        // One step past a limit: 1 is the smallest step for an integer, and 0.1 is enough for the
        // others. For a flow from 0 to 10 the texts try 10, 10.1, 0 and -0.1, of which the second
        // and fourth must fail.
        const double step = limit->integer ? 1.0 : 0.1;
        auto loads = [&](double value) {
            return HP1100Method::ValidateString(Replace(c.text, "@", NumberText(value, limit->integer))).empty();
        };
        EXPECT_TRUE(loads(limit->max));
        EXPECT_FALSE(loads(limit->max + step));
        // The lower end itself loads only when the limit is not exclusive; the upper end is
        // inclusive in either case.
        EXPECT_EQ(loads(limit->min), !limit->aboveMin);
        EXPECT_FALSE(loads(limit->min - step));
    }
}

// Catches a listed field whose table or key name does not match what the reader looks up.
TEST(MethodFieldLimits, EveryListedFieldIsOneTheReaderReadsUnderThatTable) {
    HP1100Method base;
    ASSERT_TRUE(base.GetMethodFromDiskFile(kExamples + "gradient.HP1100.toml")) << base.LastError();
    const auto limits = method_file::FieldLimits();
    std::set<std::string> sections;
    for (const method_file::FieldLimit& limit : limits) sections.insert(limit.section);
    // Compares whole sets, so both a section missing from the list and an unexpected one fail; a
    // new section with limits has to be added here.
    EXPECT_EQ(sections,
              (std::set<std::string>{"pump", "pump.gradient", "events", "oven", "autosampler", "autosampler.injector",
                                     "autosampler.wash", "uv_detector", "pda_detector"}));
    for (const method_file::FieldLimit& limit : limits) {
        SCOPED_TRACE(limit.section + "." + limit.key);
        EXPECT_LE(limit.min, limit.max);
        // A dotted key such as "events.time" does not address an entry of an array of tables, so
        // the overlay below cannot reach these fields.
        if (limit.section == "pump.gradient" || limit.section == "events") continue;  // timetables: above
        // Each field gets a fresh copy of the loaded method, so one overlay cannot influence the
        // next.
        HP1100Method m = base;
        // A string is the wrong type for a field with numeric limits. The reader answers "expected
        // ..." only for a key it looks up in that table; for another key the message would say
        // "unknown key".
        EXPECT_EQ(m.Overlay(limit.section + "." + limit.key + " = \"text\"", 1), 0);
        EXPECT_NE(m.LastError().find(limit.section + "." + limit.key + ": expected"), std::string::npos)
            << m.LastError();
    }
}

}  // namespace
