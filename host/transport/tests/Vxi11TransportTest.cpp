// The VXI-11 transport against a scripted gateway (answers written here byte by byte, whatever the client
// asks), its addresses and its settings. The transport against the simulated stack is tests/vxi11/.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "host/Exceptions.h"
#include "host/Log.h"
#include "host/Registry.h"
#include "host/testing/HostTestSupport.h"
#include "host/transport/OncRpc.h"
#include "host/transport/Socket.h"
#include "host/transport/Transport.h"
#include "host/transport/Vxi11Settings.h"
#include "host/transport/Vxi11Transport.h"

namespace ri1100 {
namespace {

// Drives Vxi11Transport over loopback sockets against ScriptedGateway, whose thread reads each
// call, records it, asks a handler for the answer and sends that back. Many tests use a Device as
// the handler, or a lambda that changes single calls and passes the rest to it. The test thread
// calls the transport and then compares results, failure texts and the recorded arguments.
// Handlers run on the gateway's thread, so what they use must outlive the gateway, whose
// destructor joins that thread. The last tests read addresses and settings from a scoped settings
// store.
std::uint32_t U32At(std::string_view bytes, std::size_t at) {
    // Read as unsigned: where char is signed, a byte such as 0xD0 would turn negative and fill the
    // higher bytes with ones. The caller must make sure that four bytes are there from at on;
    // nothing is checked here.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

void Put(std::string& out, std::uint32_t word) {
    // Shifts of 24, 16, 8 and 0 put the high byte first, so 2000 becomes 00 00 07 D0.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((word >> shift) & 0xFF));
}

std::string Words(std::initializer_list<std::uint32_t> words) {
    std::string out;
    for (std::uint32_t word : words) Put(out, word);
    return out;
}

// Device_ReadResp: error, reason, data<> padded.
std::string ReadReply(std::uint32_t error, std::uint32_t reason, const std::string& data) {
    std::string out = Words({error, reason, static_cast<std::uint32_t>(data.size())}) + data;
    // The outer remainder turns a padding of 4 into none: 5 bytes get 3 zeros, 8 bytes get 0. The
    // length word before the data counts the data without them.
    out.append((4 - data.size() % 4) % 4, '\0');
    return out;
}

// What the gateway does with one call.
struct Answer {
    // The defaults let a results string alone stand for a plain successful answer. Once raw or
    // hangUp is given, results is not sent.
    Answer(std::string results_ = {}, bool hangUp_ = false, std::string raw_ = {})
        : results(std::move(results_)), hangUp(hangUp_), raw(std::move(raw_)) {}
    std::string results;  // the procedure's results after an accepted, successful reply header
    bool hangUp = false;  // close the connection (after raw, when given) instead
    std::string raw;      // these bytes instead of a reply, when not empty
};

// One call as the gateway received it.
struct Received {
    std::uint32_t program = 0;
    std::uint32_t procedure = 0;
    std::string arguments;
};

using Handler = std::function<Answer(const Received&)>;

// A gateway that serves one connection after another on loopback, answering each call through handler.
class ScriptedGateway {
public:
    // Port 0 lets the system pick a free port, which ListenTcp puts into port_. The thread is
    // started last because Run uses listen_ from its first step.
    explicit ScriptedGateway(Handler handler) : handler_(std::move(handler)) {
        std::string error;
        listen_ = net::ListenTcp("127.0.0.1", 0, port_, error);
        EXPECT_NE(listen_, net::kNoSocket) << error;
        thread_ = std::thread([this] { Run(); });
    }
    // The order matters: stop_ makes the thread leave its loops, the join waits for that, and only
    // then is the listening socket closed, so it is not closed while Run polls it. A handler that
    // is still blocked holds up the join, so a test with such a handler has to release it first.
    ~ScriptedGateway() {
        stop_ = true;
        thread_.join();
        net::Close(listen_);
    }
    int Port() const { return port_; }
    int Connections() const { return connections_; }
    std::vector<Received> Calls() {
        // Hands out a copy made under the lock, because the gateway's thread may append a call
        // while the test looks through the list.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls of one procedure of the core channel, in order.
    std::vector<std::string> ArgumentsOf(std::uint32_t procedure) {
        std::vector<std::string> out;
        // The program is compared too, since procedure numbers are counted per program and one
        // number can mean different calls.
        for (const Received& call : Calls())
            if (call.procedure == procedure && call.program == 0x0607AF) out.push_back(call.arguments);
        return out;
    }

private:
    bool ReadExactly(net::Socket fd, char* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const long n = net::Receive(fd, out + got, size - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            // 0 means that the client closed the connection. What remains is a socket with nothing
            // to read yet: it is polled for 20 ms at a time so that stop_ is seen soon. On false,
            // out may be partly filled and the caller drops the connection.
            if (n == 0 || n == net::kFailed || stop_) return false;
            net::PollEntry entry{fd, net::kReadable, 0};
            net::Poll(&entry, 1, 20);
        }
        return true;
    }
    void SendAll(net::Socket fd, std::string_view bytes) {
        while (!bytes.empty() && !stop_) {
            const long n = net::Send(fd, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (n == net::kWouldBlock) {
                net::PollEntry entry{fd, net::kWritable, 0};
                net::Poll(&entry, 1, 20);
            } else {
                // A failed send is not reported; the gateway simply stops sending these bytes.
                return;
            }
        }
    }
    void Serve(net::Socket fd) {
        for (;;) {
            char header[4];
            if (!ReadExactly(fd, header, 4)) return;
            // The mask removes the last-fragment bit and leaves the length. Each fragment is taken
            // for a whole record, so this gateway relies on the client sending a call in one
            // piece.
            std::string record(U32At(std::string_view(header, 4), 0) & 0x7FFFFFFF, '\0');
            // 40 bytes are the ten words in front of the arguments when credentials and verifier
            // are empty: the program is the fourth word at 12, the procedure the sixth at 20, and
            // the arguments start at 40. Longer credentials would shift them.
            if (!ReadExactly(fd, record.data(), record.size()) || record.size() < 40) return;
            Received call{U32At(record, 12), U32At(record, 20), record.substr(40)};
            {
                // Recorded before the answer goes out, so once a transport call has returned, its
                // gateway calls are in the list. The lock ends before handler_ runs; otherwise a
                // handler that waits would block Calls() as well.
                std::lock_guard lock(mutex_);
                calls_.push_back(call);
            }
            const Answer answer = handler_(call);
            if (answer.hangUp && answer.raw.empty()) return;
            std::string bytes = answer.raw;
            if (bytes.empty()) {
                // The transaction id is copied back as the bytes it came in. The words after it
                // say REPLY, accepted, an empty verifier (flavour and length) and success, which
                // makes a head of 24 bytes.
                const std::string body = record.substr(0, 4) + Words({1, 0, 0, 0, 0}) + answer.results;
                bytes = Words({0x80000000u | static_cast<std::uint32_t>(body.size())}) + body;
            }
            SendAll(fd, bytes);
            // Reached only when raw has been sent, so the client gets those bytes first and then
            // the end of the connection.
            if (answer.hangUp) return;
        }
    }
    // Connections are served one after another: while Serve runs, a further client can connect but
    // waits in the listen queue without an answer. Tests that need two live clients use two
    // gateways.
    void Run() {
        while (!stop_) {
            net::PollEntry entry{listen_, net::kReadable, 0};
            if (net::Poll(&entry, 1, 20) <= 0) continue;
            const net::Socket fd = net::Accept(listen_);
            if (fd == net::kNoSocket) continue;
            ++connections_;
            Serve(fd);
            net::Close(fd);
        }
    }

    Handler handler_;
    net::Socket listen_ = net::kNoSocket;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<Received> calls_;
    std::thread thread_;
};

// Runs fn and expects a transport failure; returns its text.
std::string FailureOf(const std::function<void()>& fn) {
    return testing::CommunicationsFailureOf(fn, kTransportFailure);
}

// A device with link 0x11: writes are taken whole, reads come from `reads` (error 15 when none is left).
struct Device {
    std::uint32_t maxRecvSize = 4096;
    std::vector<std::string> reads;  // Device_ReadResp results, in turn
    std::size_t nextRead = 0;
    std::mutex mutex;
    // Locked because reads and nextRead change with each device_read. The mutex also makes a
    // Device impossible to copy, so tests pass it to the gateway through std::ref or capture it by
    // reference.
    Answer operator()(const Received& call) {
        std::lock_guard lock(mutex);
        switch (call.procedure) {
        case 10:
            // Error 0, link 0x11, abort port 0 and the size limit for writes. Each create_link
            // gets the same link number, even one for another unit.
            return {Words({0, 0x11, 0, maxRecvSize})};
        case 11:
            // Offset 16 of the write's arguments, behind link, io_timeout, lock_timeout and flags,
            // is the data length. Sending it back as the size says that everything was taken.
            return {Words({0, U32At(call.arguments, 16)})};
        case 12:
            if (nextRead < reads.size()) return {reads[nextRead++]};
            // Error 15 is the I/O time-out, the protocol's way to say that the device had nothing
            // to send.
            return {ReadReply(15, 0, "")};
        case 13:
            // A status byte of 0 has the message-available bit clear.
            return {Words({0, 0})};
        default:
            return {Words({0})};
        }
    }
};

// With a module listed and no identify query set, the calls a test counts are its own: one
// WriteLine gives one device_write.
Vxi11Settings OneModule() {
    Vxi11Settings settings;
    settings.interfaceName = "hpib7";
    settings.modules = {{"G1311A", ""}};
    return settings;
}

// The endpoint carries the gateway's port, so no portmapper is asked. The transport is returned by
// pointer so that a test can end it before the gateway.
std::unique_ptr<Vxi11Transport> Connect(ScriptedGateway& gateway, Vxi11Settings settings = OneModule(),
                                        int timeoutMs = 2000) {
    return std::make_unique<Vxi11Transport>(Vxi11Endpoint{"127.0.0.1", gateway.Port(), "hpib7,22"}, std::move(settings),
                                            timeoutMs);
}

TEST(Vxi11Client, ALineExchangeSendsTheseBytes) {
    Device device;
    // The reason is a set of bits: 4 for END and 2 for the termination character, both true of a
    // line that ends in LF.
    device.reads = {ReadReply(0, 4 | 2, "RA 0000 IDN G1311A,DE1 B.01.00\n")};
    ScriptedGateway gateway(std::ref(device));
    {
        // The inner scope ends the transport before the recorded calls are looked at; its
        // destroy_link is sent only then, and the last check needs it.
        auto transport = Connect(gateway);
        ASSERT_TRUE(transport->OpenUnit(0, "IN"));
        ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
        EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 IDN G1311A,DE1 B.01.00");
        EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt) << "error 15 on a read that does not wait";
        EXPECT_EQ(transport->Describe(), "vxi11://127.0.0.1:" + std::to_string(gateway.Port()) + "/hpib7,22");
    }
    const auto links = gateway.ArgumentsOf(10);
    ASSERT_EQ(links.size(), 1u) << "one link, however often the unit is used";
    // After the clientId: lockDevice false, lock_timeout 0, "hpib7,22".
    EXPECT_EQ(links[0].substr(4), Words({0, 0, 8}) + "hpib7,22");
    const auto writes = gateway.ArgumentsOf(11);
    ASSERT_EQ(writes.size(), 1u);
    // link, io_timeout (the transport's 2000 ms), lock_timeout, flags END, "IDN?\n" padded.
    EXPECT_EQ(writes[0], Words({0x11, 2000, 0, 8, 5}) + std::string("IDN?\n\0\0\0", 8));
    const auto reads = gateway.ArgumentsOf(12);
    ASSERT_EQ(reads.size(), 2u);
    // link, requestSize, io_timeout 0 (a read that does not wait), lock_timeout, flags termchrset, LF.
    EXPECT_EQ(reads[0], Words({0x11, Vxi11Transport::kLineRequestSize, 0, 0, 128, 10}));
    EXPECT_EQ(gateway.ArgumentsOf(23), std::vector<std::string>{Words({0x11})}) << "destroy_link at the end";
}

TEST(Vxi11Client, LinesAreAssembledSplitAndDealtToTheUnitsSharingTheLink) {
    Device device;
    // The first ReadLine takes two replies: "RA 00" has no end, and the next completes it, brings
    // the whole EV line and leaves "RA 0" over. The third reply adds "000 X 1", which makes "RA
    // 0000 X 1".
    device.reads = {ReadReply(0, 1, "RA 00"),                           // REQCNT: the line goes on
                    ReadReply(0, 1, "00 STAT RUN\r\nEE 2040,1\nRA 0"),  // a whole line, an event, a beginning
                    ReadReply(0, 4, "000 X 1")};                        // END without LF ends a line
    ScriptedGateway gateway(std::ref(device));
    Vxi11Settings settings = OneModule();
    // Index 1 is the unit EV; shared means that it uses IN's link, and lines are told apart by how
    // they begin.
    settings.units[1] = {Vxi11UnitKind::Shared, {}};
    auto transport = Connect(gateway, settings);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    ASSERT_TRUE(transport->OpenUnit(0, "EV"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 STAT RUN") << "CR LF stripped";
    EXPECT_EQ(transport->ReadLine(0, "EV", 0), "EE 2040,1") << "dealt to EV by its prefix, no read needed";
    EXPECT_EQ(gateway.ArgumentsOf(12).size(), 2u);
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 X 1");
    EXPECT_EQ(transport->ReadLine(0, "EV", 0), std::nullopt);
    transport->CloseUnit(0, "EV");
    EXPECT_EQ(transport->ReadLine(0, "EV", 0), std::nullopt) << "a closed unit reads nothing";
    EXPECT_FALSE(transport->WriteLine(0, "EV", "x"));
}

TEST(Vxi11Client, AWriteLongerThanMaxRecvSizeGoesInPiecesEndOnTheLast) {
    Device device;
    device.maxRecvSize = 8;
    int writes = 0;
    // writes goes up only for device_write calls, because the procedure is tested first; creating
    // the link does not shift the count.
    ScriptedGateway gateway([&](const Received& call) {
        // The second piece is taken only in part: the rest goes again.
        if (call.procedure == 11 && ++writes == 2) return Answer{Words({0, 3})};
        return device(call);
    });
    auto transport = Connect(gateway);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    ASSERT_TRUE(transport->WriteLine(0, "IN", "ABCDEFGHIJKLMNOPQRST"));
    std::vector<std::pair<std::uint32_t, std::string>> pieces;
    // Flags are at 12, the data length at 16 and the data at 20. Cutting by the length leaves out
    // the zero padding behind "T\n".
    for (const std::string& arguments : gateway.ArgumentsOf(11))
        pieces.emplace_back(U32At(arguments, 12), arguments.substr(20, U32At(arguments, 16)));
    // The line and its LF are 21 bytes. Two pieces of 8 are sent, but only 3 bytes of the second
    // are taken, so the third starts at offset 11 with "L" and the last at 19. END (8) may be set
    // only on the piece that reaches the end, or the device would take a part for the whole
    // message.
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {0, "ABCDEFGH"}, {0, "IJKLMNOP"}, {0, "LMNOPQRS"}, {8, "T\n"}};
    EXPECT_EQ(pieces, expected);
}

TEST(Vxi11Client, DeviceErrorsNameGatewayDeviceCallAndError) {
    Device device;
    // Error 17 comes in a reply that decodes well, unlike the broken replies tested further down,
    // so it fails the call without costing the connection.
    device.reads = {ReadReply(17, 0, "")};
    ScriptedGateway gateway(std::ref(device));
    auto transport = Connect(gateway);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    EXPECT_EQ(FailureOf([&] { transport->ReadLine(0, "IN", 0); }),
              "VXI-11 gateway 127.0.0.1:" + std::to_string(gateway.Port()) +
                  " device hpib7,22: device_read failed: error 17 (I/O error)");
    EXPECT_TRUE(transport->IsConnected()) << "the gateway answered; the connection stays";
    EXPECT_EQ(transport->ReadLine(0, "IN", 1000), std::nullopt) << "error 15 on a waiting read: nothing came";
}

TEST(Vxi11Client, AnInvalidLinkIsMadeAgainOnceThenFails) {
    Device device;
    int refusals = 1;
    ScriptedGateway gateway([&](const Received& call) {
        // Error 4 means an invalid link. The counter falls only on writes: with 1 the first write
        // is refused and its repetition goes through to the device.
        if (call.procedure == 11 && refusals-- > 0) return Answer{Words({4, 0})};
        return device(call);
    });
    auto transport = Connect(gateway);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    ASSERT_TRUE(transport->WriteLine(0, "IN", "A"));
    EXPECT_EQ(gateway.ArgumentsOf(10).size(), 2u) << "made again";
    EXPECT_EQ(gateway.ArgumentsOf(11).size(), 2u) << "written once more";
    // Two refusals hit the write and its one repetition, so the error reaches the caller instead
    // of starting another round.
    refusals = 2;
    EXPECT_NE(FailureOf([&] {
                  transport->WriteLine(0, "IN", "B");
              }).find("device_write failed: error 4 (invalid link identifier)"),
              std::string::npos);

    // An empty write (no terminator) refused likewise is repeated too, not taken as written.
    transport.reset();
    Vxi11Settings bare = OneModule();
    bare.writeTerminator.clear();
    // The earlier transport had to go first: the gateway serves one connection at a time and would
    // have left the new one waiting for its first answer.
    transport = Connect(gateway, bare);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    const std::size_t writes = gateway.ArgumentsOf(11).size();
    // The refusal reports size 0, which for an empty write equals the full length, so only the
    // error word shows that nothing was done. One refused write and one repetition make the two
    // more.
    refusals = 1;
    ASSERT_TRUE(transport->WriteLine(0, "IN", ""));
    EXPECT_EQ(gateway.ArgumentsOf(11).size(), writes + 2);
}

TEST(Vxi11Client, BrokenRepliesDropTheConnectionAndTheNextCallMakesItAndItsLinksAgain) {
    struct Case {
        const char* name;
        Answer answer;
        const char* failure;
    };
    // Entries with only results get a sound reply head around them; the others send raw bytes or
    // hang up. 0x8000001C announces 28 bytes, the seven words behind it. 0x80000100 announces 256
    // bytes, of which 4 come before the close. The id 0x7FFFFFFF belongs to no call made so far,
    // so it is an error and not a late reply.
    const Case cases[] = {
        {"short results",
         {Words({0})},
         "device_write failed: the reply does not decode: the message ends before its size"},
        {"another call's reply",
         {{}, false, Words({0x8000001C, 0x7FFFFFFF, 1, 0, 0, 0, 0, 0})},
         "device_write failed: a reply to another call (transaction id 2147483647 where 2 was asked)"},
        {"program unavailable",  // xid 2: the write's (create_link was 1)
         {{}, false, Words({0x80000018, 2, 1, 0, 0, 0, 1})},
         "device_write failed: the reply does not decode: the call was not accepted: program unavailable"},
        {"hang-up", {{}, true, {}}, "device_write failed: the gateway closed the connection"},
        {"hang-up inside a record",
         {{}, true, Words({0x80000100, 0})},
         "device_write failed: the gateway closed the connection inside a record"},
        {"oversized fragment", {{}, false, Words({0xFFFFFFFF})}, "device_write failed: a record of more than 1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        std::atomic<bool> broken{true};
        ScriptedGateway gateway([&](const Received& call) {
            // exchange lets only the first device_write get the broken answer; the write after the
            // reconnect meets a sound device.
            if (call.procedure == 11 && broken.exchange(false)) {
                Answer answer = c.answer;
                if (!answer.raw.empty() && answer.raw.size() == 32)  // a reply with the call's xid would be sound
                    answer.raw.replace(4, 4, Words({0x7FFFFFFF}));
                return answer;
            }
            return device(call);
        });
        auto transport = Connect(gateway);
        ASSERT_TRUE(transport->OpenUnit(0, "IN"));
        const std::string failure = FailureOf([&] { transport->WriteLine(0, "IN", "A"); });
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        // rfind with position 0 looks only at the beginning, so the text has to start with the
        // gateway's name.
        EXPECT_EQ(failure.rfind("VXI-11 gateway 127.0.0.1:", 0), 0u) << failure;
        EXPECT_FALSE(transport->IsConnected());
        // The failed write is not repeated by the transport itself. This second call makes the
        // connection and the link anew, without another OpenUnit.
        ASSERT_TRUE(transport->WriteLine(0, "IN", "A")) << "the unit stays open over the new connection";
        EXPECT_EQ(gateway.Connections(), 2);
        EXPECT_EQ(gateway.ArgumentsOf(10).size(), 2u) << "its link made again";
    }
}

TEST(Vxi11Client, AReplyWithheldPastTheDeadlineIsAFailureNotAHang) {
    Device device;
    std::atomic<bool> release{false};
    ScriptedGateway gateway([&](const Received& call) {
        if (call.procedure == 12) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return device(call);
    });
    // A time-out of 200 ms and a read that waits 300 ms add up to the 500 ms named in the failure.
    auto transport = Connect(gateway, OneModule(), 200);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = FailureOf([&] { transport->ReadLine(0, "IN", 300); });
    const auto took = std::chrono::steady_clock::now() - start;
    // Has to be set before the gateway is destroyed, since its destructor joins the thread that is
    // waiting in the handler.
    release = true;
    EXPECT_NE(failure.find("device_read failed: no answer within 500 ms"), std::string::npos) << failure;
    // 450 ms is more than either time-out alone, so it shows that both were added.
    EXPECT_GE(took, std::chrono::milliseconds(450)) << "its io_timeout and the transport's time-out";
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(Vxi11Client, AHugeTimeOutStillGivesEveryWaitALimit) {
    Device device;
    ScriptedGateway gateway(std::ref(device));
    auto transport = Connect(gateway);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    transport->SetTimeout(0x7FFFFFFF);  // plus the read's io_timeout: past int
    EXPECT_EQ(transport->ReadLine(0, "IN", 1000), std::nullopt);
    EXPECT_TRUE(transport->WriteLine(0, "IN", "A"));

    // A negative wait for a record is no wait, not an endless one.
    std::string error;
    bool resolveFailed = false;
    // The gateway is still busy with the transport's connection, so this one is set up by the
    // system from the listen queue and nobody sends on it. A receive that waited without limit
    // would hang the test here.
    const net::Socket silent = net::ConnectTcp("127.0.0.1", gateway.Port(), 2000, error, resolveFailed);
    ASSERT_NE(silent, net::kNoSocket) << error;
    std::string record;
    EXPECT_EQ(rpc::ReceiveRecord(silent, -1, -1, rpc::kMaxRecord, record, error), rpc::IoStatus::TimedOut);
    net::Close(silent);
}

TEST(Vxi11Client, ALateOrRepeatedReplyToAnEarlierCallIsPassedOver) {
    Device device;
    int writes = 0;
    ScriptedGateway gateway([&](const Received& call) {
        if (call.procedure == 11 && ++writes == 1) {
            // The reply to the write (xid 2, create_link was 1) comes twice.
            const std::string body = Words({2, 1, 0, 0, 0, 0}) + Words({0, U32At(call.arguments, 16)});
            const std::string reply = Words({0x80000000u | static_cast<std::uint32_t>(body.size())}) + body;
            // Both copies leave together. The first answers the write of "A"; the second is still
            // in the stream when "B" is written with the next id, and has to be skipped before the
            // real reply is read.
            return Answer{{}, false, reply + reply};
        }
        return device(call);
    });
    auto transport = Connect(gateway);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    ASSERT_TRUE(transport->WriteLine(0, "IN", "A"));
    ASSERT_TRUE(transport->WriteLine(0, "IN", "B"));
    EXPECT_TRUE(transport->IsConnected());
    EXPECT_EQ(gateway.Connections(), 1);
}

TEST(Vxi11Client, BytesThatComeWithErrorFifteenAreKept) {
    Device device;
    // "RA 00" comes with error 15 and is completed by "00 X 1\n" in the next reply. The third one
    // is for the unit RD and carries two bytes of binary data, again with error 15.
    device.reads = {ReadReply(15, 0, "RA 00"), ReadReply(0, 4, "00 X 1\n"), ReadReply(15, 0, std::string("\0\1", 2))};
    ScriptedGateway gateway(std::ref(device));
    Vxi11Settings settings = OneModule();
    // Index 2 is the unit RD. It gets a link of its own, so its bytes are not cut into lines or
    // dealt out by prefix.
    settings.units[2] = {Vxi11UnitKind::Own, "{device},2"};
    auto transport = Connect(gateway, settings);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    ASSERT_TRUE(transport->OpenUnit(0, "RD"));
    // Error 15 ends this read although a further reply is ready; the five bytes stay buffered for
    // the next call.
    EXPECT_EQ(transport->ReadLine(0, "IN", 100), std::nullopt) << "the line has not ended yet";
    EXPECT_EQ(transport->ReadLine(0, "IN", 100), "RA 0000 X 1");
    // Cleared first, so that the 1 found at index 1 must come from the reply. The count of 2 shows
    // that the zero byte before it did not end the data.
    unsigned char block[8] = {};
    ASSERT_EQ(transport->ReadBlock(0, "RD", block, sizeof block, 100), 2u);
    EXPECT_EQ(block[1], 1);
}

TEST(Vxi11Client, AWaitingReadReadsOnPastOtherUnitsLinesUntilItsOwnComes) {
    Device device;
    // 200 lines for EV stand before the one line for IN, more than a read that does not wait may
    // go through.
    for (int i = 0; i < 200; ++i) device.reads.push_back(ReadReply(0, 4, "EE 2040," + std::to_string(i) + "\n"));
    device.reads.push_back(ReadReply(0, 4, "RA 0000 X 1\n"));
    ScriptedGateway gateway(std::ref(device));
    Vxi11Settings settings = OneModule();
    settings.units[1] = {Vxi11UnitKind::Shared, {}};
    auto transport = Connect(gateway, settings);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    ASSERT_TRUE(transport->OpenUnit(0, "EV"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt) << "a read that does not wait is bounded";
    // The waiting read takes up where the earlier one stopped and puts the EV lines aside on its
    // way to its own.
    EXPECT_EQ(transport->ReadLine(0, "IN", 1500), "RA 0000 X 1");
    // The oldest event comes out first, so none was dropped from the front and their order is
    // kept.
    EXPECT_EQ(transport->ReadLine(0, "EV", 0), "EE 2040,0");
}

TEST(Vxi11Client, StatusBytePollingReadsOnlyWhenAMessageIsAvailable) {
    Device device;
    std::atomic<std::uint32_t> statusByte{0};
    device.reads = {ReadReply(0, 4, "RA 0000 A 1\n")};
    ScriptedGateway gateway([&](const Received& call) {
        // Procedure 13 is device_readstb; its results are an error word and the status byte. The
        // value is atomic because the test changes it while the gateway's thread runs.
        if (call.procedure == 13) return Answer{Words({0, statusByte})};
        return device(call);
    });
    Vxi11Settings settings = OneModule();
    settings.pollStatusByte = true;
    auto transport = Connect(gateway, settings);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt);
    EXPECT_EQ(gateway.ArgumentsOf(12).size(), 0u) << "MAV clear: no device_read";
    // 0x50 has the message-available bit 0x10 set besides 0x40, so the bit has to be tested by
    // itself; comparing the whole byte with 0x10 would miss it.
    statusByte = 0x50;
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 A 1");
}

TEST(Vxi11Client, TheIdentifyQueryNamesTheModulesAndLinesBeforeItsAnswerStay) {
    Device device;
    // The status line arrives before the answer to the query, so identification has to read past
    // it and keep it.
    device.reads = {ReadReply(0, 4, "RA 0000 STAT READY\n"), ReadReply(0, 4, "RA 0000 IDN G1315B,DE43 A.05.02\n")};
    ScriptedGateway gateway(std::ref(device));
    Vxi11Settings settings;
    settings.interfaceName = "hpib7";
    settings.identify = "IDN?";
    auto transport = Connect(gateway, settings);
    const auto modules = transport->ListModules();
    ASSERT_EQ(modules.size(), 1u);
    // The answer "G1315B,DE43 A.05.02" is split at the comma: the product number before it, the
    // module information after it.
    EXPECT_EQ(modules[0].productNumber, "G1315B");
    EXPECT_EQ(modules[0].moduleInfo, "DE43 A.05.02");
    // The unit is opened only after the identification, and the line that came in meanwhile is
    // still there for it.
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 STAT READY");
    EXPECT_EQ(transport->ListModules().size(), 1u);
    EXPECT_EQ(gateway.ArgumentsOf(11).size(), 1u) << "asked once per link";

    // This Device has no reads, so each device_read gets error 15 and the query runs into its 200
    // ms. It needs a gateway of its own, as the first one is still serving the other transport.
    Device silent;
    ScriptedGateway quiet(std::ref(silent));
    auto unanswered = Connect(quiet, settings, 200);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));  // asked again, never remembered as identified
        EXPECT_NE(FailureOf([&] {
                      unanswered->ListModules();
                  }).find("device hpib7,22: identification failed: no reply to \"IDN?\" within 200 ms"),
                  std::string::npos);
    }
}

TEST(Vxi11Client, ThePortmapperIsAskedForTheCorePort) {
    Device device;
    ScriptedGateway core(std::ref(device));
    std::atomic<std::uint32_t> port{static_cast<std::uint32_t>(core.Port())};
    // GETPORT returns a single word, the port. It is read anew for each call, so the test can
    // change the answer later.
    ScriptedGateway portmapper([&](const Received&) { return Answer{Words({port})}; });
    Vxi11Settings settings = OneModule();
    settings.portmapperPort = portmapper.Port();
    {
        // Port 0 in the endpoint stands for no port given, which is when the portmapper is asked.
        // This happens in the constructor, as CorePort() is known right after it.
        Vxi11Transport transport(Vxi11Endpoint{"127.0.0.1", 0, "hpib7,22"}, settings, 2000);
        EXPECT_EQ(transport.CorePort(), core.Port());
        // The port found this way is left out, since the address did not name one.
        EXPECT_EQ(transport.Describe(), "vxi11://127.0.0.1/hpib7,22");
    }
    const auto calls = portmapper.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, 100000u);
    EXPECT_EQ(calls[0].procedure, 3u);
    // Program, version, protocol 6 (TCP) and a port of 0, as a mapping is laid out for GETPORT.
    EXPECT_EQ(calls[0].arguments, Words({0x0607AF, 1, 6, 0}));

    // A portmapper answers 0 for a program that is not registered, so 0 has to be a failure and
    // not a port to connect to.
    port = 0;
    EXPECT_EQ(FailureOf([&] {
                  Vxi11Transport(Vxi11Endpoint{"127.0.0.1", 0, "hpib7,22"}, settings, 2000);
              }),
              "VXI-11 gateway 127.0.0.1 device hpib7,22: GETPORT at port " + std::to_string(portmapper.Port()) +
                  " failed: the portmapper knows no VXI-11 core channel (program 0x0607AF version 1 over TCP) on "
                  "this host");

    // Nobody listening, at the portmapper or at the core channel.
    std::string error;
    int closedPort = 0;
    // Listening and closing at once gives a port number that was free a moment ago and has no
    // listener now.
    net::Close(net::ListenTcp("127.0.0.1", 0, closedPort, error));
    settings.portmapperPort = closedPort;
    // Only the beginning is compared, because the text after "failed: " depends on how the system
    // reports the refusal.
    EXPECT_EQ(
        FailureOf([&] {
            Vxi11Transport(Vxi11Endpoint{"127.0.0.1", 0, "inst0"}, settings, 2000);
        })
            .rfind("VXI-11 gateway 127.0.0.1 device inst0: GETPORT at port " + std::to_string(closedPort) + " failed: ",
                   0),
        0u);
    // With the port in the address GETPORT is skipped, so the failure names the connect and the
    // gateway's name carries the port.
    EXPECT_EQ(FailureOf([&] {
                  Vxi11Transport(Vxi11Endpoint{"127.0.0.1", closedPort, "inst0"}, settings, 2000);
              })
                  .rfind("VXI-11 gateway 127.0.0.1:" + std::to_string(closedPort) + " device inst0: connect to port " +
                             std::to_string(closedPort) + " failed: ",
                         0),
              0u);
}

TEST(Vxi11Client, EveryCallGoesToTheLinkTrace) {
    Device device;
    device.reads = {ReadReply(0, 4, "RA 0000 A 1\n")};
    ScriptedGateway gateway(std::ref(device));
    testing::ScopedDataDirectory directory("ri1100-vxi11-trace");
    // The logbook is opened before the trace is switched on, as the trace lines are read back from
    // it below.
    ASSERT_TRUE(OpenLogbook(directory.path()));
    SetLinkTrace(true);
    {
        auto transport = Connect(gateway);
        transport->OpenUnit(0, "IN");
        transport->WriteLine(0, "IN", "A?");
        transport->ReadLine(0, "IN", 0);
    }
    // Switched off again because the setting outlives this test and would make later tests write
    // trace lines.
    SetLinkTrace(false);
    std::string text;
    for (const std::string& line : LastLogbookLines(directory.path(), 100)) text += line + "\n";
    // Link 17 is 0x11 in decimal. The byte counts include the LF, which is shown escaped: "A?" and
    // LF are 3 bytes, "RA 0000 A 1" and LF are 12.
    for (const char* line : {"create_link hpib7,22 -> link 17, maxRecvSize 4096",
                             "link VXI-11 hpib7,22 > device_write link 17, 3 bytes, END -> size 3: \"A?\\n\"",
                             "device_read link 17, 65536 bytes, 0 ms, termchr LF -> reason END, 12 bytes: "
                             "\"RA 0000 A 1\\n\""}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// --- Addresses and settings ---

class Vxi11Addresses : public ::testing::Test {
protected:
    // googletest builds the fixture anew for each test, so no setting is carried from one test to
    // the next.
    testing::ScopedSettingsStore store;
    // Ends in a backslash so that a value's name can be appended directly.
    const std::string key = std::string(kVxi11SettingsKey) + "hpib7\\";
};

TEST_F(Vxi11Addresses, MalformedAddressesAreRefusedNamingTheProblem) {
    struct Case {
        const char* address;
        const char* why;
    };
    // An IPv6 host needs brackets because its own colons could not be told from the one in front
    // of a port.
    const Case cases[] = {
        {"vxi11://10.0.0.5", "the VXI-11 address names no device"},
        {"vxi11://10.0.0.5/", "empty device name"},
        {"vxi11:///hpib7,22", "has no host"},
        {"vxi11://10.0.0.5:/hpib7,22", "':' and no port"},
        {"vxi11://10.0.0.5:0/hpib7,22", "outside 1..65535"},
        {"vxi11://10.0.0.5:x1/hpib7,22", "not a number"},
        {"vxi11://fe80::1/inst0", "IPv6 host in brackets"},
        {"vxi11://[fe80::1/inst0", "malformed"},
        {"vxi11://10.0.0.5/hpib 7", "holds characters other than"},
        {"vxi11://a$b/inst0", "characters a host name cannot have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string failure = FailureOf([&] { MakeTransport(c.address, 500); });
        // Three things are required of each message: the address as given, what is wrong with it,
        // and the accepted form.
        EXPECT_NE(failure.find(std::string("\"") + c.address + "\""), std::string::npos) << failure;
        EXPECT_NE(failure.find(c.why), std::string::npos) << failure;
        EXPECT_NE(failure.find("vxi11://HOST[:PORT]/DEVICE"), std::string::npos) << failure;
    }
    Vxi11Endpoint endpoint;
    std::string why;
    // The scheme is accepted in capitals, and the brackets mark off the host without becoming part
    // of it.
    ASSERT_TRUE(ParseVxi11Address("VXI11://[fe80::1]:1024/inst0", endpoint, why)) << why;
    EXPECT_EQ(endpoint.host + " " + std::to_string(endpoint.port) + " " + endpoint.device, "fe80::1 1024 inst0");
}

TEST_F(Vxi11Addresses, TheGatewaySettingLeadsToTheDeviceTheTemplateMakes) {
    Device device;
    ScriptedGateway gateway(std::ref(device));
    const std::string base = "vxi11://127.0.0.1:" + std::to_string(gateway.Port());
    WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\hpib7", base);
    // A module has to be listed, since settings with neither Modules nor Identify are refused
    // before any transport is made.
    WriteRegistryPath(key + "Modules", "G1311A");
    // Blanks around the two parts of the address are dropped, or they would end up in the device
    // name.
    EXPECT_EQ(MakeTransport(" hpib7 , 22 ", 2000)->Describe(), base + "/hpib7,22");
    WriteRegistryPath(key + "Device Template", "gpib0,{primary}");
    EXPECT_EQ(MakeTransport("hpib7,22", 2000)->Describe(), base + "/gpib0,22");
    // The template is still stored at this point, so this shows that a device in the gateway's
    // address goes before it.
    WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\hpib7", base + "/inst0");
    EXPECT_EQ(MakeTransport("hpib7,22", 2000)->Describe(), base + "/inst0") << "a device written in the gateway";
    EXPECT_EQ(ExpandDeviceTemplate("{interface}:{primary}/{address}", "hpib7,22"), "hpib7:22/hpib7,22");
}

TEST_F(Vxi11Addresses, SettingsDefaultForHardwareAndWrongValuesAreRefusedByName) {
    // Needed for the read to succeed at all; the other values are left out to see their defaults.
    WriteRegistryPath(key + "Identify", "IDN?");
    const Vxi11Settings defaults = ReadVxi11Settings("hpib7");
    EXPECT_EQ(defaults.units[0].kind, Vxi11UnitKind::Shared);
    EXPECT_EQ(defaults.units[1].kind, Vxi11UnitKind::Absent);
    EXPECT_EQ(defaults.writeTerminator, "\n");
    EXPECT_TRUE(defaults.writeEnd);
    EXPECT_EQ(defaults.readTermination, Vxi11ReadTermination::Both);
    EXPECT_EQ(defaults.portmapperPort, 111);
    EXPECT_TRUE(defaults.modules.empty());

    // Entries are separated by semicolons because a device name may hold a comma. The semicolon at
    // the end adds no third, empty entry.
    WriteRegistryPath(key + "Modules", "G1311A=hpib7,22; ?=hpib7,23;");
    WriteRegistryPath(key + "Unit EV", "link:{device},1");
    WriteRegistryPath(key + "Reply Wait ms", "250");  // stored as text, read as the number it is
    WriteRegistryPath(key + "Write Terminator", "crlf");
    WriteRegistryPath(key + "Shared Prefixes", "ev=EE,ER; Li=LS");
    const Vxi11Settings set = ReadVxi11Settings("hpib7");
    ASSERT_EQ(set.modules.size(), 2u);
    EXPECT_EQ(set.modules[1].product + "=" + set.modules[1].device, "?=hpib7,23");
    EXPECT_EQ(set.units[1].linkTemplate, "{device},1");
    EXPECT_EQ(set.replyWaitMs, 250);
    EXPECT_EQ(set.writeTerminator, "\r\n");
    // A list of prefixes for one unit is spread out into one pair for each prefix, in the order
    // written.
    const std::vector<std::pair<std::string, std::string>> prefixes = {{"EV", "EE"}, {"EV", "ER"}, {"LI", "LS"}};
    EXPECT_EQ(set.sharedPrefixes, prefixes) << "unit names in any case";
    // The interface of "hpib7,22", and of the direct address vxi11://HOST/my.dev.
    for (const char* name : {"hpib7", "my.dev", "gpib0_a-1"}) EXPECT_TRUE(IsVxi11InterfaceName(name)) << name;
    // The name becomes part of a settings key, where a backslash would lead to another key.
    for (const char* name : {"", "hpib7,22", "a\\b", "hp ib7"}) EXPECT_FALSE(IsVxi11InterfaceName(name)) << name;

    struct Case {
        const char* name;
        const char* value;
        const char* accepted;
    };
    // What is accepted differs by unit: IN cannot be absent and RD cannot be shared, while EV and
    // LI may be either. "111x" shows that digits followed by other characters are not read as 111.
    const Case cases[] = {
        {"Unit IN", "absent", "shared or link:TEMPLATE"},
        {"Unit RD", "shared", "link:TEMPLATE or absent"},
        {"Unit EV", "link:{dev},1", "shared, link:TEMPLATE or absent"},
        {"Unit LI", "sometimes", "shared, link:TEMPLATE or absent"},
        {"Write Terminator", "LFCR", "LF, CRLF, CR or none"},
        {"Read Termination", "EOI", "END, LF or both"},
        {"Write END", "2", "0 or 1"},
        {"Reply Wait ms", "-1", "0 to 600000"},
        {"Portmapper Port", "111x", "1 to 65535"},
        {"Shared Prefixes", "RD=X", "UNIT=P1,P2; UNIT=P3 with UNIT EV or LI"},
        {"Modules", "G1311A=hpib 7", "PRODUCT[=DEVICE]"},
        {"Device Template", "{slot}", "{address}, {interface} or {primary}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each case, so that the one wrong value in it is the only thing that
        // can be refused; the values written above or by an earlier case would otherwise
        // interfere.
        testing::ScopedSettingsStore fresh;
        WriteRegistryPath(key + "Identify", "IDN?");
        WriteRegistryPath(key + c.name, c.value);
        const std::string failure = FailureOf([] { ReadVxi11Settings("hpib7"); });
        EXPECT_NE(failure.find("\"" + key + c.name + "\" holds \"" + c.value + "\""), std::string::npos) << failure;
        EXPECT_NE(failure.find(c.accepted), std::string::npos) << failure;
    }
    // With nothing stored there is no way to learn the modules, so the failure names both settings
    // that would provide them.
    testing::ScopedSettingsStore fresh;
    const std::string failure = FailureOf([] { ReadVxi11Settings("hpib7"); });
    EXPECT_NE(failure.find(key + "Modules"), std::string::npos) << failure;
    EXPECT_NE(failure.find(key + "Identify"), std::string::npos) << failure;
}

}  // namespace
}  // namespace ri1100
