// The TCP gateway server of the simulated stack.
#include "sim/TcpServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "host/transport/WireProtocol.h"

namespace ri1100::sim {
namespace {

constexpr int kSendTimeoutMs = 10000;
constexpr int kPollStepMs = 2;
// A read may be held at most this long, whatever the client asks.
constexpr std::uint32_t kMaxHoldMs = 10 * 60 * 1000;

// Waits up to stepMs for the client to hang up while the server holds its read: true when its end of the
// stream has come (closed, or shut down for writing) or the socket failed — also behind a request the client
// sent ahead, which stays unread for its turn; since such a request keeps the socket readable, the rest of
// the step is then slept instead.
bool ClientHungUp(net::Socket fd, int stepMs) {
    net::PollEntry entry{fd, static_cast<short>(net::kReadable | net::kHungUp), 0};
    const int ready = net::Poll(&entry, 1, stepMs);
    if (ready == 0) return false;
    if (ready > 0 && (entry.ready & net::kHungUp) != 0) return true;
    if (ready > 0) {
        char next = 0;
        const long peeked = net::Peek(fd, &next, 1);
        if (peeked == 0 || peeked == net::kFailed) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    return false;
}

}  // namespace

TcpServer::TcpServer(Stack& stack, std::string host, int port)
    : stack_(stack), host_(std::move(host)), port_(port), protocolVersion_(wire::kProtocolVersion) {}

TcpServer::~TcpServer() { Stop(); }

std::string TcpServer::Address() const {
    bool ipv6 = host_.find(':') != std::string::npos;
    return "tcp://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void TcpServer::Start() {
    if (listenFd_ != net::kNoSocket) return;
    if (port_ < 0 || port_ > 65535)
        throw std::runtime_error("cannot listen on " + host_ + ":" + std::to_string(port_) + ": port outside 0..65535");
    const std::string portText = std::to_string(port_);
    if (!wake_.ok()) throw std::runtime_error("cannot start the server: " + wake_.error());
    std::string error;
    int bound = port_;
    listenFd_ = net::ListenTcp(host_, port_, bound, error);
    if (listenFd_ == net::kNoSocket)
        throw std::runtime_error("cannot listen on " + host_ + ":" + portText + ": " + error);
    port_ = bound;
    wake_.Drain();
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void TcpServer::Serve() {
    Start();
    serving_ = true;
    while (!stopping_) {
        net::PollEntry entry{wake_.socket(), net::kReadable, 0};
        if (net::Poll(&entry, 1, -1) < 0) break;
        if (!stopping_) wake_.Drain();
    }
    serving_ = false;
    Shutdown();
}

void TcpServer::RequestStop() noexcept {
    stopping_ = true;
    wake_.Signal();
}

void TcpServer::Stop() {
    if (serving_) {
        RequestStop();
        return;
    }
    Shutdown();
}

void TcpServer::Shutdown() {
    std::lock_guard shutdownLock(shutdownMutex_);
    if (listenFd_ == net::kNoSocket) return;
    RequestStop();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& connection : open_) net::Shutdown(connection.fd);
    }
    for (auto& connection : open_) {
        if (connection.thread.joinable()) connection.thread.join();
        net::Close(connection.fd);
    }
    open_.clear();
    net::Close(listenFd_);
    listenFd_ = net::kNoSocket;
}

int TcpServer::ActiveConnections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(open_.begin(), open_.end(), [](const Connection& c) { return !c.done; }));
}

