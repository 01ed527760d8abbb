// Feeds arbitrary bytes to the UV detector's status reply reader: it may not read outside the reply or do
// anything undefined, whatever the module sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "detectors/UVDetectorProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const auto status = ri1100::detectors::ParseStatusReply(reply);
    // Touch the result so nothing is optimised away.
    volatile int sink = status ? status->notReadyWord ^ (status->lampOn ? 1 : 0) : -1;
    (void)sink;
    return 0;
}
