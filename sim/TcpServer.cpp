// The TCP gateway server of the simulated stack.
#include "sim/TcpServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

std::string PortText(const sockaddr* address) {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    return port;
}

// Waits up to stepMs for the client to hang up while the server holds its read: true when its end of the
// stream has come (closed, or shut down for writing) or the socket failed — also behind a request the client
// sent ahead, which stays unread for its turn; since such a request keeps the socket readable, the rest of
// the step is then slept instead.
bool ClientHungUp(int fd, int stepMs) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&entry, 1, stepMs);
    if (ready == 0) return false;
    if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0) return true;
    if (ready > 0) {
        char next = 0;
        const ssize_t peeked = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) return true;
        if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    return false;
}

}  // namespace

TcpServer::TcpServer(Stack& stack, std::string host, int port)
    : stack_(stack), host_(std::move(host)), port_(port), protocolVersion_(wire::kProtocolVersion) {}

TcpServer::~TcpServer() {
    Stop();
    // The wake pipe lives as long as the server, so a stop request from another thread or a signal handler
    // never writes to a descriptor that was closed (or reused) meanwhile.
    if (wakeFds_[0] >= 0) ::close(wakeFds_[0]);
    if (wakeFds_[1] >= 0) ::close(wakeFds_[1]);
}

void TcpServer::DrainWakePipe() noexcept {
    char bytes[64];
    while (wakeFds_[0] >= 0 && ::read(wakeFds_[0], bytes, sizeof bytes) > 0) {
    }
}

std::string TcpServer::Address() const {
    bool ipv6 = host_.find(':') != std::string::npos;
    return "tcp://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void TcpServer::Start() {
    if (listenFd_ >= 0) return;
    if (port_ < 0 || port_ > 65535)
        throw std::runtime_error("cannot listen on " + host_ + ":" + std::to_string(port_) + ": port outside 0..65535");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string portText = std::to_string(port_);
    int status = ::getaddrinfo(host_.c_str(), portText.c_str(), &hints, &found);
    if (status != 0)
        throw std::runtime_error("cannot listen on " + host_ + ":" + portText + ": " + ::gai_strerror(status));
    std::string error = "no address";
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
            error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        listenFd_ = fd;
        break;
    }
    ::freeaddrinfo(found);
    if (listenFd_ < 0) throw std::runtime_error("cannot listen on " + host_ + ":" + portText + ": " + error);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        std::string actual = PortText(reinterpret_cast<sockaddr*>(&bound));
        if (!actual.empty()) port_ = std::stoi(actual);
    }
    if (wakeFds_[0] < 0 && ::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        wakeFds_[0] = wakeFds_[1] = -1;
        throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(errno));
    }
    DrainWakePipe();
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void TcpServer::Serve() {
    Start();
    serving_ = true;
    while (!stopping_) {
        pollfd entry{wakeFds_[0], POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0 && errno != EINTR) break;
        if (!stopping_) DrainWakePipe();
    }
    serving_ = false;
    Shutdown();
}

void TcpServer::RequestStop() noexcept {
    stopping_ = true;
    if (wakeFds_[1] >= 0) {
        char wake = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFds_[1], &wake, 1);
    }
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
    if (listenFd_ < 0) return;
    RequestStop();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& connection : open_) ::shutdown(connection.fd, SHUT_RDWR);
    }
    for (auto& connection : open_) {
        if (connection.thread.joinable()) connection.thread.join();
        ::close(connection.fd);
    }
    open_.clear();
    ::close(listenFd_);
    listenFd_ = -1;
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
            ::close(it->fd);
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
}

void TcpServer::AcceptLoop() {
    while (!stopping_) {
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        int ready = ::poll(entries, 2, 1000);
        ReapFinished();
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0 || (entries[1].revents & POLLIN) != 0 || (entries[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connections_;
        std::lock_guard lock(mutex_);
        Connection& connection = open_.emplace_back();
        connection.fd = fd;
        connection.thread = std::thread([this, &connection] {
            Serve(connection);
            ::shutdown(connection.fd, SHUT_RDWR);  // the client sees the end at once; closed when reaped
            connection.done = true;
        });
    }
}

void TcpServer::Serve(Connection& connection) {
    const int fd = connection.fd;
    for (;;) {
        std::string payload;
        std::string error;
        if (wire::ReceiveFrame(fd, -1, frameTimeoutMs_, payload, error) != wire::IoStatus::Ok || stopping_) return;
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
