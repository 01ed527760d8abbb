// The VXI-11 transport against the simulated stack served by sim::Vxi11Server: the exchanges of each unit
// through its link, and the faults a gateway can show (reads that time out, replies withheld, connections
// dropped inside a record, fragments past the bound, links the gateway lost, writes above maxRecvSize).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "host/Exceptions.h"
#include "host/Registry.h"
#include "host/testing/HostTestSupport.h"
#include "host/transport/OncRpc.h"
#include "host/transport/Transport.h"
#include "host/transport/Vxi11Protocol.h"
#include "host/transport/Vxi11Settings.h"
#include "sim/Stack.h"
#include "sim/Vxi11Server.h"
#include "sim/testing/SimTestSupport.h"

namespace ri1100 {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The trailing backslash lets a test append a value name directly, as in kSettings + "Modules".
const std::string kSettings = std::string(kVxi11SettingsKey) + "hpib7\\";
const std::string kGateway = "Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\hpib7";

// Fixes the expected failure code to kTransportFailure, so that a test has only the returned
// message left to check.
std::string FailureOf(const std::function<void()>& fn) {
    return testing::CommunicationsFailureOf(fn, kTransportFailure);
}

// Members are destroyed in reverse order: the server goes before the stack it was given, and the
// settings store outlives both.
class Vxi11OnStack : public ::testing::Test {
protected:
    // Gives each test a server with default options; a test that needs others calls Serve again
    // before it opens a transport.
    void SetUp() override { Serve({}); }

    // Serves the stack anew with these options and writes the settings the simulator prints for it.
    void Serve(sim::Vxi11Options options) {
        // Ends the old server before the next is built. With the assignment alone, both would
        // exist for a moment on the same stack.
        server_.reset();
        server_ = std::make_unique<sim::Vxi11Server>(stack_, options);
        server_->Start();
        WriteRegistryPath(kGateway, "vxi11://127.0.0.1:" + std::to_string(server_->Port()));
        WriteRegistryPath(kSettings + "Modules", server_->ModulesSetting());
        // EV, RD and LI get a link of their own through these entries. No entry is written for IN,
        // whose traffic goes over the control link.
        WriteRegistryPath(kSettings + "Unit EV", "link:{device},1");
        WriteRegistryPath(kSettings + "Unit RD", "link:{device},2");
        WriteRegistryPath(kSettings + "Unit LI", "link:{device},3");
    }

    std::unique_ptr<Transport> Open(int timeoutMs = 2000) {
        auto transport = MakeTransport("hpib7,22", timeoutMs);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot
        // stand in a function that returns the transport.
        EXPECT_EQ(transport->ListModules().size(), 2u);
        EXPECT_TRUE(transport->OpenUnit(0, "IN"));
        return transport;
    }

    // Writes the identification query and waits for its reply.
    static void ExpectExchange(Transport& transport) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(transport.WriteLine(0, "IN", "IDN?"));
        EXPECT_EQ(transport.ReadLine(0, "IN", 1000), "RA 0000 IDN G9999A,XX00000001 B.01.00");
    }

    testing::ScopedSettingsStore settings_;
    // The identity of module 0 comes back in the IDN reply that ExpectExchange compares; module 1
    // is there to show that units of a second device are kept apart.
    sim::Stack stack_{std::vector<ModuleIdentity>{{"G9999A", "XX00000001 B.01.00"}, {"G9998A", "second"}}};
    std::unique_ptr<sim::Vxi11Server> server_;
};

TEST_F(Vxi11OnStack, EachUnitGoesThroughItsLinkAndTheLinksEndWithTheTransport) {
    {
        // The transport lives in this inner block so that its destructor has run before the links
        // are counted again below.
        auto transport = Open();
        EXPECT_EQ(transport->Describe(), "vxi11://127.0.0.1:" + std::to_string(server_->Port()) + "/hpib7,22");
        const auto modules = transport->ListModules();
        EXPECT_EQ(modules[1].productNumber, "G9998A");
        ExpectExchange(*transport);

        std::string block(4216, '\0');
        // Each seventh byte is zero and the others are the low byte of their index, so byte 10 is
        // a line feed and byte 14 is zero. A block read that stopped at either would come out
        // short.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 7 == 0 ? 0 : i & 0xFF);
        // The server is already running on this stack, so the queues are filled under the stack's
        // lock.
        stack_.WithLock([&] {
            stack_.At(0)->Queue("EV", "EE 2014,0,1,0", 0);
            stack_.At(1)->Queue("RD", block, 0);
        });
        ASSERT_TRUE(transport->OpenUnit(0, "EV"));
        EXPECT_EQ(transport->ReadLine(0, "EV", 0), "EE 2014,0,1,0");
        // The event was consumed by the read before; an empty queue gives nothing and is not a
        // failure.
        EXPECT_EQ(transport->ReadLine(0, "EV", 0), std::nullopt);

        ASSERT_TRUE(transport->OpenUnit(1, "RD"));
        unsigned char head[16];
        ASSERT_EQ(transport->ReadBlock(1, "RD", head, sizeof head, 0), sizeof head) << "cut at the request size";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(head), sizeof head), block.substr(0, 16));
        std::vector<unsigned char> rest(8000);
        // The first read took 16 of the 4216 bytes, so 4200 remain and must continue at byte 16,
        // with nothing lost between the two reads.
        ASSERT_EQ(transport->ReadBlock(1, "RD", rest.data(), rest.size(), 0), block.size() - 16);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.data()), block.size() - 16), block.substr(16));
        EXPECT_EQ(transport->ReadBlock(1, "RD", rest.data(), rest.size(), 0), 0u);
        // One link each for IN and EV of module 0 and RD of module 1.
        EXPECT_EQ(server_->ActiveLinks(), 3);
    }
    EXPECT_EQ(server_->ActiveLinks(), 0) << "destroy_link for each";
    sim::ExpectNothingRefused(stack_);
}

