// lc1100 as an operator relies on it: a data directory that cannot be used is an error, the logbook records
// every command with its outcome, the command line is forgiving and precise, and the exit status means one
// thing each.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/app/LcFixture.h"

namespace {

namespace fs = std::filesystem;

using ri1100::testing::LcResult;
using ri1100::testing::ReadTextFile;
using ri1100::testing::WriteTextFile;

// The search is literal and case sensitive. An empty part is found in every text, so an
// expectation has to name some real text to prove anything.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Blank lines in the middle are kept and the newline is dropped: "a\n\nb\n" gives "a", "" and "b".
// The tests count and index the result, so a final newline must not add an empty entry.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Text after the last newline still counts as a line, which keeps an unterminated last entry
    // visible to the checks.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

class TrustCommandTest : public ri1100::testing::LcFixture {
protected:
    // Only the current file is read, not the numbered older ones, and it is read afresh on each
    // call. A test that compares before and after therefore has to keep its own copy.
    std::string Logbook() const { return ReadTextFile(home_ + "/logbook/lc1100.log"); }
};

TEST_F(TrustCommandTest, AnUnusableDataDirectoryFailsEveryWritingCommandWithItsPath) {
    // There are two ways to be unusable: here the home path itself is a regular file, below the
    // home is a directory but its "data" entry is a file. Both must be reported with the home
    // path, not with the path of the entry inside it.
    const std::string homeIsFile = home_ + "/a-file";
    WriteTextFile(homeIsFile, "not a directory\n");
    const std::string dataIsFile = home_ + "/data-is-a-file";
    fs::create_directories(dataIsFile);
    WriteTextFile(dataIsFile + "/data", "not a folder\n");

    // The single quotes are for the shell: they keep the backslashes of a setting path and the
    // spaces of a tray name in one argument. The last command drives the pump rather than storing
    // a setting, and has to fail as well.
    const char* commands[] = {"config set 'Inlets\\Test\\Value' 5", "config delete 'Inlets\\Test\\Value'", "tray init",
                              "tray use '2 Tray Template'", "--speed 1000 pump on"};
    for (const std::string& home : {homeIsFile, dataIsFile}) {
        for (const char* command : commands) {
            SCOPED_TRACE(home + ": " + command);
            const LcResult result = Run("--home '" + home + "' " + command);
            EXPECT_EQ(result.status, 1) << result.output;
            EXPECT_TRUE(Has(result.output, "the data directory " + home + " cannot be used")) << result.output;
        }
    }
    // Checked only for the home that is a directory, since nothing can exist below a regular file.
    EXPECT_FALSE(fs::exists(dataIsFile + "/settings.db")) << "nothing was stored in memory or on disk";

    // Settings in memory when asked for: the command works and says nothing is kept.
    const LcResult memory = Run("--home '" + dataIsFile + "' --no-settings config set 'Inlets\\Test\\Value' 5");
    // The same home failed above, so the exit status of 0 is owed to --no-settings alone.
    EXPECT_EQ(memory.status, 0) << memory.output;
}

TEST_F(TrustCommandTest, TheLogbookHoldsEachCommandWithItsOutcomeAndLogPrintsTheLastLines) {
    // Three polls of an instrument whose pump stays off give the logbook three chances to repeat
    // the same "not ready" state; the count further down expects it once.
    ASSERT_EQ(Run("--speed 1000 status --watch --count 3 --interval 0.1").status, 0);
    ASSERT_EQ(Run("config set 'Inlets\\Test\\Value' 7 --int").status, 0);
    EXPECT_EQ(Run("config get 'Inlets\\No\\Such'").status, 1);

    // This copy is taken before any "log" command runs, so the last check can compare the logbook
    // with it.
    const std::string log = Logbook();
    // The entries come from all three runs above. Each is looked for anywhere in the logbook, so
    // their order is not tested here.
    for (const char* entry :
         {"command: lc1100 --speed 1000 status", "instrument: built-in simulator (hpib7,22)",
          "not ready: pump and oven: HP1100 Pump :- Pump Off", "end: exit 0 (ok)",
          "command: lc1100 config set 'Inlets\\Test\\Value' 7 --int",
          "action: setting Inlets\\Test\\Value = 7 (integer)", "end: exit 1 (failed): no setting Inlets\\No\\Such"})
        EXPECT_TRUE(Has(log, entry)) << entry << "\n" << log;
    std::size_t notReady = 0;
    // Searching on from at + 1 steps past the match just counted; searching from at again would
    // find the same one for ever.
    for (std::size_t at = log.find("not ready: "); at != std::string::npos; at = log.find("not ready: ", at + 1))
        ++notReady;
    EXPECT_EQ(notReady, 1u) << "a state is logged when it changes, not at every poll\n" << log;
    // "<date> <time>.<ms> <level> [<pid>] <text>", one line per entry.
    const std::regex entryLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (debug|info|warning|error) \[\d+\] \S.*)");
    // regex_match has to cover the whole line, so an entry whose text ran on into a second line
    // would fail there for want of a date.
    for (const std::string& line : Lines(log)) EXPECT_TRUE(std::regex_match(line, entryLine)) << line;

