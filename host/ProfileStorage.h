// How the profile files reach the disk: reading a file whole with the identity that tells whether it
// changed since, the lock that serialises read-modify-write cycles, and replacing a file whole. Internal
// to the platform layer; one implementation per platform (ProfileStoragePosix.cpp, ProfileStorageWin32.cpp).
#pragma once

#include <cstdint>
#include <string>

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
    std::intptr_t handle_ = -1;
    OpenStatus status_ = OpenStatus::Failed;
    FileIdentity identity_;
};

// The identity of the file at path now; false when it cannot be had.
bool IdentityOf(const std::string& path, FileIdentity& identity);

// An exclusive lock on "<path>.lock", waited for, held for one read-modify-write by this object.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::string& path);
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    bool held() const { return handle_ != -1; }

private:
    std::intptr_t handle_ = -1;
};

// Writes text to "<path>.tmp" beside path, flushes it to the disk and moves it over path (keeping the
// old file's permissions), so that a crash leaves the old file or the new one, never half of one. The
// bytes are written as given: no line-end translation.
bool ReplaceWhole(const std::string& path, const std::string& text);

// Removes the file; false when it was not there or cannot be removed.
bool RemoveFile(const std::string& path);

// The system's text for the last failure of a call above.
std::string LastFailure();

}  // namespace ri1100::profile_storage
