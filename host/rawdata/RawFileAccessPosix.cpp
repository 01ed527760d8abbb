/*
 * Puts the raw-data file operations on POSIX calls: exclusive creation, appends and patches
 * through one descriptor, whole-file views for reading, and replacement by rename. Append uses the
 * descriptor's own position, while WriteAt and ReadAt pass explicit offsets that leave it alone,
 * so patching does not disturb where the next Append lands. LastFailure turns the current errno
 * into text, so it has to be called before another system call overwrites the value.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/rawdata/RawFileAccess.h"

namespace ri1100::rawdata::file_access {

std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& path, std::string& error) {
    // O_EXCL makes the existence check and the creation one step, so an existing file is not
    // opened or shortened. O_RDWR is needed because ReadAt uses the same descriptor.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = (errno == EEXIST ? std::string("the file exists already") : std::string(std::strerror(errno)));
        return nullptr;
    }
    return std::unique_ptr<OutputFile>(new OutputFile(fd));
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Append(const char* data, std::size_t size) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; a size
    // of 0 succeeds without a call.
    while (size > 0) {
        const ssize_t done = ::write(static_cast<int>(handle_), data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool OutputFile::WriteAt(const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t done = ::pwrite(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
    return true;
}

long long OutputFile::ReadAt(char* data, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool OutputFile::SyncData() { return ::fdatasync(static_cast<int>(handle_)) == 0; }

bool OutputFile::Close() {
    if (handle_ < 0) return true;
    const bool ok = ::close(static_cast<int>(handle_)) == 0;
    // Marked closed even after a failure, so the destructor does not close a descriptor number
    // that may belong to another file by then.
    handle_ = -1;
    return ok;
}

MappedFile::MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error_ = "not a regular file";
        ::close(fd);
        return;
    }
    size_ = static_cast<std::size_t>(info.st_size);
    // 262144 bytes are still copied and 262145 are mapped. An empty file takes neither branch,
    // because mmap rejects a length of 0.
    if (size_ > 0 && size_ <= kMaxReadFileBytes) {
        copy_.resize(size_);
        std::size_t got = 0;
        while (got < size_ && error_.empty()) {
            const ssize_t n = ::pread(fd, copy_.data() + got, size_ - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                error_ = std::strerror(errno);
            else if (n == 0)
                error_ = "the file became shorter while it was read";
            else
                got += static_cast<std::size_t>(n);
        }
        if (error_.empty()) {
            data_ = copy_.data();
        } else {
            copy_.clear();
            size_ = 0;
        }
    } else if (size_ > 0) {
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            error_ = std::strerror(errno);
            size_ = 0;
        } else {
            data_ = static_cast<const char*>(data);
        }
    }
    ::close(fd);
    // An empty file counts as open with no bytes. A mapping stays valid after its descriptor is
    // closed.
    open_ = error_.empty();
}

MappedFile::~MappedFile() {
    // A filled copy_ means data_ points into that string, which frees itself; otherwise data_ came
    // from mmap.
    if (data_ && copy_.empty()) ::munmap(const_cast<char*>(data_), size_);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool MoveOver(const std::string& from, const std::string& to, std::string& error) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const std::size_t slash = to.find_last_of('/');
    // "a/b.mzML" gives "a", "/b.mzML" gives "/", and "b.mzML" gives ".".
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::string LastFailure() { return std::strerror(errno); }

std::tm UtcTime(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    return utc;
}

}  // namespace ri1100::rawdata::file_access
