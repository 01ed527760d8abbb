// lc1100 killed (SIGKILL) at random moments while it writes: the settings store, the rack and plate files and
// the built-in simulator's saved state. After every kill each store opens and passes its integrity check,
// holds the state from before the command or the one after it, and no temporary file is left to pile up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/Profile.h"
#include "host/Registry.h"
#include "sim/Stack.h"
#include "tests/app/LcFixture.h"

namespace ri1100::testing {
namespace {

namespace fs = std::filesystem;

// Kills per writer: a few dozen in all, within the suite's time.
constexpr int kKillsPerWriter = 8;

// The files of the stores that a writer may leave half-done: every file below the home, by relative path,
// except the logbook, the lock files (which hold no state) and temporary files (LeftoverFiles).
std::map<std::string, std::string> StoreFiles(const std::string& home) {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home, ignored)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), home).string();
        if (relative.rfind("logbook/", 0) == 0 || entry.path().extension() == ".lock") continue;
        if (relative.rfind("settings.db", 0) == 0 || relative == "simulator/lock") continue;
        if (relative.find(".tmp") != std::string::npos) continue;
        files[relative] = ReadTextFile(entry.path().string());
    }
    return files;
}

// Files a write left behind: a temporary file beside a store, or a store moved aside as damaged.
std::vector<std::string> LeftoverFiles(const std::string& home) {
    std::vector<std::string> leftovers;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp") != std::string::npos || name.find(".damaged") != std::string::npos)
            leftovers.push_back(fs::relative(entry.path(), home).string());
    }
    return leftovers;
}

// True when a list file (racks/Racks.ini, plates/Plates.ini) is a state that its writer passes through on
// the way to the complete list: each of its keys has the value it has in the complete list, and the entries
// 1 to "Total" of each section are there (an entry past the total is one whose count a kill cut off).
bool IsPartOfList(const std::string& path, const std::string& completePath) {
    bool whole = !IniSections(path).empty();
    for (const std::string& section : IniSections(path)) {
        const auto full = IniSection(completePath, section);
        const auto part = IniSection(path, section);
        int total = 0;
        for (const auto& [key, value] : part) {
            if (key == "Total") total = std::atoi(value.c_str());
            whole =
                whole && (key == "Total" || std::find(full.begin(), full.end(), std::pair{key, value}) != full.end());
        }
        for (int entry = 1; entry <= total; ++entry) {
            whole = whole && std::any_of(part.begin(), part.end(),
                                         [&](const auto& line) { return line.first == std::to_string(entry); });
        }
    }
    return whole;
}

// "ok" when SQLite finds the settings database whole (opening it recovers what a killed writer left in
// its write-ahead log), else what it found.
std::string SettingsIntegrity(const std::string& home) {
    const std::string path = home + "/settings.db";
    if (!fs::exists(path)) return "ok";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string error = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return error;
    }
    sqlite3_busy_timeout(db, 5000);
    std::string result;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
        result = sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            if (!result.empty()) result += "; ";
            result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

// A value of the settings database, read through the settings store; nullopt when it is not there.
std::optional<std::string> SettingText(const std::string& home, const std::string& key, const std::string& name) {
    const auto store = SettingsStore::OpenFile(home + "/settings.db");
    const auto value = store->GetValue(HKEY_LOCAL_MACHINE, key, name);
    if (!value) return std::nullopt;
    return value->text;
}

