// The VXI-11 server of the simulated stack: the core channel and the portmapper.
#include "sim/Vxi11Server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "host/Text.h"
#include "sim/Vxi11Rpc.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#if defined(_WIN32)
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "host/WindowsText.h"
#endif

namespace ri1100::sim {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Answer picks one program by the kind of endpoint: kCoreProgram on core connections,
// kPortmapProgram on portmapper connections and datagrams. A call for the other program gets
// ProgUnavail even though this server has it elsewhere.
constexpr std::uint32_t kCoreProgram = 0x0607AF;
constexpr std::uint32_t kCoreVersion = 1;
constexpr std::uint32_t kPortmapProgram = 100000;
constexpr std::uint32_t kPortmapVersion = 2;  // the portmapper; 3 and 4 are rpcbind's
constexpr std::uint32_t kRpcbindVersionLast = 4;
constexpr std::uint32_t kProtocolTcp = 6;
constexpr std::uint32_t kProtocolUdp = 17;

// Core channel procedures.
enum CoreProcedure : std::uint32_t {
    kNull = 0,
    kCreateLink = 10,
    kDeviceWrite = 11,
    kDeviceRead = 12,
    kDeviceReadStb = 13,
    kDeviceTrigger = 14,
    kDeviceClear = 15,
    kDeviceRemote = 16,
    kDeviceLocal = 17,
    kDeviceLock = 18,
    kDeviceUnlock = 19,
    kDeviceEnableSrq = 20,
    kDeviceDocmd = 22,
    kDestroyLink = 23,
    kCreateIntrChan = 25,
    kDestroyIntrChan = 26,
};

// Device_ErrorCode values.
enum DeviceError : std::int32_t {
    // These codes travel as the first word of a procedure's results, inside an RPC reply whose
    // accept_stat is Success. A locked device is therefore a successful RPC call with the result
    // 11; the accept_stat errors are for calls that could not be decoded or run.
    kNoError = 0,
    kDeviceNotAccessible = 3,
    kInvalidLink = 4,
    kParameterError = 5,
    kNotSupported = 8,
    kOutOfResources = 9,
    kDeviceLocked = 11,
    kNoLockHeld = 12,
    kIoTimeout = 15,
    kIoError = 17,
};

// Device_Flags bits and device_read's reasons.
constexpr std::int32_t kFlagWaitLock = 1;
constexpr std::int32_t kFlagEnd = 8;
constexpr std::int32_t kFlagTermCharSet = 128;
// The reasons are bits and add up: a read that takes the last waiting bytes, ends on the
// termination character and fills the request reports 1 + 2 + 4 = 7.
constexpr std::int32_t kReasonRequestCount = 1;
constexpr std::int32_t kReasonTermChar = 2;
constexpr std::int32_t kReasonEnd = 4;

// The status byte's message-available bit.
constexpr std::uint32_t kStatusMav = 0x10;

// Most data one device_read answers (its reply stays well inside a client's 1 MiB record).
constexpr std::size_t kMaxReadBytes = rpc::kMaxRecordBytes - 1024;
// Written bytes the links of one connection keep in all while no terminator ends them.
constexpr std::size_t kMaxPartialBytesPerConnection = rpc::kMaxRecordBytes;
// Link ids are positive Device_Link values.
constexpr std::uint32_t kMaxLinkId = std::numeric_limits<std::int32_t>::max();
// Links one connection may hold at once.
constexpr std::size_t kMaxLinksPerConnection = 256;
// The handle of device_enable_srq: at most 40 bytes.
constexpr std::uint32_t kMaxSrqHandle = 40;

// The limit for one whole reply, not for each piece of it: SendAll fixes its deadline once and
// returns false when a client reads too slowly.
constexpr int kSendTimeoutMs = 10000;
// The pause after a connection could not be accepted.
constexpr int kAcceptBackoffMs = 100;
// The step of the loops that hold a call. It bounds how late they notice a freed lock, new data, a
// stop or a client that left.
constexpr int kPollStepMs = 2;

// Waits up to stepMs for the client to hang up while the server holds one of its calls: true when its end of
// the stream has come or the socket failed, also behind a call it sent ahead (which stays unread for its
// turn, and keeps the socket readable: the rest of the step is then slept instead).
bool ClientHungUp(net::Socket fd, int stepMs) {
    // A call without a socket, as AnswerRecord makes, has no client that could hang up, so only
    // time passes.
    if (fd == net::kNoSocket) {
        std::this_thread::sleep_for(milliseconds(stepMs));
        return false;
    }
    net::PollEntry entry{fd, static_cast<short>(net::kReadable | net::kHungUp), 0};
    const int ready = net::Poll(&entry, 1, stepMs);
    // Poll has already waited out the step, so there is no sleep to add.
    if (ready == 0) return false;
    if (ready > 0 && (entry.ready & net::kHungUp) != 0) return true;
    if (ready > 0) {
        char next = 0;
        // Peeking leaves the byte in the socket, so a call sent ahead is still whole when
        // ServeConnection reads it. Zero bytes on a readable socket mean the end of the stream.
        const long peeked = net::Peek(fd, &next, 1);
        if (peeked == 0 || peeked == net::kFailed) return true;
    }
    // A readable socket makes Poll return at once. Without this sleep the callers' loops would
    // spin at full speed while a call sent ahead is waiting.
    std::this_thread::sleep_for(milliseconds(stepMs));
    return false;
}

// Sends everything, waiting for room up to timeoutMs in all; false when the peer is gone or too slow.
bool SendAll(net::Socket fd, const char* data, std::size_t size, int timeoutMs) {
    // The deadline is fixed before the first byte, so a client that drains a few bytes at a time
    // does not extend it.
    const auto deadline = SteadyClock::now() + milliseconds(timeoutMs);
    while (size > 0) {
        const long sent = net::Send(fd, data, size);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent != net::kWouldBlock) return false;
        // Only the time left is waited for, so repeated full buffers together stay within
        // timeoutMs.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) return false;
        net::PollEntry entry{fd, net::kWritable, 0};
        if (net::Poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
    }
    return true;
}

// Splits written bytes into lines at LF (a CR before it is dropped); what follows the last LF stays in rest.
std::vector<std::string> TakeLines(std::string& rest) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf = rest.find('\n'); lf != std::string::npos; lf = rest.find('\n', start)) {
        std::size_t end = lf;
        // The test against start keeps an empty line from looking at a byte of the line before it.
        // "A\r\nB\nC" gives "A" and "B" and leaves "C"; a CR that ended one write is dropped when
        // the LF arrives with the next.
        if (end > start && rest[end - 1] == '\r') --end;
        lines.push_back(rest.substr(start, end - start));
        start = lf + 1;
    }
    // One erase after the loop instead of one per line. With no LF found start is still 0 and rest
    // stays as it was.
    rest.erase(0, start);
    return lines;
}

// The universal address of a port at a numeric address (RFC 1833): "h1.h2.h3.h4.p1.p2", or for IPv6 the
// address followed by ".p1.p2".
std::string UniversalAddress(const std::string& address, int port) {
    return address + "." + std::to_string((port >> 8) & 0xFF) + "." + std::to_string(port & 0xFF);
}

// Compares in 64 bits so that no request turns negative: 4294967295 ms with a maximum of 30000
// gives 30000. A negative maximum counts as 0, which means one attempt without waiting.
int ClampedWait(std::uint32_t requestedMs, int maxMs) {
    return static_cast<int>(std::min<std::uint64_t>(requestedMs, static_cast<std::uint64_t>(std::max(0, maxMs))));
}

}  // namespace

// --- Core channel procedures ---------------------------------------------------------------------------

class Vxi11Server::Core {
public:
    // Made anew by Answer for each call, so closeConnection starts out false. Both references are
    // only borrowed and must outlive the call.
    Core(Vxi11Server& server, const Caller& caller) : server_(server), caller_(caller) {}

