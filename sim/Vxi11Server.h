// Serves a simulated stack as a VXI-11 instrument (ONC RPC over TCP, the core channel, program 0x0607AF
// version 1), and on request the portmapper (program 100000 version 2, TCP and UDP) that tells clients the
// core channel's port. The conventions (device names, units as secondary addresses, reads, errors) are those
// of docs/vxi11.md. One thread per connection; the stack is reached only through its own locked calls.
//
// Beyond those conventions: a termination character never cuts a raw block (RD is binary); device_clear on
// a control device also drops the events it carries; device_lock locks one device (a module's unit), and a
// link's locks go when its connection closes; the portmapper also answers rpcbind's GETADDR (versions 3 and
// 4), which clients built on the system's RPC library ask first, naming the address the call came to. The
// abort channel is not served (abortPort 0); create_intr_chan and destroy_intr_chan answer "operation not
// supported" (8). The links of one connection keep at most 1 MiB of written bytes that no terminator or END
// has ended (a write past it gets error 5), and at most 64 connections are served at once (more are closed
// as soon as they are accepted).
//
//   ri1100::sim::Vxi11Server server(stack);   // module i is "hpib7,<22+i>"
//   server.Start();                           // returns once listening; server.Port() is the core port
//   ... server.Stop();                        // or server.Serve() to block until Stop/RequestStop
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "host/transport/Socket.h"
#include "sim/Stack.h"

namespace ri1100::sim {

struct Vxi11Options {
    std::string host = "127.0.0.1";
    int port = 0;             // core channel; 0: the system picks
    int portmapperPort = -1;  // -1: no portmapper; 0: the system picks; 111: the standard one
    std::string interfaceName = "hpib7";
    int firstAddress = 22;  // module i is "<interfaceName>,<firstAddress + i>"
    std::uint32_t maxRecvSize = 4096;
};

class Vxi11Server {
public:
    explicit Vxi11Server(Stack& stack, Vxi11Options options = {});
    // Stops the server; while Serve() runs on another thread, waits for it to close everything and return.
    ~Vxi11Server();
    Vxi11Server(const Vxi11Server&) = delete;
    Vxi11Server& operator=(const Vxi11Server&) = delete;

    // Binds and listens (the core channel, and the portmapper when asked for), then accepts on threads of its
    // own. Throws std::runtime_error naming the address when it cannot listen.
    void Start();
    // Start (when not started) and block until Stop/RequestStop; then closes everything before it returns.
    void Serve();
    // Closes the listening sockets and every connection and joins the threads. Safe to call twice. While
    // Serve() runs, Stop() only asks it to return.
    void Stop();
    // Asks the server to stop; safe in a signal handler.
    void RequestStop() noexcept;

    int Port() const { return port_; }
    int PortmapperPort() const { return portmapperPort_; }
    // The control device of a module: "hpib7,22".
    std::string DeviceName(int module) const;
    // "vxi11://127.0.0.1:PORT/hpib7,22".
    std::string Address(int module = 0) const;
    // "G1311A=hpib7,22; G1313A=hpib7,23; ..." (the Modules setting of the interface).
    std::string ModulesSetting() const;

    // Faults for tests (each applies to the next matching call, then is cleared; the reply faults hit the core
    // channel's replies only, never the portmapper's):
    void HoldNextRead(int ms);             // the next device_read is answered only after ms of real time
    void DropNextReplyMidRecord();         // the next reply: half its record is sent, then the connection closes
    void SendOversizedFragmentNext();      // the next reply's record mark claims a 2 GiB fragment
    void SetNextLinkId(std::uint32_t id);  // where the link ids go on (ids past INT32_MAX start again at 1)
    int Calls() const { return calls_; }   // RPC calls answered so far
    int ActiveLinks() const;               // links created and not destroyed
    // Connections whose client is still being served.
    int ActiveConnections() const;

    // Longest time a client may take to send the rest of a record it began (default 10 s).
    void SetRecordTimeout(int ms) { recordTimeoutMs_ = ms; }
    // Longest real time a read or a lock waits, whatever its io_timeout or lock_timeout (default 10 min).
    void SetMaxWaitMs(int ms) { maxWaitMs_ = ms; }
    // Most connections served at once (default 64); one more is closed as soon as it is accepted.
    void SetMaxConnections(int count) { maxConnections_ = count; }

