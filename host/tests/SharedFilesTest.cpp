// Files that several processes share: the logbook that they all write, the lock that one of them holds, and
// files written whole beside the temporaries of other writers. Each test runs the other processes as forked
// children of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "host/FileWrite.h"
#include "host/Log.h"

namespace ri1100 {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller and not as an error here.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text can be read by other
    // processes once the function returns. An existing file is truncated in place and stays the
    // same file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class SharedFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's inside the string itself, so the pattern has to be a
        // writable local; directory_ takes the name only after the call has worked.
        std::string pattern = (fs::temp_directory_path() / "ri1100-shared-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        // Only children that no Wait() has reaped are left here, such as one that holds a lock
        // forever or those of a test that an ASSERT ended early.
        for (const pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    // Runs `body` in a forked child that ends with the status it returns; the child waits until Release()
    // when `held` (so that several children start at once).
    pid_t Child(const std::function<int()>& body, bool held = false) {
        // The pipe is made before the fork so that the child inherits both ends. Later held
        // children share it until Release().
        if (held && gate_[0] < 0) {
            EXPECT_EQ(::pipe(gate_.data()), 0);
        }
        // From here the child works on its own copy of the memory: what `body` changes in captured
        // variables never reaches the test. Results come back by exit status, files or pipes. The
        // child leaves through _exit, so it never returns into the test or runs TearDown(), which
        // would remove the directory under the others.
        const pid_t child = ::fork();
        if (child == 0) {
            // The child gives up its copy of the write end first. The pipe reports its end only
            // when no process has it open for writing, so a child that kept its copy would wait
            // for itself.
            if (held) {
                ::close(gate_[1]);
                char byte = 0;
                // No byte is ever sent. Release() closes the last write end, read then returns 0
                // in every waiting child at once, and the loop goes round again only when read
                // fails, as when a signal interrupts it.
                while (::read(gate_[0], &byte, 1) < 0) {
                }
            }
            ::_exit(body());
        }
        children_.push_back(child);
        return child;
    }
    void Release() {
        if (gate_[0] < 0) return;
        ::close(gate_[0]);
        ::close(gate_[1]);
        // Marks the gate as gone, so that a second Release() does nothing and the next held child
        // gets a new pipe.
        gate_ = {-1, -1};
    }
    // The child's exit status (-1 when it did not exit by itself).
    int Wait(pid_t child) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A reaped process id may be given to another process, so it must leave the list before
        // TearDown() kills what is in it.
        std::erase(children_, child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string directory_;
    std::vector<pid_t> children_;
    // Read end, then write end; -1 means that no pipe is open.
    std::array<int, 2> gate_{-1, -1};
};

// --- Logbook ----------------------------------------------------------------------------------------------

using LogbookTest = SharedFilesTest;

TEST_F(LogbookTest, TwoProcessesWritingOneLogbookWithRotationsLoseNoLineAndSplitNone) {
    // Small files, so that the processes rotate the logbook several times while both write; few enough lines
    // that no generation has to be dropped (the oldest kept file would then still be there).
    constexpr int kLines = 1500;
    // With a five-digit process id a line averages about 86 bytes, so the 3000 lines of both
    // writers make about 260 KB, or roughly four files of 64 KiB: enough for the three files
    // required below.
    constexpr std::size_t kRotateBytes = 64 * 1024;
    const std::string logbook = directory_ + "/logbook";
    const auto writer = [&](char name) {
        // Captured by copy, because the returned closure outlives the parameter `name`.
        return [=] {
            // Each child opens the logbook for itself after the fork. Status 2 tells a failed
            // opening apart from success.
            if (!OpenLogbook(logbook, nullptr, kRotateBytes)) return 2;
            for (int i = 0; i < kLines; ++i) {
                // Lines of several lengths, at the logbook's levels and with the link trace's debug level.
                const std::string text = std::string("writer ") + name + " line " + std::to_string(i) + " " +
                                         std::string(static_cast<std::size_t>(i % 53), 'x') + " end";
                if (i % 3 == 0)
                    Log(LogLevel::Debug, text);
                else
                    LogToLogbook(LogLevel::Info, text);
            }
            return 0;
        };
    };
    const pid_t a = Child(writer('A'), true);
    const pid_t b = Child(writer('B'), true);
    Release();
    ASSERT_EQ(Wait(a), 0);
    ASSERT_EQ(Wait(b), 0);

    const std::regex form(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (debug|info) \[(\d+)\] writer ([AB]) line (\d+) x* end)");
    std::map<char, std::vector<int>> seen{{'A', std::vector<int>(kLines)}, {'B', std::vector<int>(kLines)}};
    const std::map<char, pid_t> pids{{'A', a}, {'B', b}};
    std::size_t files = 0;
    for (std::size_t generation = 0; generation <= kLogbookGenerations; ++generation) {
        const std::string path = LogbookFilePath(logbook, generation);
        if (!fs::exists(path)) continue;
        ++files;
        // The slack of 4096 bytes is room for some thirty of these lines, each under 130 bytes,
        // written past the limit.
        EXPECT_LE(fs::file_size(path), kRotateBytes + 4096) << "rotated once, not by each process: " << path;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, form))
                << "a line split or mixed with another, in " << path << ":\n"
                << line;
            const char name = match[3].str()[0];
            const int number = std::stoi(match[4].str());
            EXPECT_EQ(match[2].str(), std::to_string(pids.at(name))) << line;
            EXPECT_EQ(match[1].str(), number % 3 == 0 ? "debug" : "info") << line;
            // Counted, not just marked, so that the last check finds both a lost line (0) and one
            // written twice (2).
            ++seen[name][static_cast<std::size_t>(number)];
        }
    }
    EXPECT_GE(files, 3u) << "the logbook was rotated while both wrote";
    EXPECT_FALSE(fs::exists(LogbookFilePath(logbook, kLogbookGenerations)))
        << "no generation was dropped, so every line must still be there";
    for (const auto& [name, counts] : seen) {
        for (int i = 0; i < kLines; ++i)
            EXPECT_EQ(counts[static_cast<std::size_t>(i)], 1) << "writer " << name << " line " << i;
    }
}

