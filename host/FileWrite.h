// Files written whole or not at all, and a lock that one process holds on a file.
//
// A file is written into a temporary file beside it, flushed to the disk, then renamed over it, so that a
// crash or a kill never leaves half a file. A second process can ask who holds a lock without taking it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ri1100 {

// True when the file now holds exactly `content`; false with the reason in `error` (the old file, if any,
// is then unchanged).
//
// The temporary is "<name>.tmp-<origin>-<pid>-<suffix>", created new (never one that is there already):
// <origin> names the machine's boot and the process-id space of the writer, <suffix> is random, so writers
// in other containers or on other hosts that share the directory never meet one another's temporaries. A
// temporary of this file that an earlier writer left (killed before its rename) is removed once it is older
// than kStaleTemporarySeconds, or at once when its writer is of this origin and no longer runs.
//
// When the directory cannot be flushed after the rename (so that the rename might not survive a power
// failure), the file already holds `content` for every reader: the call returns true and logs a warning
// with the reason. A file system that cannot flush a directory at all (EINVAL) is not warned about.
bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error);

// How old a temporary of another writer must be before it counts as left behind.
constexpr int kStaleTemporarySeconds = 5 * 60;

// A file that grows while a program appends to it (a run's trace), through a plain file descriptor that
// write, ftruncate and close take on every system.
//
// Creates `path` for appending only when nothing has that name: the descriptor, else -1 with errno set
// (EEXIST when the name is taken). Bytes are written as given, with no line-end translation, and the
// descriptor is not inherited by child processes.
int CreateNewForAppend(const std::string& path);
// Writes up to `size` bytes through the descriptor: how many it took, else -1 with errno set.
long long WriteSome(int fd, const char* data, std::size_t size);
// Cuts the file back to its first `length` bytes: 0, else -1 with errno set.
int TruncateTo(int fd, long long length);
// Flushes what was written through the descriptor to the disk: 0, else -1 with errno set.
int SyncToDisk(int fd);
// Closes the descriptor: 0, else -1 with errno set.
int CloseDescriptor(int fd);
// Removes the file (never a folder): true when it was removed.
bool RemoveFile(const std::string& path);
// Makes the directory entry of a new file in `path`'s folder durable, where the system can flush a folder.
void SyncDirectoryOf(const std::string& path);
// True when something has the name, even a dangling symbolic link.
bool NameTaken(const std::string& path);

// An advisory lock on a file, held until the object is destroyed or the process ends.
class FileLock {
public:
    // Takes the lock without waiting. Null when it cannot be had: `holder` then has the id of the process
    // that holds it ("?" when unknown), or, when the file cannot be opened at all, `error` says why and
    // `holder` stays empty. A process holds a given lock file once: a second TryTake in the process that
    // holds it is refused with its own id.
    static std::unique_ptr<FileLock> TryTake(const std::string& path, std::string& holder, std::string& error);

    // The id of the process that holds the lock on `path` ("?" when it is held by a process this one cannot
    // name); empty when nobody holds it or this process does, or when the file cannot be opened (`error`
    // then says why). Takes nothing and writes nothing, so it never stands in another process's way.
    static std::string Holder(const std::string& path, std::string& error);

    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;  // the open lock file
};

}  // namespace ri1100