// The saved simulator state restores into a stack like the built-in one, or says why not.
std::string StateProblem(const std::string& text) {
    const std::size_t body = text.find("# simulated HP 1100 stack");
    if (body == std::string::npos) return "no stack state in the file";
    try {
        sim::Stack stack;
        stack.RestoreState(text.substr(body), 0);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

class CrashSafety : public LcFixture {
protected:
    // A second home for the runs that show what an uninterrupted command writes.
    void SetUp() override {
        LcFixture::SetUp();
        const std::string crashHome = home_;
        LcFixture::SetUp();
        referenceHome_ = home_;
        home_ = crashHome;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(referenceHome_, ignored);
        LcFixture::TearDown();
    }
    // Removes everything in the home.
    void EmptyHome() const {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(home_, ignored)) fs::remove_all(entry.path(), ignored);
    }
    // Runs f with the reference home as the home.
    template <typename F>
    void InReferenceHome(F&& f) {
        const std::string crashHome = home_;
        home_ = referenceHome_;
        f();
        home_ = crashHome;
    }

    // Runs lc1100 on the home and, unless it ends first, kills it after `delay`. True when it was killed.
    bool RunAndKill(const std::vector<std::string>& arguments, std::chrono::microseconds delay) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("LC1100_HOME", home_.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv{const_cast<char*>(LC1100_PATH)};
            for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(LC1100_PATH, argv.data());
            ::_exit(127);
        }
        if (pid < 0) throw std::runtime_error("cannot fork");
        const auto end = std::chrono::steady_clock::now() + delay;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return false;
            ::usleep(200);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // How long an uninterrupted run of the command takes here: the kills fall anywhere within it.
    std::chrono::microseconds Duration(const std::string& command) const {
        const auto start = std::chrono::steady_clock::now();
        const LcResult result = Run(command);
        EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }

    // Each store file holds one of the versions given for it (a file missing from `versions` must not be
    // there), the settings database is whole and the simulator's state restores. With `growingLists`, the
    // list files may also hold a state on the way to the reference home's.
    void ExpectStoresWhole(const std::map<std::string, std::set<std::string>>& versions, const std::string& when,
                           bool growingLists = false) {
        EXPECT_EQ(SettingsIntegrity(home_), "ok") << when;
        for (const auto& [file, text] : StoreFiles(home_)) {
            if (file == "simulator/state.txt") {
                EXPECT_EQ(StateProblem(text), "") << when;
                continue;
            }
            const auto known = versions.find(file);
            if (known == versions.end()) {
                ADD_FAILURE() << when << ": " << file << " was not expected";
                continue;
            }
            const bool list = growingLists && file.size() > 4 && file.compare(file.size() - 4, 4, ".ini") == 0;
            if (list) {
                EXPECT_TRUE(IsPartOfList(home_ + "/" + file, referenceHome_ + "/" + file))
                    << when << ": " << file << " is not a state of the list on its way to the complete one:\n"
                    << text;
            } else {
                EXPECT_EQ(known->second.count(text), 1u)
                    << when << ": " << file << " holds neither the old nor the new text:\n"
                    << text;
            }
            EXPECT_FALSE(IniSections(home_ + "/" + file).empty()) << when << ": " << file;
        }
    }

    // Every store file as it is now, as the only version each may hold.
    std::map<std::string, std::set<std::string>> Snapshot() const {
        std::map<std::string, std::set<std::string>> versions;
        for (const auto& [file, text] : StoreFiles(home_))
            if (file != "simulator/state.txt") versions[file].insert(text);
        return versions;
    }

    std::string referenceHome_;
    std::mt19937 random_{1100};
};

TEST_F(CrashSafety, AKilledSettingsWriteLeavesTheOldValueOrTheNew) {
    ASSERT_EQ(Run("config set 'Crash\\Test\\Value' v0").status, 0);
    const auto duration = Duration("config set 'Crash\\Test\\Value' v0");
    std::uniform_int_distribution<long> delay(0, duration.count());
    std::string value = "v0";
    for (int kill = 1; kill <= kKillsPerWriter; ++kill) {
        const std::string next = "v" + std::to_string(kill);
        const auto after = std::chrono::microseconds(delay(random_));
        RunAndKill({"config", "set", "Crash\\Test\\Value", next}, after);
        const std::string when = "kill " + std::to_string(kill) + " after " + std::to_string(after.count()) + " us";
        ASSERT_EQ(SettingsIntegrity(home_), "ok") << when;
        const std::optional<std::string> now = SettingText(home_, "Crash\\Test", "Value");
        ASSERT_TRUE(now == value || now == next) << when << ": " << now.value_or("(missing)");
        value = *now;
    }
    ASSERT_EQ(Run("config set 'Crash\\Test\\Value' done").status, 0);
    EXPECT_EQ(SettingText(home_, "Crash\\Test", "Value"), "done");
    EXPECT_EQ(LeftoverFiles(home_), std::vector<std::string>{});
}

TEST_F(CrashSafety, AKilledTrayInitLeavesEveryFileWholeAndARunAfterItCompletesTheTray) {
    std::chrono::microseconds duration{};
    std::map<std::string, std::set<std::string>> reference;
    std::string referenceBeds;
    InReferenceHome([&] {
        duration = Duration("tray init");
        reference = Snapshot();
        referenceBeds = Run("tray beds").output;
    });
    std::uniform_int_distribution<long> delay(0, duration.count());
    for (int kill = 1; kill <= kKillsPerWriter; ++kill) {
        // Every other kill meets a new home; the others a home that an earlier kill left unfinished.
        if (kill % 2 == 1) EmptyHome();
        const auto after = std::chrono::microseconds(delay(random_));
        RunAndKill({"tray", "init"}, after);
        ExpectStoresWhole(reference, "kill " + std::to_string(kill) + " after " + std::to_string(after.count()) + " us",
                          true);
    }
    const LcResult completed = Run("tray init");
    ASSERT_EQ(completed.status, 0) << completed.output;
    EXPECT_EQ(Snapshot(), reference);
    EXPECT_EQ(Run("tray beds").output, referenceBeds);
    EXPECT_EQ(LeftoverFiles(home_), std::vector<std::string>{});
}

TEST_F(CrashSafety, AKilledTrayEditLeavesTheOldBedOrTheNew) {
    ASSERT_EQ(Run("tray init").status, 0);
    const char* const beds[] = {"2 Tray Template", "100 Tray Template"};
    // The files as they are with either bed current, and after a tray definition was sent.
    std::map<std::string, std::set<std::string>> versions;
    for (const char* bed : beds) {
        ASSERT_EQ(Run(std::string("tray use '") + bed + "'").status, 0);
        Run("tray define");
        for (const auto& [file, texts] : Snapshot()) versions[file].insert(texts.begin(), texts.end());
    }
    const auto useDuration = Duration(std::string("tray use '") + beds[0] + "'");
    const auto defineStart = std::chrono::steady_clock::now();
    Run("tray define");
    const auto defineDuration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - defineStart);

    for (int kill = 1; kill <= 2 * kKillsPerWriter; ++kill) {
        const bool define = kill % 2 == 0;
        const long longest = (define ? defineDuration : useDuration).count();
        const auto after = std::chrono::microseconds(std::uniform_int_distribution<long>(0, longest)(random_));
        const std::vector<std::string> command = define ? std::vector<std::string>{"tray", "define"}
                                                        : std::vector<std::string>{"tray", "use", beds[kill % 4 / 2]};
        RunAndKill(command, after);
        ExpectStoresWhole(versions, command[1] + ", kill " + std::to_string(kill) + " after " +
                                        std::to_string(after.count()) + " us");
    }
    ASSERT_EQ(Run(std::string("tray use '") + beds[0] + "'").status, 0);
    Run("tray define");
    EXPECT_EQ(LeftoverFiles(home_), std::vector<std::string>{});
}

}  // namespace
}  // namespace ri1100::testing
