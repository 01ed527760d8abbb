// The built-in simulator keeps its state between runs of lc1100, as a real instrument does.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/app/LcFixture.h"

namespace {

using ri1100::testing::LcFixture;
using ri1100::testing::LcResult;
using ri1100::testing::ReadTextFile;
using ri1100::testing::WriteTextFile;

// Tests that act on the saved state between two runs. home_ comes from LcFixture, and the
// simulator's files lie under it, so a test can read, age, damage, move or lock them while no
// lc1100 process is running.
class BuiltInInstrumentTest : public LcFixture {
protected:
    std::string StatePath() const { return home_ + "/simulator/state.txt"; }

    // Moves the time the state was saved back by `minutes`, as if that much real time had passed since.
    void PretendSavedMinutesAgo(double minutes) {
        // The text stays in a named variable because the match refers into it. The new time is
        // worked out, and the match positions are read, before replace changes the text.
        std::string text = ReadTextFile(StatePath());
        const std::regex saved("saved_at_unix_ms = ([0-9]+)");
        std::smatch match;
        // ASSERT macros need a function that returns void, hence no result here. Without a match
        // the helper returns before the file is written, so the state stays as it was.
        ASSERT_TRUE(std::regex_search(text, match, saved)) << text.substr(0, 200);
        // Milliseconds: 5.0 minutes takes 300000 off the saved time. The product is cast before
        // the subtraction so that the time itself stays an integer.
        const long long at = std::atoll(match[1].str().c_str()) - static_cast<long long>(minutes * 60000);
        // Group 1 holds the digits alone, so the key and the rest of the state are left untouched.
        text.replace(static_cast<std::size_t>(match.position(1)), static_cast<std::size_t>(match.length(1)),
                     std::to_string(at));
        WriteTextFile(StatePath(), text);
    }

    // The percentage of a channel in a status print ("B 35.2 %").
    static double Percent(const std::string& output, char channel) {
        // The letter needs a space on both sides, so a B inside a word does not count. The first
        // match in the output is used.
        const std::regex percent(std::string(" ") + channel + " ([0-9.]+) %");
        std::smatch match;
        // A percentage cannot be negative, so -1 for a missing channel fails a lower bound such as
        // the one below instead of passing as 0 %.
        if (!std::regex_search(output, match, percent)) return -1;
        return std::atof(match[1].str().c_str());
    }
};

TEST_F(BuiltInInstrumentTest, APumpSwitchedOnIsStillOnInTheNextRun) {
    ASSERT_EQ(Run("--speed 1000 pump on").status, 0);
    LcResult status = Run("--speed 1000 status");
    ASSERT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("Pump:   on"), std::string::npos) << status.output;

    // The pump was left on by the run before, so off here can come only from the new instrument.
    // The run after it, without --fresh, shows that the new state replaced the old one on disk.
    status = Run("--speed 1000 --fresh status");
    EXPECT_NE(status.output.find("Pump:   off"), std::string::npos) << "--fresh starts a new instrument\n"
                                                                    << status.output;
    status = Run("--speed 1000 status");
    EXPECT_NE(status.output.find("Pump:   off"), std::string::npos) << "and that is what is kept\n" << status.output;
}