    // The results of one procedure; false when its arguments do not decode (or something follows them),
    // or when the connection is to close without an answer (closeConnection).
    bool Call(std::uint32_t procedure, rpc::XdrReader& args, rpc::XdrWriter& out) {
        switch (procedure) {
        case kNull:
            return args.AtEnd();
        case kCreateLink:
            return CreateLink(args, out);
        case kDeviceWrite:
            return Write(args, out);
        case kDeviceRead:
            return Read(args, out);
        case kDeviceReadStb:
            return ReadStatusByte(args, out);
        case kDeviceTrigger:
        case kDeviceRemote:
        case kDeviceLocal:
            return Generic(args, out, false);
        case kDeviceClear:
            return Generic(args, out, true);
        case kDeviceLock:
            return Lock(args, out);
        case kDeviceUnlock:
            return Unlock(args, out);
        case kDeviceEnableSrq:
            return EnableSrq(args, out);
        case kDeviceDocmd:
            return Docmd(args, out);
        case kDestroyLink:
            return DestroyLink(args, out);
        case kCreateIntrChan:
            return CreateInterruptChannel(args, out);
        case kDestroyIntrChan:
            // The refusal is given only to a call that decodes; stray arguments make it
            // GarbageArgs instead.
            if (!args.AtEnd()) return false;
            out.I32(kNotSupported);
            return true;
        default:
            return false;
        }
    }

    // Must name the same procedures as the switch in Call. Answer asks here first: a procedure
    // missing from this list gets ProcUnavail, while one that is only listed here would fall to
    // Call's default and be reported as GarbageArgs.
    static bool Known(std::uint32_t procedure) {
        switch (procedure) {
        case kNull:
        case kCreateLink:
        case kDeviceWrite:
        case kDeviceRead:
        case kDeviceReadStb:
        case kDeviceTrigger:
        case kDeviceClear:
        case kDeviceRemote:
        case kDeviceLocal:
        case kDeviceLock:
        case kDeviceUnlock:
        case kDeviceEnableSrq:
        case kDeviceDocmd:
        case kDestroyLink:
        case kCreateIntrChan:
        case kDestroyIntrChan:
            return true;
        default:
            return false;
        }
    }

    // The client left while its call was held: it gets no answer.
    bool closeConnection = false;

private:
    using Device = std::pair<int, std::string>;

    // The arguments are decoded completely before any state changes, so a garbled call leaves no
    // link behind. Device errors are answered with a link id of 0, which NewLinkIdLocked never
    // hands out.
    bool CreateLink(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::int32_t clientId = 0;
        bool lockDevice = false;
        std::uint32_t lockTimeoutMs = 0;
        std::string name;
        if (!args.I32(clientId) || !args.Bool(lockDevice) || !args.U32(lockTimeoutMs) ||
            !args.Opaque(name, rpc::kMaxRecordBytes) || !args.AtEnd())
            return false;
        std::int32_t error = kNoError;
        std::int32_t lid = 0;
        const auto address = server_.ParseDevice(name);
        // The link is made, and with lockDevice its lock taken, in the section that finds the device unlocked.
        auto make = [&](Link*) {
            // The limit is counted over the links of the calling connection, so one client that
            // reaches it does not keep others from making links. The count and the insertion
            // happen under the same linksMutex_ section.
            const auto held = std::count_if(server_.links_.begin(), server_.links_.end(), [&](const auto& entry) {
                return entry.second.connection == caller_.connection;
            });
            if (static_cast<std::size_t>(held) >= kMaxLinksPerConnection) return std::int32_t{kOutOfResources};
            lid = server_.NewLinkIdLocked();
            Link& link = server_.links_[lid];
            link.module = address->module;
            link.unit = address->unit;
            link.connection = caller_.connection;
            // Further links to the same unit share one opening of it; opened_ remembers it and
            // DestroyLinkLocked gives it back.
            OpenUnitLocked(address->module, address->unit);
            // The control device also carries the module's events while no link of their own holds them.
            if (address->unit == "IN") OpenUnitLocked(address->module, "EV");
            if (lockDevice) server_.locks_[{address->module, address->unit}] = lid;
            return std::int32_t{kNoError};
        };
        if (!address) {
            error = kDeviceNotAccessible;
        } else if (!lockDevice) {
            // Without lockDevice the link is made even while another link holds the device's lock.
            // The lock is then met by the calls that go through OnLink.
            std::lock_guard lock(server_.linksMutex_);
            error = make(nullptr);
        } else {
            const Device device{address->module, address->unit};
            // Self is 0 because the new link has no id yet. Real ids start at 1, so whichever link
            // holds the lock counts as another one and is waited for. The wait flag is always on
            // here; a lockTimeoutMs of 0 gives a single attempt.
            error = WhenUnlocked(&device, 0, true, lockTimeoutMs, make);
        }
        out.I32(error);
        out.I32(lid);
        out.U32(0);  // abortPort: the abort channel is not served
        out.U32(server_.options_.maxRecvSize);
        return true;
    }

    bool Write(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::int32_t lid = 0, flags = 0;
        std::uint32_t ioTimeoutMs = 0, lockTimeoutMs = 0;
        std::string data;
        if (!args.I32(lid) || !args.U32(ioTimeoutMs) || !args.U32(lockTimeoutMs) || !args.I32(flags) ||
            !args.Opaque(data, rpc::kMaxRecordBytes) || !args.AtEnd())
            return false;
        std::uint32_t accepted = 0;
        const std::int32_t error = OnLink(lid, flags, lockTimeoutMs, [&](Link* link) {
            // What stays unterminated after this write, beside what the connection's other links keep.
            const std::size_t lastLf = data.rfind('\n');
            // With "AB" kept from before, writing "C\nDE" leaves 2 bytes ("DE"), writing "CD"
            // leaves 4, and a write with the END flag leaves 0 because END closes the line.
            const std::size_t left = (flags & kFlagEnd) != 0       ? 0
                                     : lastLf == std::string::npos ? link->partialLine.size() + data.size()
                                                                   : data.size() - lastLf - 1;
            // The connection's total already contains this link's own partial line, so that is
            // taken out before what will be left is added. For the same reason the subtraction
            // cannot go below zero.
            if (PartialBytesLocked(link->connection) - link->partialLine.size() + left >
                kMaxPartialBytesPerConnection) {
                // Refused before anything reaches the stack. The link's partial line is dropped
                // with the write, so later data does not get joined to the front of a line whose
                // middle is missing; accepted stays 0.
                link->partialLine.clear();
                return std::int32_t{kParameterError};
            }
            std::int32_t written = kNoError;
            link->partialLine += data;
            std::vector<std::string> lines = TakeLines(link->partialLine);
            // END closes a line that has no LF. The emptiness test keeps "X\n" with END from
            // giving a second, empty line, while "X" with END gives the one line "X".
            if ((flags & kFlagEnd) != 0 && !link->partialLine.empty())
                lines.push_back(std::exchange(link->partialLine, {}));
            for (const std::string& line : lines) {
                // A line that fails does not stop the ones after it. The call then reports an I/O
                // error, yet accepted is the full size, since all the bytes were consumed either
                // way.
                if (!server_.stack_.Write(link->module, link->unit, line)) written = kIoError;
            }
            accepted = static_cast<std::uint32_t>(data.size());
            return written;
        });
        out.I32(error);
        out.U32(accepted);
        return true;
    }

