// What a run of lc1100 leaves behind can be trusted: files it names exist whole, with where they come from;
// an interrupted run is stopped on the instrument and keeps what it recorded; a wait for ready gives up.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/LcFixture.h"

namespace {

namespace fs = std::filesystem;

using ri1100::testing::FilesEndingWith;
using ri1100::testing::LcResult;
using ri1100::testing::ReadTextFile;
using ri1100::testing::WriteTextFile;

// Runs the program end to end and judges it by what it leaves behind: exit status, printed text,
// the .csv traces and .svg plots under data/, and the logbook. Commands that finish by themselves
// go through Run; those that are signalled or watched go through Start, then WaitFor on their
// output file, then ExitStatus. Each test has a home directory of its own, and the commands within
// a test share it, so a later `status` shows the state in which an earlier command left the
// simulated instrument. ExpectWholeTrace is the common check of a trace, given the number of
// columns and the reason for the end.
const std::string kGradient = EXAMPLES_DIR "/methods/gradient.HP1100.toml";
const std::string kIsocratic = EXAMPLES_DIR "/methods/isocratic.HP1100.toml";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A final newline adds no empty last element: "a\nb\n" and "a\nb" both give two lines. A missing
// last newline therefore cannot be seen in the result, and ExpectWholeTrace looks for it in the
// raw text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A trace is whole: notes, then the column names, rows with as many fields, and the end line last.
void ExpectWholeTrace(const std::string& path, std::size_t columns, const std::string& end) {
    // Puts the path into the failure messages below, since one test may check several traces.
    SCOPED_TRACE(path);
    const std::string text = ReadTextFile(path);
    // Guards text.back() and lines.back() below. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line is complete";
    const std::vector<std::string> lines = Lines(text);
    // Counts the leading "# " lines and so ends up as the index of the column names.
    std::size_t at = 0;
    while (at < lines.size() && lines[at].rfind("# ", 0) == 0) ++at;
    // At least four notes are required before the column names.
    ASSERT_GT(at, 3u) << "notes come first:\n" << text.substr(0, 400);
    // A text of notes alone would leave `at` one past the end, and lines[at] is read next.
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at].rfind("time_min,", 0), 0u) << lines[at];
    std::size_t rows = 0;
    // Stops one short of the last line, which is the end note and not a row. Fields are counted by
    // their commas, so 11 columns mean 10 commas in each row; a note in the middle of the rows
    // would fail here.
    for (++at; at + 1 < lines.size(); ++at, ++rows)
        EXPECT_EQ(std::count(lines[at].begin(), lines[at].end(), ','), static_cast<long>(columns - 1)) << lines[at];
    EXPECT_GT(rows, 0u) << "samples were recorded";
    // Only the beginning is compared, so callers can leave out the part that varies: "the run
    // ended" also accepts "the run ended after" and a time.
    EXPECT_EQ(lines.back().rfind("# end: " + end, 0), 0u) << lines.back();
}

// Both paths are built at each call because home_ is set only in SetUp, after the fixture has been
// constructed.
class RunTrustTest : public ri1100::testing::LcFixture {
protected:
    std::string Data() const { return home_ + "/data"; }
    // A logbook that does not exist yet reads as an empty string, so its size can be taken as a
    // starting mark before the first command has run.
    std::string Logbook() const { return ReadTextFile(home_ + "/logbook/lc1100.log"); }
};

