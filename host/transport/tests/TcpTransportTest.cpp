/*
 * Exercises TcpTransport over real loopback connections, mostly against a simulated gateway and
 * otherwise against a peer that misbehaves on purpose. A call on the transport becomes a request
 * frame, the server applies it to the stack, and the response frame becomes the return value. The
 * tests also reach the stack directly, to queue lines, inject faults or close units without the
 * transport knowing. The server's request and connection counters then tell whether an answer came
 * over the wire or from what the transport had kept. The server must be started before a transport
 * is built, since the constructor already connects.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "host/Clock.h"
#include "host/Exceptions.h"
#include "host/testing/HostTestSupport.h"
#include "host/transport/Socket.h"
#include "host/transport/TcpTransport.h"
#include "host/transport/WireProtocol.h"
#include "sim/Stack.h"
#include "sim/TcpServer.h"

namespace ri1100 {
namespace {

using Clock = std::chrono::steady_clock;
// The simulated reply to IDN? is made of these two fields, which is why the tests expect "RA 0000
// IDN G9999A,XX00000001 B.01.00".
const ModuleIdentity kGeneric{"G9999A", "XX00000001 B.01.00"};

// Runs fn and expects a transport failure; returns its text.
std::string FailureOf(const std::function<void()>& fn) {
    // Callers that drop the returned text still use this to insist that the call fails, and with
    // this failure code.
    return testing::CommunicationsFailureOf(fn, kTransportFailure);
}

class GatewayRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        server.Start();
        // The transport cannot be an ordinary member built with the fixture: the port is known
        // only once the server is up.
        transport = std::make_unique<TcpTransport>("127.0.0.1", server.Port(), 2000);
    }
    // The order of these members matters. The transport is destroyed first and hangs up, then the
    // server, and last the stack that the server refers to.
    sim::Stack stack{std::vector<ModuleIdentity>{kGeneric, {"G9998A", "second"}}};
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; Port() gives
    // the real one.
    sim::TcpServer server{stack, "127.0.0.1", 0};
    std::unique_ptr<TcpTransport> transport;
};

TEST_F(GatewayRoundTrip, ListsModulesAndExchangesLines) {
    auto modules = transport->ListModules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[1].productNumber, "G9998A");
    EXPECT_EQ(modules[1].moduleInfo, "second");
    EXPECT_EQ(transport->Describe(), "tcp://127.0.0.1:" + std::to_string(server.Port()));

    // A refusal by the gateway is a plain false, for a unit not yet open as for module 5 of a
    // stack that has two. Exceptions are kept for failures of the connection itself.
    EXPECT_FALSE(transport->WriteLine(0, "IN", "IDN?")) << "not open yet";
    EXPECT_FALSE(transport->OpenUnit(5, "IN"));
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt);
    ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 1000), "RA 0000 IDN G9999A,XX00000001 B.01.00");
}

TEST_F(GatewayRoundTrip, BinaryBlocksArriveIntactAndBounded) {
    std::string block(4216, '\0');
    // Each seventh byte, the first included, is zero, so code that treated the block as a C string
    // would cut it short. The other bytes vary with their position: byte 8 is 8 and byte 257 is 1.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 7 == 0 ? 0 : i & 0xFF);
    // The server works on the stack from another thread while this one waits for responses, hence
    // the lock around direct access.
    stack.WithLock([&] { stack.At(1)->Queue("RD", block, 0); });
    ASSERT_TRUE(transport->OpenUnit(1, "RD"));
    unsigned char head[16];
    ASSERT_EQ(transport->ReadBlock(1, "RD", head, sizeof head, 0), sizeof head);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), sizeof head), block.substr(0, 16));
    std::vector<unsigned char> rest(8000);
    // The first read took 16 of the 4216 bytes and left the rest queued. This one asks for 8000
    // and gets the remaining 4200; the next finds nothing and returns 0.
    ASSERT_EQ(transport->ReadBlock(1, "RD", rest.data(), rest.size(), 0), block.size() - 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.data()), block.size() - 16), block.substr(16));
    EXPECT_EQ(transport->ReadBlock(1, "RD", rest.data(), rest.size(), 0), 0u);
}

TEST_F(GatewayRoundTrip, AWaitingReadGetsAReplyThatComesLater) {
    sim::FaultPlan delay{sim::FaultKind::Delay, 1.0, 1};
    delay.delayMs = 150;
    stack.InjectFault(0, delay);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
    // The reply is held back, so a read that does not wait comes back empty. The read after it
    // does wait, and therefore goes to the gateway instead of repeating this answer.
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt);
    auto start = Clock::now();
    EXPECT_TRUE(transport->ReadLine(0, "IN", 3000).has_value());
    // The limit lies below the 3000 ms the read may wait, so a read that sat out its whole wait
    // would fail here.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << "returned when the reply came";
}

TEST_F(GatewayRoundTrip, ADroppedConnectionFailsReadablyAndTheNextCallReconnects) {
    // The fault strikes at the written line, not at the next request: the OpenUnit that follows
    // still succeeds.
    stack.InjectFault(0, {sim::FaultKind::Drop, 1.0, 1});
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    std::string text = FailureOf([&] { transport->WriteLine(0, "IN", "IDN?"); });
    EXPECT_NE(text.find(transport->Describe()), std::string::npos) << text;
    EXPECT_NE(text.find("closed"), std::string::npos) << text;
    EXPECT_FALSE(transport->IsConnected());
    // The failed write was reported and not repeated. The next call makes a new connection by
    // itself, without any reconnect call from the user.
    EXPECT_EQ(transport->ListModules().size(), 2u);
}

TEST_F(GatewayRoundTrip, ServerAnswersGarbageWithAnErrorAndHangsUp) {
    std::string error;
    bool unresolved = false;
    const net::Socket fd = net::ConnectTcp("127.0.0.1", server.Port(), 2000, error, unresolved);
    ASSERT_NE(fd, net::kNoSocket) << error;
    // A well-framed payload of two bytes whose type, 0x42, is not in wire::Type. The explicit size
    // of 6 is needed because the string constructor would otherwise stop at the first zero byte.
    ASSERT_EQ(wire::SendAll(fd, std::string("\0\0\0\x02\x42\x42", 6), 1000, error), wire::IoStatus::Ok);
    std::string payload;
    ASSERT_EQ(wire::ReceiveFrame(fd, 2000, 2000, payload, error), wire::IoStatus::Ok) << error;
    wire::Message response;
    ASSERT_TRUE(wire::DecodePayload(payload, response, error));
    EXPECT_EQ(response.type, wire::Type::Error);
    // The Error frame must arrive complete before the connection ends, so the client can learn the
    // reason.
    EXPECT_EQ(wire::ReceiveFrame(fd, 2000, 2000, payload, error), wire::IoStatus::Closed);
    net::Close(fd);
}

TEST_F(GatewayRoundTrip, AnOpenUnitIsOpenedOnTheWireOnceAndAgainAfterACloseOrANewConnection) {
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    const int before = server.Requests();
    EXPECT_TRUE(transport->OpenUnit(0, "IN"));
    EXPECT_EQ(server.Requests(), before) << "already open: nothing to ask";

    transport->CloseUnit(0, "IN");
    EXPECT_FALSE(stack.IsOpen(0, "IN"));
    EXPECT_TRUE(transport->OpenUnit(0, "IN"));
    EXPECT_TRUE(stack.IsOpen(0, "IN"));
    // Two requests since the count was taken: the close and the open after it. The repeated open
    // in between cost none.
    EXPECT_EQ(server.Requests(), before + 2);

    // A dropped connection forgets what it had open: the gateway behind the new one may hold nothing.
    stack.InjectFault(0, {sim::FaultKind::Drop, 1.0, 1});
    FailureOf([&] { transport->WriteLine(0, "IN", "IDN?"); });
    // With the unit closed in the stack as well, IsOpen below can be true only if the transport
    // really sent the open again.
    stack.Close(0, "IN");
    EXPECT_TRUE(transport->OpenUnit(0, "IN"));
    EXPECT_TRUE(stack.IsOpen(0, "IN"));

    // Closed behind the transport's back (another client, a reset stack): a write opens it again.
    stack.Close(0, "IN");
    // The transport remembers having opened this unit, so a write the gateway turns down for a
    // closed unit leads to a new open and still succeeds. The unit of module 1 below has no such
    // record, and its write stays refused.
    EXPECT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 1000), "RA 0000 IDN G9999A,XX00000001 B.01.00");
    // A unit the transport never opened stays unwritable.
    EXPECT_FALSE(transport->WriteLine(1, "IN", "IDN?"));
    EXPECT_FALSE(stack.IsOpen(1, "IN"));
}

TEST_F(GatewayRoundTrip, AfterAReconnectionEachReplyIsReadInItsTurn) {
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    ASSERT_TRUE(transport->OpenUnit(1, "IN"));
    // The units share one connection, so a drop caused by module 1 also costs module 0 its place
    // on the wire. The writes below succeed without the caller opening anything again.
    stack.InjectFault(1, {sim::FaultKind::Drop, 1.0, 1});
    FailureOf([&] { transport->WriteLine(1, "IN", "IDN?"); });
    // The units stay open for the caller; the reply to each command is the answer it reads.
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
        EXPECT_EQ(transport->ReadLine(0, "IN", 1000), "RA 0000 IDN G9999A,XX00000001 B.01.00");
    }
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    // Replies to the same command look alike, so a surplus one would go unnoticed in the loop. It
    // would show up here.
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt) << "no answer held back";
    ASSERT_TRUE(transport->WriteLine(1, "IN", "IDN?"));
    EXPECT_EQ(transport->ReadLine(1, "IN", 1000), "RA 0000 IDN G9998A,second");
}

TEST_F(GatewayRoundTrip, OnlyTheReadRightAfterOneThatFoundNothingIsAnsweredWithoutAsking) {
    // Time stands still unless the test moves it, so consecutive reads fall within the repeat
    // window however slowly the test runs.
    ScopedVirtualClock clock;
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    ASSERT_TRUE(transport->OpenUnit(0, "EV"));
    auto queue = [&](const char* unit, const char* line) {
        stack.WithLock([&] { stack.At(0)->Queue(unit, line, 0); });
    };

    int before = server.Requests();
    EXPECT_EQ(transport->ReadLine(0, "EV", 0), std::nullopt);
    queue("EV", "EE 2059,0,late");
    EXPECT_EQ(transport->ReadLine(0, "EV", 0), std::nullopt) << "the answer of a moment ago";
    EXPECT_EQ(transport->ReadLine(0, "EV", 0), "EE 2059,0,late") << "one repeat only";
    // Three reads, two requests: the first and the third went to the gateway. The second repeated
    // the first one's empty answer although a line was already queued, which puts that line off by
    // one read.
    EXPECT_EQ(server.Requests(), before + 2);

    // Anything between the two reads sends the second to the gateway.
    const struct {
        const char* what;
        std::function<std::optional<std::string>()> secondRead;
    } cases[] = {
        {"another unit", [&] { return transport->ReadLine(0, "IN", 0); }},
        {"another module", [&] { return transport->ReadLine(1, "EV", 0); }},
        {"a waiting read", [&] { return transport->ReadLine(0, "EV", 50); }},
        {"the clock moved on",
         [&] {
             clock.clock().Advance(TcpTransport::kRepeatReadMs + 1);
             return transport->ReadLine(0, "EV", 0);
         }},
        {"another call",
         [&] {
             // The unit is already open, so this call sends nothing to the gateway, yet it still
             // ends the right to repeat the empty answer.
             transport->OpenUnit(0, "EV");
             return transport->ReadLine(0, "EV", 0);
         }},
    };
    // One of the cases reads this unit, and a closed unit would give no line.
    ASSERT_TRUE(transport->OpenUnit(1, "EV"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This read leaves an empty answer to repeat. Lines are queued afterwards in the units the
        // cases read, so a second read that comes back empty was answered without asking.
        ASSERT_EQ(transport->ReadLine(0, "EV", 0), std::nullopt);
        queue("EV", "EE 2059,0,x");
        queue("IN", "RA 0000 x");
        stack.WithLock([&] { stack.At(1)->Queue("EV", "EE 2059,0,x", 0); });
        const auto line = c.secondRead();
        EXPECT_TRUE(line.has_value());
        // Empty the queues for the next case.
        for (int module : {0, 1})
            for (const char* unit : {"IN", "EV"})
                while (stack.ReadLine(module, unit)) {
                }
    }
}

// Against a gateway of each protocol: a reply comes back with its write (2) or is read on its own (1), in
// both cases after any line that was waiting before it.
class GatewayVersions : public GatewayRoundTrip, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(GatewayVersions, AReplyIsReadInItsTurnWithAsFewRoundTripsAsTheGatewayAllows) {
    const bool takes = GetParam() >= 2;
    // Must come before the first write, which is when the transport asks for the protocol version.
    server.SetProtocolVersion(GetParam());
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    stack.WithLock([&] { stack.At(0)->Queue("IN", "RA 0000 earlier", 0); });
    ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));  // the first write asks the gateway's protocol
    // Protocol 1 has no HELLO. The server hangs up on it, and the transport connects again and
    // still delivers the line, which makes two connections; with protocol 2 the first one lasts.
    EXPECT_EQ(server.Connections(), takes ? 1 : 2) << "an older gateway hangs up on the question";
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 earlier");
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 IDN G9999A,XX00000001 B.01.00");
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt);

    const int before = server.Requests();
    ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 IDN G9999A,XX00000001 B.01.00");
    // With protocol 2 the reply travels back with the write, so the read costs no request; with
    // protocol 1 the write and the read cost one each. The write also cancels the empty answer of
    // the read before it, which would otherwise hide the reply.
    EXPECT_EQ(server.Requests(), before + (takes ? 1 : 2));

    // A closed unit gives nothing until it is open again, wherever its reply waits.
    ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
    // The reply may wait in the transport (protocol 2) or in the gateway (protocol 1). Closing
    // must hide it in both places without losing it, since it is read after the next open.
    transport->CloseUnit(0, "IN");
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt);
    ASSERT_TRUE(transport->OpenUnit(0, "IN"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 IDN G9999A,XX00000001 B.01.00");

    // A block read of the unit takes the kept reply in pieces.
    ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
    unsigned char piece[8];
    ASSERT_EQ(transport->ReadBlock(0, "IN", piece, sizeof piece, 0), sizeof piece);
    // The first 8 characters, trailing blank included, go to the block read, and the line read
    // below gets what is left. Both kinds of read must therefore draw on the same kept reply.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), sizeof piece), "RA 0000 ");
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "IDN G9999A,XX00000001 B.01.00");
}

// Runs the tests of GatewayVersions once per protocol, with names ending in Protocol2 and
// Protocol1.
INSTANTIATE_TEST_SUITE_P(Protocols, GatewayVersions, ::testing::Values(2u, 1u),
                         [](const auto& info) { return "Protocol" + std::to_string(info.param); });

// A peer on a loopback port that does one thing with the first request it gets.
class FakePeer {
public:
    explicit FakePeer(std::function<void(net::Socket)> behaviour) {
        std::string error;
        // Listening starts here, not in the thread, so Port() is valid as soon as the constructor
        // returns and a client can connect before the thread gets to Accept.
        listenFd_ = net::ListenTcp("127.0.0.1", 0, port_, error);
        // The behaviour is captured by copy because the constructor's parameter is gone by the
        // time the thread uses it.
        thread_ = std::thread([this, behaviour] {
            net::PollEntry entries[2] = {{listenFd_, net::kReadable, 0}, {stop_.socket(), net::kReadable, 0}};
            // Leaves without accepting on a time-out, an error or a stop signal; a stop wins even
            // if a client is waiting too.
            if (net::Poll(entries, 2, 5000) <= 0 || (entries[1].ready & net::kReadable) != 0) return;
            const net::Socket fd = net::Accept(listenFd_);
            if (fd == net::kNoSocket) return;
            std::string payload, error;
            // The request is read before the behaviour runs, though its content is ignored.
            // Closing a socket with unread data can reset the connection, and the client would not
            // see an orderly close.
            wire::ReceiveFrame(fd, 5000, 5000, payload, error);
            behaviour(fd);
            net::Close(fd);
        });
    }
    ~FakePeer() {
        // The signal comes first so that a thread still waiting for a client does not hold up join
        // for as much as 5 s. The listening socket is closed last because the thread uses it until
        // it ends.
        stop_.Signal();
        thread_.join();
        net::Close(listenFd_);
    }
    int Port() const { return port_; }

private:
    net::WakeUp stop_;
    net::Socket listenFd_ = net::kNoSocket;
    int port_ = 0;
    std::thread thread_;
};

// Keeps the connection open until the client hangs up (it does when it gives up), at most 2 s.
void HoldUntilClientCloses(net::Socket fd) {
    net::PollEntry entry{fd, net::kReadable, 0};
    // A hang-up by the client makes the socket readable. Without this wait the peer would close
    // right after its bytes, and a case meant to time out would end as a closed connection.
    net::Poll(&entry, 1, 2000);
}

TEST(GatewayFailures, MisbehavingPeersGiveReadableFailuresFast) {
    auto send = [](std::string bytes) {
        return [bytes](net::Socket fd) {
            std::string error;
            wire::SendAll(fd, bytes, 1000, error);
            HoldUntilClientCloses(fd);
        };
    };
    wire::Message wrongType;
    wrongType.type = wire::Type::Result;
    wire::Message tooBig;
    tooBig.type = wire::Type::Modules;
    // The raw frames follow the wire format. The stalled one announces 9 payload bytes and sends
    // 2; the oversize one announces far more than kMaxPayload; the garbage one is a Line frame
    // whose flag is 5 where 0 or 1 is allowed. Their sizes are spelled out because they contain
    // zero bytes.
    const struct {
        const char* name;
        std::function<void(net::Socket)> behaviour;
        const char* expected;  // part of the failure text
    } cases[] = {
        {"closes mid-exchange", [](net::Socket) {}, "closed"},
        {"stays silent", HoldUntilClientCloses, "within 200 ms"},
        {"stalls inside a frame", send(std::string("\0\0\0\x09\x83\x01", 6)), "within 200 ms"},
        {"sends an oversize length", send(std::string("\x7f\xff\xff\xff", 4)), "outside 1.."},
        {"sends garbage", send(std::string("\0\0\0\x03\x83\x05\x00", 7)), "malformed"},
        {"answers out of turn", send(wire::EncodeFrame(wrongType)), "out of turn"},
        {"answers with an error", send(wire::EncodeFrame([] {
             wire::Message m;
             m.type = wire::Type::Error;
             m.text = "busy";
             return m;
         }())),
         "refused: busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the transport and so destroyed after it: the client's socket is closed
        // by then, which releases a peer that is holding the connection open.
        FakePeer peer(c.behaviour);
        TcpTransport transport("127.0.0.1", peer.Port(), 200);
        auto start = Clock::now();
        std::string text = FailureOf([&] { transport.ListModules(); });
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000))
            << "far below the default 30 s time-out, never a hang";
        EXPECT_NE(text.find("tcp://127.0.0.1:" + std::to_string(peer.Port())), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

TEST(GatewayFailures, NobodyListeningIsAFailureNamingTheGateway) {
    int port;
    {
        // The server lives just long enough to obtain a port. Once this block ends, nobody listens
        // there.
        sim::Stack stack(std::vector<ModuleIdentity>{kGeneric});
        sim::TcpServer server(stack, "127.0.0.1", 0);
        server.Start();
        port = server.Port();
    }
    // The constructor itself connects, so building the transport is the call that has to fail.
    std::string text = FailureOf([&] { TcpTransport("127.0.0.1", port, 500); });
    EXPECT_NE(text.find("cannot connect"), std::string::npos) << text;
}

}  // namespace
}  // namespace ri1100

namespace ri1100 {
namespace {

TEST(GatewayServer, ServeReturnsAfterStopAndClosesItsClients) {
    sim::Stack stack(std::vector<ModuleIdentity>{kGeneric});
    sim::TcpServer server(stack, "127.0.0.1", 0);
    server.Start();
    // Serve blocks until the server is stopped, so it needs its own thread. If Stop did not end
    // it, the join below would hang.
    std::thread serving([&] { server.Serve(); });
    TcpTransport client("127.0.0.1", server.Port(), 1000);
    // Makes sure a client is connected and being served before the stop.
    ASSERT_EQ(client.ListModules().size(), 1u);
    server.Stop();
    serving.join();
    FailureOf([&] { client.ListModules(); });
    // The count stays at 1: the failed call after the stop was not accepted as a new connection.
    EXPECT_EQ(server.Connections(), 1);
}

}  // namespace
}  // namespace ri1100
