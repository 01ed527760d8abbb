// The VXI-11 server against a raw-socket RPC client written here: golden bytes of a few calls, the RPC
// errors, the device errors, the units behind secondary addresses, locks, the portmapper and the faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "host/transport/Socket.h"
#include "sim/Stack.h"
#include "sim/Vxi11Server.h"
#include "sim/testing/SimTestSupport.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ri1100::sim {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The model and the text after it come back joined by a comma in the IDN? reply, so the expected
// replies and byte counts below depend on these strings.
const ModuleIdentity kFirst{"G9999A", "XX00000001 B.01.00"};
const ModuleIdentity kSecond{"G9998A", "XX00000002 B.01.00"};

// The program numbers of the VXI-11 core channel and of the portmapper, as the calls carry them on
// the wire.
constexpr std::uint32_t kCore = 0x0607AF;
constexpr std::uint32_t kPortmap = 100000;
// Core procedures.
constexpr std::uint32_t kCreateLink = 10, kWrite = 11, kRead = 12, kReadStb = 13, kTrigger = 14, kClear = 15,
                        kRemote = 16, kLocal = 17, kLock = 18, kUnlock = 19, kEnableSrq = 20, kDocmd = 22,
                        kDestroyLink = 23, kCreateIntrChan = 25, kDestroyIntrChan = 26;
// Flags and reasons.
constexpr std::uint32_t kWaitLock = 1, kEnd = 8, kTermCharSet = 128;
// The reasons are bits and can come together: a read that ends at the termination character and at
// the end of the line reports 2 | 4 = 6.
constexpr std::uint32_t kReqCnt = 1, kChr = 2, kReasonEnd = 4;

