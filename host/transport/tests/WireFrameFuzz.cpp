// Fuzzes the gateway frame reader: a byte stream is cut into frames by their length prefix and each
// payload decoded; what decodes must encode back to the same bytes.
#include <cstdlib>
#include <string_view>

#include "host/transport/WireProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    for (;;) {
        std::uint32_t payloadSize = 0;
        if (ri1100::wire::PeekFrame(stream, payloadSize) != ri1100::wire::FrameStatus::Complete) return 0;
        std::string_view frame = stream.substr(0, 4 + payloadSize);
        ri1100::wire::Message message;
        std::string error;
        if (ri1100::wire::DecodePayload(frame.substr(4), message, error)) {
            if (ri1100::wire::EncodeFrame(message) != frame) std::abort();
        } else if (error.empty()) {
            std::abort();
        }
        stream.remove_prefix(frame.size());
    }
}
