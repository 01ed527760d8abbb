// The VXI-11 transport: a client of a gateway's core channel.
#include "host/transport/Vxi11Transport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/Exceptions.h"
#include "host/Log.h"
#include "host/Text.h"
#include "host/transport/OncRpc.h"
#include "host/transport/Vxi11Protocol.h"

namespace ri1100 {
namespace {

// Reads a line that does not wait may take before it gives up (lines of other units, a line in many
// pieces), and reads that bring nothing a waiting line may take.
constexpr int kMaxReadsPerLine = 64;
// Longest wait of a call for its reply.
constexpr long long kMaxTimeoutMs = std::numeric_limits<int>::max();
// Largest piece of a write, whatever the gateway's maxRecvSize (its record stays well below the bound).
constexpr std::size_t kMaxWritePiece = 512 * 1024;
// Most bytes of a call's data shown in the link trace.
constexpr std::size_t kTracedBytes = 256;

// One counter for the whole process, atomic so that transports built on different threads still
// get different ids.
std::int32_t NextClientId() {
    static std::atomic<std::int32_t> next{1};
    return next++;
}

// Never negative: a deadline that has passed gives 0. Fractions of a millisecond are cut off, so 0
// can come up just before the deadline. The upper bound keeps the result within int.
int RemainingMs(std::chrono::steady_clock::time_point deadline, long long atMost = kVxi11MaxWaitMs) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, atMost));
}

// The trace escapes what it is given.
std::string Traced(std::string_view data) {
    std::string text = "\"" + std::string(data.substr(0, kTracedBytes)) + "\"";
    if (data.size() > kTracedBytes) text += "... (" + std::to_string(data.size()) + " bytes)";
    return text;
}

std::string ErrorWords(std::int32_t error) {
    return "error " + std::to_string(error) + " (" + vxi11::ErrorText(error) + ")";
}

std::string ReasonWords(std::int32_t reason) {
    // The reasons are bits and may come together: a read that ended on LF with END set gives
    // "END+CHR".
    std::string words;
    if (reason & vxi11::kReasonEnd) words += "END";
    if (reason & vxi11::kReasonTermChar) words += words.empty() ? "CHR" : "+CHR";
    if (reason & vxi11::kReasonRequestCount) words += words.empty() ? "REQCNT" : "+REQCNT";
    return words.empty() ? "none" : words;
}

// A line without its terminator (LF, or CR LF).
std::string WithoutTerminator(std::string line) {
    // The LF goes first, as it hides the CR before it. At most one of each is removed, and a CR
    // that ends the line without an LF is removed too.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The product number and module info from an identification reply "RA 0000 IDN G1311A,DE12345678 B.01.00"
// to the query whose keyword is `keyword` ("IDN").
bool ParseIdentity(const std::string& line, const std::string& keyword, ModuleIdentity& identity) {
    // The length check comes first, so the fixed positions below exist: "RA " at 0 to 2, four
    // digits at 3 to 6, a blank at 7. The digits are checked for their form and not for their
    // value.
    if (line.size() < 8 || line.compare(0, 3, "RA ") != 0) return false;
    if (!std::all_of(line.begin() + 3, line.begin() + 7, [](unsigned char c) { return std::isdigit(c); }) ||
        line[7] != ' ')
        return false;
    std::string_view rest = std::string_view(line).substr(8);
    // The keyword has to be followed by a blank, so "IDNX ..." does not pass for an answer to
    // "IDN". In the sample reply the product is then "G1311A" and the module info "DE12345678
    // B.01.00".
    if (rest.size() <= keyword.size() || !EqualsIgnoreCase(rest.substr(0, keyword.size()), keyword) ||
        rest[keyword.size()] != ' ')
        return false;
    rest.remove_prefix(keyword.size() + 1);
    const std::size_t comma = rest.find(',');
    const std::string product = TrimCopy(rest.substr(0, comma));
    if (product.empty()) return false;
    // The identity is touched only once the line has passed every check, so a false result leaves
    // it as it was.
    identity.productNumber = product;
    identity.moduleInfo = comma == std::string_view::npos ? std::string() : TrimCopy(rest.substr(comma + 1));
    return true;
}

}  // namespace

// Builds the module list and connects, but makes no link yet, as no unit is held: links come with
// the first OpenUnit, or with ListModules when there is a query. A failed connection throws out of
// the constructor. The time-out is at least 1 ms.
Vxi11Transport::Vxi11Transport(Vxi11Endpoint endpoint, Vxi11Settings settings, int timeoutMs)
    : endpoint_(std::move(endpoint)),
      settings_(std::move(settings)),
      timeoutMs_(std::max(1, timeoutMs)),
      clientId_(NextClientId()) {
    if (settings_.modules.empty()) {
        Module module;
        module.device = endpoint_.device;
        module.ask = true;
        modules_.push_back(std::move(module));
    }
    for (const Vxi11ModuleEntry& entry : settings_.modules) {
        Module module;
        module.ask = entry.product == "?";
        if (!module.ask) module.identity.productNumber = entry.product;
        module.device = entry.device.empty() ? endpoint_.device : entry.device;
        modules_.push_back(std::move(module));
    }
    Connect();
}

