// The TCP transport: a client of the gateway wire protocol.
#include "host/transport/TcpTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/Exceptions.h"
#include "host/Log.h"

namespace ri1100 {
namespace {

// Longest wait a read may ask the gateway to hold.
constexpr int kMaxWaitMs = 10 * 60 * 1000;

int ConnectWithTimeout(const addrinfo& address, int timeoutMs, std::string& error) {
    int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            error = ready == 0 ? "no connection within " + std::to_string(timeoutMs) + " ms" : std::strerror(errno);
            ::close(fd);
            return -1;
        }
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError != 0) {
            error = std::strerror(soError);
            ::close(fd);
            return -1;
        }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

TcpTransport::TcpTransport(std::string host, int port, int timeoutMs)
    : host_(std::move(host)), port_(port), timeoutMs_(std::max(1, timeoutMs)) {
    Connect();
}

TcpTransport::~TcpTransport() { Disconnect(); }

std::string TcpTransport::Describe() const {
    bool ipv6 = host_.find(':') != std::string::npos;
    return "tcp://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void TcpTransport::Fail(const std::string& what, const std::string& reason) {
    Disconnect();
    ThrowCCommunicationsException(kTransportFailure, "Gateway " + Describe() + ": " + what + ": " + reason + ".");
}

void TcpTransport::Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string portText = std::to_string(port_);
    int status = ::getaddrinfo(host_.c_str(), portText.c_str(), &hints, &found);
    if (status != 0) Fail("cannot resolve the host", ::gai_strerror(status));
    std::string error = "no address";
    for (addrinfo* address = found; address != nullptr && fd_ < 0; address = address->ai_next)
        fd_ = ConnectWithTimeout(*address, timeoutMs_, error);
    ::freeaddrinfo(found);
    if (fd_ < 0) Fail("cannot connect", error);
}

void TcpTransport::Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TcpTransport::SetTimeout(int timeoutMs) { timeoutMs_ = std::max(1, timeoutMs); }

void TcpTransport::Exchange(const wire::Message& request, wire::Message& response, int waitMs) {
    const char* what = wire::TypeName(request.type);
    if (fd_ < 0) Connect();  // reconnect after an earlier failure (a restarted gateway)
    std::string frame;
    try {
        frame = wire::EncodeFrame(request);
    } catch (const std::length_error& e) {
        ThrowCCommunicationsException(kTransportFailure, "Gateway " + Describe() + ": " + what + ": " + e.what() + ".");
    }
    std::string error;
    wire::IoStatus status = wire::SendAll(fd_, frame, timeoutMs_, error);
    if (status != wire::IoStatus::Ok) Fail(std::string(what) + " not sent", error);
    std::string payload;
    const int responseTimeout = timeoutMs_ + std::clamp(waitMs, 0, kMaxWaitMs);
    status = wire::ReceiveFrame(fd_, responseTimeout, timeoutMs_, payload, error);
    if (status != wire::IoStatus::Ok) Fail(std::string(what) + " not answered", error);
    if (!wire::DecodePayload(payload, response, error))
        Fail(std::string(what) + " answered with a malformed frame", error);
    if (response.type == wire::Type::Error) Fail(std::string(what) + " refused", EscapeBytes(response.text));
    wire::Type expected = wire::ResponseTypeFor(request.type);
    if (response.type != expected)
        Fail(std::string(what) + " answered out of turn",
             std::string("got ") + wire::TypeName(response.type) + ", expected " + wire::TypeName(expected));
}

std::vector<ModuleIdentity> TcpTransport::ListModules() {
    wire::Message request, response;
    request.type = wire::Type::List;
    Exchange(request, response, 0);
    return response.modules;
}

bool TcpTransport::OpenUnit(int module, const std::string& unit) {
    if (module < 0) return false;
    wire::Message request, response;
    request.type = wire::Type::Open;
    request.module = static_cast<std::uint32_t>(module);
    request.unit = unit;
    Exchange(request, response, 0);
    return response.flag;
}

void TcpTransport::CloseUnit(int module, const std::string& unit) {
    if (module < 0) return;
    wire::Message request, response;
    request.type = wire::Type::Close;
    request.module = static_cast<std::uint32_t>(module);
    request.unit = unit;
    Exchange(request, response, 0);
}

bool TcpTransport::WriteLine(int module, const std::string& unit, const std::string& line) {
    if (module < 0) return false;
    wire::Message request, response;
    request.type = wire::Type::Write;
    request.module = static_cast<std::uint32_t>(module);
    request.unit = unit;
    request.text = line;
    Exchange(request, response, 0);
    return response.flag;
}

std::optional<std::string> TcpTransport::ReadLine(int module, const std::string& unit, int waitMs) {
    if (module < 0) return std::nullopt;
    wire::Message request, response;
    request.type = wire::Type::ReadLine;
    request.module = static_cast<std::uint32_t>(module);
    request.unit = unit;
    request.waitMs = static_cast<std::uint32_t>(std::clamp(waitMs, 0, kMaxWaitMs));
    Exchange(request, response, waitMs);
    if (!response.flag) return std::nullopt;
    return response.text;
}

std::size_t TcpTransport::ReadBlock(int module, const std::string& unit, unsigned char* buffer, std::size_t size,
                                    int waitMs) {
    if (module < 0 || buffer == nullptr || size == 0) return 0;
    wire::Message request, response;
    request.type = wire::Type::ReadBlock;
    request.module = static_cast<std::uint32_t>(module);
    request.unit = unit;
    request.maxBytes = static_cast<std::uint32_t>(std::min<std::size_t>(size, wire::kMaxBlock));
    request.waitMs = static_cast<std::uint32_t>(std::clamp(waitMs, 0, kMaxWaitMs));
    Exchange(request, response, waitMs);
    if (response.text.size() > request.maxBytes)
        Fail("READBLOCK answered", "a block of " + std::to_string(response.text.size()) + " bytes for at most " +
                                       std::to_string(request.maxBytes));
    std::memcpy(buffer, response.text.data(), response.text.size());
    return response.text.size();
}

}  // namespace ri1100