TEST_F(LogbookTest, ADebugLineIsInTheFileAsSoonAsItIsLoggedAndTheLastLinesStopBeforeAnUnfinishedOne) {
    const std::string logbook = directory_ + "/logbook";
    const pid_t child = Child([&] {
        if (!OpenLogbook(logbook)) return 2;
        Log(LogLevel::Debug, "link PUMP IN > ACT:PUMP?");
        // Still running (as a link trace is while a command goes on): the line must be in the file already.
        const std::string text = ReadText(LogbookFilePath(logbook));
        // The search includes the newline, so a line that is only partly in the file does not
        // count.
        return text.find("debug [" + std::to_string(::getpid()) + "] link PUMP IN > ACT:PUMP?\n") == std::string::npos
                   ? 1
                   : 0;
    });
    ASSERT_EQ(Wait(child), 0) << ReadText(LogbookFilePath(logbook));

    // What the last lines read ends where reading on begins, in the file they were read from.
    std::ofstream(LogbookFilePath(logbook), std::ios::app) << "whole line\nunfinished";
    LogbookPosition stopped;
    // Given a position to fill, the call leaves out the unfinished tail, so the last line is the
    // whole one before it.
    const std::vector<std::string> lines = LastLogbookLines(logbook, 1, &stopped);
    ASSERT_EQ(lines, std::vector<std::string>{"whole line"});
    struct stat info {};
    ASSERT_EQ(::stat(LogbookFilePath(logbook).c_str(), &info), 0);
    EXPECT_TRUE(stopped.file);
    // The inode ties the position to the file itself, whatever path leads to it later.
    EXPECT_EQ(stopped.inode, static_cast<std::uint64_t>(info.st_ino));
    // "unfinished" has 10 bytes, so in a file of 100 bytes reading would go on at offset 90, and
    // the line is read from its start once it is complete.
    EXPECT_EQ(stopped.offset, static_cast<std::uint64_t>(info.st_size) - std::string("unfinished").size());
    EXPECT_EQ(LastLogbookLines(logbook, 1), std::vector<std::string>{"unfinished"}) << "shown when not read on";
}

// --- Lock -------------------------------------------------------------------------------------------------

using FileLockTest = SharedFilesTest;

// A child that takes the lock, says so on `ready` and keeps it until killed.
int HoldLock(const std::string& path, int ready) {
    std::string holder;
    std::string error;
    // The lock lives in this local, and the loop below never returns, so it ends only with the
    // process.
    const auto lock = FileLock::TryTake(path, holder, error);
    if (!lock) return 1;
    // The pipe keeps the byte, so it does not matter whether the parent is already reading.
    [[maybe_unused]] const auto said = ::write(ready, "1", 1);
    // pause() returns after a handled signal, hence the loop.
    for (;;) ::pause();
}

void AwaitReady(int ready) {
    char byte = 0;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::read(ready, &byte, 1), 1);
}

