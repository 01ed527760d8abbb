// ONC RPC over TCP, client side: XDR, record marking, calls and replies.
#include "host/transport/OncRpc.h"

#include <algorithm>
#include <chrono>

namespace ri1100::rpc {
namespace {

// The caller must have made sure that four bytes are there. Reading through unsigned char keeps a
// byte of 0x80 or more from being sign-extended into the higher bits; 00 00 01 02 gives 258 on a
// host of either byte order.
std::uint32_t GetU32At(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
}

// Shifting out the highest byte first makes the result independent of the host's byte order:
// 0x80000005 goes out as 80 00 00 05.
void PutU32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

// Rounds up to the next multiple of four: 0 stays 0, 5 becomes 8, 8 stays 8.
constexpr std::size_t Padded(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

// accept_stat of an accepted reply (RFC 5531 section 9).
const char* AcceptStatText(std::uint32_t stat) {
    // Zero, the success status, has no case: DecodeReply asks for a text only after a status other
    // than 0.
    switch (stat) {
    case 1:
        return "program unavailable (PROG_UNAVAIL)";
    case 2:
        return "program version mismatch (PROG_MISMATCH)";
    case 3:
        return "procedure unavailable (PROC_UNAVAIL)";
    case 4:
        return "the arguments could not be decoded (GARBAGE_ARGS)";
    case 5:
        return "system error (SYSTEM_ERR)";
    default:
        return "unknown accept status";
    }
}

// A deadline already past gives 0, so Poll only looks and returns. A negative number must not get
// through, because Poll takes -1 as no limit.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 0x7FFFFFFF));
}

// Receives exactly size bytes before the deadline.
IoStatus ReceiveExactly(net::Socket fd, char* out, std::size_t size, std::chrono::steady_clock::time_point deadline,
                        int timeoutMs, std::string& error) {
    std::size_t got = 0;
    // Each round tries the read first and waits only when nothing is there, so bytes that have
    // already arrived are taken even with a time-out of 0.
    while (got < size) {
        const long n = net::Receive(fd, out + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            error = "the gateway closed the connection";
            return IoStatus::Closed;
        }
        // Past this test only kWouldBlock is left, the one outcome worth waiting on.
        if (n == net::kFailed) {
            error = net::LastError();
            return net::LastErrorMeansClosed() ? IoStatus::Closed : IoStatus::Failed;
        }
        net::PollEntry entry{fd, net::kReadable, 0};
        // What Poll found is not looked at: the next Receive tells data, an orderly close and an
        // error apart. The wait shrinks each round, since the deadline covers all size bytes
        // together.
        const int ready = net::Poll(&entry, 1, RemainingMs(deadline));
        if (ready == 0) {
            error = "no answer within " + std::to_string(timeoutMs) + " ms";
            return IoStatus::TimedOut;
        }
        if (ready < 0) {
            error = net::LastError();
            return IoStatus::Failed;
        }
    }
    return IoStatus::Ok;
}

}  // namespace

// --- XDR ---

void XdrWriter::U32(std::uint32_t value) { PutU32(bytes_, value); }

void XdrWriter::Opaque(std::string_view bytes) {
    // The length written is that of the data without its padding. Five bytes take 4 + 5 + 3 = 12
    // in all, eight bytes 4 + 8 + 0 = 12.
    U32(static_cast<std::uint32_t>(bytes.size()));
    bytes_.append(bytes);
    bytes_.append(Padded(bytes.size()) - bytes.size(), '\0');
}

bool XdrReader::Fail(std::string error) {
    // The first error is kept, since later ones tend to follow from it. The constant false lets
    // callers report and return in one statement.
    if (error_.empty()) error_ = std::move(error);
    return false;
}

bool XdrReader::U32(std::uint32_t& value, const char* what) {
    // When the bytes run out nothing is consumed and value keeps what it had.
    if (bytes_.size() < 4) return Fail(std::string("the message ends before its ") + what);
    value = GetU32At(bytes_.data());
    bytes_.remove_prefix(4);
    return true;
}

bool XdrReader::I32(std::int32_t& value, const char* what) {
    std::uint32_t raw = 0;
    if (!U32(raw, what)) return false;
    value = static_cast<std::int32_t>(raw);
    return true;
}

bool XdrReader::Bool(bool& value, const char* what) {
    std::uint32_t raw = 0;
    if (!U32(raw, what)) return false;
    // Only 0 and 1 are booleans in XDR. The four bytes are already consumed here, so reading
    // cannot be taken up again at this item.
    if (raw > 1) return Fail(std::string(what) + " is " + std::to_string(raw) + ", not a boolean");
    value = raw == 1;
    return true;
}

bool XdrReader::Opaque(std::string& value, std::size_t maxSize, const char* what) {
    std::uint32_t size = 0;
    if (!U32(size, what)) return false;
    // Both checks come before the copy, so a length the message merely claims never causes an
    // allocation. The padding must be present too: a length of 5 needs 8 more bytes.
    if (size > maxSize)
        return Fail(std::string(what) + " of " + std::to_string(size) + " bytes, more than " + std::to_string(maxSize));
    if (bytes_.size() < Padded(size)) return Fail(std::string("the message ends inside its ") + what);
    value.assign(bytes_.data(), size);
    bytes_.remove_prefix(Padded(size));
    return true;
}

bool XdrReader::End(const char* what) {
    if (bytes_.empty()) return true;
    return Fail(std::to_string(bytes_.size()) + " bytes left over after the " + what);
}

// --- Record marking ---

std::string MarkRecord(std::string_view record, std::size_t maxFragment) {
    // A fragment size of 0 would never use up the record, and one above 31 bits would run into the
    // last-fragment bit of the header.
    maxFragment = std::clamp<std::size_t>(maxFragment, 1, 0x7FFFFFFF);
    std::string out;
    // Room for the data and four bytes per header: 10 bytes in fragments of 4 make three headers,
    // 22 bytes in all. An exact multiple reserves one header too many, which does no harm.
    out.reserve(record.size() + 4 * (record.size() / maxFragment + 1));
    // The body runs at least once, so an empty record still goes out as one header, 80 00 00 00,
    // and the receiver sees a complete record of no bytes.
    do {
        const std::size_t size = std::min(record.size(), maxFragment);
        const bool last = size == record.size();
        PutU32(out, static_cast<std::uint32_t>(size) | (last ? kLastFragment : 0));
        out.append(record.substr(0, size));
        record.remove_prefix(size);
    } while (!record.empty());
    return out;
}

RecordStatus RecordAssembler::Take(std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
        // One step never crosses from a header into its fragment or from a fragment into the next
        // header, so each pass deals with one of the two only.
        const std::size_t step = std::min(bytes.size(), Need());
        if (inHeader_) {
            // The header is built up byte by byte because its four bytes may arrive in separate
            // calls; header_ and headerBytes_ carry the part so far.
            for (std::size_t i = 0; i < step; ++i) header_ = (header_ << 8) | static_cast<unsigned char>(bytes[i]);
            headerBytes_ += step;
        } else {
            record_.append(bytes.data(), step);
            fragmentLeft_ -= step;
        }
        bytes.remove_prefix(step);
        if (inHeader_ && headerBytes_ == 4) {
            const std::uint32_t mark = header_;
            const std::size_t size = mark & ~kLastFragment;
            // The limit counts all fragments together. Each one passed this test before being
            // kept, so record_ is never larger than maxRecord_ and the subtraction cannot wrap.
            // With a limit of 10 and 6 bytes held, a fragment of 5 is refused because only 4 are
            // left.
            if (size > maxRecord_ - record_.size()) {
                error = "a record of more than " + std::to_string(maxRecord_) + " bytes (a fragment of " +
                        std::to_string(size) + " bytes)";
                return RecordStatus::Oversize;
            }
            record_.reserve(record_.size() + size);
            last_ = (mark & kLastFragment) != 0;
            fragmentLeft_ = size;
            header_ = 0;
            headerBytes_ = 0;
            inHeader_ = false;
        }
        // This also runs straight after a header, which is what handles a fragment of length zero:
        // Need() would otherwise be 0 and the loop would stop advancing.
        if (!inHeader_ && fragmentLeft_ == 0) {
            // An assembler serves one record. It is not reset here, and bytes after the record's
            // end in the same call are neither kept nor reported, which is why callers pass no
            // more than Need().
            if (last_) return RecordStatus::Complete;
            inHeader_ = true;
        }
    }
    return RecordStatus::NeedMore;
}

