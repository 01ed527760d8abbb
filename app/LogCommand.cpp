#include "app/LogCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>

#include "app/AppContext.h"
#include "app/ExitCodes.h"
#include "host/DataDirectory.h"
#include "host/Log.h"

namespace ri1100::app {

namespace {

#if !defined(O_BINARY)
constexpr int O_BINARY = 0;
#endif

// One logbook file being read on: how far it was read, and the unfinished line at its end.
struct FollowedFile {
    int fd = -1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
    std::string partial;
};

FollowedFile OpenFollowed(const std::string& path, std::uint64_t offset) {
    FollowedFile file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
    struct stat info {};
    if (file.fd >= 0 && ::fstat(file.fd, &info) == 0) {
        file.device = static_cast<std::uint64_t>(info.st_dev);
        file.inode = static_cast<std::uint64_t>(info.st_ino);
    }
    file.offset = offset;
    return file;
}

void Close(FollowedFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file = FollowedFile{};
}

// The file the last lines were read from, wherever rotation has moved it since, open at their end; none
// (fd -1) when there was no logbook then, or that file is gone.
FollowedFile OpenWhereStopped(const std::string& directory, const LogbookPosition& stopped) {
    if (!stopped.file) return {};
    for (std::size_t generation = 0; generation <= kLogbookGenerations; ++generation) {
        FollowedFile file = OpenFollowed(LogbookFilePath(directory, generation), stopped.offset);
        if (file.fd >= 0 && file.device == stopped.device && file.inode == stopped.inode) return file;
        Close(file);
    }
    return {};
}

// Prints the whole lines added to the file since it was last read; a line being written shows once it is
// complete. A file that became shorter than what was read of it is read again from its start.
void ReadOn(FollowedFile& file) {
    struct stat info {};
    if (::fstat(file.fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) < file.offset) {
        file.offset = 0;
        file.partial.clear();
    }
    if (::lseek(file.fd, static_cast<off_t>(file.offset), SEEK_SET) < 0) return;
    char buffer[65536];
    for (;;) {
        const auto got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        file.offset += static_cast<std::uint64_t>(got);
        file.partial.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = file.partial.rfind('\n');
    if (end == std::string::npos) return;
    std::cout << file.partial.substr(0, end + 1) << std::flush;
    file.partial.erase(0, end + 1);
}

// Prints what is added to the logbook from where the last lines stopped on. When the logbook is rotated,
// the file it was is read to its end, and once more at the next turn (a process that wrote to it as it was
// rotated may add its last line still), before the new file is read from its start.
[[noreturn]] void Follow(const std::string& directory, const LogbookPosition& stopped) {
    const std::string path = LogbookFilePath(directory);
    FollowedFile current = OpenWhereStopped(directory, stopped);
    FollowedFile previous;
    for (;;) {
        if (previous.fd >= 0) {
            ReadOn(previous);
            if (!previous.partial.empty()) std::cout << previous.partial << "\n" << std::flush;
            Close(previous);
        }
        if (current.fd >= 0) ReadOn(current);
        struct stat named {};
        const bool another = ::stat(path.c_str(), &named) == 0 &&
                             (current.fd < 0 || static_cast<std::uint64_t>(named.st_dev) != current.device ||
                              static_cast<std::uint64_t>(named.st_ino) != current.inode);
        if (another) {
            FollowedFile next = OpenFollowed(path, 0);
            if (next.fd >= 0) {
                previous = std::move(current);
                current = std::move(next);
            }
        }
        StopIfOutputClosed();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a reader waits for writers: real time
    }
}

void LogCommand(int count, bool follow) {
    // Reading the logbook neither needs the settings nor adds to the logbook.
    const Options& options = GlobalOptions();
    if (!options.home.empty()) SetDataDirectory(options.home);
    const std::string directory = DataDirectory() + "/logbook";
    const std::string path = LogbookFilePath(directory);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && !follow) FailWith(kExitFailure, "no logbook yet: " + path);
    LogbookPosition stopped;
    for (const std::string& line :
         LastLogbookLines(directory, static_cast<std::size_t>(count), follow ? &stopped : nullptr))
        std::cout << line << "\n";
    std::cout << std::flush;
    StopIfOutputClosed();
    if (follow) Follow(directory, stopped);
}

}  // namespace

void AddLogCommand(CLI::App& app) {
    auto* log = app.add_subcommand("log", "Show the logbook: commands, instrument, methods, runs, files, errors");
    static int count = 20;
    static bool follow = false;
    log->add_option("-n,--lines", count, "How many of the last lines to show (default 20)")
        ->check(CLI::Range(0, 1000000));
    log->add_flag("-f,--follow", follow, "Then show each line as it is added, until interrupted");
    log->callback([] { LogCommand(count, follow); });
}

}  // namespace ri1100::app