TEST_F(FileLockTest, TheHolderIsTheProcessThatHoldsTheLockWhateverTheFileSays) {
    const std::string path = directory_ + "/lock";
    std::array<int, 2> ready{};
    ASSERT_EQ(::pipe(ready.data()), 0);
    const pid_t holder = Child([&] { return HoldLock(path, ready[1]); });
    AwaitReady(ready[0]);
    // Written after the child has the lock, so that it replaces anything that taking it put there.
    // The file stays the same one, and the child's lock on it stands.
    WriteText(path, "4242\n");  // what an earlier holder may have left in it

    std::string error;
    EXPECT_EQ(FileLock::Holder(path, error), std::to_string(holder)) << error;
    std::string refusedBy;
    EXPECT_EQ(FileLock::TryTake(path, refusedBy, error), nullptr);
    EXPECT_EQ(refusedBy, std::to_string(holder));
    EXPECT_EQ(ReadText(path), "4242\n") << "asking who holds it writes nothing";

    ::kill(holder, SIGKILL);
    // kill() only sends the signal. Waiting makes sure that the process, and its lock with it, is
    // gone before the next question.
    Wait(holder);
    EXPECT_EQ(FileLock::Holder(path, error), "") << "a process's lock goes with it";
    std::string none;
    EXPECT_NE(FileLock::TryTake(path, none, error), nullptr) << none << error;
}

TEST_F(FileLockTest, AskingWhoHoldsTheLockNeverRefusesAProcessThatTakesItMeanwhile) {
    const std::string path = directory_ + "/lock";
    constexpr int kRounds = 3000;
    // One process takes and lets go of the lock again and again, as runs of a program start and end, while
    // this one asks who holds it as often (as a stop command waiting for a run to end does).
    const pid_t taker = Child(
        [&] {
            int refused = 0;
            for (int i = 0; i < kRounds; ++i) {
                std::string holder;
                std::string error;
                // The returned lock is a temporary that is destroyed at the end of this statement,
                // so each round takes the lock and lets it go.
                refused += FileLock::TryTake(path, holder, error) ? 0 : 1;
            }
            // Reduced to 0 or 1 because an exit status keeps only 8 bits: 256 refusals would
            // otherwise read as 0.
            return refused == 0 ? 0 : 1;
        },
        true);
    Release();
    for (int i = 0; i < kRounds; ++i) {
        std::string error;
        const std::string holder = FileLock::Holder(path, error);
        // Both answers are right, depending on whether the taker is between two rounds or inside
        // one.
        ASSERT_TRUE(holder.empty() || holder == std::to_string(taker)) << holder << " " << error;
    }
    EXPECT_EQ(Wait(taker), 0) << "the taker was refused by someone who only asked";
}

TEST_F(FileLockTest, AProcessKeepsItsLockWhileItAsksAndTriesAgain) {
    const std::string path = directory_ + "/lock";
    std::string holder;
    std::string error;
    const auto lock = FileLock::TryTake(path, holder, error);
    ASSERT_NE(lock, nullptr) << error;
    // An empty answer therefore does not mean that the lock is free: the caller may hold it
    // itself. TryTake, in contrast, names this process as the holder.
    EXPECT_EQ(FileLock::Holder(path, error), "") << "held by this process";
    EXPECT_EQ(FileLock::TryTake(path, holder, error), nullptr) << "a process holds a lock once";
    EXPECT_EQ(holder, std::to_string(::getpid()));

    // Another process still finds this one holding it: neither the question nor the second try let it go.
    std::array<int, 2> answer{};
    ASSERT_EQ(::pipe(answer.data()), 0);
    const auto askFromAChild = [&] {
        const pid_t child = Child([&] {
            std::string childError;
            // The newline gives the parent at least one byte to read even when no holder was
            // found; without it the read would block, as the parent keeps the write end open.
            const std::string found = FileLock::Holder(path, childError) + "\n";
            return ::write(answer[1], found.data(), found.size()) == static_cast<ssize_t>(found.size()) ? 0 : 1;
        });
        // Waiting before reading is fine, since the short answer fits in the pipe's buffer.
        EXPECT_EQ(Wait(child), 0);
        std::array<char, 64> text{};
        const ssize_t got = ::read(answer[0], text.data(), text.size());
        // Drops the newline: "4242\n" arrives as 5 bytes and gives "4242", a lone newline gives an
        // empty string.
        return std::string(text.data(), got > 0 ? static_cast<std::size_t>(got) - 1 : 0);
    };
    EXPECT_EQ(askFromAChild(), std::to_string(::getpid()));
}

// --- Files written whole ----------------------------------------------------------------------------------

using FileWriteTest = SharedFilesTest;

// The origin part of this process's temporaries' names: the first 16 hex digits of the boot id and the
// process-id namespace's inode.
std::string ThisOrigin() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(in, boot);
    std::string digits;
    // Dashes are skipped, so an id that begins "01234567-89ab-cdef-" gives "0123456789abcdef".
    for (const char c : boot)
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0 && digits.size() < 16) digits += c;
    struct stat space {};
    // Without a boot id or a namespace the origin is "0", and the test then expects the temporary
    // of a dead writer to stay, as nothing shows that the writer ran here.
    if (digits.size() < 16 || ::stat("/proc/self/ns/pid", &space) != 0) return "0";
    return digits + "." + std::to_string(space.st_ino);
}