RecordStatus CutRecord(std::string_view stream, std::size_t maxRecord, std::string& record, std::size_t& used,
                       std::string& error) {
    RecordAssembler assembler(maxRecord);
    std::size_t at = 0;
    RecordStatus status = RecordStatus::NeedMore;
    while (status == RecordStatus::NeedMore && at < stream.size()) {
        // Steps bounded by Need() stop exactly at the record's end, so bytes of a following record
        // are not counted. The minimum of 1 guarantees that the loop moves on.
        const std::size_t step = std::min(stream.size() - at, std::max<std::size_t>(assembler.Need(), 1));
        status = assembler.Take(stream.substr(at, step), error);
        at += step;
    }
    // The record is handed over whatever the status, so it may hold only a part; used is set only
    // for a complete one.
    record = std::move(assembler.Record());
    if (status == RecordStatus::Complete) used = at;
    return status;
}

IoStatus SendRecord(net::Socket fd, std::string_view record, int timeoutMs, std::string& error) {
    if (record.size() > kMaxRecord) {
        error = "a record of " + std::to_string(record.size()) + " bytes, more than " + std::to_string(kMaxRecord);
        return IoStatus::Oversize;
    }
    // Header and data go into one buffer. kMaxRecord is far below the default fragment size, so a
    // single fragment is enough.
    const std::string bytes = MarkRecord(record);
    std::string_view rest(bytes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!rest.empty()) {
        // The socket does not block and may take only part of the bytes; rest keeps what is still
        // to go.
        const long n = net::Send(fd, rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == net::kWouldBlock) {
            net::PollEntry entry{fd, net::kWritable, 0};
            const int ready = net::Poll(&entry, 1, RemainingMs(deadline));
            // Part of the record may be on the stream by now. After a failure here the stream no
            // longer stands at a record boundary, and another record sent on it would be read as
            // the rest of this one.
            if (ready == 0) {
                error = "the gateway took nothing for " + std::to_string(timeoutMs) + " ms";
                return IoStatus::TimedOut;
            }
            if (ready < 0) {
                error = net::LastError();
                return IoStatus::Failed;
            }
            continue;
        }
        // Here n is kFailed or 0, and only kFailed has a reason in LastError().
        error = n == net::kFailed ? net::LastError() : "send failed";
        return (n == net::kFailed && net::LastErrorMeansClosed()) ? IoStatus::Closed : IoStatus::Failed;
    }
    return IoStatus::Ok;
}

