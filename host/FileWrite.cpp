#include "host/FileWrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <random>

#include "host/FileWriteTemporaries.h"
#include "host/Log.h"

namespace ri1100 {

// --- Temporaries ------------------------------------------------------------------------------------------

// The first 16 hex digits of the kernel's boot id (random for every boot of every machine) and the inode of
// the process-id namespace, "<boot>.<namespace>".
const std::string& file_write::Origin() {
    static const std::string origin = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string boot;
        std::getline(in, boot);
        std::string digits;
        for (const char c : boot)
            if (std::isxdigit(static_cast<unsigned char>(c)) != 0 && digits.size() < 16)
                digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        struct stat space {};
        if (digits.size() < 16 || ::stat("/proc/self/ns/pid", &space) != 0) return std::string("0");
        return digits + "." + std::to_string(space.st_ino);
    }();
    return origin;
}

bool file_write::ProcessEnded(std::uint64_t pid) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::uint64_t file_write::RandomBits() {
    thread_local std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    return random();
}

namespace {

std::string Reason(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + (error != 0 ? std::strerror(error) : "nothing was written");
}

std::string FileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// A new temporary beside `path`, created with O_EXCL; -1 with errno when none could be made.
int CreateTemporary(const std::string& path, std::string& temporary) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = file_write::TemporaryName(path, static_cast<std::uint64_t>(::getpid()));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Removes what earlier writers of `path` killed before their rename left beside it: its temporaries that
// are older than kStaleTemporarySeconds, or whose writer ran here and runs no more. Temporaries of other
// files, and young ones of writers elsewhere (which may still be writing), are left alone.
void RemoveStaleTemporaries(const std::string& directory, const std::string& path) {
    const std::string prefix = FileName(path) + ".tmp-";
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        if (!file_write::IsTemporaryName(rest)) continue;
        const std::string temporary = directory + "/" + name;
        struct stat info {};
        if (::lstat(temporary.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (file_write::IsLeftBehind(rest, static_cast<long long>(now - info.st_mtime))) ::unlink(temporary.c_str());
    }
    ::closedir(dir);
}

// The rename itself reaches the disk with its directory. Once renamed, the file holds the new content for
// every reader, so a directory that cannot be flushed is a warning, not a failed write.
void FlushDirectory(const std::string& directory, const std::string& path) {
    const std::string risk = "the rename of " + path + " may not survive a power failure: ";
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        LogWarning(risk + Reason("cannot open directory", directory, errno));
        return;
    }
    if (::fsync(dir) != 0 && errno != EINVAL) LogWarning(risk + Reason("cannot flush directory", directory, errno));
    ::close(dir);
}

// --- Locks ------------------------------------------------------------------------------------------------

// The locks are POSIX record locks (fcntl): they name the process that holds them (F_GETLK), and a
// process's lock goes when it ends, however it ends. They belong to the process, and closing any descriptor
// of the file drops them all: each lock file is opened once per process and stays open, and taking and
// letting go only lock and unlock it.
struct LockFile {
    dev_t device;
    ino_t inode;
    int fd;
    pid_t takenBy;  // 0 when not taken; a child forked by the taker does not hold the lock
};
std::mutex lockFilesMutex;
std::list<LockFile> lockFiles;  // never shrinks: its descriptors are never closed

// This process's descriptor of the lock file at `path`, opened (and created) the first time; null with errno.
// Called with lockFilesMutex held.
LockFile* LockFileOf(const std::string& path) {
    const auto known = [](dev_t device, ino_t inode) -> LockFile* {
        for (LockFile& file : lockFiles)
            if (file.device == device && file.inode == inode) return &file;
        return nullptr;
    };
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0)
        if (LockFile* file = known(named.st_dev, named.st_ino)) return file;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // Not closed even when it turns out to be a second descriptor of a known file: that would drop its lock.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return nullptr;
    if (LockFile* file = known(opened.st_dev, opened.st_ino)) return file;
    lockFiles.push_back(LockFile{opened.st_dev, opened.st_ino, fd, 0});
    return &lockFiles.back();
}

struct flock WholeFile(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end of the file, however long it grows
    return range;
}

// Who holds a lock that conflicts with this process taking it: a process id, "?" when the holder is one
// this process cannot name (another process-id space), empty when none does; false with errno on failure.
bool ConflictingHolder(int fd, std::string& holder) {
    struct flock probe = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &probe) != 0) return false;
    holder = probe.l_type == F_UNLCK ? std::string() : probe.l_pid > 0 ? std::to_string(probe.l_pid) : "?";
    return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    std::string temporary;
    const int fd = CreateTemporary(path, temporary);
    if (fd < 0) {
        error = Reason("cannot create", temporary, errno);
        return false;
    }
    std::size_t written = 0;
    int failure = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : 0;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    bool ok = written == content.size();
    if (!ok) error = Reason("cannot write", temporary, failure);
    if (ok && ::fsync(fd) != 0) {
        error = Reason("cannot flush", temporary, errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = Reason("cannot close", temporary, errno);
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = Reason("cannot rename over", path, errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    FlushDirectory(directory, path);
    RemoveStaleTemporaries(directory, path);
    return true;
}

int CreateNewForAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
}

long long WriteSome(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

int TruncateTo(int fd, long long length) { return ::ftruncate(fd, static_cast<off_t>(length)); }

int SyncToDisk(int fd) { return ::fsync(fd); }

int CloseDescriptor(int fd) { return ::close(fd); }

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void SyncDirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool NameTaken(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::unique_ptr<FileLock> FileLock::TryTake(const std::string& path, std::string& holder, std::string& error) {
    holder.clear();
    std::lock_guard guard(lockFilesMutex);
    LockFile* file = LockFileOf(path);
    if (file == nullptr) {
        error = Reason("cannot open", path, errno);
        return nullptr;
    }
    if (file->takenBy == ::getpid()) {
        holder = std::to_string(::getpid());
        return nullptr;
    }
    // A holder that lets go between the attempt and the question is asked about again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct flock range = WholeFile(F_WRLCK);
        if (::fcntl(file->fd, F_SETLK, &range) == 0) {
            file->takenBy = ::getpid();
            return std::unique_ptr<FileLock>(new FileLock(file->fd));
        }
        if (errno != EACCES && errno != EAGAIN) {
            error = Reason("cannot lock", path, errno);
            return nullptr;
        }
        if (!ConflictingHolder(file->fd, holder)) {
            holder = "?";
            return nullptr;
        }
        if (!holder.empty()) return nullptr;
    }
    holder = "?";
    return nullptr;
}

std::string FileLock::Holder(const std::string& path, std::string& error) {
    std::lock_guard guard(lockFilesMutex);
    LockFile* file = LockFileOf(path);
    if (file == nullptr) {
        error = Reason("cannot open", path, errno);
        return {};
    }
    if (file->takenBy == ::getpid()) return {};
    std::string holder;
    if (!ConflictingHolder(file->fd, holder)) error = Reason("cannot ask who locks", path, errno);
    return holder;
}

FileLock::~FileLock() {
    std::lock_guard guard(lockFilesMutex);
    for (LockFile& file : lockFiles) {
        if (file.fd != static_cast<int>(handle_)) continue;
        struct flock range = WholeFile(F_UNLCK);
        ::fcntl(file.fd, F_SETLK, &range);
        file.takenBy = 0;
    }
}

}  // namespace ri1100
