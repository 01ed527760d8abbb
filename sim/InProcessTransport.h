// The transport to the built-in simulator: the process's own simulated stack, no sockets, no threads.
// Reads never wait: the stack is advanced to the process clock's now and what is there is returned, so on a
// virtual clock the drivers' waits drive the simulation.
#pragma once

#include "host/transport/Transport.h"
#include "sim/Stack.h"

namespace ri1100::sim {

class InProcessTransport : public Transport {
public:
    explicit InProcessTransport(Stack& stack) : stack_(stack) {}

    std::string Describe() const override { return "built-in simulator"; }
    bool IsSimulator() const override { return true; }
    std::vector<ModuleIdentity> ListModules() override;
    bool OpenUnit(int module, const std::string& unit) override;
    void CloseUnit(int module, const std::string& unit) override;
    bool WriteLine(int module, const std::string& unit, const std::string& line) override;
    std::optional<std::string> ReadLine(int module, const std::string& unit, int waitMs) override;
    std::size_t ReadBlock(int module, const std::string& unit, unsigned char* buffer, std::size_t size,
                          int waitMs) override;
    void SetTimeout(int) override {}

private:
    // A connection dropped by an injected fault fails the call that met it, as a communications failure;
    // like the TCP transport, which connects again, the next call reaches the stack as before.
    template <typename Call>
    auto Exchange(Call&& call) -> decltype(call());

    Stack& stack_;
};

// Registers the built-in stack as the transport behind the address "sim" (and interfaces whose gateway
// setting is "sim").
void RegisterBuiltInSimulator();

}  // namespace ri1100::sim