IoStatus ReceiveRecord(net::Socket fd, int firstByteTimeoutMs, int timeoutMs, std::size_t maxRecord,
                       std::string& record, std::string& error) {
    record.clear();
    firstByteTimeoutMs = std::max(firstByteTimeoutMs, 0);
    timeoutMs = std::max(timeoutMs, 0);
    RecordAssembler assembler(maxRecord);
    char first = 0;
    IoStatus status =
        ReceiveExactly(fd, &first, 1, std::chrono::steady_clock::now() + std::chrono::milliseconds(firstByteTimeoutMs),
                       firstByteTimeoutMs, error);
    if (status != IoStatus::Ok) return status;
    RecordStatus assembled = assembler.Take(std::string_view(&first, 1), error);
    // The rest of the record follows within timeoutMs of its first byte.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string piece;
    while (assembled == RecordStatus::NeedMore) {
        // Pieces of at most 64 KiB keep the buffer small: a fragment of 100000 bytes comes as
        // 65536 and then 34464. Need() also keeps the read from taking bytes beyond this record.
        piece.resize(std::min<std::size_t>(assembler.Need(), 64 * 1024));
        status = ReceiveExactly(fd, piece.data(), piece.size(), deadline, timeoutMs, error);
        if (status != IoStatus::Ok) {
            if (status == IoStatus::Closed) error = "the gateway closed the connection inside a record";
            return status;
        }
        assembled = assembler.Take(piece, error);
    }
    // Take() has already set error. The refused fragment's bytes are still unread on the socket.
    if (assembled == RecordStatus::Oversize) return IoStatus::Oversize;
    record = std::move(assembler.Record());
    return IoStatus::Ok;
}