    // What a device name addresses: the module and its unit ("IN" for the control device); nullopt for a
    // name that addresses no module of the stack.
    struct DeviceAddress {
        int module = -1;
        std::string unit;
    };
    std::optional<DeviceAddress> ParseDevice(const std::string& name) const;

    // Answers one call record as the core channel (or the portmapper) does, without a socket: the reply
    // record, or nullopt when the record gets no answer. For the decoding's fuzz target; the links it makes
    // belong to no connection and stay until destroyed.
    std::optional<std::string> AnswerRecord(const std::string& record, bool portmapper = false);

private:
    struct Connection {
        std::uint64_t id = 0;
        net::Socket fd = net::kNoSocket;
        bool portmapper = false;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    struct Link {
        int module = -1;
        std::string unit;
        std::uint64_t connection = 0;        // the connection that made it
        std::optional<std::string> pending;  // the rest of an entry a read cut at its request size
        std::string partialLine;             // written bytes not yet ended by a terminator or END
    };
    // A call's connection, as the handlers see it.
    struct Caller {
        std::uint64_t connection = 0;
        net::Socket fd = net::kNoSocket;
        std::string localAddress;  // the server's address the call came to ("" without a socket)
    };
    enum class Action { Reply, NoReply, Close };
    struct Outcome {
        Action action = Action::NoReply;
        std::string reply;
    };

    void AcceptLoop();
    // Serves a connection just accepted on a thread of its own, or closes it at once when the server serves
    // as many as it may or no thread can be made.
    void ServeAccepted(net::Socket fd, bool portmapper);
    void ServeConnection(Connection& connection);
    bool SendReply(net::Socket fd, const std::string& reply, bool faultsApply);
    bool OpenUdp(std::string& error);  // the portmapper's UDP socket, on its TCP port
    void ServeUdp();
    void CloseUdp();
    void ReapFinished();
    void Shutdown();
    Outcome Answer(const std::string& record, const Caller& caller, bool portmapper);
    // The procedures of the core channel and of the portmapper (Vxi11Server.cpp).
    class Core;
    class Portmapper;
    // Removes a link, its lock and the units only it kept open; false for an unknown link.
    bool DestroyLinkLocked(std::int32_t lid);
    // An id no link has: the counter's next that is not in use.
    std::int32_t NewLinkIdLocked();
    void DestroyLinksOf(std::uint64_t connection);
    // This server as an opener of the stack's units: its openings are its own, apart from other clients'.
    std::uintptr_t Opener() const { return reinterpret_cast<std::uintptr_t>(this); }

    Stack& stack_;
    Vxi11Options options_;
    std::atomic<int> port_{0};
    std::atomic<int> portmapperPort_{-1};
    net::Socket listenFd_ = net::kNoSocket;
    net::Socket portmapperFd_ = net::kNoSocket;
    net::Socket udpFd_ = net::kNoSocket;
    net::WakeUp wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> serving_{false};
    // Whether Serve() runs: the destructor waits for it to close everything.
    std::mutex serveMutex_;
    std::condition_variable served_;
    bool inServe_ = false;
    std::atomic<bool> destroying_{false};
    std::atomic<int> recordTimeoutMs_{10000};
    std::atomic<int> maxWaitMs_{10 * 60 * 1000};
    std::atomic<int> maxConnections_{64};
    std::atomic<int> calls_{0};
    std::atomic<int> holdNextReadMs_{0};
    std::atomic<bool> dropNextReply_{false};
    std::atomic<bool> oversizeNextReply_{false};
    std::atomic<std::uint64_t> nextConnection_{1};
    std::thread acceptThread_;
    std::thread udpThread_;
    mutable std::mutex mutex_;  // open_
    std::list<Connection> open_;
    std::mutex shutdownMutex_;
    // Links, device locks and the units this server opened on the stack. Taken before the stack's own lock,
    // never after it.
    mutable std::mutex linksMutex_;
    std::map<std::int32_t, Link> links_;
    std::map<std::pair<int, std::string>, std::int32_t> locks_;  // device → the link holding its lock
    std::set<std::pair<int, std::string>> opened_;
    std::uint32_t nextLinkId_ = 1;  // link ids run 1..INT32_MAX, then from 1 again, skipping those in use
};

}  // namespace ri1100::sim
