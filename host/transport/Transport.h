// The link between the instrument communications classes and whatever serves the modules: the built-in
// simulator in this process, or a gateway over TCP (lc1100 simulate, or a bridge to real modules).
//
// A transport reaches a stack of modules, each with named units ("IN", "LI", "RD", "EV"). Lines are
// exchanged whole; raw blocks travel as bytes (they contain zero bytes). A connection failure (peer
// closed, stalled past the time-out, oversize or malformed frame) throws CCommunicationsException* with
// code kTransportFailure and a readable text naming the address; "nothing waiting" is not a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ri1100 {

constexpr int kTransportFailure = -2;

struct ModuleIdentity {
    std::string productNumber;  // "G1311A"
    std::string moduleInfo;     // free text: serial number, firmware
};

class Transport {
public:
    virtual ~Transport() = default;
    // What this is connected to, for the operator: "built-in simulator", "tcp://127.0.0.1:5025".
    virtual std::string Describe() const = 0;
    virtual bool IsSimulator() const = 0;
    // The modules of the stack, in the order the instrument reports them.
    virtual std::vector<ModuleIdentity> ListModules() = 0;
    // Opens (or re-opens) a unit of module `index`; false when the module or unit does not exist.
    virtual bool OpenUnit(int module, const std::string& unit) = 0;
    virtual void CloseUnit(int module, const std::string& unit) = 0;
    // Writes one line (without terminator) to a unit; false when the unit is not open.
    virtual bool WriteLine(int module, const std::string& unit, const std::string& line) = 0;
    // Takes the next line waiting on a unit. waitMs 0: only what is already there.
    virtual std::optional<std::string> ReadLine(int module, const std::string& unit, int waitMs) = 0;
    // Takes the next block waiting on a unit into buffer (at most size bytes); 0 when none.
    virtual std::size_t ReadBlock(int module, const std::string& unit, unsigned char* buffer, std::size_t size,
                                  int waitMs) = 0;
    // Time-out for every exchange with the peer, milliseconds.
    virtual void SetTimeout(int timeoutMs) = 0;
};

// Makes the transport for an address. Accepted forms:
//   "sim"                 the built-in simulator
//   "tcp://HOST:PORT"     a gateway over TCP
//   "vxi11://HOST[:PORT]/DEVICE"  a VXI-11 gateway (docs/vxi11.md), its settings those of the interface
//                         that begins DEVICE ("hpib7" of "hpib7,22")
//   "<interface>,<addr>"  e.g. "hpib7,22": the interface ("hpib7") is looked up in the setting
//                         "Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\<interface>" (default "sim"),
//                         which holds one of the three forms above; a VXI-11 one may leave out the device,
//                         which the interface's Device Template then makes from the address.
// Throws CCommunicationsException* (kTransportFailure) for an unknown or malformed address, naming the
// address and the accepted forms, and for a VXI-11 setting that is wrong, naming the setting.
std::unique_ptr<Transport> MakeTransport(const std::string& address);
// The same, with the time-out for reaching a gateway (and for every later exchange), milliseconds.
std::unique_ptr<Transport> MakeTransport(const std::string& address, int timeoutMs);

// The built-in simulator registers its factory here (ri1100::sim::RegisterBuiltInSimulator()).
using TransportFactory = std::function<std::unique_ptr<Transport>()>;
void RegisterSimulatorTransport(TransportFactory factory);

}  // namespace ri1100
