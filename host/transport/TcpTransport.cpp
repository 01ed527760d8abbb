// The TCP transport: a client of the gateway wire protocol.
#include "host/transport/TcpTransport.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "host/Clock.h"
#include "host/Exceptions.h"
#include "host/Log.h"

namespace ri1100 {
namespace {

// Longest wait a read may ask the gateway to hold.
constexpr int kMaxWaitMs = 10 * 60 * 1000;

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
    std::string error;
    bool resolveFailed = false;
    fd_ = net::ConnectTcp(host_, port_, timeoutMs_, error, resolveFailed);
    if (resolveFailed) Fail("cannot resolve the host", error);
    if (fd_ == net::kNoSocket) Fail("cannot connect", error);
}

void TcpTransport::Disconnect() {
    net::Close(fd_);
    fd_ = net::kNoSocket;
    // A new connection starts with nothing open (the gateway may have been restarted) and asks the
    // gateway's protocol again; the units the caller holds open are opened again before they are used.
    // Lines kept from writes stay: they were received, and are read in their turn.
    open_.clear();
    reopen_ = !held_.empty();
    emptyRead_.reset();
    gatewayVersion_ = 0;
}

void TcpTransport::Reopen() {
    if (fd_ == net::kNoSocket) Connect();
    if (!reopen_) return;
    for (auto unit = held_.begin(); unit != held_.end();) {
        if (open_.count(*unit) != 0) {
            ++unit;
            continue;
        }
        wire::Message request, response;
        request.type = wire::Type::Open;
        request.module = static_cast<std::uint32_t>(unit->first);
        request.unit = unit->second;
        Exchange(request, response, 0);
        if (response.flag) {
            open_.insert(*unit);
            ++unit;
        } else {
            // Gone with the gateway behind the new connection, and so are its kept lines.
            kept_.erase(*unit);
            unit = held_.erase(unit);
        }
    }
    reopen_ = false;
}

void TcpTransport::SetTimeout(int timeoutMs) { timeoutMs_ = std::max(1, timeoutMs); }

void TcpTransport::Exchange(const wire::Message& request, wire::Message& response, int waitMs, bool errorAnswers) {
    const char* what = wire::TypeName(request.type);
    if (fd_ == net::kNoSocket) Connect();  // reconnect after an earlier failure (a restarted gateway)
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
    const int responseTimeout = static_cast<int>(std::min<long long>(
        static_cast<long long>(timeoutMs_) + std::clamp(waitMs, 0, kMaxWaitMs), std::numeric_limits<int>::max()));
    status = wire::ReceiveFrame(fd_, responseTimeout, timeoutMs_, payload, error);
    if (status != wire::IoStatus::Ok) Fail(std::string(what) + " not answered", error);
    if (!wire::DecodePayload(payload, response, error))
        Fail(std::string(what) + " answered with a malformed frame", error);
    if (response.type == wire::Type::Error && errorAnswers) {
        Disconnect();
        return;
    }
    if (response.type == wire::Type::Error) Fail(std::string(what) + " refused", EscapeBytes(response.text));
    wire::Type expected = wire::ResponseTypeFor(request.type);
    if (response.type != expected)
        Fail(std::string(what) + " answered out of turn",
             std::string("got ") + wire::TypeName(response.type) + ", expected " + wire::TypeName(expected));
}

std::vector<ModuleIdentity> TcpTransport::ListModules() {
    emptyRead_.reset();
    wire::Message request, response;
    request.type = wire::Type::List;
    Exchange(request, response, 0);
    const auto same = [](const ModuleIdentity& a, const ModuleIdentity& b) {
        return a.productNumber == b.productNumber && a.moduleInfo == b.moduleInfo;
    };
    if (!std::equal(response.modules.begin(), response.modules.end(), modules_.begin(), modules_.end(), same)) {
        // The indexes now name other modules.
        open_.clear();
        held_.clear();
        reopen_ = false;
        kept_.clear();
        modules_ = response.modules;
    }
    return response.modules;
}

bool TcpTransport::OpenUnit(int module, const std::string& unit) {
    emptyRead_.reset();
    if (module < 0) return false;
    if (fd_ != net::kNoSocket && open_.count({module, unit}) != 0) return true;
    wire::Message request, response;
    request.type = wire::Type::Open;
    request.module = static_cast<std::uint32_t>(module);
    request.unit = unit;
    Exchange(request, response, 0);
    if (response.flag) {
        open_.insert({module, unit});
        held_.insert({module, unit});
    } else {
        held_.erase({module, unit});
    }
    return response.flag;
}

void TcpTransport::CloseUnit(int module, const std::string& unit) {
    emptyRead_.reset();
    if (module < 0) return;
    open_.erase({module, unit});
    held_.erase({module, unit});
    wire::Message request, response;
    request.type = wire::Type::Close;
    request.module = static_cast<std::uint32_t>(module);
    request.unit = unit;
    Exchange(request, response, 0);
}

bool TcpTransport::RepliesComeWithWrites() {
    Reopen();
    if (gatewayVersion_ != 0) return gatewayVersion_ >= 2;
    if (!olderGateway_) {
        wire::Message request, response;
        request.type = wire::Type::Hello;
        request.version = wire::kProtocolVersion;
        Exchange(request, response, 0, true);
        if (response.type == wire::Type::Version) {
            gatewayVersion_ = std::clamp<std::uint32_t>(response.version, 1, wire::kProtocolVersion);
            return gatewayVersion_ >= 2;
        }
        // A gateway of protocol 1 does not know the question; it has answered ERROR and hung up.
        LogInfo("Gateway " + Describe() + " speaks wire protocol 1 (" + EscapeBytes(response.text) +
                "): replies are read on their own");
        olderGateway_ = true;
    }
    Reopen();
    gatewayVersion_ = 1;
    return false;
}

bool TcpTransport::SendWrite(const UnitKey& unit, const std::string& line, bool take) {
    wire::Message request, response;
    request.type = take ? wire::Type::WriteTake : wire::Type::Write;
    request.module = static_cast<std::uint32_t>(unit.first);
    request.unit = unit.second;
    request.text = line;
    Exchange(request, response, 0);
    if (response.flag && response.present) {
        std::deque<std::string>& lines = kept_[unit];
        if (lines.size() >= kMaxKeptLines) lines.pop_front();
        lines.push_back(std::move(response.text));
    }
    return response.flag;
}

bool TcpTransport::WriteLine(int module, const std::string& unit, const std::string& line) {
    emptyRead_.reset();
    if (module < 0) return false;
    const UnitKey key{module, unit};
    // Opens the held units on a new connection, also on the one an older gateway makes it take.
    const bool take = RepliesComeWithWrites();
    if (SendWrite(key, line, take)) return true;
    // The gateway does not hold the unit open although this connection opened it (another client closed
    // it, the stack was reset): nothing was written, so opening it again and writing once more is what
    // an open before every write would have done.
    if (open_.erase(key) == 0 || !OpenUnit(module, unit)) return false;
    return SendWrite(key, line, take);
}

std::optional<std::string> TcpTransport::TakeKept(const UnitKey& unit) {
    // A unit that is not open gives nothing, as the gateway gives nothing; the line waits for the unit
    // to be opened again.
    auto found = kept_.find(unit);
    if (found == kept_.end() || open_.count(unit) == 0) return std::nullopt;
    std::string line = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) kept_.erase(found);
    return line;
}