TEST_F(BuiltInInstrumentTest, ARunStartedInOneRunIsAtTheRightRunTimeInALaterOne) {
    // The example gradient goes from 5 % B at 0 min to 95 % B at 15 min with a 20 min stop time.
    const LcResult load = Run("--speed 1000 method load " EXAMPLES_DIR "/methods/gradient.HP1100.toml");
    ASSERT_EQ(load.status, 0) << load.output;
    ASSERT_EQ(Run("--speed 1000 pump on").status, 0);
    // From the run start on, only a little simulated time may pass besides the five minutes: the clock is
    // accelerated less than in the other tests.
    ASSERT_EQ(Run("--speed 20 send PUMP RUNL").status, 0);
    // This has to stand between the two runs: the run before has written its state by the time Run
    // returns, and the next one works out the time away from the saved time. That time counts
    // once, not times the --speed factor: five minutes times 20 would be 100, far past the stop
    // time.
    PretendSavedMinutesAgo(5.0);

    const LcResult status = Run("--speed 20 status");
    ASSERT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("Pump:   on, run"), std::string::npos) << status.output;
    // Five minutes into the run: 5 + 90 * 5 / 15 = 35 % B (plus the few seconds the commands took).
    const double b = Percent(status.output, 'B');
    // The gradient climbs 6 % B a minute, so 37.0 is reached at 5.33 min and leaves 20 s of
    // simulated time for the commands. At a speed of 20 that is one real second; at 1000 a single
    // real second would be 16.7 min. The lower bound also fails on the -1 of a missing percentage.
    EXPECT_GE(b, 34.9) << status.output;
    EXPECT_LE(b, 37.0) << status.output;
}

