// lc1100 log --follow: every line added to the logbook is printed once and whole, also across a rotation.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/LcFixture.h"

namespace {

using ri1100::testing::LcFixture;
using ri1100::testing::WriteTextFile;

class LogbookTest : public LcFixture {
protected:
    void TearDown() override {
        if (follower_ > 0) {
            ::kill(follower_, SIGKILL);
            ::waitpid(follower_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
        LcFixture::TearDown();
    }

    // Starts `lc1100 <arguments>` with its standard output into a pipe that ReadUntil reads.
    void Start(const std::string& arguments) {
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const std::string command = "LC1100_HOME='" + home_ + "' exec " LC1100_PATH " " + arguments;
        follower_ = ::fork();
        if (follower_ == 0) {
            ::dup2(pipe[1], STDOUT_FILENO);
            ::close(pipe[0]);
            ::close(pipe[1]);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe[1]);
        output_ = pipe[0];
    }

    // What the program printed, until a line equal to `last` (or ten seconds without it).
    std::vector<std::string> ReadUntil(const std::string& last) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                lines_.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
                if (lines_.back() == last) return lines_;
            }
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
        ADD_FAILURE() << "no line \"" << last << "\"; last printed: " << (lines_.empty() ? "" : lines_.back());
        return lines_;
    }

    pid_t follower_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};

// Appends to a file through a descriptor of its own, as a writing process does.
void Append(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

TEST_F(LogbookTest, FollowingPrintsEveryLineOnceAndWholeAcrossARotation) {
    const std::string logbook = home_ + "/logbook";
    std::filesystem::create_directories(logbook);
    const std::string current = logbook + "/lc1100.log";
    std::string start;
    for (int i = 1; i <= 10; ++i) start += "line " + std::to_string(i) + "\n";
    WriteTextFile(current, start + "line 11 begun");  // a line that a process is still writing
    const int writer = ::open(current.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);

    Start("log -n 3 --follow");
    ReadUntil("line 10");
    Append(writer, " and ended\nline 12\n");
    ReadUntil("line 12");

    // Rotated: a process that still has the file it was open adds a last line to it, then the next line
    // begins the new file.
    std::filesystem::rename(current, logbook + "/lc1100.1.log");
    Append(writer, "line 13\n");
    ::close(writer);
    WriteTextFile(current, "line 14\n");
    const std::vector<std::string> printed = ReadUntil("line 14");
    const std::vector<std::string> expected = {"line 8",  "line 9",  "line 10", "line 11 begun and ended",
                                               "line 12", "line 13", "line 14"};
    EXPECT_EQ(printed, expected);
}

}  // namespace