// Puts a plain file where a folder is needed, once as data/ and once as the whole home, and
// expects both `pump run` and `inject` to fail with the place named and no trace or plot
// announced.
TEST_F(RunTrustTest, AnUnusableDataFolderFailsTheRunBeforeAnythingStartsAndNamesNoTrace) {
    const std::string plainFile = home_ + "/plain-file";
    WriteTextFile(plainFile, "not a directory\n");
    struct Case {
        const char* what;
        std::string arguments;
        // Text that the error must contain. The pointers come from home_ and plainFile, which must
        // stay unchanged while the cases are in use.
        const char* reason;
    };
    const Case cases[] = {
        {"pump run, data/ a file", "--speed 1000 pump run " + kIsocratic, home_.c_str()},
        {"inject, data/ a file", "--speed 1000 inject " + kIsocratic + " 5 2", home_.c_str()},
        {"pump run, --home a file", "--speed 1000 --home " + plainFile + " pump run " + kIsocratic, plainFile.c_str()},
        {"inject, --home a file", "--speed 1000 --home " + plainFile + " inject " + kIsocratic + " 5 2",
         plainFile.c_str()},
    };
    // Clears the name whether or not the folder exists, since remove_all accepts a missing path.
    fs::remove_all(Data());
    WriteTextFile(Data(), "a file where the data folder belongs\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LcResult result = Run(c.arguments);
        EXPECT_NE(result.status, 0) << result.output;
        EXPECT_FALSE(Has(result.output, "Trace:")) << result.output;
        EXPECT_FALSE(Has(result.output, "Plot:")) << result.output;
        EXPECT_TRUE(Has(result.output, "error: ")) << result.output;
        EXPECT_TRUE(Has(result.output, c.reason)) << "the place is named:\n" << result.output;
    }
    // The blocking file has to go before the closing `status`, so that it runs on an ordinary
    // home.
    fs::remove(Data());
    // The pump's state carries over from one command to the next, so a pump that is still off
    // shows that the failed runs on this home did not switch it on.
    const LcResult status = Run("--speed 1000 status");
    EXPECT_TRUE(Has(status.output, "Pump:   off, idle")) << "nothing was sent to the instrument:\n" << status.output;
}

