/*
 * Replaces a file in one step: the content goes to a temporary file, is flushed and closed, and is
 * then renamed over the target. Each step runs only while the ones before it succeeded, and a
 * failure before or at the rename removes the temporary file.
 */
#include "app/FileWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ri1100::app {

bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    // The process id keeps two processes apart, and the shared directory keeps the rename within
    // one file system.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        // A signal before any byte was written is no failure; a short write just goes round again
        // with the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    bool ok = written == content.size();
    if (!ok) error = "cannot write " + temporary + ": " + std::strerror(errno);
    if (ok && ::fsync(fd) != 0) {
        error = "cannot flush " + temporary + ": " + std::strerror(errno);
        ok = false;
    }
    // Closes first and tests ok second, so the descriptor is released after a failure too and the
    // earlier error text survives.
    if (::close(fd) != 0 && ok) {
        error = "cannot close " + temporary + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const std::string directory = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    // The new file is already in place, so failing to open the directory does not turn the result
    // into false.
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace ri1100::app
