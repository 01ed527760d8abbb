// What the fuzz targets share: the profile files in memory behind the storage interface that the profile
// reader and writer use, a scratch directory on a memory-backed file system for the files a target keeps on
// the disk, and a quiet stderr so that the log's console does not print a line for every input.
//
// Header only and free of the test framework, so any fuzz target can include it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "host/ProfileStorage.h"

namespace ri1100::fuzzing {

// Installs memory profile files for the rest of the process (call it once, before the first profile
// call): the profile reader and writer run unchanged, without a system call per file access. Files under
// the directories given stay on the disk.
inline void UseMemoryProfileFiles(std::vector<std::string> onDisk = {}) {
    // Never destroyed: a profile call from another static's destructor still finds the files.
    static const auto* files = new profile_storage::MemoryFiles(std::move(onDisk));
    (void)files;
}

// A profile file written whole, and read whole (empty when it cannot be read), through the storage the
// profile code uses.
inline bool WriteProfileFile(const std::string& path, const std::string& text) {
    return profile_storage::ReplaceWhole(path, text);
}

inline std::string ReadProfileFile(const std::string& path) {
    std::string text;
    profile_storage::InputFile file(path);
    if (!file.ReadAll(INT64_MAX, text)) text.clear();
    return text;
}

// A fresh directory ("<parent>/<prefix>-XXXXXX"), made on the first call and removed with its content when
// the process exits normally (libFuzzer exits normally at the end of a timed run). The parent is /dev/shm
// when that is a writable directory: a memory-backed file system, where the flush that every write does
// before its rename costs nothing, so the code under test stays the real code at memory speed. Elsewhere
// it is the system's temporary directory.
inline const std::string& ScratchDirectory(const char* prefix) {
    static const std::string directory = [prefix] {
        std::string parent = "/dev/shm";
        struct stat info {};
        if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || ::access(parent.c_str(), W_OK) != 0)
            parent = std::filesystem::temp_directory_path().string();
        std::string pattern = parent + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
        return pattern;
    }();
    static const bool removedAtExit = [] {
        return std::atexit([] {
                   std::error_code ignored;
                   std::filesystem::remove_all(directory, ignored);
               }) == 0;
    }();
    (void)removedAtExit;
    return directory;
}

// Call from LLVMFuzzerInitialize: puts "-close_fd_mask=2" before the flags given on the command line, so
// that libFuzzer sends the target's stderr to /dev/null while its own output and the sanitizers' reports
// still reach the terminal. A later "-close_fd_mask=0" on the command line shows the target's messages
// again (to follow one input). The new argument list lives as long as the process.
inline void QuietStderr(int* argc, char*** argv) {
    static std::vector<char*> arguments;
    static char quiet[] = "-close_fd_mask=2";
    arguments.assign(*argv, *argv + *argc);
    arguments.insert(arguments.begin() + (arguments.empty() ? 0 : 1), quiet);
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size()) - 1;
    *argv = arguments.data();
}

}  // namespace ri1100::fuzzing
