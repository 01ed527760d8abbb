// lc1100's detector commands run as a program on the built-in simulator (UV detector and diode array in its
// default stack, plain-vial sampler), each test on its own temporary data directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/LcFixture.h"

namespace {

namespace fs = std::filesystem;
using ri1100::testing::LcResult;
using ri1100::testing::ReadTextFile;
using ri1100::testing::WriteTextFile;

// A std::string, so that the tests can join arguments to it with +; the macro and the literal
// after it are joined at compile time.
const std::string kIsocratic = EXAMPLES_DIR "/methods/isocratic.HP1100.toml";
// Its diode array records 200 to 400 nm every 0.4 s until the pump's stop time, 10 min: 1,500 spectra, of which
// the first of a run is never written.
constexpr const char* kIsocraticScans = "Scans:        1499\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Adds a path helper to the shared fixture. The files a test writes and the simulator's state both
// lie under home_, so nothing carries over from one test to another, while the runs inside a test
// share one instrument.
class DetectorCommandTest : public ri1100::testing::LcFixture {
protected:
    std::string File(const std::string& name) const { return home_ + "/" + name; }
};

TEST_F(DetectorCommandTest, LampSwitchesEveryDetectorOrTheOneNamedAndShowsWhereEachIsLeft) {
    // At x10 the lamps are still igniting or warming up when their lines are read (ignition 5 s, warm-up 2 min).
    LcResult on = Run("--speed 10 lamp on");
    ASSERT_EQ(on.status, 0) << on.output;
    EXPECT_TRUE(Has(on.output, "Switched the lamp on: UV detector, diode array detector.\n")) << on.output;
    EXPECT_TRUE(Has(on.output, "UV:     lamp on, 254 nm, not ready: HP1100 UV :- ")) << on.output;
    EXPECT_TRUE(Has(on.output, "DAD:    lamp on, 190 to 600 nm by 2.0 nm, idle, 0 scans, not ready: HP1100 PDA :-"))
        << on.output;

    // The name in any case; the other detector is left as it is.
    const LcResult off = Run("--speed 1000 lamp off dad");
    ASSERT_EQ(off.status, 0) << off.output;
    EXPECT_TRUE(Has(off.output, "Switched the lamp off: diode array detector.\n")) << off.output;
    EXPECT_TRUE(Has(off.output,
                    "DAD:    lamp off, 190 to 600 nm by 2.0 nm, idle, 0 scans, not ready: HP1100 PDA "
                    ":- UV Lamp Off,VIS Lamp Off\n"))
        << off.output;
    // The colon matters: the diode array's own line contains "UV Lamp Off", which must not count
    // as a UV detector line.
    EXPECT_FALSE(Has(off.output, "UV:")) << off.output;
    on = Run("--speed 1000 lamp on UV");
    ASSERT_EQ(on.status, 0) << on.output;
    // Holds whether the lamp stayed on or was switched on by this command; what it pins is the
    // detector line that follows naming UV.
    EXPECT_TRUE(Has(on.output, "UV:     lamp on")) << "the built-in instrument kept the UV lamp on: " << on.output;

    const LcResult wrong = Run("lamp on XYZ");
    // 64 is the status these tests expect for a command line that is wrong in itself; a missing
    // module gives 3 and a refused acquisition 1.
    EXPECT_EQ(wrong.status, 64) << wrong.output;
    EXPECT_TRUE(Has(wrong.output, "XYZ not in {UV,DAD}")) << wrong.output;
}

TEST_F(DetectorCommandTest, StatusHasTheDetectorsLinesAfterTheSamplers) {
    // A new instrument: both lamps off.
    const LcResult result = Run("--speed 1000 status");
    ASSERT_EQ(result.status, 0) << result.output;
    // Searched as one string, so the order of the three lines and the absence of a line between
    // them are tested too.
    EXPECT_TRUE(Has(result.output,
                    "Sampler: idle, thermostat 25.0 °C, ready\n"
                    "UV:     lamp off, 254 nm, not ready: HP1100 UV :- UV Lamp\n"
                    "DAD:    lamp off, 190 to 600 nm by 2.0 nm, idle, 0 scans, not ready: HP1100 PDA :- "
                    "UV Lamp Off,VIS Lamp Off\n"))
        << result.output;
}

TEST_F(DetectorCommandTest, AcquireRecordsTheWholeRunIntoAFinishedRawFileThatRawInfoPlots) {
    const std::string raw = File("iso.mzML");
    // At 100 times real time the 10 min run takes about 6 s.
    const LcResult acquired = Run("--speed 100 acquire " + kIsocratic + " 5 10 --out " + raw);
    ASSERT_EQ(acquired.status, 0) << acquired.output;
    // The instrument is new, with pump and lamps off, so acquire has to switch on what the method
    // needs.
    EXPECT_TRUE(Has(acquired.output, "Switched on the pump, the UV lamp, the diode array's lamp.\n"))
        << acquired.output;
    EXPECT_TRUE(Has(acquired.output, "Injecting 10 ul from vial 5.\n")) << acquired.output;
    EXPECT_TRUE(Has(acquired.output, " DAD run ")) << "the live line follows the detector: " << acquired.output;
    EXPECT_TRUE(Has(acquired.output, "Run: the run ended after ")) << acquired.output;
    EXPECT_TRUE(Has(acquired.output, kIsocraticScans)) << "no spectrum lost: " << acquired.output;
    // Spectra end every 0.4 s. The first, at 0.4 s, is left out, so the file starts at 0.8 s,
    // which is 0.0133 min, and the 1,500th ends at 600 s, which is 10 min.
    EXPECT_TRUE(Has(acquired.output, "Time:         0.0133 to 10.0000 min\n")) << acquired.output;
    EXPECT_TRUE(Has(acquired.output, "Checksum:     valid\nIndex:        matches the spectra\n")) << acquired.output;

    const std::string plot = File("iso.svg");
    const LcResult info = Run("raw info " + raw + " --svg " + plot + " --wavelength 254 --wavelength 220 --time 5");
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_TRUE(Has(info.output, kIsocraticScans)) << info.output;
    EXPECT_TRUE(Has(info.output, "Plot:         " + plot + "\n")) << info.output;
    const std::string svg = ReadTextFile(plot);
    // Scan n of the file lies at (n + 1) * 0.4 s because of the spectrum left out: 750 * 0.4 s is
    // 300 s, hence scan 749 at 5 min. The brackets around a label pin the whole text of its
    // element; the last label is left open at its end.
    for (const char* part : {">254 nm<", ">220 nm<", ">Max plot<", ">Spectrum at 5.0000 min (scan 749)<",
                             ">Wavelength (nm)<", ">1499 scans, 0.0133 to 10.0000 min, 200.0 to 400.0 nm"})
        EXPECT_TRUE(Has(svg, part)) << part;
    std::size_t polylines = 0;
    // Starts one character past the last hit, so each polyline is counted once and the loop ends
    // at npos.
    for (std::size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1))
        ++polylines;
    EXPECT_EQ(polylines, 4u) << "two chromatograms, the max-plot and the spectrum";
    // "</svg>" and its newline are 7 characters, so this shows the plot was written to its end.
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");