Vxi11Transport::~Vxi11Transport() {
    // A gateway that has gone is not waited for long. Nothing is logged: the library's state, and with it
    // this transport, may be destroyed when the process exits, after the logger.
    timeoutMs_ = std::min(timeoutMs_, 2000);
    // Works on a copy of the ids: a call that fails goes through Fail, which empties links_ and
    // would pull the map away from under the loop.
    std::vector<std::pair<std::string, std::int32_t>> links;
    for (const auto& [device, link] : links_) links.emplace_back(device, link.id);
    for (const auto& [device, id] : links) {
        // Call would connect again if the socket were gone, so the loop ends here once a failure
        // has closed it. The links went with the connection anyway.
        if (fd_ == net::kNoSocket) break;
        try {
            Call(vxi11::kDestroyLink, device, vxi11::EncodeLink(id), 0);
        } catch (CCommunicationsException* e) {
            // The exception is thrown as a pointer and belongs to whoever catches it. No exception
            // may leave a destructor.
            delete e;
        } catch (...) {
            break;
        }
    }
    Disconnect();
}

std::string Vxi11Transport::Describe() const { return "vxi11://" + GatewayName() + "/" + endpoint_.device; }

// The port appears only if the address named one; a port learnt from the portmapper is not shown.
// An IPv6 host gets its brackets back, so the text has the form of an address again.
std::string Vxi11Transport::GatewayName() const {
    const bool ipv6 = endpoint_.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + endpoint_.host + "]" : endpoint_.host) +
           (endpoint_.port != 0 ? ":" + std::to_string(endpoint_.port) : std::string());
}

void Vxi11Transport::SetTimeout(int timeoutMs) { timeoutMs_ = std::max(1, timeoutMs); }

void Vxi11Transport::Fail(const std::string& device, const std::string& call, const std::string& reason) {
    // Closes first, because after a failed or unreadable exchange the stream's position is unknown
    // and a later reply could be taken for the wrong call. The next operation connects again. Fail
    // does not return, and callers use decoded results right after it on that footing.
    Disconnect();
    ThrowCCommunicationsException(kTransportFailure, "VXI-11 gateway " + GatewayName() + " device " + device + ": " +
                                                         call + " failed: " + reason);
}

void Vxi11Transport::FailDevice(const std::string& device, const char* call, std::int32_t error) {
    // The gateway answered: the connection and its other links stay.
    ThrowCCommunicationsException(kTransportFailure, "VXI-11 gateway " + GatewayName() + " device " + device + ": " +
                                                         call + " failed: " + ErrorWords(error));
}

void Vxi11Transport::Trace(const std::string& device, const char* direction, const std::string& text) const {
    if (LinkTraceEnabled()) TraceLink("VXI-11", device, direction, text);
}

void Vxi11Transport::Connect() {
    // Without a port in the address the portmapper is asked again at each connection, so a gateway
    // that comes back on another port is found.
    corePort_ = endpoint_.port != 0 ? endpoint_.port : AskPortmapper();
    std::string error;
    bool resolveFailed = false;
    fd_ = net::ConnectTcp(endpoint_.host, corePort_, timeoutMs_, error, resolveFailed);
    if (fd_ == net::kNoSocket)
        Fail(endpoint_.device, "connect to port " + std::to_string(corePort_),
             (resolveFailed ? "cannot resolve the host: " : "") + error);
    // Marks the last transaction id used before this connection. It is taken after the
    // portmapper's call, which draws on the same counter, and lets Call tell a late reply on this
    // connection from an id that was never sent on it.
    connectXid_ = xid_;
    // After a drop the links of every unit held open are made again at once, those of their own first: a
    // gateway deals a unit's lines by the links that are held (events go to the control link while the
    // event link is missing).
    for (const bool own : {true, false}) {
        for (const auto& [module, unit] : held_) {
            const Vxi11UnitKind kind = settings_.units[unit].kind;
            // Picks the units with a link of their own in the first pass and the shared ones in
            // the second. With IN shared and EV on its own link, EV's link is made before the
            // control link. LinkTo returns a link that is already there, so units sharing a device
            // do not make it twice.
            if (kind != Vxi11UnitKind::Absent && (kind == Vxi11UnitKind::Own) == own) LinkTo(DeviceOf(module, unit));
        }
    }
}

void Vxi11Transport::Disconnect() {
    // What goes with the links includes the beginning of a line held in a link's partial; the rest
    // of it cannot arrive on another connection.
    net::Close(fd_);
    fd_ = net::kNoSocket;
    // The gateway destroys a connection's links with it; lines already read stay for their units.
    links_.clear();
}

