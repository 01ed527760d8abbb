// Fuzzes what the VXI-11 client reads from a gateway the way the transport reads it: the byte stream is
// assembled into records by RecordAssembler (as ReceiveRecord does, in pieces of the sizes the first byte
// picks), each record's transaction id taken as a call's does (ReplyXid), the record read as the reply
// to that call, and its results decoded as every procedure's results. Whatever decodes must say what it
// decoded within its bounds.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/transport/OncRpc.h"
#include "host/transport/Vxi11Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ri1100;
    if (size == 0) return 0;
    // 0: each piece what the assembler asks for (the socket reads); else pieces of at most that many bytes.
    const std::size_t pieceSize = data[0] % 8;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    for (;;) {
        rpc::RecordAssembler assembler(rpc::kMaxRecord);
        std::string error;
        rpc::RecordStatus status = rpc::RecordStatus::NeedMore;
        while (status == rpc::RecordStatus::NeedMore && !stream.empty()) {
            const std::size_t need = assembler.Need();
            if (need == 0) std::abort();
            std::size_t piece = pieceSize == 0 ? need : std::min(need, pieceSize);
            piece = std::min(piece, stream.size());
            status = assembler.Take(stream.substr(0, piece), error);
            stream.remove_prefix(piece);
        }
        if (status == rpc::RecordStatus::Oversize && error.empty()) std::abort();
        if (status != rpc::RecordStatus::Complete) return 0;
        const std::string record = assembler.Record();
        if (record.size() > rpc::kMaxRecord) std::abort();

        const auto xid = rpc::ReplyXid(record);
        std::string_view results;
        if (!xid) {
            if (rpc::DecodeReply(record, 0, results, error)) std::abort();  // not a reply: never one
            continue;
        }
        if (rpc::DecodeReply(record, *xid + 1, results, error)) std::abort();  // another call's reply
        if (!rpc::DecodeReply(record, *xid, results, error)) {
            if (error.empty()) std::abort();
            continue;
        }
        if (results.size() > record.size()) std::abort();
        vxi11::CreateLinkResult link;
        vxi11::WriteResult written;
        vxi11::ReadResult read;
        vxi11::ReadStbResult statusByte;
        std::uint32_t port = 0;
        std::int32_t deviceError = 0;
        if (vxi11::DecodeCreateLink(results, link, error) && link.abortPort > 65535) std::abort();
        vxi11::DecodeDeviceWrite(results, written, error);
        if (vxi11::DecodeDeviceRead(results, read, error) && read.data.size() + 12 > results.size()) std::abort();
        if (vxi11::DecodeReadStb(results, statusByte, error) && statusByte.statusByte > 255) std::abort();
        if (vxi11::DecodeGetPort(results, port, error) && port > 65535) std::abort();
        vxi11::DecodeDeviceError(results, deviceError, error);
    }
}
