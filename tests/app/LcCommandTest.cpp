// lc1100 run as a program, each test on its own temporary data directory.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/LcFixture.h"

namespace {

namespace fs = std::filesystem;

using Result = ri1100::testing::LcResult;
using LcCommandTest = ri1100::testing::LcFixture;
using ri1100::testing::FilesEndingWith;
using ri1100::testing::ReadTextFile;

// Used for both the built-in and the TCP simulator, which must list the same stack. EXPECT rather
// than ASSERT, so one failure names each product that is missing.
void ExpectFiveModules(const std::string& output) {
    for (const char* product : {"G1311A", "G1329A", "G1316A", "G1314A", "G1315B"}) {
        EXPECT_NE(output.find(product), std::string::npos) << product << " in\n" << output;
    }
    EXPECT_NE(output.find("quaternary pump"), std::string::npos);
    EXPECT_NE(output.find("diode array detector"), std::string::npos);
}

TEST_F(LcCommandTest, ModulesListsTheBuiltInSimulatorsFiveModulesAndSaysItIsTheSimulator) {
    const Result result = Run("modules");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("built-in simulator"), std::string::npos) << result.output;
    ExpectFiveModules(result.output);
    // The settings file appears under home_, which shows that the program works on the test's own
    // directory.
    EXPECT_TRUE(fs::exists(home_ + "/settings.db"));
}

TEST_F(LcCommandTest, ModulesThroughTheTcpSimulator) {
    // Port 0: the server picks a free port and prints the address it serves.
    const std::string announced = home_ + "/simulate.out";
    // The shell starts the server in the background and echoes its process id. The server's own
    // output goes to the file, so the id is the one line on the pipe, and pclose need not wait for
    // the server to end.
    const std::string serve =
        "LC1100_HOME='" + home_ + "' " LC1100_PATH " simulate --listen 127.0.0.1:0 >'" + announced + "' 2>&1 & echo $!";
    FILE* pipe = ::popen(serve.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char pid[32] = {};
    ASSERT_NE(std::fgets(pid, sizeof pid, pipe), nullptr);
    ::pclose(pipe);
    std::string address;
    // Up to 100 tries 50 ms apart, so about 5 s, ending as soon as an address is found.
    for (int attempt = 0; attempt < 100 && address.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server process starting up
        std::ifstream out(announced);
        const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        const auto at = text.find("tcp://");
        // A space must follow the address. Without that check a line read while half written could
        // give a port with digits missing.
        if (at != std::string::npos && text.find(' ', at) != std::string::npos) {
            address = text.substr(at, text.find(' ', at) - at);
        }
    }
    ASSERT_FALSE(address.empty()) << "the server did not announce its address";
    // Both commands run before the server is stopped, and their results are checked after it, so
    // that a failed check on them does not leave the server running.
    const Result result = Run("--address " + address + " modules");
    const Result refused = Run("--address " + address + " send OVEN 'TEMP 95'");
    ::kill(std::atoi(pid), SIGTERM);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(address), std::string::npos) << result.output;
    ExpectFiveModules(result.output);
    // Opened again because the refusal was written after the address was read.
    std::ifstream out(announced);
    const std::string served((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_NE(served.find("refused by G1316A on IN: TEMP 95"), std::string::npos)
        << "the server shows what its modules refuse:\n"
        << served;
}

TEST_F(LcCommandTest, ConfigSetGetAndAddressErrors) {
    // set stores the value without judging it as an address; the error comes from modules, the
    // first command here that has to connect.
    ASSERT_EQ(Run("config set 'Inlets\\InletKernel\\Addresses\\PUMP' bogus").status, 0);
    Result result = Run("config get 'inlets\\inletkernel\\addresses\\pump'");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "bogus\n") << "names are case-insensitive";

    result = Run("modules");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("bogus"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("tcp://HOST:PORT"), std::string::npos) << "names the accepted forms:\n"
                                                                        << result.output;

    result = Run("config list");
    EXPECT_EQ(result.status, 0);
    // This test never set PC Connection, so the list shows more than the values given by hand.
    EXPECT_NE(result.output.find("PC Connection = \"PUMP\""), std::string::npos) << result.output;
}

TEST_F(LcCommandTest, SendPrintsTheModulesReply) {
    const Result result = Run("--speed 1000 send OVEN 'NOSUCH?'");
    // Status 2 means that the module was reached and answered with an error. Its reply is still
    // printed, which the next check looks for.
    ASSERT_EQ(result.status, 2) << "the module answered with an error:\n" << result.output;
    EXPECT_NE(result.output.find("RA "), std::string::npos) << result.output;
}

TEST_F(LcCommandTest, TraceWritesEveryLineEscapedToTheLogbook) {
    ASSERT_EQ(Run("--speed 1000 --trace send PUMP 'ACT:PUMP?'").status, 0);
    std::ifstream log(home_ + "/logbook/lc1100.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ACT:PUMP?!"), std::string::npos) << text;
    EXPECT_NE(text.find("RA "), std::string::npos) << text;
}