TEST_F(Vxi11OnStack, AReadThatFindsNothingWithinItsTimeOutGivesNothing) {
    WriteRegistryPath(kSettings + "Reply Wait ms", 120);
    auto transport = Open();
    auto start = SteadyClock::now();
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt) << "error 15";
    EXPECT_GE(SteadyClock::now() - start, milliseconds(120)) << "the reply wait is the io_timeout";
    start = SteadyClock::now();
    EXPECT_EQ(transport->ReadLine(0, "IN", 250), std::nullopt);
    EXPECT_GE(SteadyClock::now() - start, milliseconds(250));
    // The bound is the transport's own time-out from Open. Staying below it shows that the read
    // ended as an empty one and not at the deadline of the call.
    EXPECT_LT(SteadyClock::now() - start, milliseconds(2000));
    ExpectExchange(*transport);
}

TEST_F(Vxi11OnStack, AReadHeldPastTheCallsDeadlineFailsAndTheNextCallConnectsAgain) {
    auto transport = Open(300);
    // The reply is held for 5000 ms while the transport allows 300 ms. A failure in less than 2000
    // ms can therefore only come from the deadline, not from the late reply.
    server_->HoldNextRead(5000);
    const auto start = SteadyClock::now();
    const std::string failure = FailureOf([&] { transport->ReadLine(0, "IN", 0); });
    EXPECT_LT(SteadyClock::now() - start, milliseconds(2000));
    EXPECT_EQ(failure, "VXI-11 gateway 127.0.0.1:" + std::to_string(server_->Port()) +
                           " device hpib7,22: device_read failed: no answer within 300 ms");
    // The same transport object is used on, without opening the unit again, so the new connection
    // and link are its own work.
    ExpectExchange(*transport);
}

TEST_F(Vxi11OnStack, BrokenRecordsFailReadablyAndTheLinksAreMadeAgain) {
    // Each case arms one fault and gives the part of the message that must follow from it.
    struct Case {
        const char* name;
        std::function<void(sim::Vxi11Server&)> fault;
        const char* failure;
    };
    const Case cases[] = {
        {"dropped inside a record", [](sim::Vxi11Server& s) { s.DropNextReplyMidRecord(); },
         "device_write failed: the gateway closed the connection inside a record"},
        {"oversized fragment", [](sim::Vxi11Server& s) { s.SendOversizedFragmentNext(); },
         "device_write failed: a record of more than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = Open();
        // Armed only after Open, because the fault hits the next reply, whichever call that
        // belongs to. Here it is the reply to the device_write of WriteLine.
        c.fault(*server_);
        const std::string failure = FailureOf([&] { transport->WriteLine(0, "IN", "IDN?"); });
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        // The write went through before its reply broke; its reply may still be waiting.
        while (transport->ReadLine(0, "IN", 0)) {
        }
        // With the leftovers drained, the reply read here belongs to the query just written; an
        // old one would have the same text and hide a lost reply.
        ExpectExchange(*transport);
        // The transport of the previous round is gone by now, so a count above 1 would mean that a
        // link of the broken connection was still held.
        EXPECT_EQ(server_->ActiveLinks(), 1);
    }
}

// The simulated gateway, like a real one, deals an event to the control link while no EV link is held.
TEST_F(Vxi11OnStack, EventsReachEvWhetherItsLinkIsHeldYetOrNot) {
    auto transport = Open();
    auto queueEvent = [&](const char* line) { stack_.WithLock([&] { stack_.At(0)->Queue("EV", line, 0); }); };
    queueEvent("EE 2014,0,1,0");  // before EV was ever opened: it comes on the control link
    // The event is no reply, so the IN read gives nothing. It is not dropped either: the EV read
    // below still finds it.
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt);
    ASSERT_TRUE(transport->OpenUnit(0, "EV"));
    EXPECT_EQ(transport->ReadLine(0, "EV", 0), "EE 2014,0,1,0");

    server_->DropNextReplyMidRecord();
    // The message is checked in the test of broken records; here the failure only serves to force
    // a new connection.
    FailureOf([&] { transport->WriteLine(0, "IN", "IDN?"); });
    while (transport->ReadLine(0, "IN", 0)) {
    }
    // Only IN was used since the break, so the EV link came back without a call on EV.
    EXPECT_EQ(server_->ActiveLinks(), 2) << "the held EV unit's link made again with the connection";
    queueEvent("EE 2015,0,1,0");
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt);
    EXPECT_EQ(transport->ReadLine(0, "EV", 0), "EE 2015,0,1,0");
}

