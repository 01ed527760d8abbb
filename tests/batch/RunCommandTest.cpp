// lc1100 run as a program: a sample list or a method that cannot be used stops the batch before anything
// reaches the instrument; a batch on the built-in simulator writes every run and the report; Ctrl-C or SIGTERM
// leave whole files and a batch that --resume completes. Skipped while the lc1100 in the build has no run
// command.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/rawdata/RawFile.h"
#include "tests/app/LcFixture.h"

namespace ri1100::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Adds helpers around the fixture's directory home_: methods are written straight into it, and
// batches are looked for under home_/data.
class RunCommandTest : public LcFixture {
protected:
    // The base class goes first because Run is used right after it. A skip raised in SetUp also
    // keeps the test body from running.
    void SetUp() override {
        LcFixture::SetUp();
        if (Run("run --help").status != 0) GTEST_SKIP() << "this lc1100 has no run command";
    }
    // A copy of the example isocratic method that lasts `minutes`, in the data directory.
    std::string ShortMethod(const std::string& minutes) const {
        // Replaces each occurrence; 16 is the length of "stop_time = 10.0". The search goes on
        // from the replaced spot, so minutes must not itself begin with "10.0", or the loop would
        // find its own text again without end. "1.0" gives "stop_time = 1.0", which no longer
        // matches.
        std::string method = ReadTextFile(EXAMPLES_DIR "/methods/isocratic.HP1100.toml");
        for (std::size_t at = method.find("stop_time = 10.0"); at != std::string::npos;
             at = method.find("stop_time = 10.0", at))
            method.replace(at, 16, "stop_time = " + minutes);
        WriteTextFile(home_ + "/short.HP1100.toml", method);
        // Returned without ".HP1100.toml", the form in which the tests put a method into a sample
        // list.
        return home_ + "/short";
    }
    // Meant for tests that start one batch: with several folders the last one visited wins, in no
    // fixed order. It is empty when there is none, and a missing data directory counts as none,
    // since the error_code overload yields an empty range instead of throwing.
    std::string OnlyBatchFolder() const {
        std::string folder;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(home_ + "/data", ignored))
            if (entry.path().filename().string().rfind("batch-", 0) == 0) folder = entry.path().string();
        return folder;
    }

    // Names whatever lies in home_/data, not just batch folders, so an empty result shows that
    // nothing at all was left there. Tests also print it when the folder they expect is missing.
    std::string BatchFolders() const {
        std::string folders;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(home_ + "/data", ignored))
            folders += entry.path().filename().string() + " ";
        return folders;
    }
};

TEST_F(RunCommandTest, AListWithErrorsNamesEachAndRunsNothing) {
    const std::string list = home_ + "/bad.csv";
    WriteTextFile(list, "name,method,vial,volume\nA,m,1,0\nB,m,1,1:A,1,5\n");
    const LcResult result = Run("run '" + list + "'");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_THAT(result.output, HasSubstr(list + ":2:7: volume: \"0\" µl is outside 0.1 to 100 µl"));
    EXPECT_THAT(result.output, HasSubstr(list + ":3:1: 6 fields where the header has 4"));
    EXPECT_THAT(result.output, HasSubstr("was not run: 2 problems"));
    EXPECT_THAT(result.output, Not(HasSubstr("Instrument:"))) << "nothing connects for a list that is refused";
    EXPECT_THAT(BatchFolders(), IsEmpty());
}

TEST_F(RunCommandTest, AMethodFoundNowhereIsNamedWithItsLine) {
    const std::string list = home_ + "/list.csv";
    WriteTextFile(list, "name,method,vial,volume\nA," EXAMPLES_DIR "/methods/gradient,1,5\nB,nowhere,2,5\n");
    const LcResult result = Run("run '" + list + "'");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_THAT(result.output, HasSubstr(list + ":3: method \"nowhere\" is found neither beside the list nor among "
                                                "the methods"));
    EXPECT_THAT(BatchFolders(), IsEmpty());
}