    bool Read(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::int32_t lid = 0, flags = 0, termChar = 0;
        std::uint32_t requestSize = 0, ioTimeoutMs = 0, lockTimeoutMs = 0;
        if (!args.I32(lid) || !args.U32(requestSize) || !args.U32(ioTimeoutMs) || !args.U32(lockTimeoutMs) ||
            !args.I32(flags) || !args.I32(termChar) || !args.AtEnd())
            return false;
        // Checks the link and its lock before the hold below is used up, so a read on a wrong link
        // id does not swallow a hold meant for the next good one.
        std::int32_t error = OnLink(lid, flags, lockTimeoutMs, [](Link*) { return std::int32_t{kNoError}; });
        std::int32_t reason = 0;
        std::string data;
        if (error == kNoError) {
            // The exchange hands the hold to exactly one read, even with several connections
            // reading at once. The pause comes before the deadline is set, so it does not eat into
            // the client's I/O time-out.
            if (const int holdMs = server_.holdNextReadMs_.exchange(0); holdMs > 0 && !Pause(holdMs)) return false;
            const auto deadline = SteadyClock::now() + milliseconds(ClampedWait(ioTimeoutMs, server_.maxWaitMs_));
            const std::size_t wanted = std::min<std::size_t>(requestSize, kMaxReadBytes);
            const bool termCharSet = (flags & kFlagTermCharSet) != 0;
            // Tries first and looks at the clock afterwards, so an I/O time-out of 0 still returns
            // data that is already waiting. Between attempts linksMutex_ is free, which lets other
            // connections write what this read waits for.
            for (;;) {
                // The lock is looked at again with every attempt: another link may have taken it meanwhile.
                error = OnLink(lid, flags, lockTimeoutMs, [&](Link* link) {
                    return TakeReadLocked(link, wanted, termCharSet, static_cast<char>(termChar), data, reason);
                });
                // Only kIoTimeout means that nothing is waiting yet. Success, a lost link, a lock
                // held elsewhere or a client that left during a lock wait all end the loop.
                if (error != kIoTimeout) break;
                if (server_.stopping_ || SteadyClock::now() >= deadline) break;
                if (ClientHungUp(caller_.fd, kPollStepMs)) {
                    // The call returns false here, which would otherwise look like bad arguments;
                    // Answer therefore tests closeConnection first.
                    closeConnection = true;
                    return false;
                }
            }
        }
        out.I32(error);
        out.I32(reason);
        out.Opaque(data);
        return true;
    }

    // The next bytes of a link: what a cut read left, else the unit's next entry (on the control device the
    // module's next event when IN has nothing and no link holds the events). kIoTimeout when nothing waits.
    std::int32_t TakeReadLocked(Link* link, std::size_t wanted, bool termCharSet, char termChar, std::string& data,
                                std::int32_t& reason) {
        // Entries of the "RD" unit are passed on byte for byte: no LF is added and no termination
        // character is searched for. Entries of the other units are text lines.
        const bool binary = link->unit == "RD";
        // A new entry is taken from the stack only when the last one was read to its end, so two
        // entries never share one reply.
        if (!link->pending) {
            auto entry = server_.stack_.ReadLine(link->module, link->unit);
            // The events are a second choice: an entry of IN goes first, and a link of their own
            // on "EV" takes them away from the control device altogether.
            if (!entry && link->unit == "IN" && !EventsHeldLocked(link->module))
                entry = server_.stack_.ReadLine(link->module, "EV");
            if (!entry) return kIoTimeout;
            if (!binary) entry->push_back('\n');
            link->pending = std::move(entry);
        }
        std::string& pending = *link->pending;
        // A short request leaves the rest for the next read. With "OK\n" waiting, a request of 2
        // returns "OK" with reason 1, and the next, larger one returns "\n" with reason 4.
        std::size_t count = std::min(wanted, pending.size());
        // Blocks are binary: a byte that looks like the termination character does not end them.
        bool endedByChar = false;
        if (termCharSet && !binary) {
            const std::size_t at = pending.find(termChar);
            // A termination character beyond the requested count does not matter to this read; the
            // one found is itself part of the data, hence at + 1.
            if (at != std::string::npos && at < count) {
                count = at + 1;
                endedByChar = true;
            }
        }
        data = pending.substr(0, count);
        pending.erase(0, count);
        reason = 0;
        if (pending.empty()) {
            reason |= kReasonEnd;
            // Resetting the optional, not just emptying the string, lets the next read fetch a new
            // entry and stops the status byte from announcing a message.
            link->pending.reset();
        }
        if (endedByChar) reason |= kReasonTermChar;
        if (count == wanted) reason |= kReasonRequestCount;
        return kNoError;
    }

    bool ReadStatusByte(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::int32_t lid = 0, flags = 0;
        std::uint32_t lockTimeoutMs = 0, ioTimeoutMs = 0;
        if (!GenericParms(args, lid, flags, lockTimeoutMs, ioTimeoutMs)) return false;
        std::uint32_t status = 0;
        const std::int32_t error = OnLink(lid, flags, lockTimeoutMs, [&](Link* link) {
            // The rest of a cut read counts as a message available, although the stack's queue may
            // already be empty.
            if (link->pending) {
                status = kStatusMav;
                return std::int32_t{kNoError};
            }
            // Uses the same rule as TakeReadLocked, so the status byte announces an event on the
            // control device only if a read there could return it. Nothing is taken from the
            // queues here.
            const bool events = link->unit == "IN" && !EventsHeldLocked(link->module);
            // Runs inside OnLink, so the order is linksMutex_ first and the stack's lock second.
            // Code under WithLock must not go on to take linksMutex_, or two threads could wait
            // for each other.
            server_.stack_.WithLock([&] {
                const Module* module = server_.stack_.At(link->module);
                if (module != nullptr && (module->Ready(link->unit) || (events && module->Ready("EV"))))
                    status = kStatusMav;
            });
            return std::int32_t{kNoError};
        });
        out.I32(error);
        out.U32(status);
        return true;
    }

    // trigger, remote, local (nothing to do) and clear (drops what the link has waiting).
    bool Generic(rpc::XdrReader& args, rpc::XdrWriter& out, bool clear) {
        std::int32_t lid = 0, flags = 0;
        std::uint32_t lockTimeoutMs = 0, ioTimeoutMs = 0;
        if (!GenericParms(args, lid, flags, lockTimeoutMs, ioTimeoutMs)) return false;
        // All four procedures go through OnLink, so even those with nothing to do report a wrong
        // link id or a device locked by another link.
        const std::int32_t error = OnLink(lid, flags, lockTimeoutMs, [&](Link* link) {
            if (!clear) return std::int32_t{kNoError};
            // Clears both directions of the link: the unread rest of an entry and the written
            // bytes that no LF has ended. Either one left behind would mix with the first exchange
            // after the clear.
            link->pending.reset();
            link->partialLine.clear();
            const bool events = link->unit == "IN" && !EventsHeldLocked(link->module);
            server_.stack_.WithLock([&] {
                Module* module = server_.stack_.At(link->module);
                if (module == nullptr) return;
                module->DropQueued(link->unit);
                // Events are dropped from the control device only while it is the one that carries
                // them. A link on "EV" keeps its queue when another client clears IN.
                if (events) module->DropQueued("EV");
            });
            return std::int32_t{kNoError};
        });
        out.I32(error);
        return true;
    }

    bool Lock(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::int32_t lid = 0, flags = 0;
        std::uint32_t lockTimeoutMs = 0;
        if (!args.I32(lid) || !args.I32(flags) || !args.U32(lockTimeoutMs) || !args.AtEnd()) return false;
        // Taken in the section that finds the device unlocked.
        const std::int32_t error = OnLink(lid, flags, lockTimeoutMs, [&](Link* link) {
            // A link that already holds the lock passes OnLink's test as well and stores the same
            // id again, so locking twice succeeds and one unlock frees the device.
            server_.locks_[{link->module, link->unit}] = lid;
            return std::int32_t{kNoError};
        });
        if (closeConnection) return false;
        out.I32(error);
        return true;
    }

    bool Unlock(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::int32_t lid = 0;
        if (!args.I32(lid) || !args.AtEnd()) return false;
        std::lock_guard lock(server_.linksMutex_);
        // Looks the link up directly instead of through OnLink: a lock held by another link has to
        // give kNoLockHeld here, at once, and not a wait or kDeviceLocked.
        Link* link = FindLocked(lid);
        std::int32_t error = kNoError;
        if (link == nullptr) {
            error = kInvalidLink;
        } else {
            auto held = server_.locks_.find({link->module, link->unit});
            if (held == server_.locks_.end() || held->second != lid)
                error = kNoLockHeld;
            else
                server_.locks_.erase(held);
        }
        out.I32(error);
        return true;
    }

    bool EnableSrq(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::int32_t lid = 0;
        bool enable = false;
        if (!args.I32(lid) || !args.Bool(enable) || !args.SkipOpaque(kMaxSrqHandle) || !args.AtEnd()) return false;
        // The answer depends only on whether the link exists. DeviceOf takes and releases
        // linksMutex_ itself, so it must not be called with that mutex held.
        out.I32(DeviceOf(lid) ? kNoError : kInvalidLink);
        return true;
    }

