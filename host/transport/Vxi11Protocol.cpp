// VXI-11 core channel and portmapper GETPORT: arguments and results in XDR.
#include "host/transport/Vxi11Protocol.h"

#include "host/transport/OncRpc.h"

namespace ri1100::vxi11 {
namespace {

// Builds the XDR arguments of portmapper and VXI-11 core calls and takes their results apart,
// without any I/O. Each encoder appends its fields to a writer in the order the call prescribes.
// The decoders read fields in wire order, stop at the first that fails and let Finish settle the
// outcome. True from a decoder means only that the bytes were well formed: the device's own error
// code is passed on unjudged, so the caller still has to look at it.
struct ErrorName {
    std::int32_t code;
    const char* text;
};
constexpr ErrorName kErrors[] = {
    {0, "no error"},
    {1, "syntax error"},
    {3, "device not accessible"},
    {4, "invalid link identifier"},
    {5, "parameter error"},
    {6, "channel not established"},
    {8, "operation not supported"},
    {9, "out of resources"},
    {11, "device locked by another link"},
    {12, "no lock held by this link"},
    {15, "I/O timeout"},
    {17, "I/O error"},
    {21, "invalid address"},
    {23, "abort"},
    {29, "channel already established"},
};

// The check for left-over bytes runs only when every field was read, so the reason reported is
// that of the first failure. On success the error text is left untouched.
bool Finish(rpc::XdrReader& in, bool ok, const char* what, std::string& error) {
    if (ok) ok = in.End(what);
    if (!ok) error = in.Error();
    return ok;
}

}  // namespace

const char* ProcedureName(std::uint32_t procedure) {
    switch (procedure) {
    case kCreateLink:
        return "create_link";
    case kDeviceWrite:
        return "device_write";
    case kDeviceRead:
        return "device_read";
    case kDeviceReadStb:
        return "device_readstb";
    case kDeviceClear:
        return "device_clear";
    case kDestroyLink:
        return "destroy_link";
    // An unlisted number still gets a usable word, so callers never have to handle null.
    default:
        return "call";
    }
}

const char* ErrorText(std::int32_t error) {
    for (const ErrorName& name : kErrors) {
        if (name.code == error) return name.text;
    }
    // Codes missing from the table, such as 2, end up here.
    return "unknown error";
}

std::string EncodeGetPort(std::uint32_t program, std::uint32_t version, std::uint32_t protocol) {
    rpc::XdrWriter out;
    out.U32(program);
    out.U32(version);
    out.U32(protocol);
    out.U32(0);  // port: ignored in a question
    return out.Bytes();
}

std::string EncodeCreateLink(std::int32_t clientId, bool lockDevice, std::uint32_t lockTimeoutMs,
                             std::string_view device) {
    rpc::XdrWriter out;
    out.I32(clientId);
    out.Bool(lockDevice);
    out.U32(lockTimeoutMs);
    // XDR encodes a string just like variable-length opaque data: a length, the bytes, then
    // padding to a multiple of four.
    out.Opaque(device);
    return out.Bytes();
}

std::string EncodeDeviceWrite(std::int32_t link, std::uint32_t ioTimeoutMs, std::uint32_t lockTimeoutMs,
                              std::int32_t flags, std::string_view data) {
    rpc::XdrWriter out;
    out.I32(link);
    out.U32(ioTimeoutMs);
    out.U32(lockTimeoutMs);
    out.I32(flags);
    out.Opaque(data);
    return out.Bytes();
}

std::string EncodeDeviceRead(std::int32_t link, std::uint32_t requestSize, std::uint32_t ioTimeoutMs,
                             std::uint32_t lockTimeoutMs, std::int32_t flags, char termChar) {
    rpc::XdrWriter out;
    out.I32(link);
    out.U32(requestSize);
    out.U32(ioTimeoutMs);
    out.U32(lockTimeoutMs);
    out.I32(flags);
    // Going through unsigned char keeps a character above 127 positive where char is signed: 0xFF
    // is sent as 255, not -1.
    out.I32(static_cast<unsigned char>(termChar));  // an XDR char is a 4-byte integer
    return out.Bytes();
}

std::string EncodeGeneric(std::int32_t link, std::int32_t flags, std::uint32_t lockTimeoutMs,
                          std::uint32_t ioTimeoutMs) {
    rpc::XdrWriter out;
    out.I32(link);
    // The order differs from the read and write arguments: here the flags come first and the lock
    // time-out precedes the I/O time-out. All are four bytes wide, so a swap would still encode
    // without complaint.
    out.I32(flags);
    out.U32(lockTimeoutMs);
    out.U32(ioTimeoutMs);
    return out.Bytes();
}

std::string EncodeLink(std::int32_t link) {
    rpc::XdrWriter out;
    out.I32(link);
    return out.Bytes();
}

bool DecodeGetPort(std::string_view results, std::uint32_t& port, std::string& error) {
    rpc::XdrReader in(results);
    bool ok = in.U32(port, "port");
    // The port travels as a 32-bit number, so 65536 can arrive and is refused here. Zero passes:
    // it is the portmapper's answer for a program that is not registered, and the caller has to
    // deal with it.
    if (ok && port > 65535) {
        error = "port " + std::to_string(port) + " outside 0..65535";
        return false;
    }
    return Finish(in, ok, "port", error);
}

bool DecodeCreateLink(std::string_view results, CreateLinkResult& result, std::string& error) {
    rpc::XdrReader in(results);
    // The && chain fixes the reading order and stops at the first failure, so after false the
    // result may be partly filled.
    const bool ok = in.I32(result.error, "error code") && in.I32(result.link, "link id") &&
                    in.U32(result.abortPort, "abort port") && in.U32(result.maxRecvSize, "maxRecvSize");
    if (ok && result.abortPort > 65535) {
        error = "abort port " + std::to_string(result.abortPort) + " outside 0..65535";
        return false;
    }
    return Finish(in, ok, "maxRecvSize", error);
}

bool DecodeDeviceWrite(std::string_view results, WriteResult& result, std::string& error) {
    rpc::XdrReader in(results);
    // The size is handed over as received; comparing it with the length sent is up to the caller.
    const bool ok = in.I32(result.error, "error code") && in.U32(result.size, "size");
    return Finish(in, ok, "size", error);
}

bool DecodeDeviceRead(std::string_view results, ReadResult& result, std::string& error) {
    rpc::XdrReader in(results);
    // The limit bounds the data length a reply may claim; a longer one fails the decoding.
    const bool ok = in.I32(result.error, "error code") && in.I32(result.reason, "reason") &&
                    in.Opaque(result.data, kMaxReadData, "data");
    return Finish(in, ok, "data", error);
}

bool DecodeReadStb(std::string_view results, ReadStbResult& result, std::string& error) {
    rpc::XdrReader in(results);
    const bool ok = in.I32(result.error, "error code") && in.U32(result.statusByte, "status byte");
    // The byte occupies four bytes on the wire, so a value such as 256 is possible there and is
    // refused.
    if (ok && result.statusByte > 255) {
        error = "status byte " + std::to_string(result.statusByte) + " outside 0..255";
        return false;
    }
    return Finish(in, ok, "status byte", error);
}

// Serves replies that hold nothing but an error code; a reply carrying code 4 still returns true,
// with 4 in deviceError.
bool DecodeDeviceError(std::string_view results, std::int32_t& deviceError, std::string& error) {
    rpc::XdrReader in(results);
    const bool ok = in.I32(deviceError, "error code");
    return Finish(in, ok, "error code", error);
}

}  // namespace ri1100::vxi11