// --- Calls and replies ---

std::string EncodeCall(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                       std::string_view arguments) {
    // Ten words, 40 bytes, come before the arguments. These are appended as they are, so the
    // caller must have encoded them as XDR already.
    XdrWriter call;
    call.U32(xid);
    call.U32(0);  // msg_type CALL
    call.U32(kRpcVersion);
    call.U32(program);
    call.U32(version);
    call.U32(procedure);
    call.U32(0);  // credentials: AUTH_NONE, no body
    call.U32(0);
    call.U32(0);  // verifier: AUTH_NONE, no body
    call.U32(0);
    return call.Bytes() + std::string(arguments);
}

std::optional<std::uint32_t> ReplyXid(std::string_view record) {
    XdrReader in(record);
    std::uint32_t xid = 0, type = 0;
    // Only the first eight bytes are examined; a record that passes may still be refused by
    // DecodeReply.
    if (!in.U32(xid, "transaction id") || !in.U32(type, "message type") || type != 1) return std::nullopt;
    return xid;
}

bool DecodeReply(std::string_view record, std::uint32_t xid, std::string_view& results, std::string& error) {
    XdrReader in(record);
    std::uint32_t replyXid = 0, type = 0, replyStat = 0;
    if (!in.U32(replyXid, "transaction id") || !in.U32(type, "message type") || !in.U32(replyStat, "reply status")) {
        error = in.Error();
        return false;
    }
    if (type != 1) {
        error = "a message of type " + std::to_string(type) + " where a reply (1) belongs";
        return false;
    }
    if (replyXid != xid) {
        error = "a reply to another call (transaction id " + std::to_string(replyXid) + " where " +
                std::to_string(xid) + " was asked)";
        return false;
    }
    if (replyStat == 1) {  // MSG_DENIED
        std::uint32_t rejectStat = 0, a = 0, b = 0;
        if (!in.U32(rejectStat, "reject status")) {
            error = in.Error();
            return false;
        }
        // If a version number is missing, control falls through to the last branch, where the
        // reader's own error is reported instead of the range.
        if (rejectStat == 0 && in.U32(a, "lowest version") && in.U32(b, "highest version")) {
            error = "the call was refused: RPC version " + std::to_string(kRpcVersion) + " not served (" +
                    std::to_string(a) + ".." + std::to_string(b) + ")";
        } else if (rejectStat == 1 && in.U32(a, "authentication status")) {
            error = "the call was refused: authentication error " + std::to_string(a);
        } else {
            error = in.Error().empty() ? "the call was refused (reject status " + std::to_string(rejectStat) + ")"
                                       : in.Error();
        }
        return false;
    }
    if (replyStat != 0) {
        error = "reply status " + std::to_string(replyStat) + ", neither accepted (0) nor denied (1)";
        return false;
    }
    std::uint32_t flavor = 0, acceptStat = 0;
    std::string verifier;
    // The verifier is read only to get past it; its flavor and contents are not checked. A body of
    // more than 400 bytes fails the reply.
    if (!in.U32(flavor, "verifier flavor") || !in.Opaque(verifier, 400, "verifier") ||
        !in.U32(acceptStat, "accept status")) {
        error = in.Error();
        return false;
    }
    if (acceptStat == 2) {
        std::uint32_t low = 0, high = 0;
        error = std::string("the call was not accepted: ") + AcceptStatText(acceptStat);
        // The version range is an extra: without it the message stands as it is and the call still
        // fails.
        if (in.U32(low, "lowest version") && in.U32(high, "highest version"))
            error += " (versions " + std::to_string(low) + ".." + std::to_string(high) + ")";
        return false;
    }
    if (acceptStat != 0) {
        error = std::string("the call was not accepted: ") + AcceptStatText(acceptStat) + " (" +
                std::to_string(acceptStat) + ")";
        return false;
    }
    // The results are a view into record, not a copy, so the record must outlive them. On a false
    // return results is left untouched.
    results = in.Rest();
    return true;
}

}  // namespace ri1100::rpc