    bool Docmd(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::int32_t lid = 0, flags = 0, command = 0, dataSize = 0;
        std::uint32_t ioTimeoutMs = 0, lockTimeoutMs = 0;
        bool networkOrder = false;
        if (!args.I32(lid) || !args.I32(flags) || !args.U32(ioTimeoutMs) || !args.U32(lockTimeoutMs) ||
            !args.I32(command) || !args.Bool(networkOrder) || !args.I32(dataSize) ||
            !args.SkipOpaque(rpc::kMaxRecordBytes) || !args.AtEnd())
            return false;
        // A missing link is reported ahead of the missing support. The empty opaque after it is
        // needed because the result has a data field in the error case too.
        out.I32(DeviceOf(lid) ? kNotSupported : kInvalidLink);
        out.Opaque({});
        return true;
    }

    bool DestroyLink(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::int32_t lid = 0;
        if (!args.I32(lid) || !args.AtEnd()) return false;
        std::lock_guard lock(server_.linksMutex_);
        // Removes the link's locks and closes units that nobody uses any more, in one section
        // under linksMutex_.
        out.I32(server_.DestroyLinkLocked(lid) ? kNoError : kInvalidLink);
        return true;
    }

    bool CreateInterruptChannel(rpc::XdrReader& args, rpc::XdrWriter& out) {
        std::uint32_t hostAddress = 0, hostPort = 0, program = 0, version = 0, family = 0;
        // Decoded although the answer is fixed, so that a malformed call is told apart
        // (GarbageArgs) from a well-formed one that is refused.
        if (!args.U32(hostAddress) || !args.U32(hostPort) || !args.U32(program) || !args.U32(version) ||
            !args.U32(family) || !args.AtEnd())
            return false;
        out.I32(kNotSupported);
        return true;
    }

    static bool GenericParms(rpc::XdrReader& args, std::int32_t& lid, std::int32_t& flags, std::uint32_t& lockTimeoutMs,
                             std::uint32_t& ioTimeoutMs) {
        // The order of the reads is the order on the wire. Here the lock time-out comes before the
        // I/O time-out, the other way round from Write, Read and Docmd.
        return args.I32(lid) && args.I32(flags) && args.U32(lockTimeoutMs) && args.U32(ioTimeoutMs) && args.AtEnd();
    }

    // The caller holds linksMutex_, and the pointer is good only as long as it does: another
    // connection may destroy the link afterwards.
    Link* FindLocked(std::int32_t lid) {
        auto found = server_.links_.find(lid);
        return found == server_.links_.end() ? nullptr : &found->second;
    }

    std::optional<Device> DeviceOf(std::int32_t lid) {
        std::lock_guard lock(server_.linksMutex_);
        const Link* link = FindLocked(lid);
        if (link == nullptr) return std::nullopt;
        // Returns a copy, so the caller can use it after the mutex is released.
        return Device{link->module, link->unit};
    }

    // The written bytes that the links of a connection keep unterminated.
    std::size_t PartialBytesLocked(std::uint64_t connection) const {
        std::size_t bytes = 0;
        for (const auto& [lid, link] : server_.links_) {
            if (link.connection == connection) bytes += link.partialLine.size();
        }
        return bytes;
    }

    // Whether some link holds the module's events (a link to its EV unit).
    bool EventsHeldLocked(int module) const {
        return std::any_of(server_.links_.begin(), server_.links_.end(), [&](const auto& entry) {
            return entry.second.module == module && entry.second.unit == "EV";
        });
    }

    // The server holds one opening of each unit its links use, beside those of the stack's other clients.
    void OpenUnitLocked(int module, const std::string& unit) {
        if (server_.opened_.count({module, unit}) != 0) return;
        // Recorded only when the stack opened the unit. A failed opening is thus tried again by
        // the next link and is never closed by DestroyLinkLocked.
        if (server_.stack_.Open(module, unit, server_.Opener())) server_.opened_.insert({module, unit});
    }

    // operate(link) for an existing link whose device no other link holds the lock of, waiting for the lock up
    // to the lock time-out when the call's flags say so: operate's error, else 4 (no such link), 11 (locked) or
    // 17 (the client left meanwhile: closeConnection).
    template <typename Operate>
    std::int32_t OnLink(std::int32_t lid, std::int32_t flags, std::uint32_t lockTimeoutMs, Operate&& operate) {
        return WhenUnlocked(nullptr, lid, (flags & kFlagWaitLock) != 0, lockTimeoutMs, operate);
    }

    // Runs operate under linksMutex_, in the same section that finds no link other than self holding the
    // device's lock, so that nothing can take the lock between the test and what is done under it. Without a
    // device: the device of self's link, and operate gets that link; with one, operate gets nullptr.
    template <typename Operate>
    std::int32_t WhenUnlocked(const Device* device, std::int32_t self, bool waitLock, std::uint32_t lockTimeoutMs,
                              Operate&& operate) {
        // Without the wait flag the deadline is now, so a locked device is reported after one
        // look.
        const auto deadline =
            SteadyClock::now() + milliseconds(waitLock ? ClampedWait(lockTimeoutMs, server_.maxWaitMs_) : 0);
        for (;;) {
            {
                // The mutex is held for one attempt only and released before the wait below; the
                // holder needs it to unlock or to leave.
                std::lock_guard lock(server_.linksMutex_);
                // Looked up afresh in each round, because the link itself may be destroyed during
                // the wait; the call then ends with kInvalidLink.
                Link* link = device != nullptr ? nullptr : FindLocked(self);
                if (device == nullptr && link == nullptr) return kInvalidLink;
                auto held = server_.locks_.find(device != nullptr ? *device : Device{link->module, link->unit});
                // operate runs with linksMutex_ held, so it must be short and must not call
                // DeviceOf or OnLink, which take the same mutex again.
                if (held == server_.locks_.end() || held->second == self) return operate(link);
            }
            // Comes after the attempt, so even a time-out of 0 or a stopping server gives the call
            // one try.
            if (server_.stopping_ || SteadyClock::now() >= deadline) return kDeviceLocked;
            if (ClientHungUp(caller_.fd, kPollStepMs)) {
                closeConnection = true;
                // The code never reaches the client: closeConnection makes Answer close the
                // connection without a reply.
                return kIoError;
            }
        }
    }

    // Real time passes (a held read); false when the client left meanwhile.
    bool Pause(int ms) {
        const auto end = SteadyClock::now() + milliseconds(ms);
        // A stop cuts the hold short and still returns true, so the read goes on to its normal
        // first attempt.
        while (SteadyClock::now() < end && !server_.stopping_) {
            if (ClientHungUp(caller_.fd, kPollStepMs)) {
                closeConnection = true;
                return false;
            }
        }
        return true;
    }

    Vxi11Server& server_;
    const Caller& caller_;
};

// --- Portmapper (version 2) and rpcbind (versions 3 and 4) ---------------------------------------------

class Vxi11Server::Portmapper {
public:
    Portmapper(const Vxi11Server& server, const Caller& caller) : server_(server), caller_(caller) {}