// Asks on a connection of its own, which lasts for this one question. Failures go through Fail
// like those of the core channel.
int Vxi11Transport::AskPortmapper() {
    const int portmapper = settings_.portmapperPort;
    const std::string call = "GETPORT at port " + std::to_string(portmapper);
    std::string error;
    bool resolveFailed = false;
    net::Socket fd = net::ConnectTcp(endpoint_.host, portmapper, timeoutMs_, error, resolveFailed);
    if (fd == net::kNoSocket) Fail(endpoint_.device, call, (resolveFailed ? "cannot resolve the host: " : "") + error);
    const std::uint32_t xid = ++xid_;
    const std::string question =
        rpc::EncodeCall(xid, vxi11::kPortmapperProgram, vxi11::kPortmapperVersion, vxi11::kGetPort,
                        vxi11::EncodeGetPort(vxi11::kCoreProgram, vxi11::kCoreVersion, vxi11::kProtocolTcp));
    std::string reply;
    std::string_view results;
    std::uint32_t port = 0;
    rpc::IoStatus status = rpc::SendRecord(fd, question, timeoutMs_, error);
    if (status == rpc::IoStatus::Ok)
        status = rpc::ReceiveRecord(fd, timeoutMs_, timeoutMs_, rpc::kMaxRecord, reply, error);
    // Closed before the status is looked at, since Fail throws and the socket would otherwise stay
    // open.
    net::Close(fd);
    if (status != rpc::IoStatus::Ok) Fail(endpoint_.device, call, error);
    if (!rpc::DecodeReply(reply, xid, results, error) || !vxi11::DecodeGetPort(results, port, error))
        Fail(endpoint_.device, call, "the reply does not decode: " + error);
    Trace(endpoint_.device, ">", call + " for program 0x0607AF version 1 TCP -> port " + std::to_string(port));
    // A portmapper answers 0 for a program that is not registered, so 0 is not a port to connect
    // to.
    if (port == 0)
        Fail(endpoint_.device, call,
             "the portmapper knows no VXI-11 core channel (program 0x0607AF version 1 over TCP) on this host");
    return static_cast<int>(port);
}

// Sends one call and waits for the reply with its transaction id, so one call at a time is under
// way on the connection. It returns the undecoded results; an error code inside them is for the
// caller to judge. Any failure of the transport closes the connection and throws.
std::string Vxi11Transport::Call(std::uint32_t procedure, const std::string& device, const std::string& arguments,
                                 int ioTimeoutMs) {
    const char* name = vxi11::ProcedureName(procedure);
    if (fd_ == net::kNoSocket) Connect();  // again after a dropped connection
    const std::uint32_t xid = ++xid_;
    std::string error;
    rpc::IoStatus status = rpc::SendRecord(
        fd_, rpc::EncodeCall(xid, vxi11::kCoreProgram, vxi11::kCoreVersion, procedure, arguments), timeoutMs_, error);
    if (status != rpc::IoStatus::Ok) Fail(device, name, "not sent: " + error);
    // The reply begins within the call's io_timeout plus the transport's time-out.
    const auto deadlineMs = std::min<long long>(
        static_cast<long long>(timeoutMs_) + std::clamp(ioTimeoutMs, 0, kVxi11MaxWaitMs), kMaxTimeoutMs);
    // One deadline covers all replies read below, so late ones passed over do not lengthen the
    // wait. With a time-out of 5000 ms and an io_timeout of 3000 ms it lies 8000 ms ahead. The sum
    // is formed in long long and capped, as two large ints could overflow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    std::string reply;
    for (int waitMs = static_cast<int>(deadlineMs);; waitMs = RemainingMs(deadline, kMaxTimeoutMs)) {
        status = rpc::ReceiveRecord(fd_, waitMs, timeoutMs_, rpc::kMaxRecord, reply, error);
        if (status != rpc::IoStatus::Ok) Fail(device, name, error);
        const std::optional<std::uint32_t> replyXid = rpc::ReplyXid(reply);
        // A reply in which no id can be read also leaves the loop; DecodeReply then reports what
        // is wrong with it.
        if (!replyXid || *replyXid == xid) break;
        // A late or repeated reply to an earlier call on this connection is passed over.
        const std::uint32_t age = xid - *replyXid;
        // Ids are compared by their unsigned distance, which also holds when the counter wraps.
        // With connectXid_ 10 and xid 14, replies to 11, 12 and 13 have ages 3 to 1 and are passed
        // over. Id 10 has age 4, and 15 wraps to a huge age; neither was sent on this connection,
        // so the call fails.
        if (age == 0 || age >= xid - connectXid_)
            Fail(device, name,
                 "a reply to another call (transaction id " + std::to_string(*replyXid) + " where " +
                     std::to_string(xid) + " was asked)");
        Trace(device, "<", std::string(name) + ": passed over a late reply to call " + std::to_string(*replyXid));
    }
    std::string_view results;
    if (!rpc::DecodeReply(reply, xid, results, error)) Fail(device, name, "the reply does not decode: " + error);
    // The results are only a view, so they are copied before the local reply buffer goes away.
    return std::string(results);
}

