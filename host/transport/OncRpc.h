// ONC RPC version 2 as a client over TCP speaks it: XDR encoding (RFC 4506), call and reply messages
// (RFC 5531) and the record marking of a byte stream (RFC 5531 section 11). Small and bounded: a record
// is at most kMaxRecord bytes whatever its fragments claim, and every socket wait has a deadline.
//
// Record marking: each fragment is a 4-byte big-endian header, the top bit set on the last fragment of a
// record, the other 31 bits the fragment's length, then that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/transport/Socket.h"

namespace ri1100::rpc {

// Largest record sent or accepted.
constexpr std::size_t kMaxRecord = 1024 * 1024;
constexpr std::uint32_t kLastFragment = 0x80000000u;

// XDR: every item a multiple of four bytes, big-endian.
class XdrWriter {
public:
    void U32(std::uint32_t value);
    void I32(std::int32_t value) { U32(static_cast<std::uint32_t>(value)); }
    void Bool(bool value) { U32(value ? 1 : 0); }
    // Variable-length opaque data and strings: u32 length, the bytes, zero bytes up to a multiple of four.
    void Opaque(std::string_view bytes);
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

class XdrReader {
public:
    explicit XdrReader(std::string_view bytes) : bytes_(bytes) {}
    // Each false with Error() naming `what` when the bytes run out or the item is out of bounds.
    bool U32(std::uint32_t& value, const char* what);
    bool I32(std::int32_t& value, const char* what);
    bool Bool(bool& value, const char* what);
    // At most maxSize bytes; the padding is skipped.
    bool Opaque(std::string& value, std::size_t maxSize, const char* what);
    // Nothing may follow the last item.
    bool End(const char* what);
    std::string_view Rest() const { return bytes_; }
    const std::string& Error() const { return error_; }

private:
    bool Fail(std::string error);
    std::string_view bytes_;
    std::string error_;
};

// The record as fragments of at most maxFragment bytes each (the last one marked).
std::string MarkRecord(std::string_view record, std::size_t maxFragment = 0x7FFFFFFF);

enum class RecordStatus { Complete, NeedMore, Oversize };

// Assembles one record from a stream, its bytes given piece by piece, as ReceiveRecord reads them: Need()
// says how many bytes the next step takes (the rest of a fragment header, or of a fragment), Take() is
// given at most that many. A header that would take the record past maxRecord is Oversize (with error)
// before anything of its fragment is kept.
class RecordAssembler {
public:
    explicit RecordAssembler(std::size_t maxRecord) : maxRecord_(maxRecord) {}
    std::size_t Need() const { return inHeader_ ? 4 - headerBytes_ : fragmentLeft_; }
    RecordStatus Take(std::string_view bytes, std::string& error);
    // The record, whole once Take() said Complete.
    std::string& Record() { return record_; }

private:
    std::size_t maxRecord_;
    std::uint32_t header_ = 0;  // the header's bytes so far, big-endian
    std::size_t headerBytes_ = 0;
    bool inHeader_ = true;
    bool last_ = false;
    std::size_t fragmentLeft_ = 0;
    std::string record_;
};

// Takes the first whole record from the start of a byte stream (through RecordAssembler): its bytes, and
// how many stream bytes it used. Oversize (with error) when its fragments add up past maxRecord.
RecordStatus CutRecord(std::string_view stream, std::size_t maxRecord, std::string& record, std::size_t& used,
                       std::string& error);

// --- Record I/O on a connected stream socket ---
enum class IoStatus { Ok, Closed, TimedOut, Oversize, Failed };
// Sends a record (one fragment) within timeoutMs.
IoStatus SendRecord(net::Socket fd, std::string_view record, int timeoutMs, std::string& error);
// Receives one record: waits up to firstByteTimeoutMs for it to begin, then timeoutMs for the rest (a
// negative time-out is 0). A fragment header that would take the record past maxRecord is refused before
// anything is allocated.
IoStatus ReceiveRecord(net::Socket fd, int firstByteTimeoutMs, int timeoutMs, std::size_t maxRecord,
                       std::string& record, std::string& error);

// --- Calls and replies (credentials and verifier AUTH_NONE) ---
constexpr std::uint32_t kRpcVersion = 2;
std::string EncodeCall(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                       std::string_view arguments);
// The transaction id of a reply message (msg_type REPLY); nothing for anything else.
std::optional<std::uint32_t> ReplyXid(std::string_view record);
// Reads the reply to call xid: true with results (the procedure's result bytes); false with the reason
// (another call's reply, a refused call, an accept status other than SUCCESS, a malformed message).
bool DecodeReply(std::string_view record, std::uint32_t xid, std::string_view& results, std::string& error);

}  // namespace ri1100::rpc