    // NULL, SET and UNSET (refused: the table is fixed), GETPORT and DUMP; GETADDR of rpcbind.
    rpc::AcceptStat Call(std::uint32_t version, std::uint32_t procedure, rpc::XdrReader& args,
                         rpc::XdrWriter& out) const {
        constexpr std::uint32_t kSet = 1, kUnset = 2, kGetPort = 3, kDump = 4;
        if (procedure == kNull) return args.AtEnd() ? Ok() : Garbage();
        if (procedure == kSet || procedure == kUnset) {
            if (!SkipMapping(args, version, procedure)) return Garbage();
            // False is the protocol's answer for a mapping that was not changed. It is a
            // successful call; only arguments that do not decode are an RPC error.
            out.Bool(false);
            return Ok();
        }
        if (version == kPortmapVersion && procedure == kGetPort) {
            std::uint32_t program = 0, programVersion = 0, protocol = 0, port = 0;
            if (!args.U32(program) || !args.U32(programVersion) || !args.U32(protocol) || !args.U32(port) ||
                !args.AtEnd())
                return Garbage();
            // A program, version or protocol without a mapping gives port 0 and not an error. The
            // port in the request is decoded but has no say in the lookup.
            out.U32(static_cast<std::uint32_t>(PortOf(program, programVersion, protocol)));
            return Ok();
        }
        if (version == kPortmapVersion && procedure == kDump) {
            if (!args.AtEnd()) return Garbage();
            for (const Mapping& mapping : Mappings()) {
                // The list is a chain: true before each entry, false after the last. An entry
                // takes 20 bytes, so the 7 mappings present with UDP make 7 * 20 + 4 = 144 bytes.
                out.Bool(true);
                out.U32(mapping.program);
                out.U32(mapping.version);
                out.U32(mapping.protocol);
                out.U32(static_cast<std::uint32_t>(mapping.port));
            }
            out.Bool(false);
            return Ok();
        }
        constexpr std::uint32_t kGetAddr = 3;
        // Procedure 3 is GETPORT in version 2 and GETADDR from version 3 on, so the version
        // decides which arguments are expected.
        if (version > kPortmapVersion && procedure == kGetAddr) {
            std::uint32_t program = 0, programVersion = 0;
            std::string netid, address, owner;
            if (!args.U32(program) || !args.U32(programVersion) || !args.Opaque(netid, 255) ||
                !args.Opaque(address, 255) || !args.Opaque(owner, 255) || !args.AtEnd())
                return Garbage();
            const std::string local = LocalAddress();
            const bool ipv6 = local.find(':') != std::string::npos;
            // The network id must fit the family of the address the client reached: over IPv6 only
            // "tcp6" and "udp6" match. Any other id becomes protocol 0, which no mapping has, and
            // ends as an empty address.
            const std::uint32_t protocol = netid == (ipv6 ? "tcp6" : "tcp")   ? kProtocolTcp
                                           : netid == (ipv6 ? "udp6" : "udp") ? kProtocolUdp
                                                                              : 0;
            const int port = PortOf(program, programVersion, protocol);
            out.Opaque(port == 0 ? std::string() : UniversalAddress(local, port));
            return Ok();
        }
        return rpc::AcceptStat::ProcUnavail;
    }

private:
    struct Mapping {
        std::uint32_t program, version, protocol;
        int port;
    };
    // The address the client reached, numeric: the call's own, else (a call without a socket) the portmapper's
    // listening address, the loopback address for a listening address that is any.
    std::string LocalAddress() const {
        std::string local = caller_.localAddress;
        if (local.empty()) local = net::LocalAddress(server_.portmapperFd_);
        if (local.empty() || local == "0.0.0.0") return "127.0.0.1";
        return local == "::" ? "::1" : local;
    }

    static rpc::AcceptStat Ok() { return rpc::AcceptStat::Success; }
    static rpc::AcceptStat Garbage() { return rpc::AcceptStat::GarbageArgs; }

    // Built on each call from the ports as bound. No lock is needed on the serving threads: Start
    // sets the ports and opens the UDP socket before it starts those threads, and Shutdown joins
    // them before it closes the socket.
    std::vector<Mapping> Mappings() const {
        std::vector<Mapping> mappings{{kCoreProgram, kCoreVersion, kProtocolTcp, server_.port_}};
        // Versions 2, 3 and 4 share one port. That gives 1 + 3 = 4 mappings over TCP alone and 1 +
        // 6 = 7 with the UDP socket open.
        for (std::uint32_t version = kPortmapVersion; version <= kRpcbindVersionLast; ++version) {
            mappings.push_back({kPortmapProgram, version, kProtocolTcp, server_.portmapperPort_});
            if (server_.udpFd_ != net::kNoSocket)
                mappings.push_back({kPortmapProgram, version, kProtocolUdp, server_.portmapperPort_});
        }
        return mappings;
    }

    // All three values must match exactly, so asking for the core program over UDP or in another
    // version gives 0.
    int PortOf(std::uint32_t program, std::uint32_t version, std::uint32_t protocol) const {
        for (const Mapping& mapping : Mappings()) {
            if (mapping.program == program && mapping.version == version && mapping.protocol == protocol)
                return mapping.port;
        }
        return 0;
    }

    // SET/UNSET's argument: a mapping (version 2) or an rpcb (versions 3, 4).
    static bool SkipMapping(rpc::XdrReader& args, std::uint32_t version, std::uint32_t procedure) {
        std::uint32_t a = 0, b = 0, c = 0, d = 0;
        // Version 2 sends four plain words; the later versions send two words and three strings of
        // at most 255 bytes.
        if (version == kPortmapVersion) return args.U32(a) && args.U32(b) && args.U32(c) && args.U32(d) && args.AtEnd();
        (void)procedure;
        return args.U32(a) && args.U32(b) && args.SkipOpaque(255) && args.SkipOpaque(255) && args.SkipOpaque(255) &&
               args.AtEnd();
    }

    const Vxi11Server& server_;
    const Caller& caller_;
};

// --- The server ----------------------------------------------------------------------------------------

Vxi11Server::Vxi11Server(Stack& stack, Vxi11Options options) : stack_(stack), options_(std::move(options)) {}

Vxi11Server::~Vxi11Server() {
    // Serve() on another thread closes everything itself: it is waited for, not pulled from under it.
    destroying_ = true;
    // destroying_ is set before this stop because a Start under way in Serve() resets stopping_.
    // Serve() looks at destroying_ after Start and asks for the stop again.
    RequestStop();
    {
        std::unique_lock lock(serveMutex_);
        served_.wait(lock, [this] { return !inServe_; });
    }
    // Finds nothing left to do when Serve() has closed everything; otherwise it ends a server that
    // was run with Start() alone.
    Shutdown();
}

// The reverse of ParseDevice: with an interface name of "gpib0" and a first address of 1, module 2
// is "gpib0,3".
std::string Vxi11Server::DeviceName(int module) const {
    return options_.interfaceName + "," + std::to_string(options_.firstAddress + module);
}

std::string Vxi11Server::Address(int module) const {
    const bool ipv6 = options_.host.find(':') != std::string::npos;
    // An IPv6 host goes into brackets, since its own colons could not be told from the one before
    // the port. The port is the one bound by Start, which matters when port 0 was asked for.
    return "vxi11://" + (ipv6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_) + "/" +
           DeviceName(module);
}

std::string Vxi11Server::ModulesSetting() const {
    std::string setting;
    const auto modules = stack_.ListModules();
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (i > 0) setting += "; ";
        // The position in the module list is the module number, and so decides the device address
        // that each product number is paired with.
        setting += modules[i].productNumber + "=" + DeviceName(static_cast<int>(i));
    }
    return setting;
}

std::optional<Vxi11Server::DeviceAddress> Vxi11Server::ParseDevice(const std::string& name) const {
    // A fixed name for the control device of module 0, whatever interface name is configured.
    if (EqualsIgnoreCase(name, "inst0")) return DeviceAddress{0, "IN"};
    const std::size_t comma = name.find(',');
    if (comma == std::string::npos || !EqualsIgnoreCase(name.substr(0, comma), options_.interfaceName))
        return std::nullopt;
    auto number = [](std::string_view text, int& value) {
        // The length limit keeps the number well within an int. Comparing the end pointer refuses
        // trailing characters, so "3x" is no address, and neither is a third part as in
        // "gpib0,3,2,1".
        if (text.empty() || text.size() > 6) return false;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size();
    };
    const std::string_view rest = std::string_view(name).substr(comma + 1);
    const std::size_t second = rest.find(',');
    int primary = 0;
    // Without a second comma, second is npos and substr takes everything that is left.
    if (!number(rest.substr(0, second), primary)) return std::nullopt;
    // With a first address of 1, "gpib0,3" is module 2. An address below the first one gives a
    // negative module and is refused on the next line.
    const int module = primary - options_.firstAddress;
    if (module < 0 || module >= stack_.Count()) return std::nullopt;
    if (second == std::string_view::npos) return DeviceAddress{module, "IN"};
    // The units as secondary addresses.
    static constexpr const char* kUnits[] = {nullptr, "EV", "RD", "LI"};
    int secondary = 0;
    if (!number(rest.substr(second + 1), secondary) || secondary < 1 || secondary > 3) return std::nullopt;
    // "gpib0,3,2" with a first address of 1 is the RD unit of module 2. Index 0 of the table is
    // never used, as a secondary address below 1 was refused.
    return DeviceAddress{module, kUnits[secondary]};
}

