#include "app/LogCommand.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/AppContext.h"
#include "app/ExitCodes.h"
#include "host/DataDirectory.h"
#include "host/FileStatus.h"
#include "host/Log.h"

namespace ri1100::app {

namespace {

// One logbook file being read on: how far it was read, and the unfinished line at its end.
struct FollowedFile {
    std::unique_ptr<FileReader> reader;
    std::uint64_t offset = 0;
    std::string partial;
};

FollowedFile OpenFollowed(const std::string& path, std::uint64_t offset) {
    FollowedFile file;
    file.reader = FileReader::Open(path);
    file.offset = offset;
    return file;
}

// The file the last lines were read from, wherever rotation has moved it since, open at their end; none
// (no reader) when there was no logbook then, or that file is gone.
FollowedFile OpenWhereStopped(const std::string& directory, const LogbookPosition& stopped) {
    if (!stopped.file) return {};
    for (std::size_t generation = 0; generation <= kLogbookGenerations; ++generation) {
        FollowedFile file = OpenFollowed(LogbookFilePath(directory, generation), stopped.offset);
        if (file.reader && file.reader->Identity() == FileIdentity{stopped.device, stopped.inode}) return file;
    }
    return {};
}

// Prints the whole lines added to the file since it was last read; a line being written shows once it is
// complete. A file that became shorter than what was read of it is read again from its start.
void ReadOn(FollowedFile& file) {
    const long long size = file.reader->Size();
    if (size >= 0 && static_cast<std::uint64_t>(size) < file.offset) {
        file.offset = 0;
        file.partial.clear();
    }
    char buffer[65536];
    for (;;) {
        const long long got = file.reader->ReadAt(file.offset, buffer, sizeof buffer);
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
        if (previous.reader) {
            ReadOn(previous);
            if (!previous.partial.empty()) std::cout << previous.partial << "\n" << std::flush;
            previous = FollowedFile{};
        }
        if (current.reader) ReadOn(current);
        FileIdentity named;
        const bool another = IdentityOf(path, named) && (!current.reader || named != current.reader->Identity());
        if (another) {
            FollowedFile next = OpenFollowed(path, 0);
            if (next.reader) {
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
    if (KindOf(path) == FileKind::kNone && !follow) FailWith(kExitFailure, "no logbook yet: " + path);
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