std::optional<std::string> TcpTransport::ReadLine(int module, const std::string& unit, int waitMs) {
    if (module < 0) {
        emptyRead_.reset();
        return std::nullopt;
    }
    Reopen();
    if (auto kept = TakeKept({module, unit})) {
        emptyRead_.reset();
        return kept;
    }
    const bool noWait = waitMs <= 0;
    const std::int64_t nowMs = noWait ? CurrentClock().NowMs() : 0;
    if (noWait && fd_ != net::kNoSocket && emptyRead_ && emptyRead_->first == module && emptyRead_->second == unit &&
        nowMs - emptyReadAtMs_ <= kRepeatReadMs) {
        emptyRead_.reset();  // only the one read right after is answered so
        return std::nullopt;
    }
    emptyRead_.reset();
    wire::Message request, response;
    request.type = wire::Type::ReadLine;
    request.module = static_cast<std::uint32_t>(module);
    request.unit = unit;
    request.waitMs = static_cast<std::uint32_t>(std::clamp(waitMs, 0, kMaxWaitMs));
    Exchange(request, response, waitMs);
    if (!response.flag) {
        if (noWait) {
            emptyRead_.emplace(module, unit);
            emptyReadAtMs_ = nowMs;
        }
        return std::nullopt;
    }
    return response.text;
}

std::size_t TcpTransport::ReadBlock(int module, const std::string& unit, unsigned char* buffer, std::size_t size,
                                    int waitMs) {
    emptyRead_.reset();
    if (module < 0 || buffer == nullptr || size == 0) return 0;
    Reopen();
    if (auto found = kept_.find({module, unit}); found != kept_.end() && open_.count({module, unit}) != 0) {
        // A block read takes as much of the kept line as fits; the rest stays first in line.
        std::string& first = found->second.front();
        const std::size_t taken = std::min(size, first.size());
        std::memcpy(buffer, first.data(), taken);
        first.erase(0, taken);
        if (first.empty()) found->second.pop_front();
        if (found->second.empty()) kept_.erase(found);
        return taken;
    }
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