// A sample injected twice and a blank, with a one-minute isocratic method, on the built-in simulator.
TEST_F(RunCommandTest, ABatchOnTheSimulatorWritesEveryRunAndTheReport) {
    // Edits the example here instead of calling ShortMethod, because overlap is switched on in the
    // same text.
    std::string method = ReadTextFile(EXAMPLES_DIR "/methods/isocratic.HP1100.toml");
    for (std::size_t at = method.find("stop_time = 10.0"); at != std::string::npos;
         at = method.find("stop_time = 10.0", at))
        method.replace(at, 16, "stop_time = 1.0");
    // If the example no longer held this setting, find would return npos and replace would throw,
    // which fails the test rather than running without overlap.
    method.replace(method.find("overlap = false"), 15, "overlap = true");
    WriteTextFile(home_ + "/short.HP1100.toml", method);
    const std::string list = home_ + "/mix.csv";
    // The method is given as plain "short" and found beside the list. Two injections of the first
    // sample and an empty field, meaning one, for the blank make three runs. The name with angle
    // brackets is there for the escaping checks on the report.
    WriteTextFile(list,
                  "name,method,vial,volume,injections,comment\n"
                  "Std <a>,short,\"1,1:A,1\",5,2,\"twice, from one vial\"\n"
                  "Blank,short,\"1,1:A,2\",10,,\n");
    const LcResult result = Run("--speed 100 run '" + list + "' --interval 1");
    // Fatal, since without a finished batch the files read below would not be there.
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("3 of 3 runs done."));

    std::string folder;
    // The folder's name carries the list's own, "mix" from mix.csv. This iterator has no
    // error_code, so a missing data directory throws and fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(home_ + "/data"))
        if (entry.path().filename().string().rfind("batch-mix-", 0) == 0) folder = entry.path().string();
    ASSERT_FALSE(folder.empty()) << BatchFolders();
    // A sample injected more than once has its injection number in the file name; a single
    // injection has none.
    for (const char* raw : {"Std <a>-1.mzML", "Std <a>-2.mzML", "Blank.mzML"}) {
        SCOPED_TRACE(raw);
        const RawFileSummary summary = ReadRawFile(folder + "/" + raw);
        EXPECT_TRUE(summary.Complete()) << summary.error;
        EXPECT_GT(summary.scans, 0) << "the diode array's spectra reached the raw file";
        EXPECT_THAT(ReadTextFile(folder + "/" + raw + ".txt"), HasSubstr("Injection Volume (ul)"));
        EXPECT_THAT(ReadTextFile(folder + "/" + raw + ".svg"), HasSubstr("</svg>"));
    }
    const std::string csv = ReadTextFile(folder + "/summary.csv");
    // Run number, name, injection, injections, vial and volume. The vial holds commas and is
    // therefore quoted, and the volume 5 is written as 5.0.
    EXPECT_THAT(csv, HasSubstr("1,Std <a>,1,2,\"1,1:A,1\",5.0,"));
    EXPECT_THAT(csv, HasSubstr("3,Blank,1,1,\"1,1:A,2\",10.0,"));
    const std::string html = ReadTextFile(folder + "/report.html");
    // The name is escaped in the HTML, while the CSV above keeps it as it was typed.
    EXPECT_THAT(html, HasSubstr("Std &lt;a&gt;"));
    EXPECT_THAT(html, HasSubstr("twice, from one vial"));
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(html, HasSubstr("<h2>Logbook</h2>"));
    EXPECT_THAT(html, HasSubstr("run 3: Blank"));
}