TEST_F(LcCommandTest, TraceLogsWhatTheSimulatedModulesRefuse) {
    // --trace is needed here: the refusal is looked for in the logbook, not in the command's
    // output. The command says OVEN, while the log names the module by its product, G1316A.
    ASSERT_EQ(Run("--speed 1000 --trace send OVEN 'TEMP 95'").status, 2);
    std::ifstream log(home_ + "/logbook/lc1100.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Simulated G1316A refused on IN: TEMP 95"), std::string::npos) << text;
}

TEST_F(LcCommandTest, PumpRunOfTheGradientExampleWritesATraceAndAPlot) {
    // With the clock at 1000 times real time, the method's 20 min take a little over a second.
    const Result result = Run("--speed 1000 --trace pump run " EXAMPLES_DIR "/methods/gradient.HP1100.toml");
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string log = ReadTextFile(home_ + "/logbook/lc1100.log");
    // An empty search proves something because a refused command does leave this text in a traced
    // logbook, as the test before shows.
    EXPECT_EQ(log.find(" refused on "), std::string::npos) << "the simulated modules took the whole method:\n" << log;
    EXPECT_NE(result.output.find("clock accelerated"), std::string::npos) << "the accelerated clock is labelled";
    const auto traces = FilesEndingWith(home_ + "/data", ".csv");
    const auto plots = FilesEndingWith(home_ + "/data", ".svg");
    // ASSERT, because the files are indexed with [0] further down.
    ASSERT_EQ(traces.size(), 1u);
    ASSERT_EQ(plots.size(), 1u);
    const std::string trace = ReadTextFile(traces[0]);
    EXPECT_EQ(trace.rfind("# lc1100 pump run trace.", 0), 0u) << trace.substr(0, 200);
    EXPECT_NE(trace.find("\ntime_min,"), std::string::npos) << trace.substr(0, 800);
    // Counts lines, including the comment and header lines at the top, so 50 is a floor that a
    // trace cut off early would miss, not an exact number of samples.
    EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 50) << "samples through the whole run";
    const std::string plot = ReadTextFile(plots[0]);
    EXPECT_NE(plot.find("<svg"), std::string::npos);
    EXPECT_NE(plot.find("</svg>"), std::string::npos);
}

TEST_F(LcCommandTest, StatusShowsThePumpAndTheOven) {
    const Result result = Run("--speed 1000 status");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Pump:"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Oven:"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Pump Off"), std::string::npos) << "the not-ready text of a pump that is off";
}

TEST_F(LcCommandTest, BrokenMethodFileIsRefusedWithItsPosition) {
    // The gradient example with a negative flow in its pump table.
    std::string text = ReadTextFile(EXAMPLES_DIR "/methods/gradient.HP1100.toml");
    const std::size_t flow = text.find("\nflow = 1.0\n");
    ASSERT_NE(flow, std::string::npos);
    const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(flow), '\n') + 2;
    // 12 is the length of the text searched for: ten characters and the two newlines. The line
    // count stays the same, so the number above still holds.
    text.replace(flow, 12, "\nflow = -1.0\n");
    const std::string path = home_ + "/broken.HP1100.toml";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // lc1100 reads it.
    std::ofstream(path) << text;
    const Result result = Run("method check " + path);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find(path + ":" + std::to_string(line) + ":"), std::string::npos) << result.output;
}

TEST_F(LcCommandTest, TrayInitThenShowDrawsTheTwoWellPlateBed) {
    ASSERT_EQ(Run("tray init").status, 0);
    const Result result = Run("tray show");
    ASSERT_EQ(result.status, 0) << result.output;
    // Twelve characters, as many as a 96-well plate has wells in a row.
    EXPECT_NE(result.output.find("222222222222"), std::string::npos) << result.output;
    const auto drawings = FilesEndingWith(home_ + "/data", ".svg");
    // Must be exactly one, as the drawing is then read through index 0.
    ASSERT_EQ(drawings.size(), 1u) << result.output;
    const std::string svg = ReadTextFile(drawings[0]);
    EXPECT_NE(svg.find("Agilent 96 Well Plate"), std::string::npos);

    const Result missing = Run("tray use nosuch");
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.output.find("nosuch"), std::string::npos) << missing.output;
}

}  // namespace

namespace {

TEST_F(LcCommandTest, BadArgumentsAreNamedAsTheUserTypedThem) {
    struct Case {
        const char* arguments;
        const char* said;
    };
    // The messages must use the user's own words: the method name as typed, or the argument's name
    // with its value. -3 has to be taken as the volume and not as an option, and 0 is refused as
    // well as negative numbers.
    for (const Case c : {Case{"--speed 1000 pump run nosuch", "nosuch: cannot open the method file"},
                         Case{"--speed 1000 inject nosuch 5 5", "nosuch: cannot open the method file"},
                         Case{"inject isocratic 5 -3", "VOLUME: -3 is not above 0"},
                         Case{"inject isocratic 5 abc", "VOLUME: \"abc\" is not a number"},
                         Case{"status --watch --interval 0", "--interval: 0 is not above 0"}}) {
        const Result result = Run(c.arguments);
        EXPECT_NE(result.status, 0) << c.arguments;
        EXPECT_NE(result.output.find(c.said), std::string::npos) << c.arguments << "\n" << result.output;
    }
}

}  // namespace
