// What a name in the file system stands for, whether a folder takes new files, and files read on while
// another process writes them (the logbook, which its writer may rotate meanwhile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ri1100 {

enum class FileKind { kNone, kFile, kFolder, kOther };

// What has the name, through symbolic links; kNone when nothing has it or it cannot be looked at.
FileKind KindOf(const std::string& path);
// Whether this process may create and remove files in the folder.
bool FolderWritable(const std::string& path);

// Which file a name or an open file is: the same two values for every name of one file, for as long as it
// exists (device and inode on POSIX systems, volume serial number and file index on Windows).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file that has the name now; false when nothing has it.
bool IdentityOf(const std::string& path, FileIdentity& identity);

// A file open for reading that its writers may still append to, rename or remove.
class FileReader {
public:
    // Null when the file cannot be opened.
    static std::unique_ptr<FileReader> Open(const std::string& path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // The identity of the open file (zeros when the system does not say).
    const FileIdentity& Identity() const { return identity_; }
    // Its size now in bytes; -1 when the system does not say.
    long long Size() const;
    // Reads up to `size` bytes from `offset` on: how many were read, 0 at the end, -1 on failure.
    long long ReadAt(std::uint64_t offset, char* buffer, std::size_t size);

private:
    FileReader(std::intptr_t handle, const FileIdentity& identity) : handle_(handle), identity_(identity) {}
    std::intptr_t handle_;  // the open file
    FileIdentity identity_;
};

}  // namespace ri1100