    // The last two entries must belong to "config get", the run before this one. If "log" recorded
    // itself, its own command line would show up here instead.
    const LcResult last = Run("log -n 2");
    ASSERT_EQ(last.status, 0) << last.output;
    const std::vector<std::string> lines = Lines(last.output);
    // The size is asserted, not just expected, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u) << last.output;
    EXPECT_TRUE(Has(lines[0], "command: lc1100 config get")) << last.output;
    EXPECT_TRUE(Has(lines[1], "end: exit 1 (failed)")) << last.output;
    EXPECT_EQ(Logbook(), log) << "reading the logbook adds nothing to it";
}

TEST_F(TrustCommandTest, LogReachesIntoTheOlderGenerationsOfARotatedLogbook) {
    fs::create_directories(home_ + "/logbook");
    // The higher the number, the older the file: lc1100.2.log comes before lc1100.1.log, and the
    // file without a number is the newest.
    WriteTextFile(home_ + "/logbook/lc1100.2.log", "oldest 1\noldest 2\n");
    WriteTextFile(home_ + "/logbook/lc1100.1.log", "older 1\nolder 2\n");
    WriteTextFile(home_ + "/logbook/lc1100.log", "current 1\n");
    // The three files hold five lines. Four are asked for, so the answer takes one from the
    // current file, two from generation 1 and only the last one from generation 2.
    const LcResult result = Run("log -n 4");
    ASSERT_EQ(result.status, 0) << result.output;
    // The whole output is compared, which also proves the order, oldest first, and that no heading
    // or file name is printed between generations.
    EXPECT_EQ(result.output, "oldest 2\nolder 1\nolder 2\ncurrent 1\n");
}

