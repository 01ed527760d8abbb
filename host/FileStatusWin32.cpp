// Names and files on Windows through the wide calls (the library's paths are UTF-8, which the C runtime's
// narrow calls would read in the ANSI code page). A file is read with every sharing mode, so that its
// writer may still rename it (a logbook's rotation) or remove it while it is read. A file's identity is its
// volume's serial number and its file index; the C runtime's stat has no inode there.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "host/FileStatus.h"
#include "host/WindowsText.h"

namespace ri1100 {

namespace {

using windows_text::Wide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILE_FLAG_BACKUP_SEMANTICS opens folders as well as files; access 0 asks for attributes only.
HANDLE OpenForAttributes(const std::string& path) {
    return ::CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IdentityOfHandle(HANDLE file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info) == 0) return false;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace

FileKind KindOf(const std::string& path) {
    // Through a link to what it names, as stat goes.
    const HANDLE file = OpenForAttributes(path);
    if (file == INVALID_HANDLE_VALUE) return FileKind::kNone;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(file, &info) != 0;
    const DWORD type = ::GetFileType(file);
    ::CloseHandle(file);
    if (!known) return FileKind::kOther;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kFolder;
    return type == FILE_TYPE_DISK ? FileKind::kFile : FileKind::kOther;
}

// The folder's read-only attribute and its access list both decide: the answer is whether a file can be
// made in it, asked by making one that goes when it is closed.
bool FolderWritable(const std::string& path) {
    static std::atomic<unsigned> count{0};
    const std::string probe =
        path + "\\.ri1100-write-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count);
    const HANDLE file =
        ::CreateFileW(Wide(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_EXISTS;
    ::CloseHandle(file);
    return true;
}

bool IdentityOf(const std::string& path, FileIdentity& identity) {
    const HANDLE file = OpenForAttributes(path);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = IdentityOfHandle(file, identity);
    ::CloseHandle(file);
    if (!known) identity = FileIdentity{};
    return true;
}

std::unique_ptr<FileReader> FileReader::Open(const std::string& path) {
    const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    FileIdentity identity;
    if (!IdentityOfHandle(file, identity)) identity = FileIdentity{};
    return std::unique_ptr<FileReader>(new FileReader(reinterpret_cast<std::intptr_t>(file), identity));
}

FileReader::~FileReader() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

long long FileReader::Size() const {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size) != 0 ? size.QuadPart : -1;
}

long long FileReader::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &got, &at) != 0) return got;
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

}  // namespace ri1100
