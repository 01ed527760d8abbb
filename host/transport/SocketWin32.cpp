// Stream sockets on Windows: Winsock 2, started once per process; WSAPoll for waits, non-blocking mode set
// with ioctlsocket, and a connected loopback pair for the wake-up (Winsock cannot wait on a pipe).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "host/WindowsText.h"
#include "host/transport/Socket.h"

namespace ri1100::net {

namespace {

// Later calls such as closesocket can overwrite Winsock's own code, so failing calls copy it here
// first. Each thread has its own copy, and LastError describes the last failure remembered on the
// calling thread.
thread_local int lastError = 0;

// The static initialiser runs once even when threads race for it, and its result is kept: a failed
// start is not tried again. Poll, ConnectTcp and ListenTcp ask here first; the other calls work on
// sockets that those made.
bool Started() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET Native(Socket socket) { return static_cast<SOCKET>(socket); }

void Remember() { lastError = ::WSAGetLastError(); }

// Non-blocking, not inherited, no Nagle delay for stream sockets that carry one frame at a time.
void Prepare(SOCKET socket, bool noDelay) {
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    // A listening socket passes false, since it carries no data itself; Accept asks for the option
    // on each connection.
    if (noDelay) {
        BOOL one = TRUE;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    }
}

// Zero passes through as a count, which from recv means the peer has finished sending. The code is
// remembered for a full or empty buffer as well, so lastError may be WSAEWOULDBLOCK after
// kWouldBlock.
long Outcome(int n) {
    if (n >= 0) return n;
    Remember();
    return lastError == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

// Winsock takes lengths as int. A size of 3221225472 (3 GiB) would turn negative in a plain cast;
// here it becomes 1073741824, and the count returned tells the caller how much was moved.
int Length(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1u << 30)); }

SOCKET ConnectWithTimeout(const addrinfo& address, int timeoutMs, std::string& error) {
    SOCKET socket = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (socket == INVALID_SOCKET) {
        Remember();
        error = LastError();
        return INVALID_SOCKET;
    }
    // This has to come before connect, which would otherwise block for the system's own time
    // rather than timeoutMs.
    Prepare(socket, true);
    if (::connect(socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        Remember();
        if (lastError != WSAEWOULDBLOCK) {
            error = LastError();
            ::closesocket(socket);
            return INVALID_SOCKET;
        }
        // select, not WSAPoll: older WSAPoll does not report a refused connection.
        fd_set writable;
        // Winsock reports a completed connect in the write set and a failed one in the except set,
        // so both are watched.
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        // The wait is split into seconds and microseconds: 2500 ms becomes 2 and 500000.
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int ready = ::select(0, nullptr, &writable, &failed, &limit);
        if (ready <= 0) {
            // Running out of time is not a Winsock error, so only a negative result has a code to
            // fetch.
            if (ready < 0) Remember();
            error = ready == 0 ? "no connection within " + std::to_string(timeoutMs) + " ms" : LastError();
            ::closesocket(socket);
            return INVALID_SOCKET;
        }
        int soError = 0;
        int length = sizeof soError;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length);
        if (FD_ISSET(socket, &failed) || soError != 0) {
            // The except set can report a failure while SO_ERROR gives no code. WSAECONNREFUSED
            // then stands in, so that the text is not the one for success.
            lastError = soError != 0 ? soError : WSAECONNREFUSED;
            error = LastError();
            ::closesocket(socket);
            return INVALID_SOCKET;
        }
    }
    return socket;
}

}  // namespace