// Ctrl-C during the second of three runs: the run under way is stopped, every file written is whole, the
// report says what was done, and --resume makes the second and third runs, replacing what the second left.
TEST_F(RunCommandTest, ABatchStoppedByCtrlCLeavesWholeFilesAndResumeCompletesIt) {
    const std::string method = ShortMethod("1.0");
    const std::string list = home_ + "/three.csv";
    WriteTextFile(list,
                  "name,method,vial,volume\nA," + method + ",1,5\nB," + method + ",1,10\nC," + method + ",10,10\n");
    const std::string output = home_ + "/run.txt";
    // Started in the background, unlike Run, which gives back a status and output: the test needs
    // the process id while the batch is under way.
    const pid_t pid = Start({"--speed", "100", "run", list}, output);
    ASSERT_GT(pid, 0);
    // The signal must fall into the second run, so the test waits for the log line that announces
    // it. The answer is kept and asserted only after the kill; asserting first would leave the
    // program running when the line never comes.
    const bool secondStarted = WaitFor(home_ + "/logbook/lc1100.log", "batch: run 2: B");
    ::kill(pid, SIGINT);
    ASSERT_TRUE(secondStarted) << ReadTextFile(output);
    // 128 + 2, the shell's convention for a program ended by SIGINT.
    ASSERT_EQ(ExitStatus(pid), 130) << ReadTextFile(output);

    const std::string folder = OnlyBatchFolder();
    ASSERT_FALSE(folder.empty()) << BatchFolders();
    EXPECT_THAT(ReadTextFile(output), HasSubstr("lc1100 run --resume '" + folder + "'"));
    const std::string state = ReadTextFile(folder + "/batch-state.txt");
    // The three outcomes side by side: finished, cut short and never begun. --resume is expected
    // to start at run 2, the first that is not done.
    EXPECT_THAT(state, HasSubstr("run 1: done\nrun 2: failed: stopped by the operator\nrun 3: not run"));
    // The file of the interrupted run must be complete as well, not only that of the finished one;
    // C never began and has no file.
    for (const char* raw : {"A.mzML", "B.mzML"}) {
        SCOPED_TRACE(raw);
        const RawFileSummary summary = ReadRawFile(folder + "/" + raw);
        EXPECT_TRUE(summary.Complete()) << summary.error;
    }
    // Asked of A alone, because B may have been stopped before its first spectrum.
    EXPECT_GT(ReadRawFile(folder + "/A.mzML").scans, 0);
    EXPECT_FALSE(std::filesystem::exists(folder + "/C.mzML"));
    EXPECT_THAT(ReadTextFile(folder + "/report.html"), HasSubstr("stopped by the operator"));
    EXPECT_THAT(ReadTextFile(folder + "/summary.txt"), HasSubstr("1 of 3 runs done."));

    const LcResult resumed = Run("--speed 100 run --resume '" + folder + "'");
    ASSERT_EQ(resumed.status, 0) << resumed.output;
    EXPECT_THAT(resumed.output, HasSubstr("resuming " + folder + " at run 2 of 3"));
    EXPECT_THAT(resumed.output, HasSubstr("3 of 3 runs done."));
    EXPECT_THAT(ReadTextFile(folder + "/batch-state.txt"), HasSubstr("run 1: done\nrun 2: done\nrun 3: done\n"));
    // Each run's spectra: one every 0.4 s (the method's peak width of 0.1 min) for its minute, but the first.
    for (const char* raw : {"A.mzML", "B.mzML", "C.mzML"}) {
        SCOPED_TRACE(raw);
        const RawFileSummary summary = ReadRawFile(folder + "/" + raw);
        EXPECT_TRUE(summary.Complete()) << summary.error;
        // 60 / 0.4 - 1 = 149, give or take one. For B this also shows that the file was made anew,
        // since what the stopped run left would normally hold fewer spectra.
        EXPECT_NEAR(summary.scans, 60 / 0.4 - 1, 1);
    }
    // The leading line break ties the 3 to the start of a row, so it is the run number.
    EXPECT_THAT(ReadTextFile(folder + "/summary.csv"), HasSubstr("\n3,C,1,1,10,10.0,"));
    // With all runs done a further --resume is a success that does nothing, which is why it needs
    // no --speed.
    const LcResult again = Run("run --resume '" + folder + "'");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_THAT(again.output, HasSubstr("nothing to resume"));
}

// SIGTERM ends the batch the same way, with its own status.
TEST_F(RunCommandTest, ABatchTerminatedBySigtermEndsWith143AndKeepsItsState) {
    // Two runs are enough here: the signal comes during the first, so one run is cut short and one
    // never starts.
    const std::string method = ShortMethod("1.0");
    const std::string list = home_ + "/two.csv";
    WriteTextFile(list, "name,method,vial,volume\nA," + method + ",1,5\nB," + method + ",1,10\n");
    const std::string output = home_ + "/run.txt";
    const pid_t pid = Start({"--speed", "100", "run", list}, output);
    ASSERT_GT(pid, 0);
    // Kept and asserted after the kill, as in the Ctrl-C test, so that the program is ended in
    // either case.
    const bool started = WaitFor(home_ + "/logbook/lc1100.log", "batch: run 1: A");
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(started) << ReadTextFile(output);
    // 128 + 15, the number of SIGTERM, which lets a caller tell it from Ctrl-C's 130.
    ASSERT_EQ(ExitStatus(pid), 143) << ReadTextFile(output);
    const std::string folder = OnlyBatchFolder();
    // The state names the operator for SIGTERM too; only the exit status differs.
    EXPECT_THAT(ReadTextFile(folder + "/batch-state.txt"),
                HasSubstr("run 1: failed: stopped by the operator\nrun 2: not run"));
    EXPECT_THAT(ReadTextFile(folder + "/summary.txt"), HasSubstr("0 of 2 runs done."));
}

}  // namespace
}  // namespace ri1100::testing