void TcpServer::ReapFinished() {
    std::lock_guard lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
        if (it->done) {
            it->thread.join();
            net::Close(it->fd);
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
}

void TcpServer::AcceptLoop() {
    while (!stopping_) {
        net::PollEntry entries[2] = {{listenFd_, net::kReadable, 0}, {wake_.socket(), net::kReadable, 0}};
        const int ready = net::Poll(entries, 2, 1000);
        ReapFinished();
        if (ready < 0) break;
        if (ready == 0 || (entries[1].ready & net::kReadable) != 0 || (entries[0].ready & net::kReadable) == 0)
            continue;
        const net::Socket fd = net::Accept(listenFd_);
        if (fd == net::kNoSocket) continue;
        ++connections_;
        std::lock_guard lock(mutex_);
        Connection& connection = open_.emplace_back();
        connection.fd = fd;
        connection.thread = std::thread([this, &connection] {
            Serve(connection);
            net::Shutdown(connection.fd);  // the client sees the end at once; closed when reaped
            connection.done = true;
        });
    }
}

void TcpServer::Serve(Connection& connection) {
    const net::Socket fd = connection.fd;
    for (;;) {
        std::string payload;
        std::string error;
        // The next request or the server's stop, whichever comes first: a socket shut down by another thread
        // does not end a wait on every platform.
        net::PollEntry next[2] = {{fd, net::kReadable, 0}, {wake_.socket(), net::kReadable, 0}};
        if (net::Poll(next, 2, -1) < 0 || stopping_) return;
        if (wire::ReceiveFrame(fd, frameTimeoutMs_, frameTimeoutMs_, payload, error) != wire::IoStatus::Ok || stopping_)
            return;
        wire::Message request;
        wire::Message response;
        const bool decoded = wire::DecodePayload(payload, request, error);
        const bool known =
            protocolVersion_ >= 2 || (request.type != wire::Type::Hello && request.type != wire::Type::WriteTake);
        if (decoded && !known) error = "unknown message type " + std::to_string(static_cast<int>(request.type));
        if (!decoded || !known || !wire::IsRequest(request.type)) {
            response.type = wire::Type::Error;
            response.text = error.empty() ? "not a request" : error;
            wire::SendAll(fd, wire::EncodeFrame(response), kSendTimeoutMs, error);
            return;  // a client that sends garbage is not understood further
        }
        ++requests_;
        const int module = request.module > 0x7FFFFFFF ? -1 : static_cast<int>(request.module);
        response.type = wire::ResponseTypeFor(request.type);
        try {
            switch (request.type) {
            case wire::Type::List: {
                response.modules = stack_.ListModules();
                if (response.modules.size() > wire::kMaxModules) response.modules.resize(wire::kMaxModules);
                break;
            }
            case wire::Type::Open:
                response.flag = stack_.Open(module, request.unit);
                break;
            case wire::Type::Close:
                stack_.Close(module, request.unit);
                response.flag = true;
                break;
            case wire::Type::Write:
                response.flag = stack_.Write(module, request.unit, request.text);
                break;
            case wire::Type::Hello:
                response.version = wire::kProtocolVersion;
                break;
            case wire::Type::WriteTake: {
                // The write, and the unit's next line when one is waiting once it is written: a simulated
                // module answers at once, so its reply travels back with the write.
                response.flag = stack_.Write(module, request.unit, request.text);
                auto line = response.flag ? stack_.ReadLine(module, request.unit) : std::nullopt;
                if (line) {
                    response.present = true;
                    response.text = std::move(*line);
                    if (response.text.size() > wire::kMaxBlock) response.text.resize(wire::kMaxBlock);
                }
                break;
            }
            case wire::Type::ReadLine:
            case wire::Type::ReadBlock: {
                const bool block = request.type == wire::Type::ReadBlock;
                const std::size_t maxBytes = std::min(request.maxBytes, wire::kMaxBlock);
                auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(request.waitMs, kMaxHoldMs));
                for (;;) {
                    auto read = block ? stack_.ReadBlock(module, request.unit, maxBytes)
                                      : stack_.ReadLine(module, request.unit);
                    if (read) {
                        response.flag = true;
                        response.text = std::move(*read);
                        if (!block && response.text.size() > wire::kMaxBlock) response.text.resize(wire::kMaxBlock);
                        break;
                    }
                    if (stopping_ || std::chrono::steady_clock::now() >= deadline) break;
                    // A client that leaves ends its wait at once: it is answered with nothing, and the next
                    // receive finds its stream ended and frees the thread.
                    if (ClientHungUp(fd, kPollStepMs)) break;
                }
                break;
            }
            default:
                return;
            }
        } catch (const ConnectionDropped&) {
            return;  // an injected fault: the client sees its connection close
        } catch (const std::exception& e) {
            // A model that fails must not take the server down: the client gets the reason.
            response = wire::Message{};
            response.type = wire::Type::Error;
            response.text = std::string("simulator failure: ") + e.what();
            wire::SendAll(fd, wire::EncodeFrame(response), kSendTimeoutMs, error);
            return;
        }
        if (wire::SendAll(fd, wire::EncodeFrame(response), kSendTimeoutMs, error) != wire::IoStatus::Ok) return;
    }
}

}  // namespace ri1100::sim
