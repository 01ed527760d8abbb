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

// A file that grows while a program appends to it (a run's trace), through a plain file descriptor that
// write, ftruncate and close take on every system.
//
// Creates `path` for appending only when nothing has that name: the descriptor, else -1 with errno set
// (EEXIST when the name is taken). Bytes are written as given, with no line-end translation, and the
// descriptor is not inherited by child processes.
int CreateNewForAppend(const std::string& path);
// Flushes what was written through the descriptor to the disk: 0, else -1 with errno set.
int SyncToDisk(int fd);
// Makes the directory entry of a new file in `path`'s folder durable, where the system can flush a folder.
void SyncDirectoryOf(const std::string& path);
// True when something has the name, even a dangling symbolic link.
bool NameTaken(const std::string& path);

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
