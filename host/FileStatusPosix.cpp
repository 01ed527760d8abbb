/*
 * Answers what a path names and reads open files through POSIX calls. Lookups by name use stat,
 * which follows symbolic links, while an opened reader works on its descriptor alone, so renaming
 * or removing the name does not disturb it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/FileStatus.h"

namespace ri1100 {

namespace {

FileIdentity IdentityOfStatus(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

FileKind KindOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileKind::kNone;
    if (S_ISREG(info.st_mode)) return FileKind::kFile;
    return S_ISDIR(info.st_mode) ? FileKind::kFolder : FileKind::kOther;
}

// Making or removing an entry needs search permission on the folder as well as write permission.
bool FolderWritable(const std::string& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; }

bool IdentityOf(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    identity = IdentityOfStatus(info);
    return true;
}

std::unique_ptr<FileReader> FileReader::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    // Asked of the descriptor, not the path, so the identity is that of the file opened even if
    // the name has since passed to another.
    const FileIdentity identity = ::fstat(fd, &info) == 0 ? IdentityOfStatus(info) : FileIdentity{};
    return std::unique_ptr<FileReader>(new FileReader(fd, identity));
}

FileReader::~FileReader() { ::close(static_cast<int>(handle_)); }

long long FileReader::Size() const {
    struct stat info {};
    return ::fstat(static_cast<int>(handle_), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

long long FileReader::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
        // A signal that arrives before any byte was read is no failure, so the read is repeated.
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long long>(got);
    }
}

}  // namespace ri1100