// The device name under which a unit's link and its kept lines are found: the module's device for
// a shared unit, the filled-in template for one of its own, empty for an absent one. Neither index
// is checked here, so callers have to pass valid ones.
std::string Vxi11Transport::DeviceOf(int module, int unit) const {
    const Vxi11UnitRoute& route = settings_.units[unit];
    const std::string& device = modules_[static_cast<std::size_t>(module)].device;
    switch (route.kind) {
    case Vxi11UnitKind::Shared:
        return device;
    case Vxi11UnitKind::Own: {
        // With the template "{device}-ev" and the device "hpib7,22" this gives "hpib7,22-ev". The
        // search resumes behind the inserted name, and the 8 below is the length of "{device}".
        std::string name = route.linkTemplate;
        for (std::size_t at = name.find("{device}"); at != std::string::npos;
             at = name.find("{device}", at + device.size()))
            name.replace(at, 8, device);
        return name;
    }
    case Vxi11UnitKind::Absent:
        break;
    }
    return {};
}

// Returns the link to a device, making it if needed, with the clear and the identification that
// belong to a new link. The reference is good only until links_ loses the entry, so callers fetch
// it again on each turn of their loops.
Vxi11Transport::Link& Vxi11Transport::LinkTo(const std::string& device) {
    // Connecting has to happen here and not first in Call: link ids belong to one connection, and
    // callers encode the id from this link into the arguments they hand to Call.
    if (fd_ == net::kNoSocket) Connect();
    // Looked up after connecting, since Connect may just have made this link again for a held
    // unit.
    if (auto found = links_.find(device); found != links_.end()) return found->second;
    const std::string results =
        Call(vxi11::kCreateLink, device, vxi11::EncodeCreateLink(clientId_, false, 0, device), 0);
    vxi11::CreateLinkResult made;
    std::string error;
    if (!vxi11::DecodeCreateLink(results, made, error))
        Fail(device, "create_link", "the reply does not decode: " + error);
    if (made.error != vxi11::kNoError) {
        Trace(device, ">", "create_link " + device + " -> " + ErrorWords(made.error));
        FailDevice(device, "create_link", made.error);
    }
    Trace(device, ">",
          "create_link " + device + " -> link " + std::to_string(made.link) + ", maxRecvSize " +
              std::to_string(made.maxRecvSize));
    // Entered in the map before the clear and the identification. Identify writes and reads
    // through LinkTo, which has to find this link and not make a second one.
    Link& link = links_[device];
    link.id = made.link;
    link.maxRecvSize = made.maxRecvSize;
    // Runs for each new link, also one made again after a drop or after Forget, and before the
    // identification, so that the clear cannot wipe out the answer.
    if (settings_.clearAtOpen) {
        const std::string cleared =
            Call(vxi11::kDeviceClear, device,
                 vxi11::EncodeGeneric(link.id, 0, 0, static_cast<std::uint32_t>(timeoutMs_)), timeoutMs_);
        std::int32_t deviceError = 0;
        if (!vxi11::DecodeDeviceError(cleared, deviceError, error))
            Fail(device, "device_clear", "the reply does not decode: " + error);
        Trace(device, ">",
              "device_clear link " + std::to_string(link.id) + " -> " +
                  (deviceError == 0 ? "ok" : ErrorWords(deviceError)));
        if (deviceError != vxi11::kNoError) FailDevice(device, "device_clear", deviceError);
        // What the units had waiting from this device is gone with what the device had.
        for (auto kept = kept_.begin(); kept != kept_.end();)
            kept = kept->first.first == device ? kept_.erase(kept) : std::next(kept);
    }
    // Identify itself calls LinkTo, and a link made again in there would start another
    // identification inside the first; the flag prevents that. Several modules may name the same
    // device, so all of them are gone through.
    if (!identifying_ && !settings_.identify.empty()) {
        for (Module& module : modules_) {
            if (module.device == device) Identify(module);
        }
    }
    // The identification's reads may have made the link again.
    if (auto found = links_.find(device); found != links_.end()) return found->second;
    return LinkTo(device);
}

// Allows one new attempt per operation: the flag belongs to the caller's loop, so a gateway that
// keeps rejecting its own new links cannot hold it there. The caller's Link reference is dead
// after the erase, which is why callers go straight back to LinkTo.
bool Vxi11Transport::Forget(const std::string& device, bool& retried) {
    if (retried) return false;
    retried = true;
    links_.erase(device);
    Trace(device, ">", "the gateway no longer knows the link; making it again");
    return true;
}

