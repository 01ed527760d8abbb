// Fuzzes what the VXI-11 client reads from a gateway: a byte stream is cut into records by their fragment
// headers, each record read as a reply (to the call its own transaction id names), and its results
// decoded as every procedure's results. Whatever decodes must say what it decoded within its bounds.
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/transport/OncRpc.h"
#include "host/transport/Vxi11Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ri1100;
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    for (;;) {
        std::string record, error;
        std::size_t used = 0;
        const rpc::RecordStatus status = rpc::CutRecord(stream, rpc::kMaxRecord, record, used, error);
        if (status == rpc::RecordStatus::Oversize && error.empty()) std::abort();
        if (status != rpc::RecordStatus::Complete) return 0;
        if (used == 0 || used > stream.size() || record.size() > rpc::kMaxRecord) std::abort();
        stream.remove_prefix(used);

        rpc::XdrReader head(record);
        std::uint32_t xid = 0;
        head.U32(xid, "transaction id");
        std::string_view results;
        if (!rpc::DecodeReply(record, xid, results, error)) {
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