// Stays set until the next read that finds its link good and its device free; that read takes the
// value and resets it to 0.
void Vxi11Server::HoldNextRead(int ms) { holdNextReadMs_ = ms; }
void Vxi11Server::SetNextLinkId(std::uint32_t id) {
    std::lock_guard lock(linksMutex_);
    // Not checked here: NewLinkIdLocked turns 0 or a value above the largest link id into 1 and
    // skips ids in use.
    nextLinkId_ = id;
}
void Vxi11Server::DropNextReplyMidRecord() { dropNextReply_ = true; }
void Vxi11Server::SendOversizedFragmentNext() { oversizeNextReply_ = true; }

int Vxi11Server::ActiveLinks() const {
    std::lock_guard lock(linksMutex_);
    return static_cast<int>(links_.size());
}

int Vxi11Server::ActiveConnections() const {
    std::lock_guard lock(mutex_);
    // Connections whose thread has ended may still be in the list until AcceptLoop reaps them, so
    // they are left out of the count.
    return static_cast<int>(std::count_if(open_.begin(), open_.end(), [](const Connection& c) { return !c.done; }));
}

std::int32_t Vxi11Server::NewLinkIdLocked() {
    for (;;) {
        // Ids run from 1 to 2147483647 and then start again at 1, because they travel as signed
        // words and 0 means no link. An id that is still in use after the wrap is passed over.
        if (nextLinkId_ == 0 || nextLinkId_ > kMaxLinkId) nextLinkId_ = 1;
        const auto lid = static_cast<std::int32_t>(nextLinkId_++);
        if (links_.count(lid) == 0) return lid;
    }
}

bool Vxi11Server::DestroyLinkLocked(std::int32_t lid) {
    auto found = links_.find(lid);
    if (found == links_.end()) return false;
    // Moved out before the erase, since the module and unit are needed below. The erase comes
    // before the search for other users, so the link does not count as a user of its own unit.
    const Link link = std::move(found->second);
    links_.erase(found);
    for (auto held = locks_.begin(); held != locks_.end();) {
        // Each lock the link held goes with it; otherwise the device would stay locked for an id
        // that no client can release.
        held = held->second == lid ? locks_.erase(held) : std::next(held);
    }
    // A unit this server opened is closed again once no link uses it (the control device uses EV too).
    auto uses = [&](int module, const std::string& unit) {
        return std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
            const Link& other = entry.second;
            return other.module == module && (other.unit == unit || (unit == "EV" && other.unit == "IN"));
        });
    };
    std::vector<std::string> units{link.unit};
    // Making a link to IN also opened EV, so both are looked at here. If a separate EV link
    // remains, IN is closed and EV stays open.
    if (link.unit == "IN") units.push_back("EV");
    for (const std::string& unit : units) {
        // When opened_ has no entry the unit was not opened by this server, or the opening failed,
        // and there is nothing to give back. The use test comes first, so an entry still needed is
        // not erased.
        if (uses(link.module, unit) || opened_.erase({link.module, unit}) == 0) continue;
        stack_.Close(link.module, unit, Opener());
    }
    return true;
}

void Vxi11Server::DestroyLinksOf(std::uint64_t connection) {
    std::lock_guard lock(linksMutex_);
    // The ids are collected first because DestroyLinkLocked erases from the map that is being
    // walked, which would invalidate the iterator.
    std::vector<std::int32_t> ids;
    for (const auto& [lid, link] : links_) {
        if (link.connection == connection) ids.push_back(lid);
    }
    for (const std::int32_t lid : ids) DestroyLinkLocked(lid);
}

std::optional<std::string> Vxi11Server::AnswerRecord(const std::string& record, bool portmapper) {
    const Caller caller;
    Outcome outcome = Answer(record, caller, portmapper);
    // Both a message that gets no reply and one that closes its connection come out as nullopt.
    if (outcome.action != Action::Reply) return std::nullopt;
    return std::move(outcome.reply);
}

Vxi11Server::Outcome Vxi11Server::Answer(const std::string& record, const Caller& caller, bool portmapper) {
    rpc::XdrReader reader(record);
    rpc::CallHeader header;
    Outcome outcome;
    outcome.action = Action::Reply;
    switch (rpc::ReadCallHeader(reader, header)) {
    case rpc::CallStatus::Unreadable:
        // No xid can be answered and the stream cannot be relied on further, so the connection
        // ends. Neither this case nor a message that is not a call adds to calls_.
        return Outcome{Action::Close, {}};
    case rpc::CallStatus::NotCall:
        return Outcome{Action::NoReply, {}};
    case rpc::CallStatus::RpcMismatch:
        outcome.reply = rpc::RpcMismatchReply(header.xid);
        ++calls_;
        return outcome;
    case rpc::CallStatus::BadAuth:
        outcome.reply = rpc::AuthErrorReply(header.xid, rpc::AuthStat::BadCred);
        ++calls_;
        return outcome;
    case rpc::CallStatus::BadVerifier:
        outcome.reply = rpc::AuthErrorReply(header.xid, rpc::AuthStat::BadVerf);
        ++calls_;
        return outcome;
    case rpc::CallStatus::Call:
        break;
    }
    const std::uint32_t program = portmapper ? kPortmapProgram : kCoreProgram;
    const std::uint32_t low = portmapper ? kPortmapVersion : kCoreVersion;
    const std::uint32_t high = portmapper ? kRpcbindVersionLast : kCoreVersion;
    rpc::XdrWriter results;
    rpc::AcceptStat stat = rpc::AcceptStat::Success;
    // The checks go from program to version to procedure, so the reply names the first thing that
    // did not fit. Arguments are decoded only after all three hold.
    if (header.program != program) {
        stat = rpc::AcceptStat::ProgUnavail;
    } else if (header.version < low || header.version > high) {
        outcome.reply = rpc::ProgMismatchReply(header.xid, low, high);
        ++calls_;
        return outcome;
    } else if (portmapper) {
        stat = Portmapper(*this, caller).Call(header.version, header.procedure, reader, results);
    } else if (!Core::Known(header.procedure)) {
        stat = rpc::AcceptStat::ProcUnavail;
    } else {
        Core core(*this, caller);
        bool decoded = false;
        try {
            decoded = core.Call(header.procedure, reader, results);
        } catch (const ConnectionDropped&) {
            return Outcome{Action::Close, {}};  // an injected fault: the client sees its connection close
        } catch (const std::exception&) {
            // A model that fails must not take the server down: the call fails as the system's own error.
            stat = rpc::AcceptStat::SystemErr;
            results = rpc::XdrWriter();
            // Keeps the SystemErr from being replaced by GarbageArgs below; what was written to
            // the results before the failure is thrown away.
            decoded = true;
        }
        // Tested before decoded, because a held call whose client left also returns false and must
        // not be answered as GarbageArgs.
        if (core.closeConnection) return Outcome{Action::Close, {}};
        if (!decoded) {
            stat = rpc::AcceptStat::GarbageArgs;
            results = rpc::XdrWriter();
        }
    }
    // Only a successful reply has results behind its accept_stat. Bytes written before a failure
    // would be read by the client as something else.
    if (stat != rpc::AcceptStat::Success) results = rpc::XdrWriter();
    outcome.reply = rpc::AcceptedReply(header.xid, stat, results.Bytes());
    ++calls_;
    return outcome;
}

