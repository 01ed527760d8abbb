// The transport to a gateway over TCP (lc1100 simulate --listen, or a bridge to real modules), speaking the
// wire protocol of WireProtocol.h: one request frame, one response frame.
#pragma once

#include <string>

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
    bool IsConnected() const { return fd_ >= 0; }

private:
    void Connect();
    void Disconnect();
    // Sends one request and returns its response; any failure disconnects and throws. waitMs is added to
    // the time-out for the response (the gateway may hold a read that long).
    void Exchange(const wire::Message& request, wire::Message& response, int waitMs);
    [[noreturn]] void Fail(const std::string& what, const std::string& reason);

    std::string host_;
    int port_;
    int timeoutMs_;
    int fd_ = -1;
};

}  // namespace ri1100
