/*
 * Reaches profile files on the disk through POSIX descriptors. Open hands out a descriptor
 * together with the file's identity, ReadAll sizes its first read by that identity, and Close ends
 * it. A replacement is a temporary file renamed over the target, so the lock sits on a separate
 * file that no rename swaps out. LastFailure takes its text from errno, so it has to be asked
 * before other calls change it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/ProfileStorage.h"

namespace ri1100::profile_storage::disk {

namespace {

FileIdentity IdentityOfInfo(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of what it is given: with 6 of 10 bytes taken, the next round
        // starts at offset 6 with 4 left.
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

OpenStatus Open(const std::string& path, std::intptr_t& handle, FileIdentity& identity) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? OpenStatus::Missing : OpenStatus::Failed;
    // Stored before the checks below, so that the caller can still close the descriptor when they
    // end in Failed.
    handle = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return OpenStatus::Failed;
    identity = IdentityOfInfo(info);
    return OpenStatus::Ok;
}

void Close(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

bool ReadAll(std::intptr_t handle, std::int64_t sizeOpened, std::int64_t maxBytes, std::string& text) {
    // Straight into the text, sized as the file was when opened and one byte more, so that the end shows
    // at the next read; a file that has grown since goes on in steps.
    std::size_t done = 0;
    // With 100 bytes and a bound of 1000 the text starts at 101: one read brings 100, the next
    // finds the end. With 5000 bytes it starts at 1001, fills up and fails the bound check.
    text.resize(static_cast<std::size_t>(std::min(sizeOpened, maxBytes)) + 1);
    for (;;) {
        if (done == text.size()) {
            if (static_cast<std::int64_t>(done) > maxBytes) return false;
            text.resize(done + 65536);
        }
        const ssize_t got = ::read(static_cast<int>(handle), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    // A growth step may pass maxBytes and meet the end before the text is full, so the bound is
    // checked once more.
    return static_cast<std::int64_t>(done) <= maxBytes;
}

bool IdentityOf(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    identity = IdentityOfInfo(info);
    return true;
}

// flock belongs to this one opening of the file, so a second Lock on the same path waits even in
// the same thread. The lock file stays after Unlock, so that later callers lock the same one.
std::intptr_t Lock(const std::string& path) {
    const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

void Unlock(std::intptr_t handle) {
    ::flock(static_cast<int>(handle), LOCK_UN);
    ::close(static_cast<int>(handle));
}

bool ReplaceWhole(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    struct stat old {};
    const bool hadFile = ::stat(path.c_str(), &old) == 0;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text);
    if (ok && hadFile) ::fchmod(fd, old.st_mode & 07777);
    // Contents and permissions must be on the disk before the rename makes them visible under the
    // real name.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename is an entry in the directory, which needs its own flush to outlast a crash. The
    // new file is already in place, so the result stays true either way.
    const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string LastFailure() { return std::strerror(errno); }

}  // namespace ri1100::profile_storage::disk