// Returns the number of entries with events, 0 when the time ran out, or a negative value on
// failure. If Winsock cannot be started, the entries are left untouched.
int Poll(PollEntry* entries, std::size_t count, int timeoutMs) {
    if (!Started()) return -1;
    std::vector<WSAPOLLFD> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = Native(entries[i].socket);
        // kHungUp is not translated, because WSAPoll accepts the hang-up and error flags only as
        // results and reports them unasked. An entry that wants nothing else waits with events 0.
        fds[i].events = static_cast<short>(((entries[i].wanted & kReadable) ? POLLRDNORM : 0) |
                                           ((entries[i].wanted & kWritable) ? POLLWRNORM : 0));
        fds[i].revents = 0;
    }
    const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(count), timeoutMs);
    if (ready < 0) Remember();
    for (std::size_t i = 0; i < count; ++i) {
        const short got = ready > 0 ? fds[i].revents : 0;
        // WSAPoll reports a peer's close or reset as POLLHUP or POLLERR alone, without POLLRDNORM; a read
        // returns at once then (the end of the stream or the failure), so the socket is readable, as POSIX
        // poll says.
        const bool ended = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        // For example, POLLHUP alone gives kReadable and kHungUp to an entry that wants kReadable,
        // but only kHungUp to one that wants just kWritable.
        const bool readable = (got & POLLRDNORM) != 0 || (ended && (entries[i].wanted & kReadable) != 0);
        entries[i].ready = static_cast<short>((readable ? kReadable : 0) | ((got & POLLWRNORM) ? kWritable : 0) |
                                              (ended ? kHungUp : 0));
    }
    return ready;
}

long Receive(Socket socket, void* buffer, std::size_t size) {
    // No flag here prevents blocking, unlike MSG_DONTWAIT on POSIX: the call returns at once only
    // because Prepare made the socket non-blocking.
    return Outcome(::recv(Native(socket), static_cast<char*>(buffer), Length(size), 0));
}

long Peek(Socket socket, void* buffer, std::size_t size) {
    // MSG_PEEK leaves the bytes queued for the next Receive.
    return Outcome(::recv(Native(socket), static_cast<char*>(buffer), Length(size), MSG_PEEK));
}

long Send(Socket socket, const void* data, std::size_t size) {
    return Outcome(::send(Native(socket), static_cast<const char*>(data), Length(size), 0));
}

std::string LastError() { return windows_text::ErrorText(static_cast<DWORD>(lastError)); }

// Covers a reset by the peer, a connection aborted on this side, and sending after this side's own
// shutdown.
bool LastErrorMeansClosed() {
    return lastError == WSAECONNRESET || lastError == WSAECONNABORTED || lastError == WSAESHUTDOWN;
}

void Close(Socket socket) {
    if (socket != kNoSocket) ::closesocket(Native(socket));
}

void Shutdown(Socket socket) { ::shutdown(Native(socket), SD_BOTH); }

void ShutdownSending(Socket socket) { ::shutdown(Native(socket), SD_SEND); }