// Sends the data in pieces no larger than the gateway takes, with END only on the last. For a
// maxRecvSize of 1024, 2500 bytes go as 1024, 1024 and 452. It returns true or throws. Empty data
// still makes one write.
bool Vxi11Transport::WriteTo(const std::string& device, const std::string& data) {
    bool retried = false;
    std::size_t offset = 0;
    for (;;) {
        Link& link = LinkTo(device);
        // A gateway that reports 0 would otherwise give empty pieces and no progress.
        const std::size_t pieceSize = std::clamp<std::size_t>(link.maxRecvSize, 1, kMaxWritePiece);
        const std::string_view piece = std::string_view(data).substr(offset, pieceSize);
        const bool last = offset + piece.size() == data.size();
        const std::int32_t flags = last && settings_.writeEnd ? vxi11::kFlagEnd : 0;
        const std::string results = Call(
            vxi11::kDeviceWrite, device,
            vxi11::EncodeDeviceWrite(link.id, static_cast<std::uint32_t>(timeoutMs_), 0, flags, piece), timeoutMs_);
        vxi11::WriteResult written;
        std::string error;
        if (!vxi11::DecodeDeviceWrite(results, written, error))
            Fail(device, "device_write", "the reply does not decode: " + error);
        Trace(device, ">",
              "device_write link " + std::to_string(link.id) + ", " + std::to_string(piece.size()) + " bytes" +
                  (flags != 0 ? ", END" : "") + " -> " +
                  (written.error == 0 ? "size " + std::to_string(written.size) : ErrorWords(written.error)) + ": " +
                  Traced(piece));
        // The write starts over on a new link only while nothing has been taken. Once a piece has
        // gone through, the rest alone would reach the device as the middle of a message, so the
        // error is reported.
        if (written.error == vxi11::kInvalidLink && offset == 0 && Forget(device, retried)) continue;
        if (written.error != vxi11::kNoError) FailDevice(device, "device_write", written.error);
        // A count beyond the piece would move the offset past bytes that were never sent.
        if (written.size > piece.size())
            Fail(device, "device_write",
                 "the gateway took " + std::to_string(written.size) + " bytes of " + std::to_string(piece.size()));
        // Without this a gateway that takes nothing and reports no error would keep the loop going
        // forever.
        if (written.size == 0 && !piece.empty())
            Fail(device, "device_write", "the gateway took none of " + std::to_string(piece.size()) + " bytes");
        // The gateway may take less than it was offered; the next piece starts at the first byte
        // it left.
        offset += written.size;
        if (offset >= data.size()) return true;
    }
}

// Bounds the queue of a unit that nobody reads, whose lines still arrive when others read the same
// link. The oldest line goes, so the latest ones are there when the unit is read.
void Vxi11Transport::Keep(const QueueKey& key, std::string line) {
    std::deque<std::string>& lines = kept_[key];
    if (lines.size() >= kMaxKeptLines) {
        LogWarning("VXI-11 device " + key.first + ": more than " + std::to_string(kMaxKeptLines) + " lines of " +
                   key.second + " unread; the oldest is dropped");
        lines.pop_front();
    }
    lines.push_back(std::move(line));
}

// Does one device_read, repeated only for a lost link, and files every line completed by it in
// kept_. With an ownUnit all lines go to that unit; with an empty one the link is shared and
// OwnerOf deals them by prefix. The line the caller wants may not be among them, so NextLine looks
// in the queue afterwards.
Vxi11Transport::ReadOutcome Vxi11Transport::ReadLinesOnce(const std::string& device, const std::string& ownUnit,
                                                          int ioTimeoutMs) {
    bool retried = false;
    for (;;) {
        Link& link = LinkTo(device);
        // Asks the gateway to end the read at an LF unless END alone is to end it. The bytes are
        // split at LF below in either case, as one reply may carry several lines.
        const bool byCharacter = settings_.readTermination != Vxi11ReadTermination::End;
        const std::int32_t flags = byCharacter ? vxi11::kFlagTermCharSet : 0;
        const std::string results = Call(
            vxi11::kDeviceRead, device,
            vxi11::EncodeDeviceRead(link.id, kLineRequestSize, static_cast<std::uint32_t>(ioTimeoutMs), 0, flags, '\n'),
            ioTimeoutMs);
        vxi11::ReadResult read;
        std::string error;
        if (!vxi11::DecodeDeviceRead(results, read, error))
            Fail(device, "device_read", "the reply does not decode: " + error);
        Trace(device, "<",
              "device_read link " + std::to_string(link.id) + ", " + std::to_string(kLineRequestSize) + " bytes, " +
                  std::to_string(ioTimeoutMs) + " ms" + (byCharacter ? ", termchr LF" : "") + " -> " +
                  (read.error == 0 ? "reason " + ReasonWords(read.reason) : ErrorWords(read.error)) +
                  (read.error == 0 || !read.data.empty()
                       ? ", " + std::to_string(read.data.size()) + " bytes: " + Traced(read.data)
                       : std::string()));
        if (read.error == vxi11::kInvalidLink && Forget(device, retried)) continue;
        // A read that timed out may still bring the beginning of a line: it waits for the rest.
        const bool timedOut = read.error == vxi11::kIoTimeout;
        if (read.error != vxi11::kNoError && !timedOut) FailDevice(device, "device_read", read.error);
        if (read.data.size() > kLineRequestSize)
            Fail(device, "device_read",
                 std::to_string(read.data.size()) + " bytes where at most " + std::to_string(kLineRequestSize) +
                     " were asked for");
        // Joins the bytes to what earlier reads left unfinished, so a line may arrive in many
        // pieces.
        link.partial += read.data;
        // A device that never ends its line would make this buffer grow without limit.
        if (link.partial.size() > kMaxLineBytes)
            Fail(device, "device_read", "a line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        auto deal = [&](std::string line) {
            if (!ownUnit.empty()) return Keep({device, ownUnit}, std::move(line));
            const QueueKey owner = OwnerOf(device, line);
            Keep(owner, std::move(line));
        };
        std::size_t start = 0;
        // From "AA\r\nBB\nCC" the loop deals "AA" and "BB", and "CC" stays in partial for the next
        // read.
        for (std::size_t end = link.partial.find('\n'); end != std::string::npos;
             end = link.partial.find('\n', start)) {
            deal(WithoutTerminator(link.partial.substr(start, end - start)));
            start = end + 1;
        }
        link.partial.erase(0, start);
        // END closes a last line that has no LF. After a time-out it is not looked at, and the
        // piece stays in partial.
        if (!timedOut && (read.reason & vxi11::kReasonEnd) != 0 && !link.partial.empty()) {
            deal(WithoutTerminator(std::move(link.partial)));
            // A moved-from string holds an unspecified value, so it is emptied explicitly before
            // the next read appends to it.
            link.partial.clear();
        }
        if (timedOut) return ReadOutcome::TimedOut;
        // Empty means a read that succeeded without bytes. A piece of a line counts as Data, which
        // lets NextLine tell slow progress from none.
        return read.data.empty() ? ReadOutcome::Empty : ReadOutcome::Data;
    }
}

