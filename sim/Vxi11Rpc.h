// The simulator's side of ONC RPC version 2 over TCP: XDR encoding and decoding (RFC 4506), record marking
// (RFC 5531 section 11), call headers and the replies a server gives. Pure functions and small value types,
// no I/O, so the server's decoding is tested and fuzzed without sockets. Shared with nothing on the client
// side: the library's VXI-11 transport has its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace ri1100::sim::rpc {

// Records longer than this (all fragments together) end the connection that sends them.
inline constexpr std::size_t kMaxRecordBytes = 1u << 20;
// A record mark: the top bit flags the last fragment, the other 31 bits give the fragment's length.
inline constexpr std::uint32_t kLastFragment = 0x80000000u;

// Appends XDR items to a byte string: every item a multiple of four bytes, big-endian.
class XdrWriter {
public:
    void U32(std::uint32_t value);
    void I32(std::int32_t value) { U32(static_cast<std::uint32_t>(value)); }
    void Bool(bool value) { U32(value ? 1 : 0); }
    // Variable-length opaque data or a string: the length, the bytes, zero padding to four.
    void Opaque(std::string_view bytes);
    const std::string& Bytes() const { return bytes_; }
    std::string Take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

// Reads XDR items from a byte string; every call is false (and leaves the output alone) when the item does
// not fit in what is left or is malformed (a bool other than 0 or 1, an opaque longer than its bound).
class XdrReader {
public:
    explicit XdrReader(std::string_view bytes) : bytes_(bytes) {}
    bool U32(std::uint32_t& value);
    bool I32(std::int32_t& value);
    bool Bool(bool& value);
    bool Opaque(std::string& value, std::uint32_t maxBytes = 0xFFFFFFFFu);
    // Skips an opaque item of at most maxBytes.
    bool SkipOpaque(std::uint32_t maxBytes);
    std::size_t Remaining() const { return bytes_.size() - position_; }
    bool AtEnd() const { return Remaining() == 0; }

private:
    std::string_view bytes_;
    std::size_t position_ = 0;
};

// Puts the bytes of a stream back into records: Feed what arrived, take the records that are whole.
class RecordAssembler {
public:
    explicit RecordAssembler(std::size_t maxRecordBytes = kMaxRecordBytes) : maxRecordBytes_(maxRecordBytes) {}
    // False once a record claims more than the bound (the stream is then not read further).
    bool Feed(const char* data, std::size_t size);
    bool HasRecord() const { return !records_.empty(); }
    std::string TakeRecord();
    // Part of a record has come (a mark or fragment bytes) and the rest has not.
    bool InRecord() const { return !pending_.empty() || !record_.empty() || inFragment_ || fragmentsSeen_; }
    bool Overflowed() const { return overflowed_; }

private:
    std::size_t maxRecordBytes_;
    std::string pending_;  // bytes of a record mark not yet complete
    std::string record_;   // the record so far
    std::uint32_t fragmentLeft_ = 0;
    bool inFragment_ = false;
    bool lastFragment_ = false;
    bool fragmentsSeen_ = false;
    bool overflowed_ = false;
    std::deque<std::string> records_;
};

// One record as a single last fragment.
std::string FrameRecord(std::string_view record);

// Auth flavors.
inline constexpr std::uint32_t kAuthNone = 0;
inline constexpr std::uint32_t kAuthSys = 1;
// accept_stat of an accepted reply.
enum class AcceptStat : std::uint32_t {
    Success = 0,
    ProgUnavail = 1,
    ProgMismatch = 2,
    ProcUnavail = 3,
    GarbageArgs = 4,
    SystemErr = 5,
};
// auth_stat of a reply denied for its credentials or its verifier.
enum class AuthStat : std::uint32_t { BadCred = 1, RejectedCred = 2, BadVerf = 3, TooWeak = 5 };

struct CallHeader {
    std::uint32_t xid = 0;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t procedure = 0;
};

// What the front of a record says.
enum class CallStatus {
    Call,         // a call this server can answer: header filled, the reader stands at the arguments
    NotCall,      // a reply or another message type: not answered
    Unreadable,   // too short for a transaction id and a message type: not answered, the stream is garbage
    RpcMismatch,  // RPC version other than 2: denied with RPC_MISMATCH
    BadAuth,      // credentials malformed or of a flavor not served: denied with AUTH_ERROR, AUTH_BADCRED
    BadVerifier,  // verifier missing, malformed or other than AUTH_NONE: denied with AUTH_ERROR, AUTH_BADVERF
};
// Reads a call's header (xid, message type, RPC version, program, version, procedure, credentials and
// verifier). AUTH_NONE and AUTH_SYS credentials are accepted (an AUTH_SYS body must decode); the verifier
// must be AUTH_NONE. The header's xid is filled whenever the record had one.
CallStatus ReadCallHeader(XdrReader& reader, CallHeader& header);

// Replies. An accepted reply carries an AUTH_NONE verifier; results are the XDR bytes of the result.
std::string AcceptedReply(std::uint32_t xid, AcceptStat stat, std::string_view results = {});
std::string ProgMismatchReply(std::uint32_t xid, std::uint32_t low, std::uint32_t high);
std::string RpcMismatchReply(std::uint32_t xid);
std::string AuthErrorReply(std::uint32_t xid, AuthStat stat);

}  // namespace ri1100::sim::rpc
