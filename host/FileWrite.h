// Files written whole or not at all, and a lock that one process holds on a file.
//
// A file is written into a temporary file beside it, flushed to the disk, then renamed over it, so that a
// crash or a kill never leaves half a file. A lock file names the process that holds it, so that a second
// process can say who has it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ri1100 {

// True when the file now holds exactly `content`; false with the reason in `error` (the old file, if any,
// is then unchanged).
bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error);

// An advisory lock on a file, held until the object is destroyed or the process ends.
class FileLock {
public:
    // Takes the lock without waiting and writes this process's id into the file. Null when it cannot be
    // had: `holder` then has the id of the process that holds it ("?" when unknown), or, when the file
    // cannot be opened at all, `error` says why and `holder` stays empty.
    static std::unique_ptr<FileLock> TryTake(const std::string& path, std::string& holder, std::string& error);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;  // the open lock file
};

}  // namespace ri1100
