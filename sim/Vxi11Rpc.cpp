// XDR, record marking, call headers and replies of the simulator's ONC RPC server.
#include "sim/Vxi11Rpc.h"

#include <algorithm>

namespace ri1100::sim::rpc {
namespace {

// Message types, reply states and reject reasons as they stand on the wire. ReadCallHeader checks
// incoming words against them and ReplyHead and the deny replies write them, so a changed value
// changes the protocol on both paths.
constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kRpcVersion = 2;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kMsgDenied = 1;
constexpr std::uint32_t kRpcMismatch = 0;
constexpr std::uint32_t kAuthError = 1;
// The body of credentials and verifiers: at most 400 bytes.
constexpr std::uint32_t kMaxAuthBytes = 400;
// AUTH_SYS: stamp, machine name of at most 255 bytes, uid, gid, at most 16 further gids.
constexpr std::uint32_t kMaxMachineName = 255;
constexpr std::uint32_t kMaxGids = 16;

// Goes through unsigned char because a plain char may be signed: a byte of 0xFF would then widen
// to 0xFFFFFFFF and spoil the higher bytes. The caller guarantees four readable bytes.
std::uint32_t BigEndian(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Rounds up to a multiple of four: 5 becomes 8, 8 stays 8, 0 stays 0.
std::size_t Padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// The values are read only to prove that the body decodes. The count is checked before the loop,
// so a body cannot ask for more than 16 group ids, and bytes left over after the last id make it
// malformed.
bool AuthSysBodyReads(const std::string& body) {
    XdrReader reader(body);
    std::uint32_t stamp = 0, uid = 0, gid = 0, count = 0;
    if (!reader.U32(stamp) || !reader.SkipOpaque(kMaxMachineName) || !reader.U32(uid) || !reader.U32(gid) ||
        !reader.U32(count) || count > kMaxGids)
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!reader.U32(gid)) return false;
    }
    return reader.AtEnd();
}

void ReplyHead(XdrWriter& writer, std::uint32_t xid, std::uint32_t replyStat) {
    writer.U32(xid);
    writer.U32(kReply);
    writer.U32(replyStat);
}

}  // namespace

void XdrWriter::U32(std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    bytes_.append(bytes, 4);
}

void XdrWriter::Opaque(std::string_view bytes) {
    U32(static_cast<std::uint32_t>(bytes.size()));
    bytes_.append(bytes.data(), bytes.size());
    // The padding is not part of the length written before: "abc" becomes 00 00 00 03, the three
    // bytes and one zero, eight bytes in all.
    bytes_.append(Padded(bytes.size()) - bytes.size(), '\0');
}

bool XdrReader::U32(std::uint32_t& value) {
    if (Remaining() < 4) return false;
    value = BigEndian(bytes_.data() + position_);
    position_ += 4;
    return true;
}

bool XdrReader::I32(std::int32_t& value) {
    std::uint32_t raw = 0;
    if (!U32(raw)) return false;
    value = static_cast<std::int32_t>(raw);
    return true;
}

// Peeks at the word instead of calling U32, so that a value such as 2 is refused with the position
// unmoved and the output untouched.
bool XdrReader::Bool(bool& value) {
    if (Remaining() < 4) return false;
    const std::uint32_t raw = BigEndian(bytes_.data() + position_);
    if (raw > 1) return false;
    position_ += 4;
    value = raw == 1;
    return true;
}

bool XdrReader::Opaque(std::string& value, std::uint32_t maxBytes) {
    if (Remaining() < 4) return false;
    const std::uint32_t length = BigEndian(bytes_.data() + position_);
    // Remaining() is at least 4 here, so the subtraction cannot wrap. The padding must be present
    // too: a length of 5 with only 5 bytes behind it is refused, as 8 are needed.
    if (length > maxBytes || Padded(length) > Remaining() - 4) return false;
    value.assign(bytes_.data() + position_ + 4, length);
    position_ += 4 + Padded(length);
    return true;
}

bool XdrReader::SkipOpaque(std::uint32_t maxBytes) {
    if (Remaining() < 4) return false;
    const std::uint32_t length = BigEndian(bytes_.data() + position_);
    if (length > maxBytes || Padded(length) > Remaining() - 4) return false;
    position_ += 4 + Padded(length);
    return true;
}