TEST_F(FileWriteTest, ALeftTemporaryIsRemovedOnlyWhenItIsOldOrItsWriterRanHereAndIsGone) {
    const pid_t gone = Child([] { return 0; });
    // Reaped, not merely ended: an unreaped child would still count as an existing process.
    Wait(gone);
    const std::string dead = std::to_string(gone);
    const std::string alive = std::to_string(::getpid());
    const std::string here = ThisOrigin();
    const std::string elsewhere = "0011223344556677.4026531836";
    struct Case {
        const char* what;
        std::string name;
        int ageSeconds;
        bool removed;
    };
    // A dead process id counts only together with this origin, since elsewhere the same number may
    // be a running writer. Age alone is enough for the others: 600 seconds is old even when the id
    // in the name is alive here. The last two stay at any age, as they are not temporaries of
    // state.txt.
    const Case cases[] = {
        {"this host, its writer gone", "state.txt.tmp-" + here + "-" + dead + "-00000000000000a1", 0, here != "0"},
        {"this host, its writer running", "state.txt.tmp-" + here + "-" + alive + "-00000000000000a2", 0, false},
        {"another host, young: its writer may be writing",
         "state.txt.tmp-" + elsewhere + "-" + dead + "-00000000000000a3", 0, false},
        {"another host, old", "state.txt.tmp-" + elsewhere + "-" + dead + "-00000000000000a4", 600, true},
        {"named by an earlier version, young", "state.txt.tmp-" + dead, 0, false},
        {"named by an earlier version, old", "state.txt.tmp-" + alive, 600, true},
        {"another file's, old", "other.txt.tmp-" + here + "-" + dead + "-00000000000000a5", 600, false},
        {"not a temporary's name, old", "state.txt.tmp-notes", 600, false},
    };
    for (const Case& c : cases) {
        const std::string path = directory_ + "/" + c.name;
        WriteText(path, "left behind");
        // Set after the file is written, because writing would make it new again.
        const struct timespec at = {std::time(nullptr) - c.ageSeconds, 0};
        const struct timespec times[2] = {at, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.what;
    }

    std::string error;
    // The write itself clears out the left temporaries; no separate call is made.
    ASSERT_TRUE(WriteFileAtomically(directory_ + "/state.txt", "new state\n", error)) << error;
    EXPECT_EQ(ReadText(directory_ + "/state.txt"), "new state\n");
    for (const Case& c : cases)
        EXPECT_EQ(!fs::exists(directory_ + "/" + c.name), c.removed) << c.what << ": " << c.name;
    std::size_t own = 0;
    for (const auto& entry : fs::directory_iterator(directory_)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 tests for a prefix. The planted file of the running writer
        // matches; a temporary left by the write above would make it two.
        own += name.rfind("state.txt.tmp-" + here + "-" + alive + "-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(own, 1u) << "only the planted one of this process: its own temporary was renamed";
}

TEST_F(FileWriteTest, ManyWritersOfOneFileEachLeaveItWholeAndNoTemporaryBehind) {
    const std::string path = directory_ + "/shared.txt";
    constexpr int kWriters = 4;
    constexpr int kWrites = 200;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(Child(
            [=] {
                // The contents differ by writer but have one length, so a mixture of two would
                // pass the size check and is caught only by the full comparison.
                const std::string content =
                    "writer " + std::to_string(w) + "\n" + std::string(4096, static_cast<char>('a' + w)) + "\n";
                for (int i = 0; i < kWrites; ++i) {
                    std::string error;
                    if (!WriteFileAtomically(path, content, error)) return 1;
                }
                return 0;
            },
            true));
    }
    Release();
    // EXPECT, so that every writer is waited for before the directory is looked at.
    for (const pid_t writer : writers) EXPECT_EQ(Wait(writer), 0) << "a write failed: temporaries clashed";
    const std::string text = ReadText(path);
    // 9 bytes of heading, 4096 letters and a newline: 4106. Being an ASSERT, it also guards the
    // index below.
    ASSERT_EQ(text.size(), std::string("writer 0\n").size() + 4097) << text.substr(0, 80);
    // "writer " is 7 characters long, so index 7 holds the digit that tells whose content to
    // expect.
    const int w = text[7] - '0';
    EXPECT_EQ(text, "writer " + std::to_string(w) + "\n" + std::string(4096, static_cast<char>('a' + w)) + "\n")
        << "one writer's whole content";
    for (const auto& entry : fs::directory_iterator(directory_))
        EXPECT_EQ(entry.path().filename().string(), "shared.txt") << "left behind";
}

}  // namespace
}  // namespace ri1100