// Finds the queue for a line from a shared link. The key has to equal the one NextLine builds for
// that unit, device and name alike, or the line would never be found. The first matching prefix
// decides; with EV=EE and EV absent, a line beginning "EE" goes to IN.
Vxi11Transport::QueueKey Vxi11Transport::OwnerOf(const std::string& device, const std::string& line) const {
    for (const auto& [unit, prefix] : settings_.sharedPrefixes) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const int index = Vxi11UnitIndex(unit);
        switch (settings_.units[index].kind) {
        case Vxi11UnitKind::Shared:
            return {device, unit};
        case Vxi11UnitKind::Own:
            // The unit's line came on the control link (its own link was not held): it waits there.
            for (std::size_t module = 0; module < modules_.size(); ++module) {
                // The unit reads from its own device, so the line is filed under that name and not
                // under the control device it came from.
                if (modules_[module].device == device) return {DeviceOf(static_cast<int>(module), index), unit};
            }
            break;
        case Vxi11UnitKind::Absent:
            break;
        }
        break;
    }
    return {device, "IN"};
}

// Reads the status byte and tests its message-available bit, so a read that should not wait can
// skip asking a device that has nothing to say.
bool Vxi11Transport::MessageAvailable(const std::string& device) {
    bool retried = false;
    for (;;) {
        Link& link = LinkTo(device);
        const std::string results =
            Call(vxi11::kDeviceReadStb, device,
                 vxi11::EncodeGeneric(link.id, 0, 0, static_cast<std::uint32_t>(timeoutMs_)), timeoutMs_);
        vxi11::ReadStbResult status;
        std::string error;
        if (!vxi11::DecodeReadStb(results, status, error))
            Fail(device, "device_readstb", "the reply does not decode: " + error);
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", status.statusByte);
        Trace(device, ">",
              "device_readstb link " + std::to_string(link.id) + " -> " +
                  (status.error == 0 ? std::string(byte) : ErrorWords(status.error)));
        if (status.error == vxi11::kInvalidLink && Forget(device, retried)) continue;
        if (status.error != vxi11::kNoError) FailDevice(device, "device_readstb", status.error);
        return (status.statusByte & vxi11::kMessageAvailable) != 0;
    }
}

std::optional<std::string> Vxi11Transport::NextLine(const std::string& device, const std::string& unit, bool shared,
                                                    int waitMs, int ioTimeoutMs) {
    const QueueKey key{device, unit};
    auto take = [&]() -> std::optional<std::string> {
        auto found = kept_.find(key);
        // A queue is erased when its last line is taken, so an entry in kept_ always has a line
        // and front() is valid. ReadBlock counts on the same rule when it tests for the key alone.
        if (found == kept_.end()) return std::nullopt;
        std::string line = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty()) kept_.erase(found);
        return line;
    };
    // Lines already read come first, without any call to the gateway; this keeps their order and
    // serves lines that came in on another unit's read.
    if (auto line = take()) return line;
    const bool waits = waitMs > 0;
    if (!waits && settings_.pollStatusByte && !MessageAvailable(device)) return std::nullopt;
    // A waiting read reads on until its line comes or its time is up, whatever other units' lines come
    // meanwhile; one that does not wait, and reads that bring nothing, are bounded in number.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ioTimeoutMs);
    int reads = 0, emptyReads = 0;
    for (int left = ioTimeoutMs;; left = RemainingMs(deadline)) {
        const ReadOutcome outcome = ReadLinesOnce(device, shared ? std::string() : unit, left);
        if (auto line = take()) return line;
        // The time given to the gateway was the time left here, so there is none for another read.
        // A piece of a line that came stays with the link.
        if (outcome == ReadOutcome::TimedOut) return std::nullopt;
        // Counted for waiting reads too: a gateway that answers at once with nothing would
        // otherwise be asked without pause until the deadline.
        if (outcome == ReadOutcome::Empty && ++emptyReads >= kMaxReadsPerLine) return std::nullopt;
        // A read that does not wait may still need several turns, for a line in pieces or for
        // other units' lines before its own.
        if (!waits && ++reads >= kMaxReadsPerLine) return std::nullopt;
        if (waits && RemainingMs(deadline) == 0) return std::nullopt;
    }
}