// File names carry the time to the second, so the test occupies the names of twenty seconds in
// advance and then makes two runs. Both must find free names and leave the occupied files as they
// were.
TEST_F(RunTrustTest, ARunNeverTakesTheNamesOfAnEarlierRunsFiles) {
    // Earlier files under every name a run started within the next seconds could be given, one of them a plot
    // whose trace is gone.
    fs::create_directories(Data());
    std::vector<std::string> earlier;
    std::size_t earlierTraces = 0;
    const std::time_t now = std::time(nullptr);
    for (int second = 0; second < 20; ++second) {
        const std::time_t at = now + second;
        std::tm local{};
        // Local time, unlike the date inside the trace, which is written with a Z for UTC.
        localtime_r(&at, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        // Has to agree with the names the program gives, made of command, method and time; a
        // different pattern would produce no clash to test.
        const std::string base = Data() + "/pump-run-isocratic-" + stamp;
        // Every fourth second gets a plot without a trace, so a name counts as taken even when
        // only its .svg exists. For seconds 0 to 19 that makes 15 traces and 20 plots, 35 files in
        // all.
        if (second % 4 != 3) {
            WriteTextFile(base + ".csv", "earlier run\n");
            earlier.push_back(base + ".csv");
            ++earlierTraces;
        }
        WriteTextFile(base + ".svg", "earlier run\n");
        earlier.push_back(base + ".svg");
    }
    // Two runs in a row may also fall close enough to want the same name, and each must still keep
    // files of its own.
    for (int run = 0; run < 2; ++run) {
        const LcResult result = Run("--speed 1000 pump run " + kIsocratic);
        ASSERT_EQ(result.status, 0) << result.output;
    }
    for (const std::string& path : earlier)
        EXPECT_EQ(ReadTextFile(path).rfind("earlier run", 0), 0u) << path << " was overwritten";
    EXPECT_EQ(FilesEndingWith(Data(), ".csv").size(), earlierTraces + 2) << "both runs kept a trace";
    EXPECT_EQ(FilesEndingWith(Data(), ".svg").size(), earlier.size() - earlierTraces + 2) << "and a plot";
    // The earlier files are no real traces, so they are told apart by their text and only the two
    // new ones are checked for wholeness.
    for (const std::string& trace : FilesEndingWith(Data(), ".csv"))
        if (ReadTextFile(trace).rfind("earlier run", 0) != 0) ExpectWholeTrace(trace, 11, "the run ended");
}

// Compares the notes of the trace with the footer of the plot: both must carry the same origin, so
// that either file can be understood without the other.
TEST_F(RunTrustTest, TraceAndPlotSayWhenWhereFromWhichMethodAndAtWhatSpeed) {
    const LcResult result = Run("--speed 1000 pump run " + kGradient);
    ASSERT_EQ(result.status, 0) << result.output;
    const auto traces = FilesEndingWith(Data(), ".csv");
    const auto plots = FilesEndingWith(Data(), ".svg");
    // The home is new, so one run must give exactly one of each; the ASSERTs also guard the [0]
    // below.
    ASSERT_EQ(traces.size(), 1u);
    ASSERT_EQ(plots.size(), 1u);
    EXPECT_TRUE(Has(result.output, "Trace: " + traces[0])) << result.output;
    EXPECT_TRUE(Has(result.output, "Plot:  " + plots[0])) << result.output;
    ExpectWholeTrace(traces[0], 11, "the run ended after");

    const std::string trace = ReadTextFile(traces[0]);
    const std::string plot = ReadTextFile(plots[0]);
    // UTC in ISO form with a closing Z, to the second.
    const std::regex date("date: 20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z");
    EXPECT_TRUE(std::regex_search(trace, date)) << trace.substr(0, 400);
    EXPECT_TRUE(std::regex_search(plot, date)) << "the plot's footer has the date";
    for (const std::string& note :
         {std::string("instrument: built-in simulator (hpib7,22); G1311A DE10000001"),
          "method: " + fs::absolute(kGradient).lexically_normal().string(), std::string("speed: simulated ×1000"),
          std::string("pressure limits: lower 5 bar, upper 350 bar")}) {
        // In the trace a note must begin a line of its own, hence the newline and "# " before it;
        // in the plot it may stand anywhere in the text.
        EXPECT_TRUE(Has(trace, "\n# " + note)) << note << "\n" << trace.substr(0, 800);
        EXPECT_TRUE(Has(plot, note)) << "the plot's footer: " << note;
    }
    EXPECT_TRUE(Has(plot, "Flow (ml/min)")) << "flow is plotted";
    EXPECT_TRUE(Has(plot, "upper limit 350 bar")) << "and the pressure limits";
    EXPECT_TRUE(Has(plot, "lower limit 5 bar"));
    // "</svg>\n" is 7 characters long, so this compares the very end of the file and shows that
    // the plot was written to its last line.
    EXPECT_EQ(plot.substr(plot.size() - 7), "</svg>\n");
}

// Interrupts a followed run halfway, once with each signal, then checks the process, its files
// and, through a second command, the instrument.
TEST_F(RunTrustTest, AnInterruptedRunIsStoppedOnTheInstrumentAndKeepsAWholeTrace) {
    struct Case {
        const char* command;
        std::vector<std::string> arguments;
        int signal;
        // 128 plus the signal number, as shells report it: SIGINT is 2 and gives 130, SIGTERM is
        // 15 and gives 143. The program must exit with this code itself; if the signal killed it,
        // ExitStatus would return -102 or -115.
        int status;
        const char* name;
        std::size_t columns;
    };
    // Speed 100 keeps the run long enough to be caught in progress: 20 minutes of gradient take
    // about 12 s, against 1.2 s at speed 1000.
    const Case cases[] = {
        {"pump run", {"--speed", "100", "pump", "run", kGradient}, SIGINT, 130, "Ctrl-C (SIGINT)", 11},
        {"inject", {"--speed", "100", "inject", kIsocratic, "5", "2"}, SIGTERM, 143, "SIGTERM", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Both cases share one home, so the files of the first are removed before the second
        // counts its own. A data folder that does not exist yet gives an empty list, not an error.
        for (const std::string& old : FilesEndingWith(Data(), "")) fs::remove(old);
        const std::string output = home_ + "/run.out";
        const pid_t pid = Start(c.arguments, output);
        ASSERT_GT(pid, 0);
        // Kept and asserted only after the process has been signalled and waited for; an ASSERT
        // here would leave the test with the program still running.
        const bool running = WaitFor(output, " RUN ");
        ::kill(pid, c.signal);
        // Blocks until the process has ended, so the output and the files read below are final.
        const int status = ExitStatus(pid);
        const std::string said = ReadTextFile(output);
        ASSERT_TRUE(running) << said;
        EXPECT_EQ(status, c.status) << said;
        EXPECT_TRUE(Has(said, std::string("Interrupted by ") + c.name)) << said;
        const auto traces = FilesEndingWith(Data(), ".csv");
        const auto plots = FilesEndingWith(Data(), ".svg");
        ASSERT_EQ(traces.size(), 1u) << said;
        ASSERT_EQ(plots.size(), 1u) << said;
        EXPECT_TRUE(Has(said, "Trace: " + traces[0])) << said;
        ExpectWholeTrace(traces[0], c.columns, std::string("interrupted by ") + c.name);
        EXPECT_EQ(ReadTextFile(plots[0]).substr(ReadTextFile(plots[0]).size() - 7), "</svg>\n");

        // The instrument was stopped, and its state kept for the next run of lc1100.
        const LcResult after = Run("--speed 1000 status");
        // Stopping ends the run but leaves the pump switched on, hence "on, idle" and not "off".
        EXPECT_TRUE(Has(after.output, "Pump:   on, idle")) << after.output;
        EXPECT_TRUE(Has(after.output, "Sampler: idle")) << after.output;
    }
}

// Uses two processes, a server that plays the instrument and a run connected to it. Killing the
// server mid-run takes the instrument away without any farewell.
TEST_F(RunTrustTest, ARunWhoseInstrumentStopsAnsweringKeepsAWholeTraceAndSaysSo) {
    // A simulated pump served over TCP (port 0: the server picks one and prints it), gone in the middle of a run.
    const std::string served = home_ + "/simulate.out";
    const pid_t server =
        Start({"--speed", "100", "simulate", "--listen", "127.0.0.1:0", "--modules", "G1311A"}, served);
    ASSERT_GT(server, 0);
    // The port is known only once the server has printed it, so its output is awaited before the
    // address is taken from it.
    const bool listening = WaitFor(served, "(Ctrl-C");
    const std::string announced = ReadTextFile(served);
    const std::size_t at = announced.find("tcp://");
    if (!listening || at == std::string::npos) {
        ::kill(server, SIGKILL);
        // The server is killed and reaped before FAIL, which returns from the test at once.
        ExitStatus(server);
        FAIL() << announced;
    }
    const std::string address = announced.substr(at, announced.find(' ', at) - at);
    const std::string output = home_ + "/run.out";
    // No --speed here: the speed belongs to the server, and the client regards a served instrument
    // as real.
    const pid_t run = Start({"--address", address, "pump", "run", "--interval", "0.2", kIsocratic}, output);
    ASSERT_GT(run, 0);
    const bool running = WaitFor(output, " RUN ");
    ::kill(server, SIGKILL);
    // The server is reaped first, then the run, which has to notice the loss and end by itself;
    // its wait would otherwise not return.
    ExitStatus(server);
    const int status = ExitStatus(run);
    const std::string said = ReadTextFile(output);
    ASSERT_TRUE(running) << said;
    // The same status as for an instrument that cannot be reached at all; a module that refuses a
    // method or is not ready gives 2 instead.
    EXPECT_EQ(status, 3) << said;
    EXPECT_TRUE(Has(said, "error: the run could not be followed to its end: ")) << said;
    const auto traces = FilesEndingWith(Data(), ".csv");
    ASSERT_EQ(traces.size(), 1u) << said;
    EXPECT_TRUE(Has(said, "Trace: " + traces[0])) << said;
    // Ends at the opening bracket because the cause given inside it is left open.
    ExpectWholeTrace(traces[0], 11, "the instrument stopped answering (");
    EXPECT_TRUE(Has(ReadTextFile(traces[0]), "# speed: real time\n")) << "a served stack is not labelled simulated";
}

// Goes through what `stop` can meet: a run that no process follows, a run followed by another
// lc1100, and an instrument held by a command that is not a run. It closes with `pump off` during
// a run.
TEST_F(RunTrustTest, StopEndsARunOnEveryModuleAlsoOneThatAnotherRunOfLc1100IsFollowing) {
    // A run started on the instrument, no lc1100 following it.
    ASSERT_EQ(Run("--speed 1000 method load " + kGradient).status, 0);
    ASSERT_EQ(Run("--speed 1000 pump on").status, 0);
    // Sends the pump's start command directly, so the run goes on in the instrument's state with
    // no process attached to it.
    ASSERT_EQ(Run("--speed 1000 send PUMP RUNL").status, 0);
    LcResult stop = Run("--speed 1000 stop");
    EXPECT_EQ(stop.status, 0) << stop.output;
    EXPECT_TRUE(Has(stop.output, "Stop sent: pump, autosampler, column compartment.")) << stop.output;
    // The reply names the state before and after, which shows that a run was really in progress
    // and that it ended.
    EXPECT_TRUE(Has(stop.output, "Pump:    was run, now idle")) << stop.output;

    // A run that `pump run` or `inject` follows: the stop asks it to end, and it keeps its trace. A stop sent to
    // another address that cannot be reached fails as it is and leaves the run alone.
    struct Case {
        const char* command;
        std::vector<std::string> arguments;
        std::size_t columns;
    };
    const Case cases[] = {
        {"pump run", {"--speed", "100", "pump", "run", kGradient}, 11},
        {"inject", {"--speed", "100", "inject", kIsocratic, "5", "2"}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        for (const std::string& old : FilesEndingWith(Data(), "")) fs::remove(old);
        const std::string output = home_ + "/run.out";
        const pid_t pid = Start(c.arguments, output);
        ASSERT_GT(pid, 0);
        const bool running = WaitFor(output, " RUN ");
        // Must come before the real stop, while the run is still there to be left alone.
        const LcResult elsewhere = Run("--speed 1000 --address tcp://127.0.0.1:1 stop");
        // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
        // has not been waited for still counts as existing, so the output is searched for an
        // interruption as well.
        const bool leftAlone = ::kill(pid, 0) == 0 && !Has(ReadTextFile(output), "Interrupted by");
        stop = Run("--speed 1000 stop");
        // Waits for the followed run itself, since its trace is complete only when that process
        // has ended. The assertions come after this, so no run is left behind by a failure.
        const int status = ExitStatus(pid);
        ASSERT_TRUE(running) << ReadTextFile(output);
        EXPECT_EQ(elsewhere.status, 3) << elsewhere.output;
        EXPECT_TRUE(Has(elsewhere.output, "cannot connect to the instrument at tcp://127.0.0.1:1")) << elsewhere.output;
        EXPECT_FALSE(Has(elsewhere.output, "asking it to end the run")) << elsewhere.output;
        EXPECT_TRUE(leftAlone) << "a stop of another instrument ended the run\n" << ReadTextFile(output);
        EXPECT_EQ(stop.status, 0) << stop.output;
        EXPECT_TRUE(Has(stop.output, "which follows a run; asking it to end the run")) << stop.output;
        EXPECT_TRUE(Has(stop.output, "now idle")) << stop.output;
        // A run ended by `stop` finishes just as after Ctrl-C: status 130, and a trace whose end
        // note names SIGINT.
        EXPECT_EQ(status, 130) << ReadTextFile(output);
        ASSERT_EQ(FilesEndingWith(Data(), ".csv").size(), 1u);
        ExpectWholeTrace(FilesEndingWith(Data(), ".csv")[0], c.columns, "interrupted by Ctrl-C (SIGINT)");
        EXPECT_FALSE(fs::exists(home_ + "/simulator/run")) << "the mark of the followed run is gone with it";
    }

    // Another command that holds the instrument (here a watch) is not ended: the stop says who has it.
    const std::string watched = home_ + "/watch.out";
    const pid_t watch = Start({"--speed", "1000", "status", "--watch", "--interval", "1"}, watched);
    ASSERT_GT(watch, 0);
    const bool watching = WaitFor(watched, "Instrument:");
    // Run while the watch still holds the instrument; the refusal and the watch's survival are
    // recorded before it is killed, and asserted afterwards.
    const LcResult refused = Run("--speed 1000 stop");
    const bool watchAlive = ::kill(watch, 0) == 0;
    ::kill(watch, SIGKILL);
    ExitStatus(watch);
    ASSERT_TRUE(watching) << ReadTextFile(watched);
    EXPECT_NE(refused.status, 0) << refused.output;
    // Start spawns lc1100 directly, with no shell in between, so this pid is the one the program
    // knows as its own and the message can be compared with it.
    EXPECT_TRUE(Has(refused.output, "process " + std::to_string(watch))) << refused.output;
    EXPECT_TRUE(watchAlive) << "the watch was left alone";

    // Switching the pump off ends a run in progress first.
    ASSERT_EQ(Run("--speed 1000 send PUMP RUNL").status, 0);
    const LcResult off = Run("--speed 1000 pump off");
    EXPECT_EQ(off.status, 0) << off.output;
    EXPECT_TRUE(Has(off.output, "A run was in progress; stop sent")) << off.output;
    EXPECT_TRUE(Has(Run("--speed 1000 status").output, "Pump:   off, idle"));
}

// Both ways of starting a run must give up in the same manner: status 2, the module that was not
// ready named, and no trace.
TEST_F(RunTrustTest, AWaitForReadyShowsWhatIsNotReadyAndGivesUpAfterItsTimeOut) {
    // The fresh instrument's column compartment needs minutes to reach the methods' 40 to 45 °C.
    struct Case {
        const char* command;
        std::string arguments;
    };
    const Case cases[] = {{"pump run", "pump run --ready-timeout 60 " + kGradient},
                          {"inject", "inject --ready-timeout 60 " + kIsocratic + " 5 2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // --fresh is given in each case, so the second does not begin with a column compartment
        // already warmed by the first.
        const LcResult result = Run("--speed 1000 --fresh " + c.arguments);
        EXPECT_EQ(result.status, 2) << result.output;
        // Real time accelerated: the seconds vary a little.
        EXPECT_TRUE(std::regex_search(result.output, std::regex("waiting for ready 0:[0-5][0-9] of 1:00: ")))
            << result.output;
        // The limit may be overshot: at speed 1000 the 60 s pass in 60 ms, and a delay of 20 ms
        // already adds 20 simulated seconds. Any time from 1:00 to 1:99 is therefore accepted.
        EXPECT_TRUE(std::regex_search(result.output,
                                      std::regex("error: not ready after 1:[0-9][0-9] \\(--ready-timeout 60 s\\): ")))
            << result.output;
        EXPECT_TRUE(Has(result.output, "Column Heater :- Left heat up")) << "names what was not ready\n"
                                                                         << result.output;
        EXPECT_TRUE(Has(result.output, "Nothing was started; the pump was switched on and stays on.")) << result.output;
        EXPECT_FALSE(Has(result.output, "Trace:")) << result.output;
        EXPECT_TRUE(FilesEndingWith(Data(), ".csv").empty()) << "no trace of a run that never started";
    }
}

// Checks the order of a run's entries in the logbook and that the summary written there is the one
// shown to the user.
TEST_F(RunTrustTest, TheLogbookOfARunHoldsTheMethodLoadedTheStartAndTheEndWithItsSummary) {
    ASSERT_EQ(Run("tray init").status, 0);
    struct Case {
        const char* command;
        std::string arguments;
        // `inject` also sends the autosampler's section, which `pump run` does not need.
        std::string loaded;  // the sections sent
        std::string started;
    };
    const Case cases[] = {
        {"pump run", "pump run " + kIsocratic, "(pump, oven)", "run start: pump run, method " + kIsocratic},
        {"inject", "inject " + kIsocratic + " 5 2", "(autosampler, pump, oven)",
         "run start: injection of 2 ul from vial 5, method " + kIsocratic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Marks the end of the logbook so that only entries added by this run are searched. This
        // needs a logbook that only grows: a shorter one would make substr throw.
        const std::size_t before = Logbook().size();
        const LcResult result = Run("--speed 1000 " + c.arguments);
        ASSERT_EQ(result.status, 0) << result.output;
        const std::string log = Logbook().substr(before);
        const std::size_t loaded = log.find("method: loaded " + kIsocratic + " " + c.loaded);
        const std::size_t started = log.find(c.started);
        const std::size_t ended = log.find("run end: ");
        ASSERT_NE(loaded, std::string::npos) << log;
        ASSERT_NE(started, std::string::npos) << log;
        ASSERT_NE(ended, std::string::npos) << log;
        EXPECT_LT(loaded, started);
        EXPECT_LT(started, ended);
        // The summary is the one printed.
        const std::size_t run = result.output.find("Run: ");
        ASSERT_NE(run, std::string::npos) << result.output;
        // Skips the 5 characters of "Run: " and stops before the period that ends the line. The
        // search is for a period with a newline because the summary has decimal points of its own,
        // as in "2.0 min".
        const std::string summary = result.output.substr(run + 5, result.output.find(".\n", run) - run - 5);
        EXPECT_TRUE(std::regex_search(summary, std::regex("^the run ended after [0-9.]+ min .*, [0-9]+ samples, "
                                                          "highest pressure [0-9]+ bar$")))
            << summary;
        // The newline ties the summary to the end of its logbook line, where it stands without the
        // closing period.
        EXPECT_TRUE(Has(log.substr(ended), summary + "\n")) << log.substr(ended);
    }
    // The pump switched on for the first run is an action.
    EXPECT_TRUE(Has(Logbook(), "action: pump on, for the run")) << Logbook();
}

// The refusal must stop both commands at the download, so the logbook shows neither a loaded
// method nor a run start.
TEST_F(RunTrustTest, AMethodDownloadThatAModuleRefusesIsAnInstrumentErrorAndNothingIsRun) {
    // A capillary pump is a binary pump: the gradient method's channel C is refused.
    ASSERT_EQ(Run("config set 'Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Modules' G1376A,G1316A").status, 0);
    for (const char* command : {"method load", "pump run"}) {
        SCOPED_TRACE(command);
        const LcResult result = Run(std::string("--speed 1000 ") + command + " " + kGradient);
        // 2 tells a refusal by the instrument from wrong use of the command, which gives 1 for a
        // wrongly named method file.
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_TRUE(Has(result.output,
                        "warning: HP1100 PUMP Communications. The module refused the method download. "
                        "Reply: RA 0001 "))
            << result.output;
        EXPECT_TRUE(Has(result.output, "error: the pump's part of the method " + kGradient +
                                           " was not downloaded: a module refused it"))
            << result.output;
        EXPECT_FALSE(Has(result.output, "Trace:")) << result.output;
    }
    EXPECT_FALSE(Has(Logbook(), "method: loaded")) << Logbook();
    EXPECT_FALSE(Has(Logbook(), "run start:")) << Logbook();
    EXPECT_TRUE(FilesEndingWith(Data(), ".csv").empty()) << "no trace of a run that never started";
}

// Lays out names that could be confused and checks which file each command takes. Checking accepts
// any file name, while commands that send a method insist on NAME.HP1100.toml.
TEST_F(RunTrustTest, AMethodIsTheFileNamedAsGivenBeforeTheOneWithTheExtensionAddedAndNoOtherIsSent) {
    // "mine" is a method and "mine.HP1100.toml" beside it is none; "iso.HP1100.toml" is named without its extension.
    const std::string mine = home_ + "/mine";
    WriteTextFile(mine, ReadTextFile(kIsocratic));
    // Were this file taken in place of the one named, `method check` would not call it valid.
    WriteTextFile(mine + ".HP1100.toml", "not a method\n");
    WriteTextFile(home_ + "/iso.HP1100.toml", ReadTextFile(kIsocratic));
    struct Case {
        std::string arguments;
        int status;
        std::string said;
        // Whether the command adds a "method: loaded" entry to the logbook, which shows if
        // anything was sent.
        bool loaded;
    };
    const Case cases[] = {
        {"method check '" + mine + "'", 0, mine + ": valid method", false},
        {"method load '" + mine + "'", 1, mine + ": a method is downloaded from a file named NAME.HP1100.toml", false},
        {"pump run '" + mine + "'", 1, "rename it (nothing was sent)", false},
        {"inject '" + mine + "' 5 2", 1, "rename it (nothing was sent)", false},
        {"method load '" + home_ + "/iso'", 0, "Downloaded the pump and oven sections of " + home_ + "/iso.HP1100.toml",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::size_t before = Logbook().size();
        const LcResult result = Run("--speed 1000 " + c.arguments);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(Has(result.output, c.said)) << result.output;
        EXPECT_EQ(Has(Logbook().substr(before), "method: loaded "), c.loaded) << Logbook().substr(before);
    }
}

// Two ways in which a followed command loses its user: the reader of its output goes away during a
// run, or Ctrl-C reaches a watch.
TEST_F(RunTrustTest, AReaderThatLeavesEndsARunStoppedWithWholeFilesAndCtrlCEndsAWatchWithTheStateSaved) {
    // The reader goes away at the first line of the run.
    const std::string exitFile = home_ + "/run.exit";
    // Built by hand because the pipeline's own status is that of grep. The braces let the shell
    // write the status of lc1100 to a file, while grep -m1 leaves after the first match and so
    // closes the pipe.
    const std::string command = "{ LC1100_HOME='" + home_ + "' " LC1100_PATH " --speed 100 pump run " + kGradient +
                                "; echo $? >'" + exitFile + "'; } | grep -m1 ' RUN ' >/dev/null";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "not the whole 20 min run";
    // 128 + 13, the number of SIGPIPE; the newline comes from echo. The logbook entry checked
    // below shows that the program ended in order with this code and was not killed by the signal.
    EXPECT_EQ(ReadTextFile(exitFile), "141\n");
    const auto traces = FilesEndingWith(Data(), ".csv");
    ASSERT_EQ(traces.size(), 1u);
    ExpectWholeTrace(traces[0], 11, "standard output was closed");
    ASSERT_EQ(FilesEndingWith(Data(), ".svg").size(), 1u);
    EXPECT_TRUE(Has(Logbook(), "end: exit 141 (standard output closed): standard output closed: the run was stopped"))
        << Logbook();
    // The run was stopped on the instrument, and the state it was left in kept.
    EXPECT_TRUE(Has(Run("--speed 1000 status").output, "Pump:   on, idle"));

    // Ctrl-C ends a watch with the last poll in full, and the watch saves the instrument's state as every
    // command does.
    ASSERT_EQ(Run("--speed 1000 pump off").status, 0);
    // Taken after `pump off`, so any later difference comes from the watch.
    const std::string saved = ReadTextFile(home_ + "/simulator/state.txt");
    const std::string watched = home_ + "/watch.out";
    const pid_t watch = Start({"--speed", "1000", "status", "--watch", "--interval", "1"}, watched);
    ASSERT_GT(watch, 0);
    // Waits for a state line of a poll, so that Ctrl-C arrives when the watch has something to
    // show and save.
    const bool watching = WaitFor(watched, " idle ");
    ::kill(watch, SIGINT);
    const int status = ExitStatus(watch);
    const std::string said = ReadTextFile(watched);
    ASSERT_TRUE(watching) << said;
    EXPECT_EQ(status, 130) << said;
    EXPECT_TRUE(Has(said, "Pump:   off, idle")) << said;
    // Only the fact that the file changed is checked, not what it holds.
    EXPECT_NE(ReadTextFile(home_ + "/simulator/state.txt"), saved) << "saved again, later";
}

// Losing standard error must not be taken for losing standard output, which stops a run. Output
// goes to a file that stays open, while standard error is broken from the start.
TEST_F(RunTrustTest, AClosedStandardErrorIsNotAClosedStandardOutputAndARunGoesOnToItsEnd) {
    // With -v the connection is announced on standard error first, into a pipe that nobody reads any more.
    struct Case {
        const char* command;
        std::vector<std::string> arguments;
        const char* said;
    };
    const Case cases[] = {
        {"status", {"-v", "--speed", "1000", "status"}, "Pump:   "},
        {"pump run", {"-v", "--speed", "1000", "pump", "run", kIsocratic}, "Run: the run ended after "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string output = home_ + "/out.txt";
        // The last argument makes standard error a pipe whose read end is closed before the
        // program starts, so the first message written there already fails.
        const pid_t pid = Start(c.arguments, output, true);
        ASSERT_GT(pid, 0);
        const int status = ExitStatus(pid);
        const std::string said = ReadTextFile(output);
        // Death by SIGPIPE would show as -113 here, from -100 - 13, and treating the loss as a
        // closed standard output would give 141.
        EXPECT_EQ(status, 0) << said;
        EXPECT_TRUE(Has(said, c.said)) << "standard output was written to the end\n" << said;
        EXPECT_TRUE(Has(Logbook(), "end: exit 0 (ok)")) << Logbook();
        EXPECT_FALSE(Has(Logbook(), "standard output closed")) << Logbook();
    }
}

}  // namespace
