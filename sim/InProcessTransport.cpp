// The transport to the built-in simulated stack.
#include "sim/InProcessTransport.h"

#include <cstring>

#include "host/Exceptions.h"

namespace ri1100::sim {

// Turns calls of the transport interface into direct calls on the simulated stack, each run as a
// lambda inside Exchange. Exchange hands back whatever the lambda returns, nothing included, and
// converts only ConnectionDropped into the communications exception; other exceptions pass through
// unchanged. The wait arguments of the two read methods are ignored, so an absent line or block is
// reported at once.
template <typename Call>
auto InProcessTransport::Exchange(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const ConnectionDropped& e) {
        ThrowCCommunicationsException(kTransportFailure, std::string("Built-in simulator: ") + e.what() + ".");
    }
}

std::vector<ModuleIdentity> InProcessTransport::ListModules() {
    return Exchange([&] { return stack_.ListModules(); });
}

bool InProcessTransport::OpenUnit(int module, const std::string& unit) {
    return Exchange([&] { return stack_.Open(module, unit); });
}

void InProcessTransport::CloseUnit(int module, const std::string& unit) {
    Exchange([&] { stack_.Close(module, unit); });
}

bool InProcessTransport::WriteLine(int module, const std::string& unit, const std::string& line) {
    return Exchange([&] { return stack_.Write(module, unit, line); });
}

std::optional<std::string> InProcessTransport::ReadLine(int module, const std::string& unit, int) {
    return Exchange([&] { return stack_.ReadLine(module, unit); });
}

std::size_t InProcessTransport::ReadBlock(int module, const std::string& unit, unsigned char* buffer, std::size_t size,
                                          int) {
    // Returning before the stack is asked leaves a waiting block queued.
    if (buffer == nullptr || size == 0) return 0;
    auto block = Exchange([&] { return stack_.ReadBlock(module, unit, size); });
    if (!block) return 0;
    // Fits the caller's buffer only because size was passed to the stack as the limit.
    std::memcpy(buffer, block->data(), block->size());
    return block->size();
}

void RegisterBuiltInSimulator() {
    RegisterSimulatorTransport([] { return std::make_unique<InProcessTransport>(BuiltInStack()); });
}

}  // namespace ri1100::sim
