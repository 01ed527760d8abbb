/*
 * Drives CSocketControl from the caller's side: an address string goes into OpenControl, the
 * module descriptions are fetched into the control and read back by index, and
 * CSocketCommunicationUnit objects then exchange lines through the control they point to. The
 * address and the stored gateway settings decide whether the far end is the built-in simulator or
 * a simulated server on a loopback port. The tests keep to one order: open the control, fetch the
 * descriptions, open a unit, then write and read.
 */
#include <gtest/gtest.h>

#include "host/Clock.h"
#include "host/Exceptions.h"
#include "host/Log.h"
#include "host/Registry.h"
#include "host/testing/HostTestSupport.h"
#include "host/transport/SocketControl.h"
#include "sim/InProcessTransport.h"
#include "sim/TcpServer.h"

namespace {

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override { ri1100::sim::RegisterBuiltInSimulator(); }

    // Members are destroyed in reverse order, so the control goes first, while the settings store
    // and the virtual clock are still in place.
    ri1100::testing::ScopedSettingsStore store;
    ri1100::ScopedVirtualClock clock;
    CSocketControl control{40, 30000};
};

TEST_F(ControlTest, RefusedAddressesNameTheAddressAndTheAcceptedForms) {
    // This setting leads to another interface address, one that opens when given directly. That
    // gpib9,1 is refused all the same shows that a setting is not followed a second time.
    WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\gpib9", "hpib7,22");
    const char* refused[] = {"",
                             "hpib7",
                             "serial://x",
                             "tcp://127.0.0.1",
                             "tcp://:80",
                             "tcp://host:0",
                             "tcp://host:99999",
                             "tcp://host:8x",
                             "tcp://a b:1",
                             "h p/ib,22",
                             "gpib9,1",
                             "tcp://::1:80"};
    for (const char* address : refused) {
        SCOPED_TRACE(address);
        EXPECT_EQ(control.OpenControl(address), 0);
        EXPECT_FALSE(control.IsConnected());
        EXPECT_NE(control.LastError().find(std::string("\"") + address), std::string::npos) << control.LastError();
        EXPECT_NE(control.LastError().find("tcp://HOST:PORT"), std::string::npos) << control.LastError();
        EXPECT_EQ(control.Describe(), "not connected");
    }
}

TEST_F(ControlTest, AddressesAndGatewaySettingsIgnoreSurroundingBlanksAndLetterCase) {
    WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\gpib3", " \tSim\r\n");
    // Blanks may stand at either end and around the comma, but not inside a word: "s im" is
    // refused below. The gpib3 setting gets the same treatment, line end included.
    for (const char* address : {" sim ", "SIM", "\tsIm\n", " hpib7 , 22", "gpib3,5"}) {
        SCOPED_TRACE(address);
        ASSERT_EQ(control.OpenControl(address), 1) << control.LastError();
        EXPECT_TRUE(control.IsSimulator());
    }
    EXPECT_EQ(control.OpenControl("s im"), 0);
}

TEST_F(ControlTest, InterfaceAddressesGoWhereTheGatewaySettingSays) {
    ASSERT_EQ(control.OpenControl("hpib7,22"), 1) << control.LastError();
    EXPECT_TRUE(control.IsSimulator()) << "no setting: the built-in simulator";

    ri1100::sim::Stack stack(std::vector<ri1100::ModuleIdentity>{{"G9999A", "gateway"}});
    ri1100::sim::TcpServer server(stack, "127.0.0.1", 0);
    server.Start();
    // The first open found no setting and the next one finds this, so the setting is looked up
    // again when the control is reopened, with no Disconnect needed in between.
    WriteRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\hpib7", server.Address());
    ASSERT_EQ(control.OpenControl("hpib7,22"), 1) << control.LastError();
    EXPECT_EQ(control.Describe(), server.Address());
    ASSERT_EQ(control.GetModuleDescriptions(), 1);
    std::string product, info;
    ASSERT_EQ(control.GetModule(product, info, 0), 1);
    EXPECT_EQ(product + "/" + info, "G9999A/gateway");
}

TEST_F(ControlTest, UnitsExchangeWithTheBuiltInStackThroughTheControl) {
    ASSERT_EQ(control.OpenControl("sim"), 1);
    EXPECT_EQ(control.Describe(), "built-in simulator");
    ASSERT_EQ(control.GetModuleDescriptions(), 1);
    ASSERT_EQ(control.m_ModuleCount, 5);
    std::string product, info;
    ASSERT_EQ(control.GetModule(product, info, 3), 1);
    EXPECT_EQ(product, "G1314A");
    // Five modules have indexes 0 to 4, so 5 is refused. Both strings must still hold what index 3
    // put there, because the unit below is built from them.
    EXPECT_EQ(control.GetModule(product, info, 5), 0);

    ri1100::SetLinkTrace(true);
    CSocketCommunicationUnit unit("IN", "", 2, 1, 1, 255, 255, 0, product, info, &control);
    // Setting counts the constructor's six numbers from one: 5 is the second 255 and 6 the closing
    // 0.
    EXPECT_EQ(unit.Setting(5), 255);
    EXPECT_EQ(unit.Setting(6), 0);
    ASSERT_EQ(unit.Open(), 1);
    EXPECT_EQ(unit.ReadReply(), "");
    ASSERT_EQ(unit.Write("IDN?"), 1);
    EXPECT_EQ(unit.ReadReply(), "RA 0000 IDN " + product + "," + info);
    // The preset text shows that a read which finds nothing leaves the caller's string alone.
    std::string line = "unchanged";
    EXPECT_EQ(unit.Read(line), 0) << "nothing waits; the in-process read does not wait on the real clock";
    EXPECT_EQ(line, "unchanged");
    ri1100::SetLinkTrace(false);
    EXPECT_EQ(unit.Write(std::string(255, 'A')), 1);
    EXPECT_EQ(unit.Write(std::string(256, 'A')), 0) << "longer than the unit's longest line";

    // Constructing a unit for an unknown product number succeeds; Open is the call that turns it
    // down.
    CSocketCommunicationUnit missing("IN", "", 2, 1, 1, 255, 255, 0, "G0000X", "", &control);
    EXPECT_EQ(missing.Open(), 0) << "a module the instrument does not have";
}

TEST_F(ControlTest, AUnitOfADisconnectedControlAnswersWithFailureValues) {
    ASSERT_EQ(control.OpenControl("sim"), 1);
    ASSERT_EQ(control.GetModuleDescriptions(), 1);
    CSocketCommunicationUnit unit("RD", "", 1, 1, 0, 4216, 0, 0, "G1315B", "", &control);
    ASSERT_EQ(unit.Open(), 1);
    // The unit still points to the control, so its calls must cope with a lost connection by
    // return value alone: 0 or an empty string, except Close, which still answers 1.
    control.Disconnect();
    unsigned char buffer[8];
    std::string line;
    EXPECT_EQ(unit.Open(), 0);
    EXPECT_EQ(unit.Write("STAT?"), 0);
    EXPECT_EQ(unit.ReadReply(), "");
    EXPECT_EQ(unit.Read(line), 0);
    EXPECT_EQ(unit.ReadNoWait(line), 0);
    EXPECT_EQ(unit.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(unit.ReadNoWait(buffer, sizeof buffer), 0u);
    EXPECT_EQ(unit.Close(), 1);
    EXPECT_EQ(control.GetModuleDescriptions(), 0);
    EXPECT_EQ(control.m_ModuleCount, 0);
}

}  // namespace
