// The transport to a LAN/GPIB gateway that speaks VXI-11 (ONC RPC over TCP, the core channel), or to
// `lc1100 simulate --vxi11`. docs/vxi11.md has the addresses, the settings and the calls.
//
// Each module is reached through links (create_link) to devices of the gateway: its control device, and
// the devices of the units that have links of their own; which unit goes where is the interface's setting
// (Vxi11Settings). A link is made when a unit on it is first opened (or the module list asks the module
// to identify itself) and lasts as long as the connection: the drivers open and close their units around
// every exchange, and a device keeps what it has waiting only while its link lasts. The links are
// destroyed when the transport is. A connection that dropped is made again on the next call, with the
// links of every unit held open.
//
// Lines read from a control link are dealt to their units by their first characters (Shared Prefixes),
// also to a unit with a link of its own that was not held when the line came; a line read for one unit
// that belongs to another waits for that unit's next read.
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
#include "host/transport/Vxi11Settings.h"

namespace ri1100 {

class Vxi11Transport : public Transport {
public:
    // Connects at once (asking the portmapper for the core channel's port when the endpoint names none);
    // throws CCommunicationsException* (kTransportFailure) when the gateway cannot be reached within
    // timeoutMs. endpoint.device is the control device.
    Vxi11Transport(Vxi11Endpoint endpoint, Vxi11Settings settings, int timeoutMs = 30000);
    ~Vxi11Transport() override;
    Vxi11Transport(const Vxi11Transport&) = delete;
    Vxi11Transport& operator=(const Vxi11Transport&) = delete;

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
    // Links made on this connection.
    std::size_t LinkCount() const { return links_.size(); }
    // The core channel's port this transport talks to (asked of the portmapper or given).
    int CorePort() const { return corePort_; }

    // Most lines kept per unit for a later read; beyond it the oldest goes.
    static constexpr std::size_t kMaxKeptLines = 4096;
    // Longest line (bytes) assembled from reads; a longer one is a failure.
    static constexpr std::size_t kMaxLineBytes = 1024 * 1024 - 64;
    // The request size of a line read.
    static constexpr std::uint32_t kLineRequestSize = 64 * 1024;

private:
    struct Link {
        std::int32_t id = 0;
        std::uint32_t maxRecvSize = 0;
        std::string partial;  // bytes of a line whose end has not come yet
    };
    struct Module {
        ModuleIdentity identity;
        std::string device;  // its control device
        bool ask = false;    // the product number comes from the Identify query
        bool identified = false;
    };
    // The lines waiting for a unit: per device and unit.
    using QueueKey = std::pair<std::string, std::string>;

    void Connect();
    void Disconnect();
    int AskPortmapper();
    // One call on the core channel: its results, or a failure (which drops the connection) thrown.
    std::string Call(std::uint32_t procedure, const std::string& device, const std::string& arguments, int ioTimeoutMs);
    [[noreturn]] void Fail(const std::string& device, const std::string& call, const std::string& reason);
    [[noreturn]] void FailDevice(const std::string& device, const char* call, std::int32_t error);
    void Trace(const std::string& device, const char* direction, const std::string& text) const;
    // "10.0.0.5", "[fe80::1]:1024": the host, and the port when the address names one.
    std::string GatewayName() const;

    // The device a unit of a module is on; empty for an absent unit.
    std::string DeviceOf(int module, int unit) const;
    bool IsHeld(int module, int unit) const { return held_.count({module, unit}) != 0; }
    // The link to a device, made (with its device_clear and identification) when there is none.
    Link& LinkTo(const std::string& device);
    // Forgets a link the gateway no longer knows (error 4); true the first time for this call.
    bool Forget(const std::string& device, bool& retried);

    bool WriteTo(const std::string& device, const std::string& data);
    enum class ReadOutcome { Data, Empty, TimedOut };
    // One device_read of lines from a device into the units' queues (ownUnit: all to it). TimedOut: error
    // 15, what it brought kept as the beginning of a line; Empty: a read that brought no bytes.
    ReadOutcome ReadLinesOnce(const std::string& device, const std::string& ownUnit, int ioTimeoutMs);
    // Whose a line read on a module's control link is: the unit of the first Shared Prefix it begins with
    // (shared, or of its own link, which was not held when the line came), else IN.
    QueueKey OwnerOf(const std::string& device, const std::string& line) const;
    std::optional<std::string> NextLine(const std::string& device, const std::string& unit, bool shared, int waitMs,
                                        int ioTimeoutMs);
    void Keep(const QueueKey& key, std::string line);
    // Whether the status byte of the device has message-available set.
    bool MessageAvailable(const std::string& device);
    void Identify(Module& module);
    int IoTimeoutFor(int waitMs) const;

    Vxi11Endpoint endpoint_;
    Vxi11Settings settings_;
    int timeoutMs_;
    int corePort_ = 0;
    net::Socket fd_ = net::kNoSocket;
    std::uint32_t xid_ = 0;
    std::uint32_t connectXid_ = 0;  // xid_ when the connection was made: later ones are its calls
    std::int32_t clientId_;
    std::vector<Module> modules_;
    std::map<std::string, Link> links_;   // by device, on this connection
    std::set<std::pair<int, int>> held_;  // (module, unit index) the caller opened and has not closed
    std::map<QueueKey, std::deque<std::string>> kept_;
    bool identifying_ = false;
};

}  // namespace ri1100
