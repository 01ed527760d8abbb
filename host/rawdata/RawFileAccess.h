// How raw data files reach the disk: a new file written, patched and read back by the writer, a whole file
// mapped for reading, and a finished replacement moved over the old file. One implementation per platform
// (RawFileAccessPosix.cpp, RawFileAccessWin32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace ri1100::rawdata::file_access {

// A file this process creates and writes.
class OutputFile {
public:
    // Creates path, which must not exist yet (error "the file exists already" when it does).
    static std::unique_ptr<OutputFile> CreateNew(const std::string& path, std::string& error);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Append(const char* data, std::size_t size);
    bool WriteAt(const char* data, std::size_t size, std::uint64_t offset);
    // Bytes read at offset (fewer at the end of the file), or -1 on failure.
    long long ReadAt(char* data, std::size_t size, std::uint64_t offset);
    // The data reaches the disk.
    bool SyncData();
    // False when closing reports a failure.
    bool Close();

private:
    explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

// A read-only view of a whole regular file. A small file is read into memory instead of mapped: for a few
// kilobytes a mapping's set-up and page faults cost more than the copy.
class MappedFile {
public:
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool open() const { return open_; }
    const std::string& error() const { return error_; }
    std::string_view bytes() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool open_ = false;
    std::string error_;
    [[maybe_unused]] std::intptr_t mapping_ = 0;  // the mapping object, where the system has one
    [[maybe_unused]] std::string copy_;           // a small file's bytes, where the system reads them
};

// Files up to this size are read rather than mapped (where the system does so).
inline constexpr std::size_t kMaxReadFileBytes = 256 * 1024;

bool RemoveFile(const std::string& path);
// Moves from over to (replacing it), and the move reaches the disk; false with the reason in error.
bool MoveOver(const std::string& from, const std::string& to, std::string& error);
// The system's text for the last failure of a call above.
std::string LastFailure();
// Broken-down UTC time.
std::tm UtcTime(std::time_t when);

}  // namespace ri1100::rawdata::file_access