// Big-endian words and XDR opaques, as a client puts them on the wire.
std::string Word(std::uint32_t value) {
    // Shifting puts the high byte first on any host, with no need for a byte-order call.
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 4);
}
std::string Words(std::initializer_list<std::uint32_t> values) {
    std::string bytes;
    for (std::uint32_t value : values) bytes += Word(value);
    return bytes;
}
std::string Opaque(const std::string& data) {
    // The length counts the data without its padding. Five bytes get (4 - 1) % 4 = 3 zeros; eight
    // get (4 - 0) % 4 = 0, for which the outer remainder is needed.
    return Word(static_cast<std::uint32_t>(data.size())) + data + std::string((4 - data.size() % 4) % 4, '\0');
}
std::uint32_t WordAt(const std::string& bytes, std::size_t offset) {
    // A reply that is too short yields a value the tests do not expect, so a comparison fails
    // instead of reading past the end of the string.
    if (offset + 4 > bytes.size()) return 0xDEADBEEF;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
// Replies are compared as hex text so that a failure prints readable bytes, zeros and control
// characters included.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// A call header with AUTH_NONE credentials and verifier.
std::string CallHeader(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure) {
    // Ten words, 40 bytes: xid, 0 for a call, RPC version 2, the program, its version, the
    // procedure, and two pairs of zeros for empty credentials and an empty verifier.
    return Words({xid, 0, 2, program, version, procedure, 0, 0, 0, 0});
}
std::string Mark(std::size_t size, bool last = true) {
    // The top bit marks the last fragment of a record and the other 31 bits hold its length: 64
    // bytes in a last fragment give 0x80000040.
    return Word(static_cast<std::uint32_t>(size) | (last ? 0x80000000u : 0));
}

// Polls a condition on the real clock (the network and the server's threads) until it holds or the bound ends.
bool Within(milliseconds bound, const std::function<bool()>& condition) {
    const auto end = SteadyClock::now() + bound;
    while (!condition()) {
        // The condition has just been tested, so it gets at least one look however small the bound
        // is; between looks the thread sleeps so that the server's threads can run.
        if (SteadyClock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// A raw RPC client on a loopback TCP socket: one record at a time.
class RpcClient {
public:
    explicit RpcClient(int port, const std::string& host = "127.0.0.1") {
        std::string error;
        bool unresolved = false;
        fd_ = net::ConnectTcp(host, port, 2000, error, unresolved);
    }
    ~RpcClient() { Close(); }
    bool Connected() const { return fd_ != net::kNoSocket; }
    void Close() {
        net::Close(fd_);
        // Close runs again from the destructor, and without the reset it could hit a descriptor
        // the system has handed out anew.
        fd_ = net::kNoSocket;
    }

    // Sends the bytes as they are, with no mark added, so that tests can cut records anywhere or
    // send broken ones. True means that the system took every byte, not that the server has read
    // them.
    bool SendRaw(const std::string& bytes) {
        std::size_t sent = 0;
        const auto end = SteadyClock::now() + milliseconds(2000);
        while (sent < bytes.size()) {
            const long n = net::Send(fd_, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                // A send may take a part only, above all with the fragments of half a mebibyte, so
                // the loop goes on from the first byte not yet sent.
                sent += static_cast<std::size_t>(n);
                continue;
            }
            // A full send buffer is worth waiting for until the two seconds are over; another
            // failure, such as a connection the server has closed, ends the attempt at once.
            if (n != net::kWouldBlock || SteadyClock::now() > end) return false;
            net::PollEntry entry{fd_, net::kWritable, 0};
            net::Poll(&entry, 1, 100);
        }
        return true;
    }
    // Up to `size` bytes within the bound; fewer when the stream ended or the bound passed.
    std::string ReceiveBytes(std::size_t size, int boundMs) {
        std::string bytes;
        const auto end = SteadyClock::now() + milliseconds(boundMs);
        while (bytes.size() < size) {
            // The time left is worked out anew in each round, so data that trickles in cannot
            // stretch the wait beyond one bound.
            const auto left = std::chrono::duration_cast<milliseconds>(end - SteadyClock::now()).count();
            if (left <= 0) break;
            net::PollEntry entry{fd_, net::kReadable, 0};
            if (net::Poll(&entry, 1, static_cast<int>(left)) <= 0) break;
            char buffer[4096];
            // Asking for no more than is still missing leaves the bytes of the next record in the
            // socket.
            const long n = net::Receive(fd_, buffer, std::min(sizeof buffer, size - bytes.size()));
            if (n == net::kWouldBlock) continue;
            if (n <= 0) {
                // Zero means that the peer closed and a negative value other than kWouldBlock is
                // an error; both count as the end. The flag stays set, so SeesEnd also reports an
                // end that an earlier receive ran into.
                ended_ = true;
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    // The stream ended (the server closed the connection) within the bound.
    bool SeesEnd(int boundMs) {
        // What still arrives is read and thrown away, up to 1 MiB, because the end of the stream
        // shows only once the data before it has been read.
        ReceiveBytes(1 << 20, boundMs);
        return ended_;
    }
    // The next reply record (one fragment), or nullopt.
    std::optional<std::string> ReceiveRecord(int boundMs = 3000) {
        // The bound applies to the mark and to the body separately, so a call can take up to twice
        // as long.
        const std::string mark = ReceiveBytes(4, boundMs);
        if (mark.size() < 4) return std::nullopt;
        // Masks out the last-fragment bit without checking it: a reply split into several
        // fragments would come back as its first one only.
        const std::uint32_t length = WordAt(mark, 0) & 0x7FFFFFFF;
        // A length above 2 MiB is taken for a broken mark and not waited for.
        if (length > (1u << 21)) return std::nullopt;
        std::string record = ReceiveBytes(length, boundMs);
        if (record.size() < length) return std::nullopt;
        return record;
    }

    // A call; the reply's results when it was accepted with SUCCESS (else nullopt, the whole reply in last).
    std::optional<std::string> Call(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                                    const std::string& args) {
        const std::uint32_t xid = ++xid_;
        const std::string call = CallHeader(xid, program, version, procedure) + args;
        if (!SendRaw(Mark(call.size()) + call)) return std::nullopt;
        auto reply = ReceiveRecord();
        last = reply.value_or("");
        // Offsets in an accepted reply: xid at 0, message type at 4, accepted at 8, the verifier
        // at 12 and 16, the accept status at 20 and the results from 24. The xid check catches a
        // reply that belongs to an earlier call.
        if (!reply || WordAt(*reply, 0) != xid || WordAt(*reply, 4) != 1 || WordAt(*reply, 8) != 0 ||
            WordAt(*reply, 20) != 0)
            return std::nullopt;
        return reply->substr(24);
    }
    std::optional<std::string> Core(std::uint32_t procedure, const std::string& args) {
        return Call(kCore, 1, procedure, args);
    }

    // create_link; error and link id.
    std::pair<std::uint32_t, std::uint32_t> CreateLink(const std::string& device, bool lock = false,
                                                       std::uint32_t lockTimeoutMs = 0) {
        auto results = Core(kCreateLink, Words({7, lock ? 1u : 0u, lockTimeoutMs}) + Opaque(device));
        // The helpers return 0xFFFFFFFF when the RPC itself failed, which sets it apart from the
        // small device error numbers the tests look for.
        if (!results) return {0xFFFFFFFF, 0};
        return {WordAt(*results, 0), WordAt(*results, 4)};
    }
    std::uint32_t Write(std::uint32_t lid, const std::string& data, std::uint32_t flags = kEnd) {
        // The words are the link, an io_timeout of 1000 ms, a lock_timeout of 0 and the flags.
        // Only the error is returned; the size the server says it took is not looked at.
        auto results = Core(kWrite, Words({lid, 1000, 0, flags}) + Opaque(data));
        return results ? WordAt(*results, 0) : 0xFFFFFFFF;
    }
    struct ReadReply {
        std::uint32_t error = 0xFFFFFFFF;
        std::uint32_t reason = 0;
        std::string data;
    };
    ReadReply Read(std::uint32_t lid, std::uint32_t requestSize = 4096, std::uint32_t ioTimeoutMs = 0,
                   std::uint32_t flags = 0, char termChar = 0) {
        ReadReply read;
        auto results =
            Core(kRead, Words({lid, requestSize, ioTimeoutMs, 0, flags, static_cast<std::uint8_t>(termChar)}));
        if (!results) return read;
        read.error = WordAt(*results, 0);
        read.reason = WordAt(*results, 4);
        const std::uint32_t size = WordAt(*results, 8);
        if (size <= results->size() - 12) read.data = results->substr(12, size);
        return read;
    }
    // A procedure whose result is a Device_Error alone (or begins with one).
    std::uint32_t ErrorOf(std::uint32_t procedure, const std::string& args) {
        auto results = Core(procedure, args);
        return results ? WordAt(*results, 0) : 0xFFFFFFFF;
    }
    std::uint32_t Generic(std::uint32_t procedure, std::uint32_t lid, std::uint32_t flags = 0) {
        // Four words: the link, the flags and two time-outs, both 0, so that these calls do not
        // wait for a lock.
        return ErrorOf(procedure, Words({lid, flags, 0, 0}));
    }

    std::string last;  // the last reply record received by Call

private:
    net::Socket fd_ = net::kNoSocket;
    // Call adds one first, so its ids start at 0x101, above the ids the tests write by hand on the
    // same connections.
    std::uint32_t xid_ = 0x100;
    bool ended_ = false;
};

class Vxi11ServerTest : public ::testing::Test {
protected:
    // The server is started before the client is made because Port() has to give the port it
    // really listens on.
    void SetUp() override {
        server.Start();
        client = std::make_unique<RpcClient>(server.Port());
        ASSERT_TRUE(client->Connected());
    }
    void TearDown() override { RI1100_EXPECT_NOTHING_REFUSED(stack); }

    void QueueOn(int module, const std::string& unit, const std::string& data) {
        // The server's threads work on the same modules, so the stack's lock is held around the
        // lookup and the queueing; the time comes from the module's own clock.
        stack.WithLock([&] {
            Module* m = stack.At(module);
            m->Queue(unit, data, m->NowMs());
        });
    }
    void RaiseEvent(int module, int number) {
        stack.WithLock([&] { stack.At(module)->RaiseError(number); });
    }

    // The order matters for the end of a test: the client goes first, then the server, then the
    // stack the server refers to. kFirst is module 0 and kSecond is module 1.
    Stack stack{std::vector<ModuleIdentity>{kFirst, kSecond}};
    Vxi11Server server{stack};
    std::unique_ptr<RpcClient> client;
};

TEST_F(Vxi11ServerTest, CreateLinkWriteAndReadByteForByte) {
    // create_link(clientId 0, no lock, lock_timeout 0, "hpib7,22"): 40 bytes of header, 24 of arguments.
    const char createLink[] =
        "\x80\x00\x00\x40"
        "\x00\x00\x00\x01"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x02"
        "\x00\x06\x07\xaf"
        "\x00\x00\x00\x01"
        "\x00\x00\x00\x0a"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x08"
        "hpib7,22";
    // The size is given because the literal is full of zero bytes, and one is taken off for the
    // terminator that the compiler adds.
    ASSERT_TRUE(client->SendRaw(std::string(createLink, sizeof createLink - 1)));
    // Accepted, SUCCESS: error 0, link 1, abortPort 0, maxRecvSize 4096.
    const char linked[] =
        "\x80\x00\x00\x28"
        "\x00\x00\x00\x01"
        "\x00\x00\x00\x01"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x01"
        "\x00\x00\x00\x00"
        "\x00\x00\x10\x00";
    // Four bytes of mark, 24 of accepted header and four result words of 16 bytes make 44. Asking
    // for exactly that many leaves the stream at the start of the next reply.
    EXPECT_EQ(Hex(client->ReceiveBytes(44, 2000)), Hex(std::string(linked, sizeof linked - 1)));

    // device_write(link 1, io_timeout 1000, lock_timeout 0, END, "IDN?\n").
    const char write[] =
        "\x80\x00\x00\x44"
        "\x00\x00\x00\x02"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x02"
        "\x00\x06\x07\xaf"
        "\x00\x00\x00\x01"
        "\x00\x00\x00\x0b"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x01"
        "\x00\x00\x03\xe8"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x08"
        "\x00\x00\x00\x05"
        "IDN?\n\x00\x00\x00";
    // The mark says 0x44 = 68: 40 bytes of header, four argument words, the data length and
    // "IDN?\n" padded from five bytes to eight.
    ASSERT_TRUE(client->SendRaw(std::string(write, sizeof write - 1)));
    const char written[] =
        "\x80\x00\x00\x20"
        "\x00\x00\x00\x02"
        "\x00\x00\x00\x01"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x05";
    // The last word is 5, the number of bytes the server took, which leaves the padding out.
    EXPECT_EQ(Hex(client->ReceiveBytes(36, 2000)), Hex(std::string(written, sizeof written - 1)));

    // device_read(link 1, requestSize 1024, io_timeout 0, lock_timeout 0, flags 0, termChar 0).
    const char read[] =
        "\x80\x00\x00\x40"
        "\x00\x00\x00\x03"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x02"
        "\x00\x06\x07\xaf"
        "\x00\x00\x00\x01"
        "\x00\x00\x00\x0c"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x01"
        "\x00\x00\x04\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00";
    ASSERT_TRUE(client->SendRaw(std::string(read, sizeof read - 1)));
    // error 0, reason END, 38 bytes of data and two of padding: 24 + 12 + 40 = 76 bytes.
    const char reply[] =
        "\x80\x00\x00\x4c"
        "\x00\x00\x00\x03"
        "\x00\x00\x00\x01"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x04"
        "\x00\x00\x00\x26"
        "RA 0000 IDN G9999A,XX00000001 B.01.00\n\x00\x00";
    EXPECT_EQ(Hex(client->ReceiveBytes(80, 2000)), Hex(std::string(reply, sizeof reply - 1)));
    // Each request above counts as one call, and none of them is counted twice.
    EXPECT_EQ(server.Calls(), 3);
    EXPECT_EQ(server.ActiveLinks(), 1);
}

TEST_F(Vxi11ServerTest, DeviceNamesAddressModulesAndUnits) {
    // The primary address is 22 plus the index of the module, so module 1 answers at 23.
    EXPECT_EQ(server.DeviceName(1), "hpib7,23");
    EXPECT_EQ(server.Address(), "vxi11://127.0.0.1:" + std::to_string(server.Port()) + "/hpib7,22");
    EXPECT_EQ(server.ModulesSetting(), "G9999A=hpib7,22; G9998A=hpib7,23");
    EXPECT_EQ(server.PortmapperPort(), -1);
    struct Case {
        const char* name;
        int module;
        const char* unit;
    };
    // The secondary addresses 1, 2 and 3 stand for EV, RD and LI, and none stands for IN; inst0 is
    // the first module under another name. Letter case does not matter, but an address of 0 or 4,
    // trailing characters and a third number are refused.
    const Case cases[] = {
        {"hpib7,22", 0, "IN"},   {"HPIB7,23", 1, "IN"},   {"inst0", 0, "IN"},       {"hpib7,22,1", 0, "EV"},
        {"hpib7,23,2", 1, "RD"}, {"hpib7,22,3", 0, "LI"}, {"hpib7,21", -1, ""},     {"hpib7,24", -1, ""},
        {"gpib0,22", -1, ""},    {"hpib7,22,4", -1, ""},  {"hpib7,22,0", -1, ""},   {"hpib7,", -1, ""},
        {"hpib7,22x", -1, ""},   {"hpib7,-22", -1, ""},   {"hpib7,22,1,1", -1, ""}, {"", -1, ""},
    };
    for (const Case& c : cases) {
        // Each name is tried both in the parser and over the wire, so that the two cannot drift
        // apart.
        const auto address = server.ParseDevice(c.name);
        const auto [error, lid] = client->CreateLink(c.name);
        if (c.module < 0) {
            EXPECT_FALSE(address.has_value()) << c.name;
            EXPECT_EQ(error, 3u) << c.name << ": an unknown device is not accessible";
            continue;
        }
        ASSERT_TRUE(address.has_value()) << c.name;
        EXPECT_EQ(address->module, c.module) << c.name;
        EXPECT_EQ(address->unit, c.unit) << c.name;
        EXPECT_EQ(error, 0u) << c.name;
        EXPECT_TRUE(stack.IsOpen(c.module, c.unit)) << c.name;
    }
    // Six of the names are good and each has its own link, also where two lead to the same unit:
    // "hpib7,22" and "inst0" both mean IN of module 0. The refused names leave no link behind.
    EXPECT_EQ(server.ActiveLinks(), 6);
}

TEST_F(Vxi11ServerTest, CallsOnALinkThatDoesNotExistGetError4) {
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    // One valid link exists at this point, so the calls below fail for their number and not
    // because the table of links is empty.
    const std::uint32_t bad = lid + 100;
    EXPECT_EQ(client->Write(bad, "IDN?\n"), 4u);
    EXPECT_EQ(client->Read(bad).error, 4u);
    for (std::uint32_t procedure : {kReadStb, kTrigger, kClear, kRemote, kLocal})
        EXPECT_EQ(client->Generic(procedure, bad), 4u) << "procedure " << procedure;
    EXPECT_EQ(client->ErrorOf(kLock, Words({bad, 0, 0})), 4u);
    EXPECT_EQ(client->ErrorOf(kUnlock, Word(bad)), 4u);
    EXPECT_EQ(client->ErrorOf(kEnableSrq, Words({bad, 1}) + Opaque("h")), 4u);
    EXPECT_EQ(client->ErrorOf(kDestroyLink, Word(bad)), 4u);
    // The good link is still there after the failed calls, so none of them touched it.
    EXPECT_EQ(client->ErrorOf(kDestroyLink, Word(lid)), 0u);
    EXPECT_EQ(client->ErrorOf(kDestroyLink, Word(lid)), 4u) << "a link is destroyed once";
    EXPECT_EQ(server.ActiveLinks(), 0);
}

TEST_F(Vxi11ServerTest, ProceduresWithNothingToDoAnswerAndDocmdIsNotSupported) {
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    for (std::uint32_t procedure : {kTrigger, kRemote, kLocal}) EXPECT_EQ(client->Generic(procedure, lid), 0u);
    // The arguments are the link, 1 for enable and an opaque handle; the call succeeds although no
    // interrupt channel can be created, as shown below.
    EXPECT_EQ(client->ErrorOf(kEnableSrq, Words({lid, 1}) + Opaque("handle")), 0u);
    // After the link come flags, two time-outs, the command, the byte-order flag and the data
    // size, and then the empty data. The arguments must decode, or the answer would be an RPC
    // error instead of a device error.
    auto docmd = client->Core(kDocmd, Words({lid, 0, 0, 0, 0x20000, 1, 0}) + Opaque(""));
    ASSERT_TRUE(docmd.has_value());
    EXPECT_EQ(Hex(*docmd), Hex(Words({8, 0}))) << "error 8 and no data out";
    EXPECT_EQ(client->ErrorOf(kCreateIntrChan, Words({0x7F000001, 1234, 0x0607B1, 1, 0})), 8u);
    EXPECT_EQ(client->ErrorOf(kDestroyIntrChan, ""), 8u);
    // Procedure 0 takes and returns nothing, so an accepted reply is the whole result.
    EXPECT_TRUE(client->Core(0, "").has_value()) << "the null procedure";
}

TEST_F(Vxi11ServerTest, AReadWithNothingWaitingTimesOutAfterItsIoTimeout) {
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    auto start = SteadyClock::now();
    // Error 15 is the I/O time-out. The upper limit of a second below is generous so that a busy
    // machine does not fail the test.
    EXPECT_EQ(client->Read(lid, 4096, 0).error, 15u);
    EXPECT_LT(SteadyClock::now() - start, milliseconds(1000)) << "io_timeout 0 answers at once";
    start = SteadyClock::now();
    EXPECT_EQ(client->Read(lid, 4096, 150).error, 15u);
    // Checks the lower limit only: the wait may last longer than the 150 ms asked for but must not
    // end early.
    EXPECT_GE(SteadyClock::now() - start, milliseconds(150));

    // A reply that comes during the wait is given at once.
    std::thread later([&] {
        std::this_thread::sleep_for(milliseconds(50));
        QueueOn(0, "IN", "RA 0000 LATE");
    });
    start = SteadyClock::now();
    const auto read = client->Read(lid, 4096, 5000);
    // Joined before the checks: the thread uses this test's objects, and a std::thread destroyed
    // while still joinable ends the program.
    later.join();
    EXPECT_EQ(read.error, 0u);
    // The line was queued without a newline; the server adds it when it sends the reply.
    EXPECT_EQ(read.data, "RA 0000 LATE\n");
    EXPECT_LT(SteadyClock::now() - start, milliseconds(2500));
}

TEST_F(Vxi11ServerTest, WritesAreSplitIntoLinesAndAWriteWithoutEndWaitsForTheRest) {
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    // One write carries two commands, the first ended by CR LF and the second by LF. Each gives a
    // reply of its own, read in the order written.
    EXPECT_EQ(client->Write(lid, "IDN?\r\nSERN?\n"), 0u);
    EXPECT_EQ(client->Read(lid).data, "RA 0000 IDN G9999A,XX00000001 B.01.00\n");
    EXPECT_EQ(client->Read(lid).data, "RA 0000 SERN XX00000001 B.01.00\n");
    // Flags of 0 leave END out and the data has no newline, so the server keeps "ID" on the link.
    // The later "N?" completes it to IDN?, and END closes the line without a newline.
    EXPECT_EQ(client->Write(lid, "ID", 0), 0u);
    EXPECT_EQ(client->Read(lid).error, 15u) << "a line without its end is not written yet";
    EXPECT_EQ(client->Write(lid, "N?", kEnd), 0u);
    EXPECT_EQ(client->Read(lid).data, "RA 0000 IDN G9999A,XX00000001 B.01.00\n");
    EXPECT_EQ(client->Read(lid).error, 15u);
}

TEST_F(Vxi11ServerTest, AReadCutAtItsRequestSizeGivesTheRestNext) {
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    ASSERT_EQ(client->Write(lid, "IDN?"), 0u);
    // The reply has 38 bytes with its newline: ten go out now with the reason "request count", and
    // the other 28 stay with the link for the next read.
    auto first = client->Read(lid, 10);
    EXPECT_EQ(first.data, "RA 0000 ID");
    EXPECT_EQ(first.reason, kReqCnt);
    auto rest = client->Read(lid, 100);
    EXPECT_EQ(rest.data, "N G9999A,XX00000001 B.01.00\n");
    // Only 28 of the 100 bytes asked for are left, so the end of the line is the single reason.
    EXPECT_EQ(rest.reason, kReasonEnd);

    // The termination character ends a read where it stands (CHR), the END still follows the whole line.
    QueueOn(0, "IN", "A,B");
    auto upToComma = client->Read(lid, 100, 0, kTermCharSet, ',');
    EXPECT_EQ(upToComma.data, "A,");
    EXPECT_EQ(upToComma.reason, kChr);
    auto lineEnd = client->Read(lid, 100, 0, kTermCharSet, '\n');
    EXPECT_EQ(lineEnd.data, "B\n");
    // The newline is the termination character and also the last byte of the line, so both reasons
    // are reported: 2 | 4 = 6.
    EXPECT_EQ(lineEnd.reason, kChr | kReasonEnd);
}

TEST_F(Vxi11ServerTest, EventsComeOnTheControlDeviceUntilALinkHoldsThemThenOnThatLink) {
    const auto [error, control] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    RaiseEvent(0, 2040);
    auto event = client->Read(control);
    EXPECT_EQ(event.error, 0u);
    // rfind with position 0 can match at the start only, so this asks whether the line begins with
    // the text; the wording after the comma is left open.
    EXPECT_EQ(event.data.rfind("EE 2040,", 0), 0u) << event.data;
    EXPECT_EQ(event.reason, kReasonEnd);

    // A reply goes before an event.
    ASSERT_EQ(client->Write(control, "IDN?"), 0u);
    RaiseEvent(0, 2041);
    EXPECT_EQ(client->Read(control).data.rfind("RA 0000 IDN", 0), 0u);
    EXPECT_EQ(client->Read(control).data.rfind("EE 2041,", 0), 0u);

    // A connection of its own for the EV link, so that the link can be ended later by closing the
    // connection without touching the control link.
    RpcClient other(server.Port());
    const auto [evError, events] = other.CreateLink("hpib7,22,1");
    ASSERT_EQ(evError, 0u);
    RaiseEvent(0, 2042);
    RaiseEvent(1, 2043);
    // The read gives a time-out and not the event, and nothing of module 1 turns up here either,
    // although its event has been raised as well.
    EXPECT_EQ(client->Read(control).error, 15u) << "the EV link holds module 0's events";
    EXPECT_EQ(other.Read(events).data.rfind("EE 2042,", 0), 0u);
    const auto [secondError, secondControl] = client->CreateLink("hpib7,23");
    ASSERT_EQ(secondError, 0u);
    EXPECT_EQ(client->Read(secondControl).data.rfind("EE 2043,", 0), 0u) << "module 1's events are its own";

    // Once the EV link is gone (its connection closed), the control device carries the events again.
    other.Close();
    // The server notices the closed connection on its own thread, so the event must not be raised
    // before the link has gone. The two links left are the control links of modules 0 and 1.
    ASSERT_TRUE(Within(milliseconds(2000), [&] { return server.ActiveLinks() == 2; }));
    RaiseEvent(0, 2044);
    EXPECT_EQ(client->Read(control).data.rfind("EE 2044,", 0), 0u);
    EXPECT_TRUE(stack.IsOpen(0, "EV")) << "the control link still uses the events";
}

TEST_F(Vxi11ServerTest, ARawBlockIsCutAtTheRequestSizeAndKeepsItsZeroBytes) {
    const auto [error, raw] = client->CreateLink("hpib7,23,2");
    ASSERT_EQ(error, 0u);
    // The size of 10 is needed because the third byte is zero, where a string made from the
    // literal alone would end.
    std::string block("RD\0\x0a\x01\x02\x03\x04\x05\x06", 10);
    QueueOn(1, "RD", block);
    QueueOn(1, "RD", "next");
    // A termination character does not cut a binary block.
    auto head = client->Read(raw, 6, 0, kTermCharSet, '\n');
    EXPECT_EQ(Hex(head.data), Hex(block.substr(0, 6)));
    EXPECT_EQ(head.reason, kReqCnt);
    auto tail = client->Read(raw, 100);
    EXPECT_EQ(Hex(tail.data), Hex(block.substr(6)));
    EXPECT_EQ(tail.reason, kReasonEnd);
    auto next = client->Read(raw, 4);
    EXPECT_EQ(next.data, "next") << "one block per read, no terminator added";
    // The block is as long as the request, so both reasons hold: the end was reached and the count
    // was used up, 4 | 1 = 5.
    EXPECT_EQ(next.reason, kReasonEnd | kReqCnt);
}

TEST_F(Vxi11ServerTest, TheStatusByteShowsMavAndClearDropsWhatWaits) {
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    // The link id is copied by name because a structured binding cannot be captured directly
    // before C++20. The status byte is the second result word, after the error.
    auto statusByte = [&, lid = lid] {
        auto results = client->Core(kReadStb, Words({lid, 0, 0, 0}));
        return results ? WordAt(*results, 4) : 0xFFFFFFFF;
    };
    EXPECT_EQ(statusByte(), 0u);
    ASSERT_EQ(client->Write(lid, "IDN?"), 0u);
    // 0x10 is bit 4, message available.
    EXPECT_EQ(statusByte(), 0x10u);
    // Takes five bytes of the reply. The rest now waits on the link and no longer as a whole line,
    // and it must count as available too.
    client->Read(lid, 5);
    EXPECT_EQ(statusByte(), 0x10u) << "the rest of a cut read waits";
    EXPECT_EQ(client->Generic(kClear, lid), 0u);
    EXPECT_EQ(statusByte(), 0u);
    EXPECT_EQ(client->Read(lid).error, 15u);
    RaiseEvent(0, 2040);
    EXPECT_EQ(statusByte(), 0x10u) << "an event the control device carries";
    // A clear drops the waiting event as well as replies, so the read after it times out.
    EXPECT_EQ(client->Generic(kClear, lid), 0u);
    EXPECT_EQ(client->Read(lid).error, 15u);
}

TEST_F(Vxi11ServerTest, ALockKeepsOtherLinksOutUntilItIsReleased) {
    const auto [error, mine] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    RpcClient other(server.Port());
    const auto [otherError, theirs] = other.CreateLink("hpib7,22");
    ASSERT_EQ(otherError, 0u);
    // Error 12 means that the link holds no lock and error 11 that another link holds it; the
    // whole test turns on these two.
    EXPECT_EQ(client->ErrorOf(kUnlock, Word(mine)), 12u) << "no lock held";
    EXPECT_EQ(client->ErrorOf(kLock, Words({mine, 0, 0})), 0u);
    EXPECT_EQ(client->ErrorOf(kLock, Words({mine, 0, 0})), 0u) << "the holder may lock again";
    EXPECT_EQ(other.ErrorOf(kLock, Words({theirs, 0, 0})), 11u);
    EXPECT_EQ(other.Write(theirs, "IDN?"), 11u);
    EXPECT_EQ(other.Read(theirs).error, 11u);
    const auto start = SteadyClock::now();
    // With the waitlock flag the call is held for its lock_timeout of 100 ms and then fails with
    // the same error as the call without it.
    EXPECT_EQ(other.ErrorOf(kLock, Words({theirs, kWaitLock, 100})), 11u);
    EXPECT_GE(SteadyClock::now() - start, milliseconds(100)) << "waitlock waits for the lock time-out";
    // The lock is refused, so no link may stay behind; the count of one link further down would
    // show it.
    EXPECT_EQ(other.CreateLink("hpib7,22", true, 0).first, 11u) << "create_link with lockDevice";
    EXPECT_EQ(other.CreateLink("hpib7,23", true, 0).first, 0u) << "another device";
    EXPECT_EQ(client->Write(mine, "IDN?"), 0u) << "the holder goes on";
    // A link cannot release a lock it does not hold, even on the same device.
    EXPECT_EQ(other.ErrorOf(kUnlock, Word(theirs)), 12u);

    // A waiting lock is granted once the holder unlocks.
    std::thread release([&, mine = mine] {
        // The pause makes it likely that the other client is already waiting when the lock is
        // released. If it is not, its call finds the lock free and succeeds just the same.
        std::this_thread::sleep_for(milliseconds(50));
        client->ErrorOf(kUnlock, Word(mine));
    });
    // The lock could be waited for up to five seconds, but the client stops waiting for a reply
    // after three, so a lock that is not handed over shows up as a failure.
    EXPECT_EQ(other.ErrorOf(kLock, Words({theirs, kWaitLock, 5000})), 0u);
    release.join();
    EXPECT_EQ(client->Write(mine, "IDN?"), 11u);
    // The lock goes with its connection.
    other.Close();
    // Closing takes away both links of the other client, the one holding the lock and the one on
    // hpib7,23, and leaves this client's single link.
    ASSERT_TRUE(Within(milliseconds(2000), [&] { return server.ActiveLinks() == 1; }));
    EXPECT_EQ(client->Write(mine, "IDN?"), 0u);
}

TEST_F(Vxi11ServerTest, RpcErrorsAreAnsweredAsTheProtocolSays) {
    struct Case {
        const char* what;
        std::string call;
        std::string reply;  // after the xid and REPLY
    };
    const std::string none = Words({0, 0});  // an AUTH_NONE verifier
    // The length 36 covers the stamp, the name length, "lab-pc" padded to eight bytes, the user,
    // the group and a count of 2 with its two groups: 4 + 4 + 8 + 20.
    const std::string authSys = Words({1, 36, 0x1234}) + Opaque("lab-pc") + Words({1000, 100, 2, 4, 24});
    const std::string createLink = Words({0, 0, 0}) + Opaque("hpib7,22");
    // An accepted reply goes on with 0, the verifier and a status: 1 unknown program, 2 wrong
    // version with the lowest and highest served, 3 unknown procedure, 4 arguments that do not
    // decode. A denied one starts with 1, then 0 for the RPC version or 1 for authentication with
    // its reason. The last case gets link id 1, so the refused create_link calls before it used
    // none up.
    const Case cases[] = {
        {"unknown program", CallHeader(9, 0x0607B0, 1, 1), Word(0) + none + Word(1)},
        {"version 2 of the core program", CallHeader(9, kCore, 2, 10), Word(0) + none + Words({2, 1, 1})},
        {"unknown procedure", CallHeader(9, kCore, 1, 21), Word(0) + none + Word(3)},
        {"device_abort on the core channel", CallHeader(9, kCore, 1, 1), Word(0) + none + Word(3)},
        {"truncated arguments", CallHeader(9, kCore, 1, 10) + Words({0, 0}), Word(0) + none + Word(4)},
        {"bytes after the arguments", CallHeader(9, kCore, 1, 10) + createLink + Word(0), Word(0) + none + Word(4)},
        {"a bool that is neither 0 nor 1", CallHeader(9, kCore, 1, 10) + Words({0, 2, 0}) + Opaque("hpib7,22"),
         Word(0) + none + Word(4)},
        {"a device name longer than the record", CallHeader(9, kCore, 1, 10) + Words({0, 0, 0, 1000}) + "hpib",
         Word(0) + none + Word(4)},
        {"RPC version 3", Words({9, 0, 3, kCore, 1, 10, 0, 0, 0, 0}), Words({1, 0, 2, 2})},
        {"AUTH_DH credentials", Words({9, 0, 2, kCore, 1, 0, 3, 0, 0, 0}), Words({1, 1, 1})},
        {"AUTH_SYS with a body that does not decode", Words({9, 0, 2, kCore, 1, 0, 1, 4, 0, 0, 0}), Words({1, 1, 1})},
        {"an AUTH_SYS verifier", Words({9, 0, 2, kCore, 1, 0, 0, 0, 1, 0}), Words({1, 1, 3})},
        {"AUTH_SYS credentials", Words({9, 0, 2, kCore, 1, 10}) + authSys + none + createLink,
         Word(0) + none + Words({0, 0, 1, 0, 4096})},
    };
    for (const Case& c : cases) {
        // The cases share one connection, so each also shows that the error before it left the
        // connection open and the stream in step.
        ASSERT_TRUE(client->SendRaw(Mark(c.call.size()) + c.call)) << c.what;
        auto reply = client->ReceiveRecord();
        ASSERT_TRUE(reply.has_value()) << c.what;
        EXPECT_EQ(Hex(*reply), Hex(Words({9, 1}) + c.reply)) << c.what;
    }
    // A reply sent to the server is not answered; the connection goes on.
    ASSERT_TRUE(client->SendRaw(Mark(12) + Words({5, 1, 0})));
    // Had the server answered the stray reply, that answer would be read here first and its xid
    // would not match, so the call would fail.
    EXPECT_TRUE(client->Core(0, "").has_value());
}

TEST_F(Vxi11ServerTest, ACallInSeveralFragmentsIsOneRecord) {
    const std::string call = CallHeader(3, kCore, 1, kCreateLink) + Words({0, 0, 0}) + Opaque("hpib7,23");
    // The 64 bytes of the call are cut into fragments of 10, 0, 20 and 34, and only the last
    // carries the top bit. The empty one in the middle must not end the record.
    const std::string stream = Mark(10, false) + call.substr(0, 10) + Mark(0, false) + Mark(20, false) +
                               call.substr(10, 20) + Mark(call.size() - 30) + call.substr(30);
    // Byte by byte, so that marks and fragments are split across reads too.
    for (char byte : stream) ASSERT_TRUE(client->SendRaw(std::string(1, byte)));
    auto reply = client->ReceiveRecord();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(WordAt(*reply, 0), 3u);
    EXPECT_EQ(WordAt(*reply, 24), 0u) << "create_link succeeded";
    EXPECT_EQ(server.ActiveLinks(), 1);
}

TEST_F(Vxi11ServerTest, ARecordOverTheBoundDropsTheConnection) {
    // A mark that claims 2 MiB is refused before anything of the fragment comes.
    ASSERT_TRUE(client->SendRaw(Mark(2u << 20)));
    EXPECT_TRUE(client->SeesEnd(3000));
    // Fragments that each fit but together exceed 1 MiB.
    RpcClient second(server.Port());
    // Two fragments of 524288 bytes would fill the bound of 1048576 exactly, so the second mark
    // claims one byte more. Only that mark is sent, and the sum is refused before its data comes.
    const std::string fragment(512 * 1024, 'x');
    ASSERT_TRUE(second.SendRaw(Mark(fragment.size(), false) + fragment + Mark(fragment.size() + 1, false)));
    EXPECT_TRUE(second.SeesEnd(3000));
    // The server goes on with others.
    RpcClient third(server.Port());
    // A new connection gets a link, so the refusals cost only the connections that caused them.
    EXPECT_EQ(third.CreateLink("hpib7,22").first, 0u);
}

TEST_F(Vxi11ServerTest, ARecordBegunAndNotFinishedInTimeDropsTheConnection) {
    // Set on a server that is already running and has the client connected, so it must take hold
    // there too. The 100 ms leave ample room within the three seconds waited for the end.
    server.SetRecordTimeout(100);
    ASSERT_TRUE(client->SendRaw(Mark(40) + "\x00\x00"));
    EXPECT_TRUE(client->SeesEnd(3000));
}

TEST_F(Vxi11ServerTest, LinksOfAConnectionAreDestroyedWhenItCloses) {
    ASSERT_EQ(client->CreateLink("hpib7,22").first, 0u);
    // A second unit of the same module, so that the close has more than one link and more than one
    // unit to clean up.
    ASSERT_EQ(client->CreateLink("hpib7,22,2").first, 0u);
    EXPECT_EQ(server.ActiveLinks(), 2);
    EXPECT_TRUE(stack.IsOpen(0, "RD"));
    client->Close();
    EXPECT_TRUE(Within(milliseconds(2000), [&] { return server.ActiveLinks() == 0; }));
    // Checked only after the count of links has reached 0, because the cleaning up runs on the
    // server's thread.
    EXPECT_FALSE(stack.IsOpen(0, "RD")) << "the server closes the units it opened";
    EXPECT_FALSE(stack.IsOpen(0, "IN"));
}

TEST_F(Vxi11ServerTest, AHeldReadAnswersAfterItsTime) {
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    ASSERT_EQ(client->Write(lid, "IDN?"), 0u);
    // The hold is set after the write, so that the reply already waits: whatever time the read
    // takes comes from the hold and not from a missing line.
    server.HoldNextRead(400);
    const auto start = SteadyClock::now();
    EXPECT_EQ(client->Read(lid).data.rfind("RA 0000 IDN", 0), 0u);
    EXPECT_GE(SteadyClock::now() - start, milliseconds(400));
    ASSERT_EQ(client->Write(lid, "IDN?"), 0u);
    const auto again = SteadyClock::now();
    EXPECT_EQ(client->Read(lid).error, 0u);
    EXPECT_LT(SteadyClock::now() - again, milliseconds(400)) << "the hold applies once";
}

TEST_F(Vxi11ServerTest, AReplyDroppedMidRecordEndsTheConnection) {
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    server.DropNextReplyMidRecord();
    // Sent raw and not through Write, because the test needs the exact bytes that come back and
    // Call would give up on half a record.
    const std::string call = CallHeader(50, kCore, 1, kWrite) + Words({lid, 0, 0, kEnd}) + Opaque("IDN?");
    ASSERT_TRUE(client->SendRaw(Mark(call.size()) + call));
    const std::string half = client->ReceiveBytes(1000, 3000);
    // The whole reply would be a mark of 4 bytes and a record of 32: the header of 24, the error
    // and the size. Half of these 36 bytes is 18.
    EXPECT_EQ(half.size(), (4u + 32u) / 2);
    EXPECT_TRUE(client->SeesEnd(3000));
    EXPECT_TRUE(Within(milliseconds(2000), [&] { return server.ActiveLinks() == 0; }));
}

TEST_F(Vxi11ServerTest, AModuleThatDropsTheConnectionClosesTheClients) {
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    // A fault of the module and not of the server: it strikes once, when the module is given the
    // command, and the server passes it on by closing the connection unanswered.
    FaultPlan drop;
    drop.kind = FaultKind::Drop;
    drop.times = 1;
    stack.InjectFault(0, drop);
    const std::string call = CallHeader(52, kCore, 1, kWrite) + Words({lid, 0, 0, kEnd}) + Opaque("IDN?");
    ASSERT_TRUE(client->SendRaw(Mark(call.size()) + call));
    EXPECT_TRUE(client->SeesEnd(3000)) << "no reply, the connection ends";
    RpcClient next(server.Port());
    const auto [again, relinked] = next.CreateLink("hpib7,22");
    // The relink works at once, although the server may still be clearing away the old connection.
    ASSERT_EQ(again, 0u);
    EXPECT_EQ(next.Write(relinked, "IDN?"), 0u) << "the fault hit once";
}

TEST_F(Vxi11ServerTest, AnOversizedFragmentMarkIsSentOnce) {
    server.SendOversizedFragmentNext();
    const std::string call = CallHeader(51, kCore, 1, 0);
    ASSERT_TRUE(client->SendRaw(Mark(call.size()) + call));
    // Reads the mark alone: ReceiveRecord would turn down the length and hide the bytes that
    // matter here.
    const std::string bytes = client->ReceiveBytes(4, 3000);
    EXPECT_EQ(Hex(bytes), "ffffffff") << "the last fragment, claiming 2^31 - 1 bytes";
    EXPECT_TRUE(client->SeesEnd(3000));
    RpcClient next(server.Port());
    // A new connection is needed because the server closed the one on which it sent the broken
    // mark.
    EXPECT_TRUE(next.Core(0, "").has_value()) << "the next reply is whole";
}

TEST_F(Vxi11ServerTest, UnterminatedWritesAreBoundedOverAllLinksOfAConnection) {
    const auto [error, first] = client->CreateLink("hpib7,22");
    const auto [secondError, second] = client->CreateLink("hpib7,23");
    // The sum of the two errors is zero only when both calls succeeded.
    ASSERT_EQ(error + secondError, 0u);
    // One piece of 600 KiB fits within the 1 MiB, also as a record, but two make 1200 KiB and
    // exceed it. So the second write is refused for the total and not for its own size.
    const std::string unterminated(600 * 1024, 'x');
    EXPECT_EQ(client->Write(first, unterminated, 0), 0u);
    EXPECT_EQ(client->Write(second, unterminated, 0), 5u) << "1 MiB in all for the links of a connection";
    RpcClient other(server.Port());
    const auto [otherError, theirs] = other.CreateLink("hpib7,22");
    ASSERT_EQ(otherError, 0u);
    EXPECT_EQ(other.Write(theirs, unterminated, 0), 0u) << "another connection has a bound of its own";
    EXPECT_EQ(client->Generic(kClear, first), 0u);
    // This also shows that the refused write kept nothing: 600 KiB left over from it would make
    // this one go over the bound again.
    EXPECT_EQ(client->Write(second, unterminated, 0), 0u) << "what a clear dropped counts no more";
}

// Another client of the same stack (the TCP server's) opens and closes units of its own.
TEST_F(Vxi11ServerTest, AUnitStaysOpenWhileTheServerOrAnotherClientOfTheStackUsesIt) {
    // Plays the other client by calling the stack directly, so IN is in use twice once the link
    // exists.
    ASSERT_TRUE(stack.Open(0, "IN"));
    const auto [error, lid] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    stack.Close(0, "IN");
    EXPECT_EQ(client->Write(lid, "IDN?"), 0u) << "the other client's close leaves the link's unit open";
    // Opened again before the link goes, so that the test covers the other order as well: first
    // the stack's client leaves, then the server.
    ASSERT_TRUE(stack.Open(0, "IN"));
    EXPECT_EQ(client->ErrorOf(kDestroyLink, Word(lid)), 0u);
    EXPECT_TRUE(stack.IsOpen(0, "IN")) << "destroying the link leaves the other client's unit open";
    stack.Close(0, "IN");
    // The last user has closed the unit, so it must really be closed; a use counted too often
    // would keep it open.
    EXPECT_FALSE(stack.IsOpen(0, "IN"));
}

TEST_F(Vxi11ServerTest, LinkIdsStartAgainAfterTheLargestAndSkipThoseInUse) {
    const auto [error, first] = client->CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    // The largest id is 0x7FFFFFFF, the highest positive 32-bit number; it is set by hand since
    // creating that many links is out of the question.
    server.SetNextLinkId(0x7FFFFFFF);
    EXPECT_EQ(client->CreateLink("hpib7,22").second, 0x7FFFFFFFu);
    const auto [wrappedError, wrapped] = client->CreateLink("hpib7,23");
    ASSERT_EQ(wrappedError, 0u);
    // The first link of a new server has id 1. After the wrap 1 is tried, found in use and passed
    // over, so the new link gets 2.
    EXPECT_EQ(wrapped, first + 1) << "after the largest id from 1 again, past the link that has it";
    EXPECT_EQ(client->ErrorOf(kDestroyLink, Word(wrapped)), 0u);
    EXPECT_EQ(client->Generic(kTrigger, first), 0u) << "the first link is still its own";
    // The first link and the one with the largest id remain; the wrapped one was destroyed above.
    EXPECT_EQ(server.ActiveLinks(), 2);
}

// Links race for one device's lock (calls answered on threads of their own, without sockets): device_lock
// and create_link with lockDevice grant it to one link at a time, so its holder's unlock always finds it.
TEST(Vxi11ServerLocks, ALockIsGrantedToOneLinkAtATime) {
    Stack stack{std::vector<ModuleIdentity>{kFirst}};
    // The server is not started: AnswerRecord takes a record and returns the reply directly, so
    // the threads meet on the locks without any delay from sockets.
    Vxi11Server server(stack);
    auto call = [&](std::uint32_t procedure, const std::string& args) {
        const auto reply = server.AnswerRecord(CallHeader(1, kCore, 1, procedure) + args);
        // No reply becomes an empty string, for which WordAt gives 0xDEADBEEF: counted as a
        // refused lock or as a failed unlock, never as a success.
        return reply.value_or("");
    };
    auto createLink = [&](bool lock) {
        const std::string results = call(kCreateLink, Words({0, lock ? 1u : 0u, 0}) + Opaque("hpib7,22"));
        // The reply still has its 24 bytes of header here, so the error is at 24 and the link id
        // at 28.
        return std::pair{WordAt(results, 24), WordAt(results, 28)};
    };
    std::atomic<int> granted{0};
    std::atomic<int> lost{0};
    auto contend = [&] {
        // Each thread keeps one link for its device_lock calls; the links it creates locked come
        // and go in each round.
        const std::uint32_t mine = createLink(false).second;
        for (int round = 0; round < 2000; ++round) {
            if (WordAt(call(kLock, Words({mine, 0, 0})), 24) == 0) {
                ++granted;
                // The thread has just been granted the lock and nobody else may release it, so a
                // failed unlock means that another link was granted it in between.
                if (WordAt(call(kUnlock, Word(mine)), 24) != 0) ++lost;
            }
            const auto [error, locked] = createLink(true);
            // A refusal is the ordinary outcome while another thread holds the lock; it leaves no
            // link to destroy.
            if (error != 0) continue;
            ++granted;
            if (WordAt(call(kUnlock, Word(locked)), 24) != 0) ++lost;
            // Destroyed in each round, or the links would pile up over the 2000 rounds.
            call(kDestroyLink, Word(locked));
        }
    };
    std::vector<std::thread> links;
    for (int i = 0; i < 4; ++i) links.emplace_back(contend);
    for (std::thread& link : links) link.join();
    // Without a single grant the check for lost locks would pass without having tested anything.
    EXPECT_GT(granted, 0);
    EXPECT_EQ(lost, 0) << "locks another link took over while they were held";
}

TEST(Vxi11ServerConnections, AConnectionPastTheMostIsClosedAtOnce) {
    Stack stack{std::vector<ModuleIdentity>{kFirst}};
    Vxi11Server server(stack);
    // Set before Start, so that it holds for the first connection too.
    server.SetMaxConnections(2);
    server.Start();
    RpcClient first(server.Port());
    RpcClient second(server.Port());
    // A connect can succeed before the server has accepted it. The answered calls prove that both
    // places are taken before the third client arrives.
    ASSERT_TRUE(first.Core(0, "").has_value());
    ASSERT_TRUE(second.Core(0, "").has_value());
    RpcClient third(server.Port());
    EXPECT_TRUE(third.SeesEnd(2000));
    EXPECT_TRUE(second.Core(0, "").has_value()) << "those served go on";
    first.Close();
    // The place becomes free only when the server's thread has noticed the close, so the next
    // client waits for the count to drop.
    ASSERT_TRUE(Within(milliseconds(2000), [&] { return server.ActiveConnections() == 1; }));
    RpcClient fourth(server.Port());
    EXPECT_TRUE(fourth.Core(0, "").has_value()) << "served once there is room";
}

// --- Portmapper -------------------------------------------------------------------------------------------

class Vxi11PortmapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vxi11Options options;
        // Port 0 lets the system pick a free one, so the test needs no rights to a fixed port.
        // Left at its default there is no portmapper and PortmapperPort() gives -1.
        options.portmapperPort = 0;
        // Created here and not as a plain member because the options must be set first; it is
        // declared after the stack, so it is destroyed before it.
        server = std::make_unique<Vxi11Server>(stack, options);
        server->Start();
        ASSERT_GT(server->PortmapperPort(), 0);
    }
    Stack stack{std::vector<ModuleIdentity>{kFirst}};
    std::unique_ptr<Vxi11Server> server;
};

TEST_F(Vxi11PortmapperTest, GetPortGivesTheCoreChannelOverTcp) {
    RpcClient client(server->PortmapperPort());
    ASSERT_TRUE(client.Connected());
    struct Case {
        std::uint32_t program, version, protocol, port;
    };
    // Protocol 6 is TCP and 17 is UDP. Port 0 is the portmapper's answer for "not registered", so
    // a refusal is still a successful call with one result word.
    const Case cases[] = {
        {kCore, 1, 6, static_cast<std::uint32_t>(server->Port())},
        {kCore, 1, 17, 0},  // not over UDP
        {kCore, 2, 6, 0},
        {0x0607B0, 1, 6, 0},  // the abort channel is not served
        {kPortmap, 2, 17, static_cast<std::uint32_t>(server->PortmapperPort())},
    };
    for (const Case& c : cases) {
        auto results = client.Call(kPortmap, 2, 3, Words({c.program, c.version, c.protocol, 0}));
        ASSERT_TRUE(results.has_value());
        EXPECT_EQ(Hex(*results), Hex(Word(c.port))) << c.program << " v" << c.version << " " << c.protocol;
    }
    EXPECT_TRUE(client.Call(kPortmap, 2, 0, "").has_value());
    // Procedure 1 would register a program. The result 0 means false: the call is accepted but
    // clients cannot change the table.
    EXPECT_EQ(Hex(client.Call(kPortmap, 2, 1, Words({1, 1, 6, 99})).value_or("")), Hex(Word(0))) << "SET refused";
    // rpcbind's GETADDR: the universal address of the core channel.
    auto address = client.Call(kPortmap, 4, 3, Words({kCore, 1}) + Opaque("tcp") + Opaque("") + Opaque(""));
    ASSERT_TRUE(address.has_value());
    const int port = server->Port();
    // A universal address ends in the two bytes of the port as decimal numbers: port 40000 is
    // written as .156.64, since 156 * 256 + 64 = 40000.
    EXPECT_EQ(Hex(*address), Hex(Opaque("127.0.0.1." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF))));
    EXPECT_FALSE(client.Call(kPortmap, 5, 0, "").has_value());
    // From offset 12 come the empty verifier, status 2 for a version mismatch, and the lowest and
    // highest version served.
    EXPECT_EQ(Hex(client.last.substr(12)), Hex(Words({0, 0, 2, 2, 4}))) << "versions 2 to 4";
    EXPECT_FALSE(client.Call(kCore, 1, 0, "").has_value());
    EXPECT_EQ(WordAt(client.last, 20), 1u) << "the portmapper serves its own program only";
}

TEST_F(Vxi11PortmapperTest, GetPortOverUdp) {
#if defined(_WIN32)
    const SOCKET fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);  // Winsock is started by the server
    ASSERT_NE(fd, INVALID_SOCKET);
    // Winsock takes SO_RCVTIMEO as a number of milliseconds, the other systems as a timeval; both
    // give two seconds here, so a lost datagram fails the test and does not hang it.
    const DWORD timeout = 2000;
#else
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const timeval timeout{2, 0};
#endif
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server->PortmapperPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No mark in front: over UDP each datagram is one whole message, and record marking belongs to
    // TCP only.
    const std::string call = CallHeader(77, kPortmap, 2, 3) + Words({kCore, 1, 6, 0});
    const auto sent =
        ::sendto(fd, call.data(), static_cast<int>(call.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buffer[512];
    // Receives only when the whole datagram went out. The checks come after the socket is closed,
    // as a failed ASSERT returns at once and would leave it open.
    const auto size = sent == static_cast<int>(call.size()) ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
#if defined(_WIN32)
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    ASSERT_EQ(sent, static_cast<int>(call.size()));
    ASSERT_GT(size, 0);
    // The reply too has no mark: seven words, the last of them the port of the core channel.
    EXPECT_EQ(Hex(std::string(buffer, static_cast<std::size_t>(size))),
              Hex(Words({77, 1, 0, 0, 0, 0, static_cast<std::uint32_t>(server->Port())})));
}

// rpcbind's GETADDR names the address the call came to, as numbers, whatever the server listens on.
std::string UniversalAddress(const std::string& address, int port) {
    return address + "." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}
std::string GetAddr(RpcClient& client, std::uint32_t program, const std::string& netid) {
    const auto results = client.Call(kPortmap, 4, 3, Words({program, 1}) + Opaque(netid) + Opaque("") + Opaque(""));
    // The length word is checked against what follows it, so a truncated answer gives a text that
    // matches no address. An empty answer is valid and means that there is none for this netid.
    if (!results || WordAt(*results, 0) > results->size() - 4) return "(no answer)";
    return results->substr(4, WordAt(*results, 0));
}

TEST(Vxi11PortmapperAddress, GetAddrNamesTheAddressTheCallCameToAsNumbers) {
    Stack stack{std::vector<ModuleIdentity>{kFirst}};
    Vxi11Options options;
    options.host = "localhost";
    options.portmapperPort = 0;
    Vxi11Server server(stack, options);
    server.Start();
    RpcClient client(server.PortmapperPort(), "localhost");
    ASSERT_TRUE(client.Connected());
    // The netid that has an answer tells the family of the address the client reached.
    const std::string overIpv4 = GetAddr(client, kCore, "tcp");
    const std::string overIpv6 = GetAddr(client, kCore, "tcp6");
    // "localhost" may resolve to either family. Exactly one of the two netids may have an address,
    // and it must be the numeric one of that family, not the host name from the options.
    EXPECT_TRUE((overIpv4 == UniversalAddress("127.0.0.1", server.Port()) && overIpv6.empty()) ||
                (overIpv6 == UniversalAddress("::1", server.Port()) && overIpv4.empty()))
        << "tcp: " << overIpv4 << ", tcp6: " << overIpv6;
}

#if !defined(_WIN32)
TEST(Vxi11PortmapperAddress, OnAnyAddressGetAddrNamesTheOneTheClientReachedOverTcpAndUdp) {
    Stack stack{std::vector<ModuleIdentity>{kFirst}};
    Vxi11Options options;
    options.host = "0.0.0.0";
    options.portmapperPort = 0;
    Vxi11Server server(stack, options);
    server.Start();
    // 127.0.0.2 is a loopback address of its own: not the 127.0.0.1 a wildcard used to be shown as.
    RpcClient client(server.PortmapperPort(), "127.0.0.2");
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(GetAddr(client, kCore, "tcp"), UniversalAddress("127.0.0.2", server.Port()));

    // The same question over UDP, where no connection tells the server which address was used: it
    // has to learn that from the datagram itself.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server.PortmapperPort()));
    to.sin_addr.s_addr = htonl(0x7F000002);
    // Asks in version 3 for the portmapper's own program over UDP, so the address expected ends in
    // the portmapper's port and not in the server's.
    const std::string call =
        CallHeader(78, kPortmap, 3, 3) + Words({kPortmap, 3}) + Opaque("udp") + Opaque("") + Opaque("");
    ASSERT_EQ(::sendto(fd, call.data(), call.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(call.size()));
    char buffer[512];
    const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    // 24 bytes of header and 4 of length come before the text, so a reply of 28 bytes or fewer
    // holds no address; the check also keeps substr below within its range.
    ASSERT_GT(size, 28);
    const std::string reply(buffer, static_cast<std::size_t>(size));
    EXPECT_EQ(reply.substr(28, WordAt(reply, 24)), UniversalAddress("127.0.0.2", server.PortmapperPort()));
}
#endif

TEST(Vxi11ServerStart, AnAddressItCannotListenOnIsNamed) {
    Stack stack{std::vector<ModuleIdentity>{kFirst}};
    Vxi11Server first(stack);
    first.Start();
    Vxi11Options taken;
    // The first server is already listening on this port, so starting a second one there must
    // fail.
    taken.port = first.Port();
    Vxi11Server second(stack, taken);
    try {
        second.Start();
        // FAIL records the failure and returns from the test. It throws nothing by default, so the
        // handler below does not swallow it.
        FAIL() << "two servers on one port";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(first.Port())), std::string::npos)
            << error.what();
    }
    first.Stop();
    // A second Stop must do no harm, and the destructor follows after it.
    first.Stop();
}

TEST(Vxi11ServerStart, DestroyedWhileServeRunsItWaitsForServeToCloseEverything) {
    Stack stack{std::vector<ModuleIdentity>{kFirst}};
    auto server = std::make_unique<Vxi11Server>(stack);
    // The thread and the polling use the plain pointer, because reset() changes the unique_ptr
    // itself while Serve is still running on the object.
    Vxi11Server* serving = server.get();
    std::thread thread([serving] { serving->Serve(); });
    // The port stays 0 until the server listens, so it serves as the sign that Serve has got that
    // far on its thread.
    ASSERT_TRUE(Within(milliseconds(2000), [&] { return serving->Port() != 0; }));
    RpcClient client(serving->Port());
    const auto [error, lid] = client.CreateLink("hpib7,22");
    ASSERT_EQ(error, 0u);
    // The destructor has to stop Serve and wait until it is out of the object; otherwise the other
    // thread would go on using freed memory.
    server.reset();
    thread.join();
    EXPECT_TRUE(client.SeesEnd(2000));
    // The stack outlives the server, so it can still be asked whether the link's use of the unit
    // was given back.
    EXPECT_FALSE(stack.IsOpen(0, "IN")) << "the link's unit was closed with it";
}

TEST(Vxi11ServerStart, ServeReturnsOnRequestStop) {
    Stack stack{std::vector<ModuleIdentity>{kFirst}};
    Vxi11Server server(stack);
    std::thread serving([&] { server.Serve(); });
    ASSERT_TRUE(Within(milliseconds(2000), [&] { return server.Port() != 0; }));
    RpcClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    // Only asks for the stop and is called from another thread than the one in Serve; the join
    // after it would hang if Serve did not return.
    server.RequestStop();
    serving.join();
    EXPECT_TRUE(client.SeesEnd(2000)) << "connections are closed when the server stops";
}

}  // namespace
}  // namespace ri1100::sim