bool RecordAssembler::Feed(const char* data, std::size_t size) {
    while (size > 0) {
        if (overflowed_) return false;
        if (!inFragment_) {
            // A mark may arrive split over several calls, so its bytes gather in pending_. With 3
            // bytes held, only 1 more is taken and the rest of the input is handled by the next
            // round.
            const std::size_t take = std::min<std::size_t>(4 - pending_.size(), size);
            pending_.append(data, take);
            data += take;
            size -= take;
            if (pending_.size() < 4) break;
            const std::uint32_t mark = BigEndian(pending_.data());
            pending_.clear();
            const std::uint32_t length = mark & ~kLastFragment;
            // Compared by subtraction, which cannot wrap since record_ never grows past the bound.
            // With a bound of 1048576 and 1048570 bytes held, a fragment of 6 passes and one of 7
            // ends the stream before its bytes are stored.
            if (length > maxRecordBytes_ - record_.size()) {
                overflowed_ = true;
                return false;
            }
            fragmentsSeen_ = true;
            lastFragment_ = (mark & kLastFragment) != 0;
            fragmentLeft_ = length;
            inFragment_ = true;
        } else {
            const std::size_t take = std::min<std::size_t>(fragmentLeft_, size);
            record_.append(data, take);
            data += take;
            size -= take;
            fragmentLeft_ -= static_cast<std::uint32_t>(take);
        }
        // Stands outside both branches so that a fragment of length zero ends at once, without
        // waiting for another byte. The mark 0x80000000 thus completes the record made of the
        // fragments before it.
        if (inFragment_ && fragmentLeft_ == 0) {
            inFragment_ = false;
            if (lastFragment_) {
                records_.push_back(std::move(record_));
                // A moved-from string has unspecified contents, so it is cleared before the next
                // record is appended to it.
                record_.clear();
                fragmentsSeen_ = false;
            }
        }
    }
    return !overflowed_;
}

// Needs HasRecord() to be true, since front() of an empty deque is undefined. Records come out in
// the order they arrived.
std::string RecordAssembler::TakeRecord() {
    std::string record = std::move(records_.front());
    records_.pop_front();
    return record;
}

std::string FrameRecord(std::string_view record) {
    XdrWriter mark;
    // The length shares its word with the last-fragment flag, so the record must be shorter than 2
    // GiB. A record of 40 bytes gets the mark 0x80000028.
    mark.U32(kLastFragment | static_cast<std::uint32_t>(record.size()));
    std::string framed = mark.Take();
    framed.append(record.data(), record.size());
    return framed;
}

CallStatus ReadCallHeader(XdrReader& reader, CallHeader& header) {
    std::uint32_t type = 0;
    // The xid is read before anything can be refused, because each denial has to carry it back to
    // the caller.
    if (!reader.U32(header.xid) || !reader.U32(type)) return CallStatus::Unreadable;
    if (type != kCall) return CallStatus::NotCall;
    std::uint32_t rpcVersion = 0;
    if (!reader.U32(rpcVersion)) return CallStatus::Unreadable;
    if (rpcVersion != kRpcVersion) return CallStatus::RpcMismatch;
    if (!reader.U32(header.program) || !reader.U32(header.version) || !reader.U32(header.procedure))
        return CallStatus::Unreadable;
    std::uint32_t credFlavor = 0, verfFlavor = 0;
    std::string credBody;
    // From here on a failed read counts as an authentication error and no longer as an unreadable
    // record, so the caller gets a denial with its xid instead of a closed connection.
    if (!reader.U32(credFlavor) || !reader.Opaque(credBody, kMaxAuthBytes)) return CallStatus::BadAuth;
    if (credFlavor == kAuthSys && !AuthSysBodyReads(credBody)) return CallStatus::BadAuth;
    if (credFlavor != kAuthNone && credFlavor != kAuthSys) return CallStatus::BadAuth;
    if (!reader.U32(verfFlavor) || !reader.SkipOpaque(kMaxAuthBytes) || verfFlavor != kAuthNone)
        return CallStatus::BadVerifier;
    return CallStatus::Call;
}

std::string AcceptedReply(std::uint32_t xid, AcceptStat stat, std::string_view results) {
    XdrWriter writer;
    ReplyHead(writer, xid, kMsgAccepted);
    writer.U32(kAuthNone);  // verifier: AUTH_NONE, empty body
    writer.U32(0);
    writer.U32(static_cast<std::uint32_t>(stat));
    std::string reply = writer.Take();
    // The results are appended as they are, without a length, so they must already be whole XDR
    // items.
    reply.append(results.data(), results.size());
    return reply;
}

std::string ProgMismatchReply(std::uint32_t xid, std::uint32_t low, std::uint32_t high) {
    XdrWriter versions;
    versions.U32(low);
    versions.U32(high);
    return AcceptedReply(xid, AcceptStat::ProgMismatch, versions.Bytes());
}

std::string RpcMismatchReply(std::uint32_t xid) {
    XdrWriter writer;
    ReplyHead(writer, xid, kMsgDenied);
    writer.U32(kRpcMismatch);
    // The lowest and the highest RPC version served, which are both 2.
    writer.U32(kRpcVersion);
    writer.U32(kRpcVersion);
    return writer.Take();
}

std::string AuthErrorReply(std::uint32_t xid, AuthStat stat) {
    XdrWriter writer;
    ReplyHead(writer, xid, kMsgDenied);
    writer.U32(kAuthError);
    writer.U32(static_cast<std::uint32_t>(stat));
    return writer.Take();
}

}  // namespace ri1100::sim::rpc
