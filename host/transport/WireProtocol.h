// The gateway wire protocol (documented in docs/wire-protocol.md): length-prefixed binary frames over TCP,
// one response frame for every request frame.
//
// Frame: u32 payload length (big-endian, 1 .. kMaxPayload), then the payload: u8 message type, then the
// type's fields in order. Field encodings: u8; u32 big-endian; string = u32 length + that many bytes
// (any bytes, zero bytes included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/transport/Socket.h"
#include "host/transport/Transport.h"

namespace ri1100::wire {

constexpr std::uint32_t kMaxPayload = 64 * 1024;
constexpr std::uint32_t kMaxModules = 64;
// Largest block a READBLOCK may ask for (it must fit a BLOCK frame).
constexpr std::uint32_t kMaxBlock = kMaxPayload - 16;
// The protocol this side speaks. 1: the first six requests; 2 adds HELLO and WRITETAKE.
constexpr std::uint32_t kProtocolVersion = 2;

enum class Type : std::uint8_t {
    // Requests
    List = 0x01,       // -
    Open = 0x02,       // u32 module, string unit
    Close = 0x03,      // u32 module, string unit
    Write = 0x04,      // u32 module, string unit, string line
    ReadLine = 0x05,   // u32 module, string unit, u32 waitMs
    ReadBlock = 0x06,  // u32 module, string unit, u32 maxBytes, u32 waitMs
    Hello = 0x07,      // u32 version (protocol 2)
    WriteTake = 0x08,  // u32 module, string unit, string line (protocol 2)
    // Responses
    Modules = 0x81,  // u32 count, count x (string product number, string module info)
    Result = 0x82,   // u8 ok (0 or 1)
    Line = 0x83,     // u8 present (0 or 1), string line ("" when absent)
    Block = 0x84,    // string bytes ("" when none)
    Version = 0x85,  // u32 version
    Written = 0x86,  // u8 ok, u8 present, string line ("" when absent)
    Error = 0xFF,    // string text: the request was malformed; the server closes the connection
};

bool IsRequest(Type type);
// The response type a request is answered with (Error aside).
Type ResponseTypeFor(Type request);
const char* TypeName(Type type);

// One message of any type; only the fields of its type are encoded.
struct Message {
    Type type = Type::List;
    std::uint32_t module = 0;
    std::string unit;
    std::string text;  // Write: line; Line: line; Block: bytes; Error: text
    std::uint32_t maxBytes = 0;
    std::uint32_t waitMs = 0;
    bool flag = false;          // Result: ok; Line: present; Written: ok
    bool present = false;       // Written: a line follows
    std::uint32_t version = 0;  // Hello, Version
    std::vector<ModuleIdentity> modules;
};

// The whole frame (length prefix included). Throws std::length_error when the payload would exceed
// kMaxPayload (or a module list kMaxModules).
std::string EncodeFrame(const Message& message);

// Reads the payload of a frame; false with a reason for an unknown type, a field running past the end,
// a flag other than 0 or 1, a count above its bound or bytes left over.
bool DecodePayload(std::string_view payload, Message& message, std::string& error);

enum class FrameStatus { Complete, NeedMore, Oversize, Empty };
// Looks at the start of a byte stream: Complete when a whole frame is there (payloadSize and the frame's
// total size are set), NeedMore when more bytes are needed, Oversize / Empty for a length prefix above
// kMaxPayload or of zero.
FrameStatus PeekFrame(std::string_view bytes, std::uint32_t& payloadSize);

// --- Blocking frame I/O on a connected stream socket, with deadlines ---
enum class IoStatus { Ok, Closed, TimedOut, Oversize, Failed };
const char* IoStatusText(IoStatus status);

// Sends all bytes within timeoutMs. Never raises SIGPIPE.
IoStatus SendAll(net::Socket fd, std::string_view bytes, int timeoutMs, std::string& error);
// Receives one frame's payload. firstByteTimeoutMs bounds the wait for the frame to begin (-1: no bound),
// timeoutMs the rest of the frame. An oversize or zero length prefix is refused before anything is
// allocated.
IoStatus ReceiveFrame(net::Socket fd, int firstByteTimeoutMs, int timeoutMs, std::string& payload, std::string& error);

}  // namespace ri1100::wire