int Vxi11Transport::IoTimeoutFor(int waitMs) const {
    // The reply wait acts as a lower bound. With it at 200, a waitMs of 0 or 50 gives 200, 1000
    // stays 1000, and 900000 is cut to 600000.
    if (waitMs <= 0) return settings_.replyWaitMs;
    return std::max(std::min(waitMs, kVxi11MaxWaitMs), settings_.replyWaitMs);
}

// Sends the query on the module's device and reads lines until one parses as the answer or the
// time is up. Lines that matched a shared prefix are already in their own queues; other lines
// ahead of the answer are set aside and put back.
void Vxi11Transport::Identify(Module& module) {
    identifying_ = true;
    // Lowers the flag on every way out, exceptions included; left up, it would stop all later
    // links from being identified.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{identifying_};
    const std::string& query = settings_.identify;
    // The query up to its first '?' or blank, so "IDN?" gives "IDN", the word the reply has to
    // repeat.
    const std::string keyword = TrimCopy(std::string_view(query).substr(0, query.find_first_of("? ")));
    WriteTo(module.device, query + settings_.writeTerminator);
    // Lines that came before the answer are the control link's, and stay first in line.
    std::vector<std::string> before;
    std::optional<ModuleIdentity> answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (int left = timeoutMs_; !answer;) {
        // The wait is at least 1 so that NextLine takes this as a waiting read. The time limit
        // itself is the left passed last, which shrinks towards one deadline for all lines
        // together.
        const auto line = NextLine(module.device, "IN", true, std::max(left, 1), left);
        if (!line) break;
        ModuleIdentity identity;
        if (ParseIdentity(*line, keyword, identity)) {
            answer = identity;
        } else {
            // Held aside and not returned to the queue yet, because NextLine would hand out the
            // same line again.
            before.push_back(*line);
        }
        left = RemainingMs(deadline);
        if (left == 0) break;
    }
    if (!before.empty()) {
        std::deque<std::string>& lines = kept_[{module.device, "IN"}];
        // Put in front, in the order they came: lines that arrived after the answer are already in
        // this queue and are the later ones.
        lines.insert(lines.begin(), before.begin(), before.end());
    }
    if (!answer) {
        // Without an answer a module that had to be asked has no product number, so that is an
        // error. One with a number from the settings goes on with it; it stays unidentified, and
        // ListModules will ask again.
        if (module.ask) {
            const std::string why = "no reply to \"" + query + "\" within " + std::to_string(timeoutMs_) + " ms";
            ThrowCCommunicationsException(kTransportFailure, "VXI-11 gateway " + GatewayName() + " device " +
                                                                 module.device + ": identification failed: " + why);
        }
        LogWarning("VXI-11 device " + module.device + ": no reply to \"" + query + "\"; module info unknown");
        return;
    }
    module.identified = true;
    // A product number given in the settings stands, whatever the module answers; only the module
    // info is taken from the reply then.
    if (module.ask) module.identity.productNumber = answer->productNumber;
    module.identity.moduleInfo = answer->moduleInfo;
}

std::vector<ModuleIdentity> Vxi11Transport::ListModules() {
    // Without a query the list is what the settings say, and the gateway is not called.
    if (!settings_.identify.empty()) {
        for (Module& module : modules_) {
            // Checked on each turn, since a new link identifies all modules on its device and may
            // have dealt with a later one already.
            if (module.identified) continue;
            // Noted before LinkTo is called. A link that was there already is returned without
            // identification, as after an earlier query that got no answer, so the module has to
            // be asked separately.
            const bool linked = fd_ != net::kNoSocket && links_.count(module.device) != 0;
            LinkTo(module.device);  // identifies the module when it makes the link
            if (linked) Identify(module);
        }
    }
    std::vector<ModuleIdentity> identities;
    for (const Module& module : modules_) identities.push_back(module.identity);
    return identities;
}

bool Vxi11Transport::OpenUnit(int module, const std::string& unit) {
    const int index = Vxi11UnitIndex(unit);
    // The only way into held_ leads through this check, so the other methods may take a held pair
    // as valid for DeviceOf.
    if (module < 0 || static_cast<std::size_t>(module) >= modules_.size() || index < 0) return false;
    // The link comes before the entry in held_: if it cannot be made, the exception leaves the
    // unit closed and Connect will not try to make it again. An absent unit opens without one.
    if (settings_.units[index].kind != Vxi11UnitKind::Absent) LinkTo(DeviceOf(module, index));
    held_.insert({module, index});
    return true;
}