void Vxi11Server::Start() {
    // listenFd_ marks a started server. It is set only after everything else has been opened, so
    // the failures below have to close what they opened themselves: Shutdown would return early.
    if (listenFd_ != net::kNoSocket) return;
    auto where = [&](int port) { return options_.host + ":" + std::to_string(port); };
    if (options_.port < 0 || options_.port > 65535)
        throw std::runtime_error("cannot listen on " + where(options_.port) + ": port outside 0..65535");
    if (options_.portmapperPort < -1 || options_.portmapperPort > 65535)
        throw std::runtime_error("cannot listen on " + where(options_.portmapperPort) +
                                 " for the portmapper: port outside 0..65535");
    if (!wake_.ok()) throw std::runtime_error("cannot start the VXI-11 server: " + wake_.error());
    // Before the port is known to anyone: a stop asked for once it is must not be lost.
    wake_.Drain();
    stopping_ = false;
    std::string error;
    int coreBound = 0, bound = 0;
    net::Socket core = net::ListenTcp(options_.host, options_.port, coreBound, error);
    if (core == net::kNoSocket) throw std::runtime_error("cannot listen on " + where(options_.port) + ": " + error);
    // A portmapper port of -1 turns the portmapper off for TCP and UDP alike; 0 lets the system
    // choose one.
    if (options_.portmapperPort >= 0) {
        net::Socket mapper = net::ListenTcp(options_.host, options_.portmapperPort, bound, error);
        if (mapper == net::kNoSocket) {
            net::Close(core);
            throw std::runtime_error("cannot listen on " + where(options_.portmapperPort) +
                                     " for the portmapper: " + error);
        }
        portmapperFd_ = mapper;
        // Set before OpenUdp, which binds the UDP socket to this same number. With port 0 the TCP
        // socket gets a free port first and UDP has to follow it.
        portmapperPort_ = bound;
        if (!OpenUdp(error)) {
            net::Close(core);
            net::Close(portmapperFd_);
            portmapperFd_ = net::kNoSocket;
            portmapperPort_ = -1;
            throw std::runtime_error("cannot listen on " + where(bound) + " (UDP) for the portmapper: " + error);
        }
    }
    listenFd_ = core;
    port_ = coreBound;
    // The threads come last, when the sockets and ports they read without a lock have their final
    // values.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    if (udpFd_ != net::kNoSocket) udpThread_ = std::thread([this] { ServeUdp(); });
}

#if !defined(_WIN32)
namespace {

// The address a received datagram was sent to, from its IP_PKTINFO or IPV6_PKTINFO (an IPv4 address mapped
// into IPv6 as IPv4); empty when it carried neither.
std::string DestinationOf(msghdr& message) {
    char text[INET6_ADDRSTRLEN] = {};
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied out with memcpy because the data of a control message need not be aligned for
            // the structure.
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            if (::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text) != nullptr) return text;
        }
        if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            const bool mapped = IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr);
            if (::inet_ntop(mapped ? AF_INET : AF_INET6, mapped ? info.ipi6_addr.s6_addr + 12 : info.ipi6_addr.s6_addr,
                            text, sizeof text) != nullptr)
                return text;
        }
    }
    return "";
}

}  // namespace
#endif

#if defined(_WIN32)
// Binds the first of the host's addresses that works, on the port the TCP portmapper got. Expects
// udpFd_ to be closed on entry, as the result is judged by whether it was set.
bool Vxi11Server::OpenUdp(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(portmapperPort_);
    if (const int failed = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found); failed != 0) {
        error = windows_text::ErrorText(static_cast<DWORD>(failed));
        return false;
    }
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const SOCKET socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (socket == INVALID_SOCKET) continue;
        // As for the TCP sockets: SO_REUSEADDR would let another socket take the port over on Windows.
        BOOL on = TRUE;
        ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        if (::bind(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) {
            u_long nonBlocking = 1;
            ::ioctlsocket(socket, FIONBIO, &nonBlocking);
            ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
            // A reply to a client gone already must not fail the next receive with WSAECONNRESET.
            BOOL off = FALSE;
            // WSAIoctl requires a place for the byte count in a call that is not overlapped, even
            // when nobody reads it.
            DWORD unused = 0;
            ::WSAIoctl(socket, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
            udpFd_ = static_cast<net::Socket>(socket);
            break;
        }
        error = windows_text::ErrorText(static_cast<DWORD>(::WSAGetLastError()));
        ::closesocket(socket);
    }
    ::freeaddrinfo(found);
    return udpFd_ != net::kNoSocket;
}