    // What the file does not hold is not plotted.
    const std::string other = " --svg " + File("other.svg");
    struct Case {
        std::string options;
        int status;
        const char* said;
    };
    // 50 min and 500 nm lie past the 10 min and 400 nm the file holds, which is found on reading
    // it and gives 1. --time without --svg is a wrong command line and gives 64.
    const Case refused[] = {
        {other + " --time 50", 1, "no plot written: 50 min is outside the file's run, 0.0133 to 10.0000 min"},
        {other + " --wavelength 500", 1, "no plot written: 500 nm is outside the file's wavelengths, 200.0"},
        {" --time 5", 64, "--time requires --svg"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.options);
        const LcResult result = Run("raw info " + raw + c.options);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(Has(result.output, c.said)) << result.output;
    }
    // Both refused plots name this file, so neither may leave even an empty one behind.
    EXPECT_FALSE(fs::exists(File("other.svg")));
}

// A well-plate sampler's stack: the vial is a reference on the current bed, whose tray acquire defines itself
// (as inject does) when the sampler was not given it.
TEST_F(DetectorCommandTest, AcquireOnAWellPlateSamplerInjectsFromTheVialReference) {
    // Two commands in a row: the tray data first, then a stack with the G1367A in place of the
    // G1329A of the default list.
    for (const char* setup :
         {"tray init",
          "config set 'Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Modules' G1311A,G1367A,G1316A,G1314A,G1315B"}) {
        const LcResult result = Run(setup);
        ASSERT_EQ(result.status, 0) << setup << "\n" << result.output;
    }
    // --trace is what puts the commands sent to the modules into the logbook read below.
    const LcResult acquired =
        Run("--speed 100 --trace acquire " + kIsocratic + " 1,2:H,12 2.5 --out " + File("w.mzML"));
    ASSERT_EQ(acquired.status, 0) << acquired.output;
    EXPECT_TRUE(Has(acquired.output, "Defined the tray of bed ")) << acquired.output;
    EXPECT_TRUE(Has(acquired.output, "Injecting 2.5 ul from vial 1,2:H,12.\n")) << acquired.output;
    EXPECT_TRUE(Has(acquired.output, kIsocraticScans)) << acquired.output;
    const std::string log = ReadTextFile(home_ + "/logbook/lc1100.log");
    // H is the eighth letter, so H,12 of the reference is sent as 8,12.
    EXPECT_TRUE(Has(log, ";APOS 1,1,8,12;")) << "the tray position of the reference";
    // Means something because of --trace, which logs what the simulated modules refuse.
    EXPECT_FALSE(Has(log, " refused on ")) << "no module refused anything";
}

