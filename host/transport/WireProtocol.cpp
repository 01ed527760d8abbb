// Gateway wire protocol: frame encoding and decoding, and blocking frame I/O with deadlines.
#include "host/transport/WireProtocol.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace ri1100::wire {
namespace {

// Most significant byte first: 258 (0x102) goes out as 00 00 01 02. GetU32At reads the same order,
// so the two must change together.
void PutU32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

// A four-byte length, then the raw bytes with no terminator, so a zero byte inside the text
// survives: "abc" takes 7 bytes, 00 00 00 03 61 62 63. The size is checked before the cast, which
// would otherwise cut a larger one down to 32 bits.
void PutString(std::string& out, std::string_view text) {
    if (text.size() > kMaxPayload) throw std::length_error("wire string too long");
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Needs at least four bytes; callers check that first. The casts to unsigned char matter where
// char is signed: 0x80 would widen to 0xFFFFFF80 and overwrite the higher bytes in the OR.
std::uint32_t GetU32At(std::string_view bytes) {
    return (std::uint32_t(static_cast<unsigned char>(bytes[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[3]));
}

// Reads fields off the front of a payload; the first failure sticks.
class Reader {
public:
    // Keeps a view, not a copy, so the payload must outlive the Reader. String() copies its bytes
    // out, so decoded values don't depend on it.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool U8(std::uint8_t& value, const char* what) {
        if (!Need(1, what)) return false;
        value = static_cast<std::uint8_t>(bytes_[0]);
        bytes_.remove_prefix(1);
        return true;
    }
    bool Flag(bool& value, const char* what) {
        std::uint8_t raw = 0;
        if (!U8(raw, what)) return false;
        // A flag has just one encoding for true; a byte of 2 is refused rather than taken as true.
        if (raw > 1) return Fail(std::string(what) + " is neither 0 nor 1");
        value = raw == 1;
        return true;
    }
    bool U32(std::uint32_t& value, const char* what) {
        if (!Need(4, what)) return false;
        value = GetU32At(bytes_);
        bytes_.remove_prefix(4);
        return true;
    }
    bool String(std::string& value, const char* what) {
        std::uint32_t size = 0;
        if (!U32(size, what)) return false;
        // The length comes from the peer, so it is held against the bytes that are left before
        // anything is allocated or copied.
        if (!Need(size, what)) return false;
        value.assign(bytes_.data(), size);
        bytes_.remove_prefix(size);
        return true;
    }
    // A payload must be used up exactly; a longer one means that the two sides disagree about the
    // fields.
    bool End() {
        if (!bytes_.empty()) return Fail(std::to_string(bytes_.size()) + " bytes left over");
        return true;
    }
    const std::string& Error() const { return error_; }

private:
    bool Need(std::size_t size, const char* what) {
        if (bytes_.size() < size) return Fail(std::string(what) + " runs past the end of the frame");
        return true;
    }
    // Returns false so that callers can fail in one statement. It doesn't block later reads: the
    // first error stays because DecodePayload joins its reads with && and stops at the first
    // false.
    bool Fail(std::string error) {
        error_ = std::move(error);
        return false;
    }

    std::string_view bytes_;
    std::string error_;
};

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative timeout means no limit to WaitFor; a deadline already passed
    // would otherwise wait for ever. Part of a millisecond is cut off, so 0.9 ms left gives 0.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for `wanted` or timeoutMs passes (-1: no limit).
IoStatus WaitFor(net::Socket fd, short wanted, int timeoutMs, std::string& error) {
    net::PollEntry entry{fd, wanted, 0};
    const int ready = net::Poll(&entry, 1, timeoutMs);
    // Which events came back is not looked at; the caller's next Receive or Send shows whether
    // there is data, room or an error.
    if (ready > 0) return IoStatus::Ok;
    if (ready == 0) {
        // This is the time given to this one wait. With a limit of 500 ms of which 480 are spent
        // it says 20, which is why ReceiveExactly and SendAll put their own limit in the text.
        error = "no answer within " + std::to_string(timeoutMs) + " ms";
        return IoStatus::TimedOut;
    }
    error = net::LastError();
    return IoStatus::Failed;
}

// Receives exactly size bytes into out; the deadline covers all of them.
IoStatus ReceiveExactly(net::Socket fd, char* out, std::size_t size, int timeoutMs, bool noLimit, std::string& error) {
    // Fixed once before the loop, so a peer that sends a few bytes at a time doesn't get a fresh
    // limit with every piece. With noLimit it is computed but not used.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t got = 0;
    // Bytes already there are taken at once; only when none are does the wait begin.
    while (got < size) {
        const long n = net::Receive(fd, out + got, size - got);
        if (n == 0) {
            error = got == 0 ? "the peer closed the connection" : "the peer closed the connection inside a frame";
            return IoStatus::Closed;
        }
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // Any other negative result means that nothing is there yet and goes on to the wait below.
        if (n == net::kFailed) {
            error = net::LastError();
            return net::LastErrorMeansClosed() ? IoStatus::Closed : IoStatus::Failed;
        }
        IoStatus waited = WaitFor(fd, net::kReadable, noLimit ? -1 : RemainingMs(deadline), error);
        if (waited != IoStatus::Ok) {
            if (waited == IoStatus::TimedOut) error = "no answer within " + std::to_string(timeoutMs) + " ms";
            return waited;
        }
    }
    return IoStatus::Ok;
}

}  // namespace

// The top bit divides the types: 0x00 to 0x7F count as requests, also values that no enumerator
// has.
bool IsRequest(Type type) { return static_cast<std::uint8_t>(type) < 0x80; }

Type ResponseTypeFor(Type request) {
    switch (request) {
    case Type::List:
        return Type::Modules;
    case Type::ReadLine:
        return Type::Line;
    case Type::ReadBlock:
        return Type::Block;
    case Type::Hello:
        return Type::Version;
    case Type::WriteTake:
        return Type::Written;
    // Open, Close and Write end here. A new request with a reply of its own needs a case above, or
    // its answer is silently expected to be a Result.
    default:
        return Type::Result;
    }
}

const char* TypeName(Type type) {
    switch (type) {
    case Type::List:
        return "LIST";
    case Type::Open:
        return "OPEN";
    case Type::Close:
        return "CLOSE";
    case Type::Write:
        return "WRITE";
    case Type::ReadLine:
        return "READLINE";
    case Type::ReadBlock:
        return "READBLOCK";
    case Type::Hello:
        return "HELLO";
    case Type::WriteTake:
        return "WRITETAKE";
    case Type::Modules:
        return "MODULES";
    case Type::Result:
        return "RESULT";
    case Type::Line:
        return "LINE";
    case Type::Block:
        return "BLOCK";
    case Type::Version:
        return "VERSION";
    case Type::Written:
        return "WRITTEN";
    case Type::Error:
        return "ERROR";
    }
    // Reached by a value without an enumerator, which can arise because DecodePayload casts the
    // raw byte to Type before checking it.
    return "UNKNOWN";
}

// The order of the fields here must match DecodePayload case by case. The type byte is part of the
// payload and of its length, so a List frame is 5 bytes: 00 00 00 01 and the type. Throws
// std::length_error when something doesn't fit.
std::string EncodeFrame(const Message& message) {
    std::string payload;
    payload.push_back(static_cast<char>(message.type));
    switch (message.type) {
    case Type::List:
        break;
    case Type::Open:
    case Type::Close:
        PutU32(payload, message.module);
        PutString(payload, message.unit);
        break;
    case Type::Write:
    case Type::WriteTake:
        PutU32(payload, message.module);
        PutString(payload, message.unit);
        PutString(payload, message.text);
        break;
    case Type::Hello:
    case Type::Version:
        PutU32(payload, message.version);
        break;
    case Type::ReadLine:
        PutU32(payload, message.module);
        PutString(payload, message.unit);
        PutU32(payload, message.waitMs);
        break;
    case Type::ReadBlock:
        PutU32(payload, message.module);
        PutString(payload, message.unit);
        PutU32(payload, message.maxBytes);
        PutU32(payload, message.waitMs);
        break;
    case Type::Modules:
        // The same bound that DecodePayload applies, so a list too long for the receiver fails
        // here at the sender.
        if (message.modules.size() > kMaxModules) throw std::length_error("too many modules for one frame");
        PutU32(payload, static_cast<std::uint32_t>(message.modules.size()));
        for (const auto& module : message.modules) {
            PutString(payload, module.productNumber);
            PutString(payload, module.moduleInfo);
        }
        break;
    case Type::Result:
        payload.push_back(message.flag ? 1 : 0);
        break;
    case Type::Line:
        payload.push_back(message.flag ? 1 : 0);
        // The text is written even when the flag is false, since the decoder reads both fields in
        // either case.
        PutString(payload, message.text);
        break;
    case Type::Written:
        payload.push_back(message.flag ? 1 : 0);
        payload.push_back(message.present ? 1 : 0);
        PutString(payload, message.text);
        break;
    case Type::Block:
    case Type::Error:
        PutString(payload, message.text);
        break;
    }
    // PutString bounds one string at a time; a unit and a line that each fit can still be too long
    // together. The four bytes of the prefix don't count towards the limit.
    if (payload.size() > kMaxPayload)
        throw std::length_error("frame of " + std::to_string(payload.size()) + " bytes exceeds the limit of " +
                                std::to_string(kMaxPayload));
    std::string frame;
    frame.reserve(4 + payload.size());
    PutU32(frame, static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return frame;
}

// Takes the payload without its length prefix. The message is reset first, so nothing stays from
// an earlier use; after a false return it may be partly filled and is not to be used. error is
// written only on failure.
bool DecodePayload(std::string_view payload, Message& message, std::string& error) {
    message = Message{};
    Reader in(payload);
    std::uint8_t type = 0;
    bool ok = in.U8(type, "message type");
    if (ok) {
        message.type = static_cast<Type>(type);
        switch (message.type) {
        case Type::List:
            break;
        case Type::Open:
        case Type::Close:
            // The && keeps the reads in wire order and stops at the first field that fails, whose
            // name then stands in the error.
            ok = in.U32(message.module, "module") && in.String(message.unit, "unit");
            break;
        case Type::Write:
        case Type::WriteTake:
            ok = in.U32(message.module, "module") && in.String(message.unit, "unit") && in.String(message.text, "line");
            break;
        case Type::Hello:
        case Type::Version:
            ok = in.U32(message.version, "version");
            break;
        case Type::ReadLine:
            ok = in.U32(message.module, "module") && in.String(message.unit, "unit") && in.U32(message.waitMs, "wait");
            break;
        case Type::ReadBlock:
            ok = in.U32(message.module, "module") && in.String(message.unit, "unit") &&
                 in.U32(message.maxBytes, "block size") && in.U32(message.waitMs, "wait");
            break;
        case Type::Modules: {
            std::uint32_t count = 0;
            ok = in.U32(count, "module count");
            // Checked before the loop, so the peer's count can't drive it beyond kMaxModules. A
            // count larger than the data ends the loop at the first missing field.
            if (ok && count > kMaxModules) {
                error = "module count " + std::to_string(count) + " above " + std::to_string(kMaxModules);
                return false;
            }
            for (std::uint32_t i = 0; ok && i < count; ++i) {
                ModuleIdentity identity;
                ok = in.String(identity.productNumber, "product number") &&
                     in.String(identity.moduleInfo, "module info");
                message.modules.push_back(std::move(identity));
            }
            break;
        }
        case Type::Result:
            ok = in.Flag(message.flag, "result");
            break;
        case Type::Line:
            ok = in.Flag(message.flag, "line present flag") && in.String(message.text, "line");
            break;
        case Type::Written:
            ok = in.Flag(message.flag, "result") && in.Flag(message.present, "line present flag") &&
                 in.String(message.text, "line");
            break;
        case Type::Block:
            ok = in.String(message.text, "block");
            break;
        case Type::Error:
            ok = in.String(message.text, "error text");
            break;
        default:
            error = "unknown message type " + std::to_string(type);
            // Returns directly, because the Reader has seen no failure and the common end would
            // replace this text with its empty one.
            return false;
        }
    }
    // Asked only when the fields were good, so that a complaint about leftover bytes doesn't hide
    // the real error.
    if (ok) ok = in.End();
    if (!ok) error = in.Error();
    return ok;
}

// Looks without consuming. With the prefix 00 00 00 05, 8 bytes give NeedMore and 9 give Complete;
// more than 9 is also Complete, the rest belonging to what follows. payloadSize is not set while
// fewer than 4 bytes are there.
FrameStatus PeekFrame(std::string_view bytes, std::uint32_t& payloadSize) {
    if (bytes.size() < 4) return FrameStatus::NeedMore;
    payloadSize = GetU32At(bytes);
    if (payloadSize == 0) return FrameStatus::Empty;
    // Judged from the prefix alone, so the caller needn't gather a body that would be refused
    // anyway.
    if (payloadSize > kMaxPayload) return FrameStatus::Oversize;
    return bytes.size() - 4 >= payloadSize ? FrameStatus::Complete : FrameStatus::NeedMore;
}

const char* IoStatusText(IoStatus status) {
    switch (status) {
    case IoStatus::Ok:
        return "ok";
    case IoStatus::Closed:
        return "connection closed";
    case IoStatus::TimedOut:
        return "timed out";
    case IoStatus::Oversize:
        return "oversize frame";
    case IoStatus::Failed:
        return "failed";
    }
    return "failed";
}

// One deadline covers the whole send. On failure part of the bytes may already be out and the
// count isn't reported, so sending the frame again on the same connection would put it in the
// middle of the broken one.
IoStatus SendAll(net::Socket fd, std::string_view bytes, int timeoutMs, std::string& error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!bytes.empty()) {
        const long n = net::Send(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == net::kWouldBlock) {
            IoStatus waited = WaitFor(fd, net::kWritable, RemainingMs(deadline), error);
            if (waited != IoStatus::Ok) {
                if (waited == IoStatus::TimedOut)
                    error = "the peer took nothing for " + std::to_string(timeoutMs) + " ms";
                return waited;
            }
            continue;
        }
        // A result of 0 also ends here, with a fixed text; going round again could spin without
        // progress.
        error = n == net::kFailed ? net::LastError() : "send failed";
        return (n == net::kFailed && net::LastErrorMeansClosed()) ? IoStatus::Closed : IoStatus::Failed;
    }
    return IoStatus::Ok;
}

// A negative firstByteTimeoutMs waits without limit. If the first byte times out nothing was
// consumed and the call can be repeated; a later failure leaves the stream inside a frame. The
// rest of the prefix and the body each get their own timeoutMs, so with 1000 a frame may take
// about 2000 ms after its first byte.
IoStatus ReceiveFrame(net::Socket fd, int firstByteTimeoutMs, int timeoutMs, std::string& payload, std::string& error) {
    char prefix[4];
    // The first byte may take as long as the caller allows; the rest of the frame must follow in timeoutMs.
    IoStatus status =
        ReceiveExactly(fd, prefix, 1, firstByteTimeoutMs < 0 ? 0 : firstByteTimeoutMs, firstByteTimeoutMs < 0, error);
    if (status != IoStatus::Ok) return status;
    status = ReceiveExactly(fd, prefix + 1, 3, timeoutMs, false, error);
    if (status != IoStatus::Ok) return status;
    std::uint32_t size = GetU32At(std::string_view(prefix, 4));
    // Tested before the allocation below, so a bad length costs no memory. The body stays unread,
    // and the next bytes on the connection are not the start of a frame.
    if (size == 0 || size > kMaxPayload) {
        error = "frame length " + std::to_string(size) + " outside 1.." + std::to_string(kMaxPayload);
        return IoStatus::Oversize;
    }
    // Sized first because ReceiveExactly writes straight into the string's buffer. After a failure
    // it still has the full size, with zeros where nothing came.
    payload.assign(size, '\0');
    return ReceiveExactly(fd, payload.data(), size, timeoutMs, false, error);
}

}  // namespace ri1100::wire