void Vxi11Server::ServeUdp() {
    const SOCKET socket = static_cast<SOCKET>(udpFd_);
    std::string datagram(65536, '\0');
    while (!stopping_) {
        // The wake-up socket is watched but not drained here, so the same signal also reaches the
        // accept loop and the connection threads.
        net::PollEntry entries[2] = {{udpFd_, net::kReadable, 0}, {wake_.socket(), net::kReadable, 0}};
        if (net::Poll(entries, 2, 1000) < 0) return;
        if (stopping_) return;
        if ((entries[0].ready & net::kReadable) == 0) continue;
        sockaddr_storage from{};
        int fromLength = sizeof from;
        const int size = ::recvfrom(socket, datagram.data(), static_cast<int>(datagram.size()), 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (size < 0) continue;
        // One datagram is one call, without record marks.
        const Outcome outcome = Answer(datagram.substr(0, static_cast<std::size_t>(size)), Caller{}, true);
        if (outcome.action != Action::Reply) continue;
        ::sendto(socket, outcome.reply.data(), static_cast<int>(outcome.reply.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

void Vxi11Server::CloseUdp() {
    if (udpFd_ != net::kNoSocket) ::closesocket(static_cast<SOCKET>(udpFd_));
    // Reset so that a second call does nothing and a later Start can open the socket again.
    udpFd_ = net::kNoSocket;
}
#else
// Binds the first of the host's addresses that works, on the port the TCP portmapper got. The
// socket is non-blocking and is not inherited by programs this process starts.
bool Vxi11Server::OpenUdp(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(portmapperPort_);
    if (const int failed = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found); failed != 0) {
        error = ::gai_strerror(failed);
        return false;
    }
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        // Each datagram tells the address it was sent to (the socket may be bound to any), for GETADDR.
        const int one = 1;
        // The option differs by family, and DestinationOf looks for the message each one produces.
        // An IPv6 socket that also takes IPv4 reports those addresses in mapped form.
        if (address->ai_family == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        } else {
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        }
        if (::bind(fd, address->ai_addr, address->ai_addrlen) == 0) {
            udpFd_ = fd;
            break;
        }
        error = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return udpFd_ >= 0;
}

void Vxi11Server::ServeUdp() {
    // Larger than the biggest UDP payload, so no datagram is cut off.
    std::string datagram(65536, '\0');
    while (!stopping_) {
        net::PollEntry entries[2] = {{udpFd_, net::kReadable, 0}, {wake_.socket(), net::kReadable, 0}};
        if (net::Poll(entries, 2, 1000) < 0) return;
        if (stopping_) return;
        // Reached after the one-second time-out as well; the loop then only looks at stopping_
        // again.
        if ((entries[0].ready & net::kReadable) == 0) continue;
        sockaddr_storage from{};
        iovec data{datagram.data(), datagram.size()};
        // Aligned because the CMSG macros read it as cmsghdr structures.
        alignas(cmsghdr) char control[256];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(udpFd_, &message, MSG_DONTWAIT);
        if (size < 0) continue;
        Caller caller;
        caller.localAddress = DestinationOf(message);
        // Without a destination in the control data, the address the socket is bound to serves
        // instead; LocalAddress turns an any address into loopback.
        if (caller.localAddress.empty()) caller.localAddress = net::LocalAddress(udpFd_);
        // One datagram is one call, without record marks.
        const Outcome outcome = Answer(datagram.substr(0, static_cast<std::size_t>(size)), caller, true);
        if (outcome.action != Action::Reply) continue;
        ::sendto(udpFd_, outcome.reply.data(), outcome.reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                 message.msg_namelen);
    }
}

void Vxi11Server::CloseUdp() {
    if (udpFd_ >= 0) ::close(udpFd_);
    udpFd_ = -1;
}
#endif

void Vxi11Server::Serve() {
    {
        std::lock_guard lock(serveMutex_);
        // Set before Start, so that a destructor on another thread waits even while the server is
        // still being opened.
        inServe_ = true;
    }
    auto served = [this] {
        // The last this thread touches: a destructor waiting for it may go on once the mutex is released.
        std::lock_guard lock(serveMutex_);
        inServe_ = false;
        served_.notify_all();
    };
    try {
        Start();
    } catch (...) {
        // Start may throw, and a destructor waiting on inServe_ would then never go on.
        served();
        throw;
    }
    if (destroying_) RequestStop();  // asked while Start made ready (it forgets stops asked before it listens)
    serving_ = true;
    while (!stopping_) {
        net::PollEntry entry{wake_.socket(), net::kReadable, 0};
        // Waits without a time-out, since a stop arrives through the wake-up socket. A signal
        // without stopping_ set is drained, or the loop would spin on it.
        if (net::Poll(&entry, 1, -1) < 0) break;
        if (!stopping_) wake_.Drain();
    }
    // Cleared before the closing starts, so a Stop() from now on goes to Shutdown itself and waits
    // there on shutdownMutex_ until the closing is finished.
    serving_ = false;
    Shutdown();
    served();
}

void Vxi11Server::RequestStop() noexcept {
    // The flag goes first: a thread woken by the signal looks at stopping_ and would go back to
    // waiting if it were not set yet.
    stopping_ = true;
    wake_.Signal();
}

void Vxi11Server::Stop() {
    // While Serve() runs, closing is left to its thread, so this returns before the sockets are
    // closed. Otherwise Stop does the closing itself and returns when it is finished.
    if (serving_) {
        RequestStop();
        return;
    }
    Shutdown();
}

void Vxi11Server::Shutdown() {
    std::lock_guard shutdownLock(shutdownMutex_);
    // A second caller waits for the mutex and then finds the server closed. This also covers a
    // server that was never started.
    if (listenFd_ == net::kNoSocket) return;
    RequestStop();
    // Joined before the list is emptied, because this is the thread that adds connections; one
    // accepted later would be missed.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
    std::list<Connection> closing;
    {
        std::lock_guard lock(mutex_);
        // Shutting the sockets down ends any waiting receive or send. They are not closed yet, as
        // the threads still use the descriptors and the system could give the same numbers to
        // something else.
        for (auto& connection : open_) net::Shutdown(connection.fd);
        // Splicing moves the list nodes without copying them, so the references the connection
        // threads hold stay good. The joins then run without mutex_, and ActiveConnections does
        // not have to wait for them.
        closing.splice(closing.end(), open_);
    }
    for (auto& connection : closing) {
        if (connection.thread.joinable()) connection.thread.join();
        net::Close(connection.fd);
    }
    net::Close(listenFd_);
    listenFd_ = net::kNoSocket;
    net::Close(portmapperFd_);
    portmapperFd_ = net::kNoSocket;
    CloseUdp();
}

void Vxi11Server::ReapFinished() {
    std::lock_guard lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
        if (it->done) {
            // done is the last thing a connection thread sets, so this join is short even though
            // mutex_ is held. Joining before the close makes sure that nobody uses the descriptor
            // any more.
            it->thread.join();
            net::Close(it->fd);
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
}

void Vxi11Server::AcceptLoop() {
    while (!stopping_) {
        net::PollEntry entries[3] = {
            {wake_.socket(), net::kReadable, 0}, {listenFd_, net::kReadable, 0}, {portmapperFd_, net::kReadable, 0}};
        // Without a portmapper the third entry holds no socket and is left out of the poll.
        const std::size_t count = portmapperFd_ == net::kNoSocket ? 2 : 3;
        // The time-out lets finished connections be reaped about once a second even when no new
        // client arrives.
        const int ready = net::Poll(entries, count, 1000);
        ReapFinished();
        if (ready < 0) break;
        if (ready == 0 || (entries[0].ready & net::kReadable) != 0) continue;
        bool failed = false;
        for (std::size_t i = 1; i < count; ++i) {
            if ((entries[i].ready & net::kReadable) == 0) continue;
            const net::Socket fd = net::Accept(entries[i].socket);
            if (fd == net::kNoSocket) {
                failed = true;
                continue;
            }
            // Entry 2 is the portmapper's listening socket, which decides the program that the
            // connection is served.
            ServeAccepted(fd, i == 2);
        }
        // A connection waiting that cannot be taken (out of descriptors) stays readable: the loop pauses
        // before it tries again, or a stop asks.
        if (failed) {
            net::PollEntry wake{wake_.socket(), net::kReadable, 0};
            net::Poll(&wake, 1, kAcceptBackoffMs);
        }
    }
}

void Vxi11Server::ServeAccepted(net::Socket fd, bool portmapper) {
    std::lock_guard lock(mutex_);
    // Ended connections that still wait to be reaped do not count against the limit.
    const auto serving = std::count_if(open_.begin(), open_.end(), [](const Connection& c) { return !c.done; });
    if (serving >= maxConnections_) {
        net::Close(fd);  // the client sees its connection end at once
        return;
    }
    // The thread keeps a reference to this element. A std::list leaves it in place while others
    // are added or erased, which a vector would not.
    Connection& connection = open_.emplace_back();
    connection.id = nextConnection_++;
    connection.fd = fd;
    connection.portmapper = portmapper;
    try {
        connection.thread = std::thread([this, &connection] {
            ServeConnection(connection);
            // Links go before the socket is shut down, so a client that sees its connection end
            // finds its locks already released. done comes last, as it allows the element to be
            // erased once the thread is joined.
            DestroyLinksOf(connection.id);
            net::Shutdown(connection.fd);  // the client sees the end at once; closed when reaped
            connection.done = true;
        });
    } catch (const std::system_error&) {
        // No thread to serve it (out of resources): the client sees its connection end.
        open_.pop_back();
        net::Close(fd);
    }
}

void Vxi11Server::ServeConnection(Connection& connection) {
    const net::Socket fd = connection.fd;
    const Caller caller{connection.id, fd, net::LocalAddress(fd)};
    rpc::RecordAssembler assembler;
    std::string buffer(64 * 1024, '\0');
    auto recordStarted = SteadyClock::now();
    for (;;) {
        // One read may bring several calls. They are answered one after the other in the order
        // received, before more is read, so a held call also holds those behind it.
        while (assembler.HasRecord()) {
            const Outcome outcome = Answer(assembler.TakeRecord(), caller, connection.portmapper);
            if (outcome.action == Action::Close || stopping_) return;
            if (outcome.action == Action::Reply && !SendReply(fd, outcome.reply, !connection.portmapper)) return;
        }
        // A record begun must be finished within the record time-out; between records the client may idle.
        int waitMs = -1;
        if (assembler.InRecord()) {
            const auto left = recordStarted + milliseconds(recordTimeoutMs_) - SteadyClock::now();
            // Not below 0, because a negative wait would mean no time-out at all and an overdue
            // record could then stay open for ever.
            waitMs = static_cast<int>(std::max<long long>(0, std::chrono::duration_cast<milliseconds>(left).count()));
        }
        net::PollEntry next[2] = {{fd, net::kReadable, 0}, {wake_.socket(), net::kReadable, 0}};
        const int ready = net::Poll(next, 2, waitMs);
        // Zero here means that a begun record ran out of time, since between records the wait has
        // no limit. The thread's closing steps follow the return.
        if (ready <= 0 || stopping_) return;
        if ((next[0].ready & net::kReadable) == 0) continue;
        const long received = net::Receive(fd, buffer.data(), buffer.size());
        if (received == net::kWouldBlock) continue;
        if (received <= 0) return;
        // Only the first bytes of a record start the clock. A client that sends one byte at a time
        // does not get more time with each of them.
        if (!assembler.InRecord()) recordStarted = SteadyClock::now();
        // A record over the bound ends the connection: the stream cannot be followed any further.
        if (!assembler.Feed(buffer.data(), static_cast<std::size_t>(received))) return;
    }
}

bool Vxi11Server::SendReply(net::Socket fd, const std::string& reply, bool faultsApply) {
    std::string framed = rpc::FrameRecord(reply);
    // The order of the test matters: a portmapper reply stops at faultsApply and leaves the flag
    // set for the next core reply. The exchange lets only one reply take the fault.
    if (faultsApply && dropNextReply_.exchange(false)) {
        // Half of the framed bytes go out: for a reply of 40 bytes, 22 of 44, the mark included.
        // Returning false then ends the connection, so the client holds a record that never
        // completes.
        SendAll(fd, framed.data(), framed.size() / 2, kSendTimeoutMs);
        return false;
    }
    if (faultsApply && oversizeNextReply_.exchange(false)) {
        // A mark claiming the largest fragment there is (2 GiB less one byte), then the reply; the stream
        // cannot be followed after it, so the connection ends.
        framed[0] = framed[1] = framed[2] = framed[3] = static_cast<char>(0xFF);
        SendAll(fd, framed.data(), framed.size(), kSendTimeoutMs);
        return false;
    }
    return SendAll(fd, framed.data(), framed.size(), kSendTimeoutMs);
}

}  // namespace ri1100::sim