TEST_F(DetectorCommandTest, AcquireRefusesWhatCannotBeRecordedBeforeAnythingIsSent) {
    const std::string existing = File("existing.mzML");
    WriteTextFile(existing, "an earlier run\n");
    std::string noSpectra = ReadTextFile(kIsocratic);
    const std::size_t flag = noSpectra.find("spectrum_acquisition = true");
    // Stops the test if the example no longer has this exact line; otherwise the replace below
    // would have no valid position.
    ASSERT_NE(flag, std::string::npos);
    noSpectra.replace(flag, std::string("spectrum_acquisition = true").size(), "spectrum_acquisition = false");
    // The case below names this file without .HP1100.toml, so it also relies on acquire adding the
    // extension.
    WriteTextFile(File("no-spectra.HP1100.toml"), noSpectra);
    struct Case {
        std::string arguments;
        const char* error;
    };
    const Case cases[] = {
        {kIsocratic + " 5 10 --out " + existing, "exists already: a raw file is never written over (nothing was sent)"},
        {File("no-spectra") + " 5 10 --out " + File("new.mzML"),
         "so there would be nothing to record; nothing was sent"},
        {kIsocratic + " 5 10 --out " + File("no/such/folder/x.mzML"), "does not exist (nothing was sent)"},
        {"nosuch 5 10 --out " + File("new.mzML"), "nosuch: cannot open the method file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const LcResult result = Run("--speed 1000 acquire " + c.arguments);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_TRUE(Has(result.output, c.error)) << result.output;
        EXPECT_FALSE(Has(result.output, "Instrument:")) << "no connection was made: " << result.output;
    }
    // The refused file must keep its old content: a check made after opening it for writing would
    // already have emptied it.
    EXPECT_EQ(ReadTextFile(existing), "an earlier run\n");
    EXPECT_FALSE(fs::exists(File("new.mzML")));
}

TEST_F(DetectorCommandTest, AnInstrumentWithoutDetectorsIsToldApartFromOneWhoseDetectorsAreOff) {
    const LcResult modules =
        Run("config set 'Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Modules' G1311A,G1329A,G1316A");
    ASSERT_EQ(modules.status, 0) << modules.output;
    struct Case {
        std::string arguments;
        int status;
        const char* said;
    };
    // A bare "lamp on" is refused because there is no detector of either kind, while "lamp off
    // DAD" and acquire name the one they need. status still succeeds, and its "Ready:" directly
    // after the sampler's line shows that no detector line stands between.
    const Case cases[] = {
        {"lamp on", 3, "error: no detector found on built-in simulator"},
        {"lamp off DAD", 3, "error: no diode array detector found on built-in simulator"},
        {"acquire " + kIsocratic + " 5 10 --out " + File("none.mzML"), 3,
         "error: no diode array detector found on built-in simulator"},
        {"status", 0, "Sampler: idle, thermostat 25.0 °C, ready\nReady:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const LcResult result = Run("--speed 1000 " + c.arguments);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(Has(result.output, c.said)) << result.output;
        EXPECT_FALSE(Has(result.output, "UV:") || Has(result.output, "DAD:")) << result.output;
    }
    EXPECT_FALSE(fs::exists(File("none.mzML")));
}

TEST_F(DetectorCommandTest, AnInterruptedAcquisitionStopsTheRunAndFinishesTheFileWithTheScansItHas) {
    const std::string raw = File("cut.mzML");
    const std::string output = File("acquire.out");
    // Start returns while lc1100 is still running, unlike Run, so the test can signal it in the
    // middle of the acquisition.
    const pid_t pid = Start({"--speed", "100", "acquire", kIsocratic, "5", "10", "--out", raw}, output);
    // Must come before the kill: a pid of 0 or -1 would send the signal to a process group or to
    // every process this user may signal.
    ASSERT_GT(pid, 0);
    // Kept in a variable and asserted after the process has ended, since an ASSERT here would
    // leave the test with the child still running. The live line shows that the run has begun, so
    // the signal does not arrive during the setup.
    const bool running = WaitFor(output, " DAD run ");
    ::kill(pid, SIGINT);
    const int status = ExitStatus(pid);
    // Read after the exit status is in, so that the closing messages are in the file.
    const std::string said = ReadTextFile(output);
    ASSERT_TRUE(running) << said;
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
    EXPECT_EQ(status, 130) << said;
    EXPECT_TRUE(Has(said, "Run: interrupted by Ctrl-C (SIGINT) after ")) << said;
    EXPECT_TRUE(Has(said, "stop sent to pump, autosampler, column compartment, diode array")) << said;

    const LcResult info = Run("raw info " + raw);
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_TRUE(Has(info.output, "Checksum:     valid\nIndex:        matches the spectra\n")) << info.output;
    EXPECT_FALSE(Has(info.output, kIsocraticScans)) << "the run was cut short: " << info.output;
    // Together with the check before it: some spectra, but not the full 1,499. The file has to be
    // readable and hold what was recorded up to the signal.
    EXPECT_FALSE(Has(info.output, "Scans:        0\n")) << info.output;

    const LcResult after = Run("--speed 1000 status");
    // A separate run reads the kept state, so this shows that the stop reached the pump and was
    // saved: on, but no longer in a run.
    EXPECT_TRUE(Has(after.output, "Pump:   on, idle")) << "the run was stopped: " << after.output;
}

}  // namespace
