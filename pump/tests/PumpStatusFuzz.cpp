// Feeds arbitrary bytes to the pump's and the oven's status reply readers: neither may read outside the
// reply or do anything undefined, whatever a module sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oven/OvenProtocol.h"
#include "pump/PumpProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const auto pumpStatus = ri1100::pump::ParseStatusReply(reply, size % 2 == 0);
    const auto ovenStatus = ri1100::oven::ParseStatusReply(reply);
    (void)ri1100::pump::PumpStateFromReply(reply);
    // Touch the results so nothing is optimised away.
    volatile float sink = pumpStatus.pressureBar.value_or(0.0f) +
                          (ovenStatus.temperatures ? ovenStatus.temperatures->leftC : 0.0f) +
                          static_cast<float>(ovenStatus.notReadyWord.value_or(0));
    (void)sink;
    return 0;
}