void Vxi11Transport::CloseUnit(int module, const std::string& unit) {
    // The link stays for the next open (see the header); lines read for the unit wait for it.
    held_.erase({module, Vxi11UnitIndex(unit)});
}

bool Vxi11Transport::WriteLine(int module, const std::string& unit, const std::string& line) {
    const int index = Vxi11UnitIndex(unit);
    // False means the unit is not open or is absent, and the gateway was not called. Trouble with
    // the gateway or the device is thrown by WriteTo.
    if (module < 0 || index < 0 || !IsHeld(module, index)) return false;
    if (settings_.units[index].kind == Vxi11UnitKind::Absent) return false;
    return WriteTo(DeviceOf(module, index), line + settings_.writeTerminator);
}

std::optional<std::string> Vxi11Transport::ReadLine(int module, const std::string& unit, int waitMs) {
    const int index = Vxi11UnitIndex(unit);
    // Nothing is returned both for a unit that cannot be read and for one whose line did not come
    // in time; failures of the gateway are thrown.
    if (module < 0 || index < 0 || !IsHeld(module, index)) return std::nullopt;
    const Vxi11UnitRoute& route = settings_.units[index];
    if (route.kind == Vxi11UnitKind::Absent) return std::nullopt;
    return NextLine(DeviceOf(module, index), unit, route.kind == Vxi11UnitKind::Shared, waitMs, IoTimeoutFor(waitMs));
}

// Has two ways to fill the buffer: from the line queue for a shared unit or one with lines
// waiting, and straight from a device_read for a unit with its own link. It gives the number of
// bytes, 0 if there are none.
std::size_t Vxi11Transport::ReadBlock(int module, const std::string& unit, unsigned char* buffer, std::size_t size,
                                      int waitMs) {
    const int index = Vxi11UnitIndex(unit);
    if (module < 0 || index < 0 || buffer == nullptr || size == 0 || !IsHeld(module, index)) return 0;
    const Vxi11UnitRoute& route = settings_.units[index];
    if (route.kind == Vxi11UnitKind::Absent) return 0;
    const std::string device = DeviceOf(module, index);
    const int ioTimeoutMs = IoTimeoutFor(waitMs);
    const QueueKey key{device, unit};
    if (route.kind == Vxi11UnitKind::Shared || kept_.count(key) != 0) {
        // A line read as a block: as much as fits, the rest first in line.
        auto line = NextLine(device, unit, route.kind == Vxi11UnitKind::Shared, waitMs, ioTimeoutMs);
        if (!line) return 0;
        const std::size_t taken = std::min(size, line->size());
        std::memcpy(buffer, line->data(), taken);
        // With a size of 10 and a line of 25, 10 bytes go out and the other 15 are the start of
        // the next read, by block or by line. The line's terminator was removed earlier and is not
        // part of the block.
        if (taken < line->size()) kept_[key].push_front(line->substr(taken));
        return taken;
    }
    if (waitMs <= 0 && settings_.pollStatusByte && !MessageAvailable(device)) return 0;
    const auto request = static_cast<std::uint32_t>(std::min(size, vxi11::kMaxReadData));
    bool retried = false;
    for (;;) {
        // The read is asked for without a termination character, since in binary data a byte equal
        // to LF is an ordinary value and must not end the block.
        Link& link = LinkTo(device);
        const std::string results =
            Call(vxi11::kDeviceRead, device,
                 vxi11::EncodeDeviceRead(link.id, request, static_cast<std::uint32_t>(ioTimeoutMs), 0, 0, '\0'),
                 ioTimeoutMs);
        vxi11::ReadResult read;
        std::string error;
        if (!vxi11::DecodeDeviceRead(results, read, error))
            Fail(device, "device_read", "the reply does not decode: " + error);
        Trace(device, "<",
              "device_read link " + std::to_string(link.id) + ", " + std::to_string(request) + " bytes, " +
                  std::to_string(ioTimeoutMs) + " ms -> " +
                  (read.error == 0 ? "reason " + ReasonWords(read.reason) : ErrorWords(read.error)) +
                  (read.error == 0 || !read.data.empty()
                       ? ", " + std::to_string(read.data.size()) + " bytes: " + Traced(read.data)
                       : std::string()));
        // No bytes have been handed over at this point, so the read can be repeated on a new link
        // without losing or doubling data.
        if (read.error == vxi11::kInvalidLink && Forget(device, retried)) continue;
        // A read that timed out gives what it brought, if anything.
        if (read.error != vxi11::kNoError && read.error != vxi11::kIoTimeout)
            FailDevice(device, "device_read", read.error);
        // Has to come before the copy: the request is never larger than the caller's buffer, so
        // this bound is what keeps memcpy inside it.
        if (read.data.size() > request)
            Fail(device, "device_read",
                 std::to_string(read.data.size()) + " bytes where at most " + std::to_string(request) +
                     " were asked for");
        std::memcpy(buffer, read.data.data(), read.data.size());
        return read.data.size();
    }
}

}  // namespace ri1100
