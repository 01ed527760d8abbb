// Fuzzes the VXI-11 server's decoding: the first byte picks the program served (bit 0: the portmapper),
// the rest is a client's stream, put back into records and answered one by one without sockets. Every
// answer must be a reply to its call's transaction id. Reads and locks never wait.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/Stack.h"
#include "sim/Vxi11Rpc.h"
#include "sim/Vxi11Server.h"

namespace {

std::uint32_t WordAt(const std::string& bytes, std::size_t offset) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool portmapper = (data[0] & 1) != 0;
    // A stack and server of their own per input, so that an input's links and locks do not reach the next.
    ri1100::sim::Stack stack{std::vector<ri1100::ModuleIdentity>{{"G9999A", "XX00000001 B.01.00"}}};
    ri1100::sim::Vxi11Server server(stack);
    server.SetMaxWaitMs(0);
    ri1100::sim::rpc::RecordAssembler assembler;
    assembler.Feed(reinterpret_cast<const char*>(data + 1), size - 1);
    while (assembler.HasRecord()) {
        const std::string record = assembler.TakeRecord();
        const auto reply = server.AnswerRecord(record, portmapper);
        if (!reply) continue;
        // xid, REPLY, and a reply status; never more than a record may hold.
        if (reply->size() < 12 || record.size() < 4 || WordAt(*reply, 0) != WordAt(record, 0) ||
            WordAt(*reply, 4) != 1 || reply->size() > ri1100::sim::rpc::kMaxRecordBytes)
            std::abort();
    }
    return 0;
}
