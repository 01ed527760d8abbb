// The transport to the built-in simulated stack.
#include "sim/InProcessTransport.h"

#include <cstring>

#include "host/Exceptions.h"

namespace ri1100::sim {

void InProcessTransport::CheckConnected() const {
    if (dropped_) ThrowCCommunicationsException(kTransportFailure, "Built-in simulator: the connection was dropped.");
}

void InProcessTransport::Dropped(const ConnectionDropped& reason) {
    dropped_ = true;
    ThrowCCommunicationsException(kTransportFailure, std::string("Built-in simulator: ") + reason.what() + ".");
}

std::vector<ModuleIdentity> InProcessTransport::ListModules() {
    CheckConnected();
    return stack_.ListModules();
}

bool InProcessTransport::OpenUnit(int module, const std::string& unit) {
    CheckConnected();
    return stack_.Open(module, unit);
}

void InProcessTransport::CloseUnit(int module, const std::string& unit) {
    CheckConnected();
    stack_.Close(module, unit);
}

bool InProcessTransport::WriteLine(int module, const std::string& unit, const std::string& line) {
    CheckConnected();
    try {
        return stack_.Write(module, unit, line);
    } catch (const ConnectionDropped& e) {
        Dropped(e);
    }
}

std::optional<std::string> InProcessTransport::ReadLine(int module, const std::string& unit, int) {
    CheckConnected();
    return stack_.ReadLine(module, unit);
}

std::size_t InProcessTransport::ReadBlock(int module, const std::string& unit, unsigned char* buffer, std::size_t size,
                                          int) {
    CheckConnected();
    if (buffer == nullptr || size == 0) return 0;
    auto block = stack_.ReadBlock(module, unit, size);
    if (!block) return 0;
    std::memcpy(buffer, block->data(), block->size());
    return block->size();
}

void RegisterBuiltInSimulator() {
    RegisterSimulatorTransport([] { return std::make_unique<InProcessTransport>(BuiltInStack()); });
}

}  // namespace ri1100::sim