TEST_F(Vxi11OnStack, ALinkTheGatewayLostIsMadeAgain) {
    auto transport = Open();
    ExpectExchange(*transport);
    // Another client destroys every link (the gateway was reset under us).
    std::string error;
    bool resolveFailed = false;
    net::Socket other = net::ConnectTcp("127.0.0.1", server_->Port(), 2000, error, resolveFailed);
    ASSERT_NE(other, net::kNoSocket) << error;
    // The id serves both as call number and as link id. Replies are received but not decoded, so
    // an id without a link does no harm; the count of 0 below shows that the range was wide
    // enough.
    for (std::int32_t id = 1; id <= 8; ++id) {
        const std::string call = rpc::EncodeCall(static_cast<std::uint32_t>(id), vxi11::kCoreProgram,
                                                 vxi11::kCoreVersion, vxi11::kDestroyLink, vxi11::EncodeLink(id));
        std::string reply;
        ASSERT_EQ(rpc::SendRecord(other, call, 2000, error), rpc::IoStatus::Ok) << error;
        ASSERT_EQ(rpc::ReceiveRecord(other, 2000, 2000, rpc::kMaxRecord, reply, error), rpc::IoStatus::Ok) << error;
    }
    net::Close(other);
    EXPECT_EQ(server_->ActiveLinks(), 0);
    // The transport's own connection is still up and only its link is gone. Unlike after a broken
    // record, the caller sees no failure.
    ExpectExchange(*transport);
    EXPECT_EQ(server_->ActiveLinks(), 1);
}

TEST_F(Vxi11OnStack, AWriteAboveMaxRecvSizeGoesInPiecesAndArrivesWhole) {
    sim::Vxi11Options options;
    // The four characters of "IDN?" fill one piece exactly, which pushes the terminator into a
    // second.
    options.maxRecvSize = 4;
    Serve(options);
    auto transport = Open();
    // Taken after Open, so that the calls made for creating the link are not counted.
    const int before = server_->Calls();
    ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
    EXPECT_EQ(server_->Calls() - before, 2) << "\"IDN?\" and the terminator, END on the second";
    EXPECT_EQ(transport->ReadLine(0, "IN", 1000), "RA 0000 IDN G9999A,XX00000001 B.01.00");
    sim::ExpectNothingRefused(stack_);
}

TEST_F(Vxi11OnStack, StatusBytePollingAndThePortmapper) {
    sim::Vxi11Options options;
    options.portmapperPort = 0;
    Serve(options);
    // Replaces the address with a port that Serve has just written, so it must come after Serve.
    // Without a port, the transport has to ask the portmapper for it.
    WriteRegistryPath(kGateway, "vxi11://127.0.0.1");
    WriteRegistryPath(kSettings + "Portmapper Port", server_->PortmapperPort());
    WriteRegistryPath(kSettings + "Poll Status Byte", 1);
    auto transport = Open();
    EXPECT_EQ(transport->Describe(), "vxi11://127.0.0.1/hpib7,22");
    const int before = server_->Calls();
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), std::nullopt);
    EXPECT_EQ(server_->Calls() - before, 1) << "the status byte alone, without a read";
    ASSERT_TRUE(transport->WriteLine(0, "IN", "IDN?"));
    EXPECT_EQ(transport->ReadLine(0, "IN", 0), "RA 0000 IDN G9999A,XX00000001 B.01.00");
}

TEST_F(Vxi11OnStack, AnUnknownDeviceIsAFailureNamingIt) {
    // MakeTransport is called directly because Open expects two modules and a unit that opens. The
    // message must name the module's device, hpib7,40, not the hpib7,22 of the transport.
    WriteRegistryPath(kSettings + "Modules", "G9999A=hpib7,40");
    auto transport = MakeTransport("hpib7,22", 2000);
    EXPECT_EQ(FailureOf([&] { transport->OpenUnit(0, "IN"); }),
              "VXI-11 gateway 127.0.0.1:" + std::to_string(server_->Port()) +
                  " device hpib7,40: create_link failed: error 3 (device not accessible)");
}

}  // namespace
}  // namespace ri1100