Socket ConnectTcp(const std::string& host, int port, int timeoutMs, std::string& error, bool& resolveFailed) {
    // Cleared before the first return, so a failed start of Winsock is not taken for an unknown
    // host.
    resolveFailed = false;
    if (!Started()) {
        error = "Winsock cannot be started";
        return kNoSocket;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
    if (status != 0) {
        // On Windows getaddrinfo returns a Winsock error code, so the usual LastError can turn it
        // into text.
        lastError = status;
        error = LastError();
        resolveFailed = true;
        return kNoSocket;
    }
    error = "no address";
    SOCKET socket = INVALID_SOCKET;
    // Stops at the first address that connects. Each attempt has the full timeoutMs, and a later
    // failure replaces the reason of an earlier one.
    for (addrinfo* address = found; address != nullptr && socket == INVALID_SOCKET; address = address->ai_next)
        socket = ConnectWithTimeout(*address, timeoutMs, error);
    ::freeaddrinfo(found);
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(socket);
}

Socket ListenTcp(const std::string& host, int port, int& actualPort, std::string& error) {
    if (!Started()) {
        error = "Winsock cannot be started";
        return kNoSocket;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
    if (status != 0) {
        lastError = status;
        error = LastError();
        return kNoSocket;
    }
    error = "no address";
    SOCKET listening = INVALID_SOCKET;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        SOCKET socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (socket == INVALID_SOCKET) {
            Remember();
            error = LastError();
            continue;
        }
        // Windows lets SO_REUSEADDR take a port another socket listens on; exclusive use is the safe form.
        BOOL one = TRUE;
        ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
        // An address that cannot be bound or listened on is closed and the next one is tried; only
        // the first that works is used.
        if (::bind(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0 || ::listen(socket, 16) != 0) {
            Remember();
            error = LastError();
            ::closesocket(socket);
            continue;
        }
        // A non-blocking listener keeps Accept from hanging when a client that Poll announced has
        // gone again.
        Prepare(socket, false);
        listening = socket;
        break;
    }
    ::freeaddrinfo(found);
    if (listening == INVALID_SOCKET) return kNoSocket;
    actualPort = port;
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        // The port is stored in network byte order: 8080 (0x1F90) read directly on a little-endian
        // machine would come out as 36895 (0x901F).
        if (bound.ss_family == AF_INET) actualPort = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        if (bound.ss_family == AF_INET6) actualPort = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    return static_cast<Socket>(listening);
}

Socket Accept(Socket listening) {
    const SOCKET socket = ::accept(Native(listening), nullptr, nullptr);
    if (socket == INVALID_SOCKET) {
        Remember();
        return kNoSocket;
    }
    Prepare(socket, true);
    return static_cast<Socket>(socket);
}

std::string LocalAddress(Socket socket) {
    sockaddr_storage own{};
    int length = sizeof own;
    if (::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&own), &length) != 0) return "";
    char text[INET6_ADDRSTRLEN] = {};
    if (own.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&own);
        return ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr ? text : "";
    }
    if (own.ss_family != AF_INET6) return "";
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&own);
    // A dual-stack socket reached over IPv4 shows ::ffff:a.b.c.d; its last four bytes are the address.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
        return ::inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, text, sizeof text) != nullptr ? text : "";
    return ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr ? text : "";
}

WakeUp::WakeUp() {
    int port = 0;
    // Port 0 lets the system choose a free port, which the connect below then uses; the loopback
    // address keeps it unreachable from other machines.
    const Socket listening = ListenTcp("127.0.0.1", 0, port, error_);
    if (listening == kNoSocket) return;
    bool unused = false;
    // The listener's backlog completes the connection before Accept is called, so a single thread
    // can make both ends in turn.
    writer_ = ConnectTcp("127.0.0.1", port, 10000, error_, unused);
    if (writer_ != kNoSocket) {
        // The listener does not block, so the wait for the incoming connection happens here, for
        // up to 10 seconds.
        PollEntry entry{listening, kReadable, 0};
        if (Poll(&entry, 1, 10000) > 0) reader_ = Accept(listening);
    }
    // The accepted connection does not depend on the listener, which has done its work.
    Close(listening);
    // The pair exists whole or not at all: without a reader the writer is closed too, and Signal
    // and Drain then do nothing.
    if (reader_ == kNoSocket) {
        error_ = "cannot connect a loopback pair: " + error_;
        Close(writer_);
        writer_ = kNoSocket;
    }
}

WakeUp::~WakeUp() {
    Close(reader_);
    Close(writer_);
}

void WakeUp::Signal() noexcept {
    const char wake = 1;
    // The result can be ignored: if the buffer is full, unread bytes already keep the reader
    // readable.
    if (writer_ != kNoSocket) ::send(Native(writer_), &wake, 1, 0);
}

void WakeUp::Drain() noexcept {
    char bytes[64];
    // The loop ends when recv finds nothing more and fails with WSAEWOULDBLOCK, which relies on
    // Accept having made the reader non-blocking.
    while (reader_ != kNoSocket && ::recv(Native(reader_), bytes, sizeof bytes, 0) > 0) {
    }
}

}  // namespace ri1100::net
