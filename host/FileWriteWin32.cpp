// Whole-file writes and the process lock on Windows: MoveFileExW replaces the old file (a rename does
// not), FlushFileBuffers stands for fsync, and LockFileEx locks a byte far beyond the end of the lock
// file, so that the holder's process id at its start stays readable to the others. The files that grow
// while they are written are C runtime descriptors in binary mode, flushed with _commit.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which they need:
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <limits>

#include "host/FileWrite.h"
#include "host/FileWriteTemporaries.h"
#include "host/WindowsText.h"

namespace ri1100 {

// --- Temporaries ------------------------------------------------------------------------------------------

// Process ids are those of one boot of one machine (under Wine, of one wineserver): the first 16 hex digits
// of the machine's id (MachineGuid, made when the system, or the Wine prefix, was installed) and the boot
// time in 100 ns units (under Wine, when its server started), "<machine>.<boot>".
const std::string& file_write::Origin() {
    static const std::string origin = [] {
        wchar_t guid[64] = {};
        DWORD size = sizeof guid;
        if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", RRF_RT_REG_SZ,
                           nullptr, guid, &size) != ERROR_SUCCESS)
            return std::string("0");
        std::string digits;
        for (const wchar_t* c = guid; *c != L'\0' && digits.size() < 16; ++c)
            if (*c < 128 && std::isxdigit(static_cast<int>(*c)) != 0)
                digits += static_cast<char>(std::tolower(static_cast<int>(*c)));
        SYSTEM_TIMEOFDAY_INFORMATION times{};
        if (digits.size() < 16 ||
            ::NtQuerySystemInformation(SystemTimeOfDayInformation, &times, sizeof times, nullptr) < 0 ||
            times.BootTime.QuadPart <= 0)
            return std::string("0");
        return digits + "." + std::to_string(times.BootTime.QuadPart);
    }();
    return origin;
}

bool file_write::ProcessEnded(std::uint64_t pid) {
    if (pid == 0 || pid > std::numeric_limits<DWORD>::max()) return false;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // No process has the id; one that may not be asked about (another user's) is running.
    if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD status = 0;
    const bool ended = ::GetExitCodeProcess(process, &status) != 0 && status != STILL_ACTIVE;
    ::CloseHandle(process);
    return ended;
}

std::uint64_t file_write::RandomBits() {
    std::uint64_t bits = 0;
    if (BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&bits), sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return bits;
    // Without the system's generator the names still differ: CREATE_NEW settles any clash in a folder.
    static std::atomic<std::uint64_t> count{0};
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40) ^ static_cast<std::uint64_t>(now.QuadPart) ^
           (++count * 0x9E3779B97F4A7C15ull);
}

namespace {

using windows_text::Wide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kLockOffsetHigh = 1;  // the locked byte sits at 4 GiB

std::string Reason(const char* what, const std::string& path, DWORD error) {
    return std::string(what) + " " + path + ": " +
           (error != 0 ? windows_text::ErrorText(error) : std::string("nothing was written"));
}

// Removes what earlier writers of `path` killed before their move left beside it: its temporaries that
// are older than kStaleTemporarySeconds, or whose writer ran here and runs no more. Temporaries of other
// files, folders and links, and young ones of writers elsewhere (which may still be writing), are left alone.
void RemoveStaleTemporaries(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(Wide(directory + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& time) {
        return static_cast<long long>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    };
    do {
        // The pattern matches short (8.3) names too: the long name is the one that counts.
        const std::string name = windows_text::Utf8(found.cFileName);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        const long long ageSeconds = (ticks(now) - ticks(found.ftLastWriteTime)) / 10'000'000;
        if (file_write::IsLeftBehind(name.substr(prefix.size()), ageSeconds))
            ::DeleteFileW(Wide(directory + name).c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

// A new temporary beside `path`, never one that is there already; INVALID_HANDLE_VALUE with the last error
// when none could be made.
HANDLE CreateTemporary(const std::string& path, std::string& temporary) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = file_write::TemporaryName(path, ::GetCurrentProcessId());
        const HANDLE file = ::CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    std::string temporary;
    const HANDLE file = CreateTemporary(path, temporary);
    if (file == INVALID_HANDLE_VALUE) {
        error = Reason("cannot create", temporary, ::GetLastError());
        return false;
    }
    std::size_t written = 0;
    DWORD failure = 0;
    while (written < content.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1u << 20));
        DWORD n = 0;
        if (!::WriteFile(file, content.data() + written, chunk, &n, nullptr) || n == 0) {
            failure = ::GetLastError();
            break;
        }
        written += n;
    }
    bool ok = written == content.size();
    if (!ok) error = Reason("cannot write", temporary, failure);
    if (ok && !::FlushFileBuffers(file)) {
        error = Reason("cannot flush", temporary, ::GetLastError());
        ok = false;
    }
    if (!::CloseHandle(file) && ok) {
        error = Reason("cannot close", temporary, ::GetLastError());
        ok = false;
    }
    if (ok && !::MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = Reason("cannot move over", path, ::GetLastError());
        ok = false;
    }
    if (!ok) {
        ::DeleteFileW(Wide(temporary).c_str());
        return false;
    }
    RemoveStaleTemporaries(path);
    return true;
}

int CreateNewForAppend(const std::string& path) {
    return ::_wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

long long WriteSome(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

int TruncateTo(int fd, long long length) {
    const errno_t failure = ::_chsize_s(fd, length);
    if (failure == 0) return 0;
    errno = failure;
    return -1;
}

int SyncToDisk(int fd) { return ::_commit(fd); }

int CloseDescriptor(int fd) { return ::_close(fd); }

bool RemoveFile(const std::string& path) { return ::DeleteFileW(Wide(path).c_str()) != 0; }

// NTFS keeps its directory entries in its journal; the C runtime cannot flush a folder.
void SyncDirectoryOf(const std::string&) {}

bool NameTaken(const std::string& path) { return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::unique_ptr<FileLock> FileLock::TryTake(const std::string& path, std::string& holder, std::string& error) {
    holder.clear();
    const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = Reason("cannot open", path, ::GetLastError());
        return nullptr;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        char text[32] = {};
        DWORD got = 0;
        OVERLAPPED start{};
        if (!::ReadFile(file, text, sizeof text - 1, &got, &start)) got = 0;
        ::CloseHandle(file);
        holder.assign(text, got);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r' || holder.back() == ' '))
            holder.pop_back();
        if (holder.empty()) holder = "?";
        return nullptr;
    }
    // Who holds it is a note for the others; the lock holds without it.
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
    OVERLAPPED start{};
    DWORD wrote = 0;
    if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(file))
        ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &wrote, &start);
    return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(file)));
}

std::string FileLock::Holder(const std::string& path, std::string& error) {
    std::string holder;
    return TryTake(path, holder, error) ? std::string() : holder;
}

FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace ri1100
