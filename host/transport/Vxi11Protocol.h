// The VXI-11 core channel (program DEVICE_CORE 0x0607AF version 1) and the portmapper's GETPORT
// (program 100000 version 2, RFC 1833), as a client encodes their arguments and decodes their results.
// Pure functions, no I/O; the records around them are OncRpc.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ri1100::vxi11 {

constexpr std::uint32_t kPortmapperProgram = 100000;
constexpr std::uint32_t kPortmapperVersion = 2;
constexpr std::uint32_t kGetPort = 3;
constexpr std::uint32_t kProtocolTcp = 6;
constexpr int kPortmapperPort = 111;

constexpr std::uint32_t kCoreProgram = 0x0607AF;
constexpr std::uint32_t kCoreVersion = 1;
enum Procedure : std::uint32_t {
    kCreateLink = 10,
    kDeviceWrite = 11,
    kDeviceRead = 12,
    kDeviceReadStb = 13,
    kDeviceClear = 15,
    kDestroyLink = 23,
};
const char* ProcedureName(std::uint32_t procedure);

// Device_Flags.
constexpr std::int32_t kFlagWaitLock = 1;
constexpr std::int32_t kFlagEnd = 8;
constexpr std::int32_t kFlagTermCharSet = 128;
// device_read's reason bits.
constexpr std::int32_t kReasonRequestCount = 1;
constexpr std::int32_t kReasonTermChar = 2;
constexpr std::int32_t kReasonEnd = 4;
// Device_ErrorCode values the client acts on.
constexpr std::int32_t kNoError = 0;
constexpr std::int32_t kInvalidLink = 4;
constexpr std::int32_t kIoTimeout = 15;
// The status byte's message-available bit.
constexpr std::uint32_t kMessageAvailable = 0x10;

// "I/O error" for 17; "unknown error" for a code VXI-11 does not define.
const char* ErrorText(std::int32_t error);

// Largest data a device_read reply may carry here (its record is bounded by rpc::kMaxRecord).
constexpr std::size_t kMaxReadData = 1024 * 1024 - 64;

// --- Arguments ---
// mapping {prog, vers, prot, port 0}
std::string EncodeGetPort(std::uint32_t program, std::uint32_t version, std::uint32_t protocol);
// Create_LinkParms
std::string EncodeCreateLink(std::int32_t clientId, bool lockDevice, std::uint32_t lockTimeoutMs,
                             std::string_view device);
// Device_WriteParms
std::string EncodeDeviceWrite(std::int32_t link, std::uint32_t ioTimeoutMs, std::uint32_t lockTimeoutMs,
                              std::int32_t flags, std::string_view data);
// Device_ReadParms
std::string EncodeDeviceRead(std::int32_t link, std::uint32_t requestSize, std::uint32_t ioTimeoutMs,
                             std::uint32_t lockTimeoutMs, std::int32_t flags, char termChar);
// Device_GenericParms (device_readstb, device_clear)
std::string EncodeGeneric(std::int32_t link, std::int32_t flags, std::uint32_t lockTimeoutMs,
                          std::uint32_t ioTimeoutMs);
// Device_Link (destroy_link)
std::string EncodeLink(std::int32_t link);

// --- Results: each false with the reason when the bytes do not decode (too short, left over, out of bounds) ---
struct CreateLinkResult {
    std::int32_t error = 0;
    std::int32_t link = 0;
    std::uint32_t abortPort = 0;
    std::uint32_t maxRecvSize = 0;
};
struct WriteResult {
    std::int32_t error = 0;
    std::uint32_t size = 0;
};
struct ReadResult {
    std::int32_t error = 0;
    std::int32_t reason = 0;
    std::string data;
};
struct ReadStbResult {
    std::int32_t error = 0;
    std::uint32_t statusByte = 0;
};
bool DecodeGetPort(std::string_view results, std::uint32_t& port, std::string& error);
bool DecodeCreateLink(std::string_view results, CreateLinkResult& result, std::string& error);
bool DecodeDeviceWrite(std::string_view results, WriteResult& result, std::string& error);
bool DecodeDeviceRead(std::string_view results, ReadResult& result, std::string& error);
bool DecodeReadStb(std::string_view results, ReadStbResult& result, std::string& error);
// Device_Error (device_clear, destroy_link)
bool DecodeDeviceError(std::string_view results, std::int32_t& deviceError, std::string& error);

}  // namespace ri1100::vxi11
