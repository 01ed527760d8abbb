// Serves a simulated stack to gateway clients over TCP (the wire protocol of host/transport/WireProtocol.h),
// one thread per connection. Listens on 127.0.0.1 unless told otherwise; port 0 picks a free port.
//
//   ri1100::sim::TcpServer server(stack, "127.0.0.1", 0);
//   server.Start();                       // returns once listening; server.Port() is the port
//   ... server.Stop();                    // or server.Serve() to block until Stop() from another thread
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "host/transport/Socket.h"
#include "sim/Stack.h"

namespace ri1100::sim {

class TcpServer {
public:
    TcpServer(Stack& stack, std::string host = "127.0.0.1", int port = 0);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Binds and listens, then accepts on a thread of its own. Throws std::runtime_error naming the address
    // when it cannot listen.
    void Start();
    // Start (when not started) and block until Stop; then closes everything before it returns.
    void Serve();
    // Closes the listening socket and every connection and joins the threads. Safe to call twice. While
    // Serve() runs, Stop() only asks it to return (that much is safe in a signal handler) and Serve()
    // does the closing.
    void Stop();
    // Asks the server to stop; safe in a signal handler.
    void RequestStop() noexcept;

    int Port() const { return port_; }
    std::string Host() const { return host_; }
    // "tcp://HOST:PORT", an address that MakeTransport accepts.
    std::string Address() const;
    // Longest time a client may take to send the rest of a frame it began (default 10 s).
    void SetFrameTimeout(int ms) { frameTimeoutMs_ = ms; }
    // Connections served so far.
    int Connections() const { return connections_; }
    // Requests answered so far, over all connections (each one a round trip of its client).
    int Requests() const { return requests_; }
    // The protocol version served (default wire::kProtocolVersion). At 1 the server refuses HELLO and
    // WRITETAKE as unknown requests, as a gateway of that version does (tests of mixed versions).
    void SetProtocolVersion(std::uint32_t version) { protocolVersion_ = version; }
    // Connections whose client is still being served (its thread runs). A read held for a client ends as soon
    // as that client disconnects, so this falls when clients leave, even in the middle of a long wait.
    int ActiveConnections() const;

private:
    struct Connection {
        net::Socket fd = net::kNoSocket;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void AcceptLoop();
    void Serve(Connection& connection);
    void ReapFinished();
    void Shutdown();

    Stack& stack_;
    std::string host_;
    int port_;
    net::Socket listenFd_ = net::kNoSocket;
    // Lives as long as the server, so that a stop request from another thread or a signal handler never
    // writes to a socket that was closed (or reused) meanwhile.
    net::WakeUp wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> frameTimeoutMs_{10000};
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::atomic<std::uint32_t> protocolVersion_;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::list<Connection> open_;
    std::mutex shutdownMutex_;
    std::atomic<bool> serving_{false};
};

}  // namespace ri1100::sim
