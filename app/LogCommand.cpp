#include "app/LogCommand.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/AppContext.h"
#include "app/ExitCodes.h"
#include "host/DataDirectory.h"
#include "host/Log.h"

namespace ri1100::app {

namespace {

// Prints what is added to the logbook file, from `offset` on; a file that was rotated (it is another file
// now, or shorter) is read again from its start.
[[noreturn]] void Follow(const std::string& path, std::streamoff offset) {
    struct stat before {};
    ::stat(path.c_str(), &before);
    std::string partial;
    for (;;) {
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0) {
            if (now.st_ino != before.st_ino || now.st_size < offset) offset = 0;
            before = now;
            if (now.st_size > offset) {
                std::ifstream in(path, std::ios::binary);
                in.seekg(offset);
                std::string chunk(static_cast<std::size_t>(now.st_size - offset), '\0');
                in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                chunk.resize(static_cast<std::size_t>(in.gcount()));
                offset += static_cast<std::streamoff>(chunk.size());
                partial += chunk;
                // Whole lines only: a line being written shows once it is complete.
                const std::size_t end = partial.rfind('\n');
                if (end != std::string::npos) {
                    std::cout << partial.substr(0, end + 1) << std::flush;
                    partial.erase(0, end + 1);
                }
            }
        }
        StopIfOutputClosed();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

void LogCommand(int count, bool follow) {
    // Reading the logbook neither needs the settings nor adds to the logbook.
    const Options& options = GlobalOptions();
    if (!options.home.empty()) SetDataDirectory(options.home);
    const std::string directory = DataDirectory() + "/logbook";
    const std::string path = directory + "/" + kLogbookFile;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && !follow) FailWith(kExitFailure, "no logbook yet: " + path);
    for (const std::string& line : LastLogbookLines(directory, static_cast<std::size_t>(count)))
        std::cout << line << "\n";
    std::cout << std::flush;
    StopIfOutputClosed();
    if (follow) Follow(path, ::stat(path.c_str(), &info) == 0 ? static_cast<std::streamoff>(info.st_size) : 0);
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
