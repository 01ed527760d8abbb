/*
 * Drives a running TcpServer through loopback sockets to check what becomes of a line read it is
 * holding when the client hangs up, stops sending or stays. The HeldRead fixture starts the server
 * on a stack with one module, connects a RawClient and opens the unit "IN". Each test then sends a
 * read with a chosen wait, gives the server's thread a moment to take it up, changes the
 * connection and watches the answer or the connection count. The stack, the server and its threads
 * live in the test's process, so their state is polled on the real clock with a bound.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "host/transport/Socket.h"
#include "host/transport/WireProtocol.h"
#include "sim/Stack.h"
#include "sim/TcpServer.h"

namespace ri1100::sim {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const ModuleIdentity kGeneric{"G9999A", "XX00000001 B.01.00"};
// Longer than any bound below: a read that is not ended early outlasts the test.
constexpr std::uint32_t kLongWaitMs = 10 * 60 * 1000;

// Polls a condition on the real clock (the network and the server's threads) until it holds or the bound ends.
bool Within(milliseconds bound, const std::function<bool()>& condition) {
    const auto end = SteadyClock::now() + bound;
    while (!condition()) {
        // The condition is tested before the deadline, so it gets one look even with a bound of
        // zero. A slow condition can overrun the bound, since it is not interrupted.
        if (SteadyClock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// A raw gateway client on a loopback socket, one frame at a time.
class RawClient {
public:
    explicit RawClient(int port) {
        std::string error;
        bool unresolved = false;
        fd_ = net::ConnectTcp("127.0.0.1", port, 2000, error, unresolved);
        connected_ = fd_ != net::kNoSocket;
    }
    ~RawClient() { Close(); }
    bool Connected() const { return connected_; }
    void Close() {
        net::Close(fd_);
        // The destructor calls Close again after a test has closed by hand; without the reset it
        // would pass on an old descriptor, which the system may have given to another socket
        // since.
        fd_ = net::kNoSocket;
    }
    // Closes the sending direction alone: the server sees the end of the stream, while Receive
    // goes on working.
    void StopSending() { net::ShutdownSending(fd_); }

    bool Send(const wire::Message& request) {
        std::string error;
        return wire::SendAll(fd_, wire::EncodeFrame(request), 2000, error) == wire::IoStatus::Ok;
    }
    // The next response, or nullopt when none came within the bound.
    std::optional<wire::Message> Receive(int boundMs) {
        std::string payload, error;
        // A timeout, a closed connection and a broken frame all come back as nullopt, so a test
        // that expects nothing cannot tell them apart.
        if (wire::ReceiveFrame(fd_, boundMs, boundMs, payload, error) != wire::IoStatus::Ok) return std::nullopt;
        wire::Message response;
        if (!wire::DecodePayload(payload, response, error)) return std::nullopt;
        return response;
    }

private:
    net::Socket fd_ = net::kNoSocket;
    bool connected_ = false;
};

wire::Message ReadLineRequest(std::uint32_t waitMs) {
    wire::Message request;
    request.type = wire::Type::ReadLine;
    request.module = 0;
    request.unit = "IN";
    request.waitMs = waitMs;
    return request;
}

class HeldRead : public ::testing::Test {
protected:
    // A fatal assertion in here makes GoogleTest skip the test body, so the tests can rely on an
    // open unit and on exactly one connection being counted.
    void SetUp() override {
        server.Start();
        client = std::make_unique<RawClient>(server.Port());
        ASSERT_TRUE(client->Connected());
        wire::Message open;
        open.type = wire::Type::Open;
        open.unit = "IN";
        ASSERT_TRUE(client->Send(open));
        ASSERT_TRUE(client->Receive(2000).has_value());
        ASSERT_EQ(server.ActiveConnections(), 1);
    }

    // The server refers to the stack, so the stack is declared first: members are destroyed in
    // reverse order, the client before the server and the server before the stack.
    Stack stack{std::vector<ModuleIdentity>{kGeneric}};
    TcpServer server{stack, "127.0.0.1", 0};
    std::unique_ptr<RawClient> client;
};

TEST_F(HeldRead, EndsWhenTheClientDisconnectsAndFreesItsThread) {
    ASSERT_TRUE(client->Send(ReadLineRequest(kLongWaitMs)));
    std::this_thread::sleep_for(milliseconds(50));  // the server is holding the read now
    EXPECT_EQ(server.ActiveConnections(), 1);
    // The time is taken before Close, so the check further down covers the hang-up itself as well
    // as the polling.
    const auto closed = SteadyClock::now();
    client->Close();
    EXPECT_TRUE(Within(milliseconds(2000), [&] { return server.ActiveConnections() == 0; }))
        << "the connection's thread still holds the read";
    EXPECT_LT(SteadyClock::now() - closed, milliseconds(2000));

    // The server goes on serving others.
    RawClient next(server.Port());
    ASSERT_TRUE(next.Send(ReadLineRequest(0)));
    auto answer = next.Receive(2000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, wire::Type::Line);
}

TEST_F(HeldRead, EndsWhenTheClientDisconnectsEvenWithARequestSentAheadUnread) {
    if (!net::kSeesHangUpBehindData) GTEST_SKIP() << "this platform's sockets do not show a hang-up behind unread data";
    ASSERT_TRUE(client->Send(ReadLineRequest(kLongWaitMs)));
    ASSERT_TRUE(client->Send(ReadLineRequest(kLongWaitMs)));  // keeps the socket readable behind the held read
    std::this_thread::sleep_for(milliseconds(50));
    client->Close();
    EXPECT_TRUE(Within(milliseconds(2000), [&] { return server.ActiveConnections() == 0; }))
        << "the request sent ahead hid the hang-up";
}

TEST_F(HeldRead, AClientThatOnlyStopsSendingGetsItsAnswerAtOnce) {
    ASSERT_TRUE(client->Send(ReadLineRequest(kLongWaitMs)));
    std::this_thread::sleep_for(milliseconds(50));
    client->StopSending();
    auto answer = client->Receive(2000);
    ASSERT_TRUE(answer.has_value()) << "the read was not ended";
    EXPECT_EQ(answer->type, wire::Type::Line);
    // A cleared flag on a Line answer goes with a read that ended without a line; nothing was
    // queued here.
    EXPECT_FALSE(answer->flag);
    EXPECT_FALSE(client->Receive(2000).has_value()) << "then the server hangs up";
    EXPECT_TRUE(Within(milliseconds(2000), [&] { return server.ActiveConnections() == 0; }));
}

TEST_F(HeldRead, AConnectedClientIsHeldForTheWholeWaitEvenWithARequestSentAhead) {
    const auto start = SteadyClock::now();
    ASSERT_TRUE(client->Send(ReadLineRequest(300)));
    // This answer needs no wait, but it must come second: the connection's requests are answered
    // in order, so 300 ms pass before either answer is received.
    ASSERT_TRUE(client->Send(ReadLineRequest(0)));  // readable socket, but no hang-up
    auto first = client->Receive(3000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, wire::Type::Line);
    EXPECT_GE(SteadyClock::now() - start, milliseconds(300));
    auto second = client->Receive(2000);
    ASSERT_TRUE(second.has_value()) << "the request sent ahead is answered in its turn";
    EXPECT_EQ(second->type, wire::Type::Line);
    EXPECT_EQ(server.ActiveConnections(), 1);
}

}  // namespace
}  // namespace ri1100::sim