TEST_F(TrustCommandTest, CommandLinesGetPreciseAnswersAndDocumentedExitCodes) {
    // The arguments are shell text, quotes included, and "said" is a part of the output, not all
    // of it.
    struct Case {
        std::string arguments;
        int status;
        std::string said;
    };
    // Expected statuses: 64 for a command line that is not accepted, 1 for a command that failed,
    // 2 for a refusal by the instrument, 3 for no connection. The rows with a "nosuch" method
    // expect 64, not the 1 of a missing file, so the option's range has to be checked before the
    // file is opened.
    const Case cases[] = {
        {"", 64, "lc1100 needs a command: modules, send, config"},
        {"statsu", 64, "unknown command \"statsu\" for lc1100; did you mean \"status\"?"},
        {"pump", 64, "lc1100 pump needs a command: on, off, run"},
        {"pump rnu", 64, "did you mean \"pump run\""},
        {"--version", 0, "lc1100 0."},
        {"--help", 0, "Exit status: 0 done;"},
        {"status --speed nan", 64, "--speed: \"nan\" is not a number"},
        {"--speed 1e300 status", 64, "--speed: 1e+300 is above 1000"},
        {"--speed 0.5 status", 64, "--speed: 0.5 is below 1"},
        {"demo --run-speed inf", 64, "--run-speed: \"inf\" is not a number"},
        // A wait is counted in milliseconds: one that would overflow the count is refused.
        {"pump run --interval 1e300 nosuch", 64, "--interval: 1e+300 is above 1e+06, the largest accepted"},
        {"inject --ready-timeout 1e300 nosuch 5 2", 64, "--ready-timeout: 1e+300 is above 1e+06, the largest accepted"},
        {"status --watch --interval 0", 64, "--interval: 0 is not above 0"},
        {"config set '' x", 64, "PATH: \"\" is not KEY\\NAME"},
        {"config set 'Inlets\\\\Twice' x", 64, "is not KEY\\NAME"},
        {"config set NoKey x", 64, "is not KEY\\NAME"},
        {"config list 'Inlets\\No\\Such'", 1, "no key Inlets\\No\\Such"},
        {"method check nosuch", 1, "nosuch: cannot open the method file"},
        {"--speed 1000 send OVEN 'TEMP 95'", 2, "OVEN refused the command: RA 0001 TEMP 95"},
        {"--speed 1000 send PUMP 'ACT:PUMP?'", 0, "RA 0000 ACT:PUMP"},
        {"--address tcp://127.0.0.1:1 modules", 3, "cannot connect to the instrument at tcp://127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const LcResult result = Run(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(Has(result.output, c.said)) << result.output;
        // Written out in full, 1e300 would begin with a 1 and a long row of zeros; ten zeros in a
        // row give such a number away.
        EXPECT_FALSE(Has(result.output, "0000000000")) << "numbers are shown short";
    }
}

TEST_F(TrustCommandTest, GlobalOptionsWorkAfterTheCommandToo) {
    const std::string other = home_ + "/other";
    const LcResult set = Run("config set 'Inlets\\Test\\Value' here --home '" + other + "' -q");
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_TRUE(fs::exists(other + "/settings.db")) << "--home after the command chose the data directory";
    // Reading back with --home in front of the command shows that both positions lead to the same
    // directory.
    const LcResult get = Run("--home '" + other + "' config get 'Inlets\\Test\\Value'");
    EXPECT_EQ(get.output, "here\n");
}

TEST_F(TrustCommandTest, ConfigSetKeepsTheTypeOfAStoredValueUnlessToldOtherwise) {
    // The shell quotes are part of this string, so it can be joined into each command as it
    // stands.
    const std::string path = "'Inlets\\InletKernel\\RI1100Videvuv\\Diagnostics\\LinkTrace'";
    ASSERT_EQ(Run("config set " + path + " 0 --int").status, 0);
    // No type is given this time: the integer type has to come from the value stored just before.
    LcResult result = Run("config set " + path + " 1");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(Has(result.output, "= 1  (integer)")) << result.output;
    EXPECT_TRUE(Has(Run("config list 'Inlets\\InletKernel\\RI1100Videvuv'").output, "LinkTrace = 1  (integer)"));

    // Text that does not fit the stored type is refused as a command line error, 64, instead of
    // turning the setting into text. Only --text, used at the end, changes the type.
    result = Run("config set " + path + " yes");
    EXPECT_EQ(result.status, 64) << result.output;
    EXPECT_TRUE(Has(result.output, "\"yes\" is not a 32-bit integer (the setting holds one; --text stores text"))
        << result.output;
    EXPECT_EQ(Run("config get " + path).output, "1\n") << "the refused value changed nothing";

    ASSERT_EQ(Run("config set " + path + " yes --text").status, 0);
    EXPECT_EQ(Run("config get " + path).output, "yes\n");
}

TEST_F(TrustCommandTest, MethodCheckListsEveryProblemAndNamesAMisspeltKey) {
    // A file named as given is taken as it is, without the method file extension added.
    std::string text = ReadTextFile(EXAMPLES_DIR "/methods/gradient.HP1100.toml");
    // The newline in front ties the match to the start of a line, so a longer key that ends in
    // "flow" is not taken for it.
    const std::size_t flow = text.find("\nflow = 1.0\n");
    // Without this stop, a changed example file would make replace() throw on npos.
    ASSERT_NE(flow, std::string::npos);
    const auto flowLine = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(flow), '\n') + 2;
    // Old and new text are both 12 characters long and hold the same newlines, so flowLine stays
    // right.
    text.replace(flow, 12, "\nflwo = 1.0\n");
    const std::size_t upper = text.find("\nupper_pressure_limit = ");
    ASSERT_NE(upper, std::string::npos);
    // Inserting at upper + 1 puts the new line after the newline that was matched. It must land
    // below the flow line, or the expected line number would shift.
    text.insert(upper + 1, "colour = \"blue\"\n");
    const std::string path = home_ + "/my.toml";
    WriteTextFile(path, text);

    const LcResult result = Run("method check '" + path + "'");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(Has(result.output,
                    path + ":" + std::to_string(flowLine) + ":1: pump: unknown key \"flwo\" (did you mean \"flow\"?)"))
        << result.output;
    EXPECT_TRUE(Has(result.output, ": pump: unknown key \"colour\"\n")) << "a key like no field has no guess";
    EXPECT_FALSE(Has(result.output, "missing key \"flow\"")) << "the misspelt key is one problem, not two";
    EXPECT_FALSE(Has(result.output, ".HP1100.toml")) << result.output;
    // The two problems are "flwo" and "colour"; reporting "flow" as missing too would make three.
    EXPECT_TRUE(Has(result.output, "not a valid method, 2 problems")) << result.output;

    WriteTextFile(home_ + "/fine.toml", ReadTextFile(EXAMPLES_DIR "/methods/isocratic.HP1100.toml"));
    const LcResult fine = Run("method check '" + home_ + "/fine.toml'");
    EXPECT_EQ(fine.status, 0) << fine.output;
    EXPECT_TRUE(Has(fine.output, "fine.toml: valid method")) << fine.output;
}

TEST_F(TrustCommandTest, DemoFindsTheExamplesInstalledBesideTheProgram) {
    // An installed layout: PREFIX/bin/lc1100 and PREFIX/share/ri1100/examples.
    const fs::path prefix = fs::path(home_) / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/ri1100");
    // copy_file carries the permissions over, so the copy can be executed.
    fs::copy_file(LC1100_PATH, prefix / "bin/lc1100");
    // Without the recursive option the subdirectories, "methods" among them, would be left out.
    fs::copy(EXAMPLES_DIR, prefix / "share/ri1100/examples", fs::copy_options::recursive);

    // Starting in / keeps the current directory from helping to find the examples. The error
    // stream is merged because popen passes on standard output only.
    const std::string command = "cd / && LC1100_HOME='" + home_ + "/data-home' '" + (prefix / "bin/lc1100").string() +
                                "' demo --run-speed 1000 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // fread does not terminate the buffer, so the count n decides what is appended. Reading goes
    // on to the end of the output before pclose waits for the program.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit status: a program ended by a signal fails the first
    // half of the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // The full path below the prefix proves that the copied examples were used and not those of
    // the source tree.
    EXPECT_TRUE(
        Has(output, (prefix / "share/ri1100/examples/methods/gradient.HP1100.toml").string() + ": valid method"))
        << output;
    EXPECT_FALSE(Has(output, "failed step")) << output;
}

}  // namespace
