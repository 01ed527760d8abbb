// Whole-file writes and the process lock on Windows: MoveFileExW replaces the old file (a rename does
// not), FlushFileBuffers stands for fsync, and LockFileEx locks a byte far beyond the end of the lock
// file, so that the holder's process id at its start stays readable to the others. The files that grow
// while they are written are C runtime descriptors in binary mode, flushed with _commit.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>

#include "host/FileWrite.h"
#include "host/WindowsText.h"

namespace ri1100 {

namespace {

using windows_text::Wide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kLockOffsetHigh = 1;  // the locked byte sits at 4 GiB

std::string Reason(const char* what, const std::string& path, DWORD error) {
    return std::string(what) + " " + path + ": " +
           (error != 0 ? windows_text::ErrorText(error) : std::string("nothing was written"));
}

// True when no process has the id, or the one that had it has ended.
bool ProcessGone(DWORD pid) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

// Removes what earlier writers of `path` killed before their move left beside it: a "<name>.tmp-<pid>"
// whose process no longer runs.
void RemoveStaleTemporaries(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(Wide(directory + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = windows_text::Utf8(found.cFileName);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string pid = name.substr(prefix.size());
        if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (ProcessGone(static_cast<DWORD>(std::stoul(pid)))) ::DeleteFileW(Wide(directory + name).c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    const std::string temporary = path + ".tmp-" + std::to_string(::GetCurrentProcessId());
    const HANDLE file = ::CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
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

int SyncToDisk(int fd) { return ::_commit(fd); }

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
