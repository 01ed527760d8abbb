// The transport to a gateway over TCP (lc1100 simulate --listen, or a bridge to real modules), speaking the
// wire protocol of WireProtocol.h: one request frame, one response frame.
//
// Some calls are answered without a round trip, since the gateway's answer is already known:
// - opening a unit that this connection opened and has not closed (a new connection, a different module
//   list or a write the gateway refuses forgets that). A new connection opens again, before its first
//   write or read, every unit the caller opened and has not closed, so they stay open for the caller;
// - a non-waiting read of a line right after a non-waiting read of the same unit that found nothing, with no
//   other call in between and the process clock not moved on by more than kRepeatReadMs: the unit's reply
//   read followed by the event read of the drivers asks twice in a row. A line arriving between the two is
//   taken by the next read instead, as if it had come a moment later;
// - reading a line that came back with a write: a gateway of protocol 2 answers a write with the line the
//   unit has waiting once the line is written (a simulated module's reply), and the transport keeps it for
//   the unit's next read, in its place before anything the gateway still holds.
// Before the first write of a connection the transport asks the gateway's protocol (HELLO); a gateway of
// protocol 1 refuses the question and hangs up, and the transport writes to it as protocol 1 asks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/transport/Socket.h"
#include "host/transport/Transport.h"
#include "host/transport/WireProtocol.h"

namespace ri1100 {

class TcpTransport : public Transport {
public:
    // Connects at once; throws CCommunicationsException* (kTransportFailure) when the gateway cannot be
    // reached within timeoutMs.
    TcpTransport(std::string host, int port, int timeoutMs = 30000);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    std::string Describe() const override;
    bool IsSimulator() const override { return false; }
    std::vector<ModuleIdentity> ListModules() override;
    bool OpenUnit(int module, const std::string& unit) override;
    void CloseUnit(int module, const std::string& unit) override;
    bool WriteLine(int module, const std::string& unit, const std::string& line) override;
    std::optional<std::string> ReadLine(int module, const std::string& unit, int waitMs) override;
    std::size_t ReadBlock(int module, const std::string& unit, unsigned char* buffer, std::size_t size,
                          int waitMs) override;
    void SetTimeout(int timeoutMs) override;
    bool IsConnected() const { return fd_ != net::kNoSocket; }

    // How long after a read that found nothing a repeated read is still answered from it, process clock.
    static constexpr std::int64_t kRepeatReadMs = 1;
    // Most lines kept from writes per unit and not read yet; beyond it the oldest goes, as a gateway's
    // queue drops its oldest line when full.
    static constexpr std::size_t kMaxKeptLines = 4096;

private:
    using UnitKey = std::pair<int, std::string>;
    void Connect();
    void Disconnect();
    // Connects if need be and opens on this connection every unit the caller holds open; a unit the
    // gateway refuses to open is no longer held.
    void Reopen();
    // Sends one request and returns its response; any failure disconnects and throws. waitMs is added to
    // the time-out for the response (the gateway may hold a read that long). With errorAnswers an ERROR
    // response is returned (the gateway has hung up after it) instead of thrown.
    void Exchange(const wire::Message& request, wire::Message& response, int waitMs, bool errorAnswers = false);
    // Whether the gateway of this connection answers writes with the waiting line (protocol 2); asks once
    // per connection.
    bool RepliesComeWithWrites();
    bool SendWrite(const UnitKey& unit, const std::string& line, bool take);
    // A line (or the rest of one) that came back with a write to the unit.
    std::optional<std::string> TakeKept(const UnitKey& unit);
    [[noreturn]] void Fail(const std::string& what, const std::string& reason);

    std::string host_;
    int port_;
    int timeoutMs_;
    net::Socket fd_ = net::kNoSocket;
    std::set<UnitKey> open_;                           // units this connection opened
    std::set<UnitKey> held_;                           // units the caller opened and has not closed
    bool reopen_ = false;                              // some of held_ not opened on this connection yet
    std::vector<ModuleIdentity> modules_;              // the last module list
    std::map<UnitKey, std::deque<std::string>> kept_;  // lines that came back with writes, not read yet
    std::uint32_t gatewayVersion_ = 0;                 // of this connection; 0: not asked yet
    bool olderGateway_ = false;                        // the gateway at this address spoke protocol 1
    // The unit whose last non-waiting line read found nothing, when that was the last call, and when.
    std::optional<UnitKey> emptyRead_;
    std::int64_t emptyReadAtMs_ = 0;
};

}  // namespace ri1100
