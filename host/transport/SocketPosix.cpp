/*
 * Stream sockets over the POSIX calls: connecting, listening, accepting, waiting and moving bytes.
 * The sockets made here are non-blocking, so a caller waits in Poll, then calls Receive or Send,
 * and returns to Poll on kWouldBlock. The reason for a failure stays in errno, so LastError and
 * LastErrorMeansClosed must be asked on the same thread before another call changes it. WakeUp is
 * a connected pair of sockets: Signal makes one end readable, and Drain empties it again.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/transport/Socket.h"

namespace ri1100::net {

namespace {

// Small writes leave at once instead of waiting for earlier ones to be acknowledged. The result is
// ignored because a connection works without the option too.
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Zero passes through as a count: from recv it means the peer has finished sending, not that
// nothing was waiting. It must run straight after the call it judges, while errno is still that
// call's.
long Outcome(ssize_t n) {
    if (n >= 0) return static_cast<long>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
}

std::string PortOf(const sockaddr* address) {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // NI_NUMERICSERV gives the port as digits, which ListenTcp hands to stoi; a service name there
    // would make it throw.
    if (::getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    return port;
}

// Returns a connected descriptor that is still non-blocking, or -1 with the reason in error. Once
// the socket exists, the failing paths close it, so the caller has nothing to release.
int ConnectWithTimeout(const addrinfo& address, int timeoutMs, std::string& error) {
    int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        // A non-blocking connect normally reports EINPROGRESS and goes on in the background;
        // another error is final.
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        PollEntry entry{fd, kWritable, 0};
        const int ready = Poll(&entry, 1, timeoutMs);
        if (ready <= 0) {
            // The text is taken before close, which may change errno.
            error = ready == 0 ? "no connection within " + std::to_string(timeoutMs) + " ms" : std::strerror(errno);
            ::close(fd);
            return -1;
        }
        // Being writable only means that the attempt has ended; SO_ERROR tells how. A refused
        // connection also ends the wait and leaves ECONNREFUSED here.
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError != 0) {
            error = std::strerror(soError);
            ::close(fd);
            return -1;
        }
    }
    NoDelay(fd);
    return fd;
}

}  // namespace

// Returns the number of entries with something to report, 0 when the time ran out, or a negative
// value on failure. The ready field of the entries is rewritten in each of these cases.
int Poll(PollEntry* entries, std::size_t count, int timeoutMs) {
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].socket;
        fds[i].events = static_cast<short>(((entries[i].wanted & kReadable) ? POLLIN : 0) |
                                           ((entries[i].wanted & kWritable) ? POLLOUT : 0) |
                                           ((entries[i].wanted & kHungUp) ? POLLRDHUP : 0));
    }
    int ready;
    do {
        ready = ::poll(fds.data(), count, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    for (std::size_t i = 0; i < count; ++i) {
        const short got = ready > 0 ? fds[i].revents : 0;
        // The system reports POLLERR, POLLHUP and POLLNVAL unasked, so kHungUp can be set in ready
        // without being in wanted.
        entries[i].ready = static_cast<short>(((got & POLLIN) ? kReadable : 0) | ((got & POLLOUT) ? kWritable : 0) |
                                              ((got & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) ? kHungUp : 0));
    }
    return ready;
}

long Receive(Socket socket, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::recv(socket, buffer, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return Outcome(n);
}

long Peek(Socket socket, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        // MSG_PEEK leaves the bytes queued, so the next Receive returns them again.
        n = ::recv(socket, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return Outcome(n);
}

long Send(Socket socket, const void* data, std::size_t size) {
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed raises SIGPIPE, which
        // ends the process by default. With it the call fails with EPIPE, which
        // LastErrorMeansClosed recognises. The count returned can be smaller than size.
        n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return Outcome(n);
}

std::string LastError() { return std::strerror(errno); }

bool LastErrorMeansClosed() { return errno == EPIPE || errno == ECONNRESET; }

void Close(Socket socket) {
    if (socket >= 0) ::close(socket);
}

void Shutdown(Socket socket) { ::shutdown(socket, SHUT_RDWR); }

// The peer reads the end of the stream, while this side can still receive what the peer sends.
void ShutdownSending(Socket socket) { ::shutdown(socket, SHUT_WR); }

Socket ConnectTcp(const std::string& host, int port, int timeoutMs, std::string& error, bool& resolveFailed) {
    resolveFailed = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
    if (status != 0) {
        error = ::gai_strerror(status);
        resolveFailed = true;
        return kNoSocket;
    }
    error = "no address";
    int fd = -1;
    // Addresses are tried in the resolver's order until one connects, each with the full
    // timeoutMs: two silent addresses at 5000 ms take about 10 seconds. After a failure, error
    // holds the reason of the last attempt.
    for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next)
        fd = ConnectWithTimeout(*address, timeoutMs, error);
    ::freeaddrinfo(found);
    return fd;
}

Socket ListenTcp(const std::string& host, int port, int& actualPort, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
    if (status != 0) {
        error = ::gai_strerror(status);
        return kNoSocket;
    }
    error = "no address";
    int listening = -1;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        // Lets a restarted listener bind its port while old connections on it are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
            error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        listening = fd;
        break;
    }
    ::freeaddrinfo(found);
    if (listening < 0) return kNoSocket;
    actualPort = port;
    // With port 0 the system picks a free port, and only the bound socket knows which; otherwise
    // this confirms the requested one.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        const std::string actual = PortOf(reinterpret_cast<sockaddr*>(&bound));
        if (!actual.empty()) actualPort = std::stoi(actual);
    }
    return listening;
}

Socket Accept(Socket listening) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are asked for again.
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return kNoSocket;
    NoDelay(fd);
    return fd;
}

std::string LocalAddress(Socket socket) {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &length) != 0) return "";
    char text[INET6_ADDRSTRLEN] = {};
    if (own.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&own);
        return ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr ? text : "";
    }
    if (own.ss_family != AF_INET6) return "";
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&own);
    // A dual-stack socket reached over IPv4 shows ::ffff:a.b.c.d; its last four bytes are the address.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
        return ::inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, text, sizeof text) != nullptr ? text : "";
    return ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr ? text : "";
}

WakeUp::WakeUp() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    reader_ = pair[0];
    writer_ = pair[1];
}

WakeUp::~WakeUp() {
    Close(reader_);
    Close(writer_);
}

void WakeUp::Signal() noexcept {
    const char wake = 1;
    if (writer_ >= 0) {
        // A failed send on a full buffer loses nothing: the unread bytes already keep the reader
        // readable.
        [[maybe_unused]] const ssize_t sent = ::send(writer_, &wake, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void WakeUp::Drain() noexcept {
    char bytes[64];
    // Reads until nothing is left, so several signals count as one wake-up.
    while (reader_ >= 0 && ::recv(reader_, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace ri1100::net
