// Raw data files on Windows: binary handles with explicit offsets for patching and reading back, file
// mappings for reading, MoveFileExW to replace a file (a rename does not replace on Windows).
#include <windows.h>

#include <algorithm>

#include "host/WindowsText.h"
#include "host/rawdata/RawFileAccess.h"

namespace ri1100::rawdata::file_access {

namespace {

// Saved right after a failing call, because a later system call such as CloseHandle may change
// GetLastError. It is kept per thread, so LastFailure must be called on the thread that saw the
// failure.
thread_local DWORD lastError = 0;

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Splits the 64-bit offset into the two 32-bit halves Windows takes: 0x100000010 becomes Offset
// 0x10 and OffsetHigh 1.
OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// ReadFile and WriteFile take a 32-bit count, so one call moves at most 1 GiB; the write loops
// send 3 GiB in three or more pieces.
DWORD Chunk(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)); }

}  // namespace

std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& path, std::string& error) {
    // Others may read, rename or delete the file while it is written, but a second handle for
    // writing is refused. Read access is there for ReadAt.
    const HANDLE file =
        ::CreateFileW(windows_text::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        lastError = ::GetLastError();
        error = lastError == ERROR_FILE_EXISTS || lastError == ERROR_ALREADY_EXISTS ? "the file exists already"
                                                                                    : LastFailure();
        return nullptr;
    }
    return std::unique_ptr<OutputFile>(new OutputFile(reinterpret_cast<std::intptr_t>(file)));
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Append(const char* data, std::size_t size) {
    while (size > 0) {
        DWORD done = 0;
        if (!::WriteFile(AsHandle(handle_), data, Chunk(size), &done, nullptr) || done == 0) {
            lastError = ::GetLastError();
            return false;
        }
        data += done;
        size -= done;
    }
    return true;
}

bool OutputFile::WriteAt(const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        // Built anew on each round, since a short write moves the offset forward.
        OVERLAPPED at = At(offset);
        DWORD done = 0;
        if (!::WriteFile(AsHandle(handle_), data, Chunk(size), &done, &at) || done == 0) {
            lastError = ::GetLastError();
            return false;
        }
        data += done;
        size -= done;
        offset += done;
    }
    // Writes with an offset move the file pointer; appending continues at the end.
    LARGE_INTEGER zero{};
    ::SetFilePointerEx(AsHandle(handle_), zero, nullptr, FILE_END);
    return true;
}

long long OutputFile::ReadAt(char* data, std::size_t size, std::uint64_t offset) {
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    if (!::ReadFile(AsHandle(handle_), data, Chunk(size), &got, &at)) {
        lastError = ::GetLastError();
        // With an explicit offset, a read that starts at or past the end fails with this code
        // instead of returning no bytes. It becomes 0, which the interface uses for the end of the
        // file.
        if (lastError == ERROR_HANDLE_EOF) return 0;
        return -1;
    }
    LARGE_INTEGER zero{};
    ::SetFilePointerEx(AsHandle(handle_), zero, nullptr, FILE_END);
    return got;
}

bool OutputFile::SyncData() {
    if (::FlushFileBuffers(AsHandle(handle_))) return true;
    lastError = ::GetLastError();
    return false;
}

bool OutputFile::Close() {
    // -1 marks a closed file, so the destructor after an explicit Close does nothing.
    if (handle_ == -1) return true;
    const bool ok = ::CloseHandle(AsHandle(handle_)) != 0;
    if (!ok) lastError = ::GetLastError();
    handle_ = -1;
    return ok;
}

MappedFile::MappedFile(const std::string& path) {
    // Write sharing is needed to view a file that an OutputFile still holds open for writing;
    // without it this open would fail.
    const HANDLE file = ::CreateFileW(windows_text::Wide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        lastError = ::GetLastError();
        error_ = LastFailure();
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error_ = "not a regular file";
        ::CloseHandle(file);
        return;
    }
    size_ = static_cast<std::size_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // Windows refuses to map an empty file, so such a file is open with no bytes and no mapping.
    // Small files are mapped here too, and copy_ stays empty.
    if (size_ > 0) {
        const HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        const void* view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (view == nullptr) {
            // Taken before the CloseHandle below, which could replace the code of the call that
            // failed.
            lastError = ::GetLastError();
            error_ = LastFailure();
            size_ = 0;
            if (mapping) ::CloseHandle(mapping);
        } else {
            data_ = static_cast<const char*>(view);
            mapping_ = reinterpret_cast<std::intptr_t>(mapping);
        }
    }
    ::CloseHandle(file);
    // The mapping keeps the file's data reachable, so the file handle does not have to outlive the
    // constructor.
    open_ = error_.empty();
}

MappedFile::~MappedFile() {
    // After a failed open or for an empty file both members are still null, and nothing is
    // released.
    if (data_) ::UnmapViewOfFile(data_);
    if (mapping_) ::CloseHandle(reinterpret_cast<HANDLE>(mapping_));
}

bool RemoveFile(const std::string& path) {
    if (::DeleteFileW(windows_text::Wide(path).c_str())) return true;
    lastError = ::GetLastError();
    return false;
}

bool MoveOver(const std::string& from, const std::string& to, std::string& error) {
    // The write-through flag makes the call return only after the move is on the disk, which is
    // what the interface promises.
    if (::MoveFileExW(windows_text::Wide(from).c_str(), windows_text::Wide(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    lastError = ::GetLastError();
    error = LastFailure();
    return false;
}

std::string LastFailure() { return windows_text::ErrorText(lastError); }

std::tm UtcTime(std::time_t when) {
    // Microsoft's gmtime_s takes the result first and the time second, the reverse of the C
    // standard's order.
    std::tm utc{};
    ::gmtime_s(&utc, &when);
    return utc;
}

}  // namespace ri1100::rawdata::file_access
