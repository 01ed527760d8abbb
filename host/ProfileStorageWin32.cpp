// Profile files on Windows: the change check by volume, file index, size and last write time; the lock
// with LockFileEx; the replacement with MoveFileExW, which (unlike a plain rename) replaces an existing
// file. Files are opened in binary: the bytes written are the bytes the serialiser made.
#include <windows.h>

#include <algorithm>

#include "host/ProfileStorage.h"
#include "host/WindowsText.h"

namespace ri1100::profile_storage::disk {

namespace {

using windows_text::Wide;

// Every process may read, write, rename and delete a profile file that another one has open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Kept per thread at the point of failure, because later calls such as CloseHandle may overwrite
// the system's own value.
thread_local DWORD lastError = 0;

// INVALID_HANDLE_VALUE is -1 as an integer, which matches the "no handle" value the shared classes
// test for.
HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Windows gives the index and size as 32-bit halves. The high half is widened before the shift, as
// shifting a 32-bit value by 32 is undefined; high 1 and low 5 make 4294967301.
FileIdentity IdentityOfInfo(const BY_HANDLE_FILE_INFORMATION& info) {
    FileIdentity identity;
    identity.volume = info.dwVolumeSerialNumber;
    identity.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    identity.modifiedNs = static_cast<std::int64_t>(ticks) * 100;  // 100 ns ticks
    return identity;
}

bool WriteAll(HANDLE file, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // WriteFile counts in a DWORD, so the text goes out in pieces of at most 1 MiB: 2.5 MiB
        // takes 1, 1 and 0.5. Empty text writes nothing and succeeds.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
        DWORD wrote = 0;
        if (!::WriteFile(file, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
        done += wrote;
    }
    return true;
}

}  // namespace

OpenStatus Open(const std::string& path, std::intptr_t& handle, FileIdentity& identity) {
    const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        lastError = ::GetLastError();
        // A missing directory counts as a missing file too, so a profile whose folder was never
        // made reads as Missing and not as Failed.
        return lastError == ERROR_FILE_NOT_FOUND || lastError == ERROR_PATH_NOT_FOUND ? OpenStatus::Missing
                                                                                      : OpenStatus::Failed;
    }
    // Handed over before the checks, so the caller owns the handle and must close it even when the
    // status is Failed. When CreateFileW itself fails, handle keeps the caller's value.
    handle = reinterpret_cast<std::intptr_t>(file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        lastError = ::GetLastError();
        return OpenStatus::Failed;
    }
    identity = IdentityOfInfo(info);
    return OpenStatus::Ok;
}

void Close(std::intptr_t handle) { ::CloseHandle(AsHandle(handle)); }

// Appends to text, so it must come in empty; InputFile::ReadAll clears it first. The size at
// opening only sets the reservation, and the loop reads on to the real end.
bool ReadAll(std::intptr_t handle, std::int64_t sizeOpened, std::int64_t maxBytes, std::string& text) {
    text.reserve(static_cast<std::size_t>(std::min(sizeOpened, maxBytes)));
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(AsHandle(handle), buffer, sizeof buffer, &got, nullptr)) {
            lastError = ::GetLastError();
            return false;
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0) return true;
        text.append(buffer, got);
        // Checked after each piece, so at most one buffer beyond the bound is held: with a bound
        // of 1000, a file of 70000 bytes fails once the first piece is in.
        if (static_cast<std::int64_t>(text.size()) > maxBytes) return false;
    }
}

bool IdentityOf(const std::string& path, FileIdentity& identity) {
    std::intptr_t handle = -1;
    const bool known = Open(path, handle, identity) == OpenStatus::Ok;
    // Tests the handle and not the status, since Open may return Failed with a handle to close.
    if (handle != -1) Close(handle);
    return known;
}

std::intptr_t Lock(const std::string& path) {
    // Sharing everything lets a second caller open the lock file and wait in LockFileEx, where a
    // sharing violation would make it fail at once. OPEN_ALWAYS creates the file on first use.
    const HANDLE file = ::CreateFileW(Wide(path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        lastError = ::GetLastError();
        return -1;
    }
    OVERLAPPED whole{};
    // Without LOCKFILE_FAIL_IMMEDIATELY this waits for the holder. The range starts at offset 0
    // and has the largest length; it may reach past the end, so an empty file can be locked.
    // Unlock must name the same range.
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        lastError = ::GetLastError();
        ::CloseHandle(file);
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(file);
}

void Unlock(std::intptr_t handle) {
    OVERLAPPED whole{};
    ::UnlockFileEx(AsHandle(handle), 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(AsHandle(handle));
}

// The temporary name is fixed for each path and no lock is taken here, so callers replacing one
// path must keep each other out with ExclusiveLock.
bool ReplaceWhole(const std::string& path, const std::string& text) {
    const std::wstring temp = Wide(path + ".tmp");
    const std::wstring target = Wide(path);
    // A new file gets the attributes of the one it replaces (read-only stays read-only, as the move would
    // refuse to replace it anyway).
    DWORD attributes = ::GetFileAttributesW(target.c_str());
    // The failure value has all bits set and would pass the mask as three real attributes. NORMAL
    // masks to 0 instead, which the call below turns back into NORMAL.
    if (attributes == INVALID_FILE_ATTRIBUTES) attributes = FILE_ATTRIBUTE_NORMAL;
    attributes &= FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        lastError = ::GetLastError();
        return false;
    }
    bool ok = WriteAll(file, text) && ::FlushFileBuffers(file);
    if (!ok) lastError = ::GetLastError();
    ::CloseHandle(file);
    // The temporary was opened without sharing, so it has to be closed before this move can
    // succeed. Write-through makes the call return only once the move is on the disk.
    if (ok && !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        lastError = ::GetLastError();
        ok = false;
    }
    // The reason is already in lastError, so this cleanup cannot change what LastFailure reports.
    if (!ok) ::DeleteFileW(temp.c_str());
    return ok;
}

bool RemoveFile(const std::string& path) {
    if (::DeleteFileW(Wide(path).c_str())) return true;
    lastError = ::GetLastError();
    return false;
}

// Success does not reset the stored code, so the text means something only right after a failed
// call.
std::string LastFailure() { return windows_text::ErrorText(lastError); }

}  // namespace ri1100::profile_storage::disk
