// Stream sockets as both platforms have them: POSIX sockets or Winsock, behind one small set of calls that
// the TCP transport, the wire protocol's frame I/O and the simulator's server share. Every socket made
// here is non-blocking and not inherited by child processes; reads and writes never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ri1100::net {

#if defined(_WIN32)
using Socket = std::uintptr_t;  // Winsock's SOCKET
#else
using Socket = int;
#endif
inline constexpr Socket kNoSocket = static_cast<Socket>(-1);

// What a wait asks for and what it found.
enum Readiness : short { kReadable = 1, kWritable = 2, kHungUp = 4 };
struct PollEntry {
    Socket socket = kNoSocket;
    short wanted = 0;
    short ready = 0;
};
// Waits until an entry is ready or timeoutMs passes (-1: no limit). The count of ready entries, 0 on time-out,
// -1 on failure (LastError() says why). An interrupted wait is resumed.
int Poll(PollEntry* entries, std::size_t count, int timeoutMs);
// Whether Poll reports a peer's hang-up (kHungUp) while data it sent before is still unread: POSIX systems
// do (POLLRDHUP); Winsock shows the end of a stream only once everything before it has been read.
#if defined(_WIN32)
inline constexpr bool kSeesHangUpBehindData = false;
#else
inline constexpr bool kSeesHangUpBehindData = true;
#endif

// A transfer's outcome: bytes moved (> 0), the peer's orderly close (0), nothing possible now, or failure.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
long Receive(Socket socket, void* buffer, std::size_t size);
long Peek(Socket socket, void* buffer, std::size_t size);
long Send(Socket socket, const void* data, std::size_t size);
// The last failure: its text, and whether it means the peer is gone (reset, broken pipe).
std::string LastError();
bool LastErrorMeansClosed();

void Close(Socket socket);
// Ends both directions; the peer sees the end at once.
void Shutdown(Socket socket);
// Ends the sending direction only: the peer reads the end of the stream, replies still arrive.
void ShutdownSending(Socket socket);

// A connected TCP socket to host:port (either address family), within timeoutMs; kNoSocket with the
// reason in error when there is none. resolveFailed tells a name that does not resolve apart.
Socket ConnectTcp(const std::string& host, int port, int timeoutMs, std::string& error, bool& resolveFailed);
// A listening TCP socket on host:port (port 0: one the system picks); actualPort is the port bound.
Socket ListenTcp(const std::string& host, int port, int& actualPort, std::string& error);
// The next connection waiting on a listening socket, or kNoSocket.
Socket Accept(Socket listening);
// The numeric address of a socket's own end ("192.168.1.5", "::1"; an IPv4 address mapped into IPv6 as
// IPv4): for a connected socket the address its peer reached, for a bound one the address bound ("0.0.0.0"
// or "::" when any). Empty when the socket has none.
std::string LocalAddress(Socket socket);

// A wake-up that Poll waits on beside sockets (a connected pair of sockets): Signal makes its socket
// readable until Drain. Signal is safe in a signal handler.
class WakeUp {
public:
    WakeUp();
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;
    // False when the pair could not be made (LastError() said why at the time).
    bool ok() const { return reader_ != kNoSocket; }
    const std::string& error() const { return error_; }
    Socket socket() const { return reader_; }
    void Signal() noexcept;
    void Drain() noexcept;

private:
    Socket reader_ = kNoSocket;
    Socket writer_ = kNoSocket;
    std::string error_;
};

}  // namespace ri1100::net
