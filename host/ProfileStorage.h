// How the profile files reach the disk: reading a file whole with the identity that tells whether it
// changed since, the lock that serialises read-modify-write cycles, and replacing a file whole. Internal
// to the platform layer; one disk implementation per platform (ProfileStoragePosix.cpp,
// ProfileStorageWin32.cpp), and files held in memory (ProfileStorageMemory.cpp) that tests and fuzz
// targets install for the process in place of the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ri1100::profile_storage {

// What distinguishes one version of a file from another: which file it is and its size and modification
// time. A file rewritten in place or replaced by another gets a different identity.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

enum class OpenStatus { Ok, Missing, Failed };

// A regular file opened for reading.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Missing: there is no such file; Failed: it cannot be opened or is not a regular file.
    OpenStatus status() const { return status_; }
    const FileIdentity& identity() const { return identity_; }
    // The whole content; false on a read error or when it grows beyond maxBytes.
    bool ReadAll(std::int64_t maxBytes, std::string& text);

private:
    std::intptr_t handle_ = -1;                   // on the disk
    std::shared_ptr<const std::string> content_;  // in memory: the version opened
    OpenStatus status_ = OpenStatus::Failed;
    FileIdentity identity_;
};

// The identity of the file at path now; false when it cannot be had.
bool IdentityOf(const std::string& path, FileIdentity& identity);

class MemoryStore;  // ProfileStorageMemory.cpp

// An exclusive lock on "<path>.lock", waited for, held for one read-modify-write by this object. Two
// locks on one path exclude each other even within one process and one thread.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::string& path);
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    bool held() const { return handle_ != -1 || memory_ != nullptr; }

private:
    std::intptr_t handle_ = -1;      // on the disk
    MemoryStore* memory_ = nullptr;  // in memory: the files it is held in
    std::string path_;               // in memory
};

// Writes text to "<path>.tmp" beside path, flushes it to the disk and moves it over path (keeping the
// old file's permissions), so that a crash leaves the old file or the new one, never half of one. The
// bytes are written as given: no line-end translation.
bool ReplaceWhole(const std::string& path, const std::string& text);

// Removes the file; false when it was not there or cannot be removed.
bool RemoveFile(const std::string& path);

// The system's text for the last failure of a call above.
std::string LastFailure();

// Profile files held in memory in place of the disk, for every thread of the process while this object
// lives (one at a time, outliving the locks taken on it): the calls above then reach these files and no
// file of the disk, except those under the directories given, which stay on the disk (for files that other
// code also finds or checks on the disk). They behave as the disk's do for the code above them: a missing
// file is Missing, every replacement gives a new identity, a replacement is whole (a reader has the old
// text or the new one), the lock excludes as the file lock does, and reads are bounded the same way. There
// are no directories: any path can be written, and a path names a file exactly as spelt ("." and ".." are
// not resolved).
class MemoryFiles {
public:
    // Each directory ends with the separator ("<data>/plates/"). Throws std::logic_error when other memory
    // files are installed.
    explicit MemoryFiles(std::vector<std::string> onDisk = {});
    ~MemoryFiles();
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;

private:
    std::unique_ptr<MemoryStore> store_;
};

// The disk's implementation of the calls above, one per platform; the calls go to it unless memory files
// are installed.
namespace disk {
OpenStatus Open(const std::string& path, std::intptr_t& handle, FileIdentity& identity);
bool ReadAll(std::intptr_t handle, std::int64_t sizeOpened, std::int64_t maxBytes, std::string& text);
void Close(std::intptr_t handle);
bool IdentityOf(const std::string& path, FileIdentity& identity);
std::intptr_t Lock(const std::string& path);  // -1 when it cannot be had
void Unlock(std::intptr_t handle);
bool ReplaceWhole(const std::string& path, const std::string& text);
bool RemoveFile(const std::string& path);
std::string LastFailure();
}  // namespace disk

}  // namespace ri1100::profile_storage