TEST_F(BuiltInInstrumentTest, ASecondRunWhileOneHoldsTheInstrumentIsToldWhichProcessHasIt) {
    // Creates the simulator's folder and its lock file, which the open below needs because it does
    // not pass O_CREAT.
    ASSERT_EQ(Run("--speed 1000 status").status, 0);
    const std::string lock = home_ + "/simulator/lock";
    const int fd = ::open(lock.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Zeroed, so l_start and l_len are 0. A length of 0 locks to the end of the file however long
    // it is, which still holds after the truncation and the write below.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // F_SETLK does not wait: it fails at once if another process has the lock. The lock belongs to
    // this process and a child does not inherit it, so the lc1100 started below conflicts with it.
    // Closing any descriptor of this file here would drop the lock, so don't read the file by
    // another route before the held run.
    ASSERT_EQ(::fcntl(fd, F_SETLK, &whole), 0);
    // What the file says is no guide: an earlier holder may have left its id in it.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::write(fd, "4242\n", 5), 5);

    const LcResult held = Run("--speed 1000 status");
    ::close(fd);
    EXPECT_NE(held.status, 0);
    // The number must be this process's, as the system reports the lock's owner, and not the 4242
    // written above. The closing bracket keeps a longer number that starts with the same digits
    // from matching.
    EXPECT_NE(held.output.find("process " + std::to_string(::getpid()) + ")"), std::string::npos) << held.output;
    EXPECT_NE(held.output.find("lc1100 simulate"), std::string::npos) << "says how to share one\n" << held.output;
    EXPECT_EQ(Run("--speed 1000 status").status, 0) << "free again once the holder is gone";
}

TEST_F(BuiltInInstrumentTest, ADamagedStateIsKeptAsideAndTheInstrumentStartsNew) {
    struct Damage {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        std::string (*damage)(const std::string& text);
    };
    const Damage damages[] = {
        {"cut in half", [](const std::string& text) { return text.substr(0, text.size() / 2) + "\nnot a line\n"; }},
        {"a saved time before 1970",
         [](const std::string& text) {
             // The smallest signed 64-bit value: it can be parsed, but arithmetic such as taking
             // it from the present time can overflow.
             return std::regex_replace(text, std::regex("saved_at_unix_ms = [0-9]+"),
                                       "saved_at_unix_ms = -9223372036854775808");
         }},
        {"a saved time no clock reaches",
         [](const std::string& text) {
             // 23 digits, more than a 64-bit integer holds, so the number cannot even be read into
             // one.
             return std::regex_replace(text, std::regex("saved_at_unix_ms = [0-9]+"),
                                       "saved_at_unix_ms = 99999999999999999999999");
         }},
        {"no state at all", [](const std::string&) { return std::string("\x01\x02 binary\n"); }},
    };
    // Counts across the cases, since they share one home_ and the files set aside earlier stay
    // there: 1, 2, 3, then 4.
    std::size_t expectedAside = 0;
    for (const Damage& d : damages) {
        // Switches the pump on again in each pass, because the pass before ended with a new
        // instrument whose pump is off. Off after the damage then proves a new start.
        ASSERT_EQ(Run("--speed 1000 pump on").status, 0) << d.what;
        WriteTextFile(StatePath(), d.damage(ReadTextFile(StatePath())));

        const LcResult status = Run("--speed 1000 status");
        ASSERT_EQ(status.status, 0) << d.what << "\n" << status.output;
        EXPECT_NE(status.output.find("could not be restored"), std::string::npos) << d.what << "\n" << status.output;
        EXPECT_NE(status.output.find("Pump:   off"), std::string::npos) << d.what << "\n" << status.output;
        std::size_t aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(home_ + "/simulator")) {
            // rfind with position 0 tests for a prefix, so state.txt itself and the lock are not
            // counted.
            aside += entry.path().filename().string().rfind("state.txt.damaged-", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(aside, ++expectedAside) << "every damaged state is kept, none overwrites another: " << d.what;
    }
}

TEST_F(BuiltInInstrumentTest, WhenItStartsNewTheNextInjectionDefinesTheTrayAgain) {
    // A well-plate sampler's stack, whose autosampler takes the tray definition; a vial on the second plate
    // can be injected only from a defined tray.
    const std::string setting = "'Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Modules'";
    const std::string wellPlate = "G1311A,G1367A,G1316A,G1314A,G1315B";
    const std::string inject = "--speed 1000 inject " EXAMPLES_DIR "/methods/isocratic.HP1100.toml 1,2:H,12 2";
    struct Case {
        const char* what;
        std::string (*startNew)(const std::string& statePath);  // the command line to run next, if any
    };
    // A case either returns a command line that makes the instrument start new, or changes the
    // state file itself and returns an empty string.
    const Case cases[] = {
        {"started new on purpose", [](const std::string&) { return std::string("--fresh --speed 1000 status"); }},
        {"its state never saved",
         [](const std::string& statePath) {
             std::filesystem::remove(statePath);
             return std::string();
         }},
        {"its state damaged",
         [](const std::string& statePath) {
             WriteTextFile(statePath, "not a state\n");
             return std::string();
         }},
        {"another module list",
         [](const std::string&) {
             // Keeps the G1367A sampler, so the same injection can still run, and drops the two
             // detectors.
             return std::string(
                 "config set 'Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Modules' G1311A,G1367A,G1316A");
         }},
    };
    ASSERT_EQ(Run("tray init").status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Repeated in each pass so that a case that changes the module list does not affect one
        // placed after it.
        ASSERT_EQ(Run("config set " + setting + " " + wellPlate).status, 0);
        ASSERT_EQ(Run("--speed 1000 tray define").status, 0);
        // The control: with the tray just defined and the state kept, this injection must not
        // define it again. The same command after the new start must.
        LcResult result = Run(inject);
        ASSERT_EQ(result.status, 0) << result.output;
        ASSERT_EQ(result.output.find("Defined the tray"), std::string::npos) << "still defined\n" << result.output;

        const std::string next = c.startNew(StatePath());
        if (!next.empty()) {
            ASSERT_EQ(Run(next).status, 0) << next;
        }
        result = Run(inject);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("Defined the tray of bed"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Run: the run ended after"), std::string::npos) << result.output;
    }
}

TEST_F(BuiltInInstrumentTest, AStateOfAnotherModuleListIsMovedAsideWhereTheNoteSaysAndCanBeTakenBack) {
    const std::string setting = "'Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Modules'";
    ASSERT_EQ(Run("--speed 1000 pump on").status, 0);
    const std::string saved = ReadTextFile(StatePath());

    ASSERT_EQ(Run("config set " + setting + " G1311A,G1316A").status, 0);
    const LcResult other = Run("--speed 1000 status");
    ASSERT_EQ(other.status, 0) << other.output;
    // The name carries the list the state was saved under, not the new one. The last full stop
    // belongs to the sentence and stays outside the captured path, and \S+ relies on a path
    // without spaces.
    const std::regex moved(
        "that state was moved to (\\S+/state\\.txt\\.modules-G1311A,G1329A,G1316A,G1314A,G1315B-[0-9]+)\\.");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(other.output, match, moved)) << other.output;
    const std::string aside = match[1].str();
    EXPECT_EQ(ReadTextFile(aside), saved) << "the other instrument's state, whole";
    EXPECT_NE(ReadTextFile(StatePath()), saved) << "this instrument's state is saved in its place";

    // Taken back with the module list it was of, it is that instrument again.
    ASSERT_EQ(Run("config set " + setting + " G1311A,G1329A,G1316A,G1314A,G1315B").status, 0);
    // Both the list and the file must be back before the next run. A run between the two steps
    // would find the state of G1311A,G1316A under the five-module list. The rename replaces the
    // state that shorter list had saved.
    std::filesystem::rename(aside, StatePath());
    const LcResult back = Run("--speed 1000 status");
    EXPECT_EQ(back.output.find("note:"), std::string::npos) << back.output;
    EXPECT_NE(back.output.find("Pump:   on"), std::string::npos) << back.output;
}

TEST_F(BuiltInInstrumentTest, TheModuleListSettingMakesTheStackAndAChangedListIsANewInstrument) {
    const std::string setting = "'Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Modules'";
    // The default list, written on first use: the five modules, both detectors among them.
    const LcResult listed = Run("modules");
    ASSERT_EQ(listed.status, 0) << listed.output;
    for (const char* product : {"G1311A", "G1329A", "G1316A", "G1314A", "G1315B"})
        EXPECT_NE(listed.output.find(product), std::string::npos) << product << "\n" << listed.output;
    // Read after the modules run, whose first use writes the default list.
    EXPECT_EQ(Run("config get " + setting).output, "G1311A,G1329A,G1316A,G1314A,G1315B\n");
    ASSERT_EQ(Run("--speed 1000 pump on").status, 0);

    // Another list is another instrument: it starts new, and then keeps its state like any other.
    ASSERT_EQ(Run("config set " + setting + " 'G1311A, G1316A'").status, 0);
    LcResult status = Run("--speed 1000 status");
    ASSERT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("note: The built-in simulator's modules are now G1311A,G1316A"), std::string::npos)
        << status.output;
    // A changed list must not be reported as a damaged state.
    EXPECT_EQ(status.output.find("could not be restored"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("Pump:   off"), std::string::npos) << status.output;
    EXPECT_EQ(status.output.find("Sampler:"), std::string::npos) << "no autosampler in the list\n" << status.output;
    ASSERT_EQ(Run("--speed 1000 pump on").status, 0);
    status = Run("--speed 1000 status");
    EXPECT_NE(status.output.find("Pump:   on"), std::string::npos) << status.output;
    EXPECT_EQ(status.output.find("note:"), std::string::npos) << status.output;

    // A stack without the module a command needs fails as an instrument that does not answer for it would, and a
    // product no model serves is named.
    struct Case {
        const char* modules;
        const char* command;
        const char* said;
    };
    const Case cases[] = {
        {"G1329A", "pump on", "error: no pump found on built-in simulator"},
        {"G1316A", "stop", "error: no pump and no autosampler found on built-in simulator"},
        {"G1311A", "tray define", "error: no autosampler found on built-in simulator"},
        {"G1311A,G4242A", "modules", "names \"G4242A\", a module the simulator has no model of"},
    };
    // Gives the tray define case a tray to send, so that the missing autosampler is what stops it.
    ASSERT_EQ(Run("tray init").status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules + std::string(": ") + c.command);
        // Setting a list succeeds even with the unknown G4242A in it; the error comes when a
        // command builds the stack.
        ASSERT_EQ(Run("config set " + setting + " " + c.modules).status, 0);
        const LcResult result = Run(std::string("--speed 1000 ") + c.command);
        EXPECT_EQ(result.status, 3) << result.output;
        EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output;
    }
}

}  // namespace
