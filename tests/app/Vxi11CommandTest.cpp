// lc1100 reaching the simulated stack through a VXI-11 gateway: the settings `lc1100 simulate --vxi11` prints
// are the ones the other commands need, `config vxi11` shows them and refuses a wrong one, a gateway that is
// not there is a communication failure naming it, and the link trace has every VXI-11 call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/LcFixture.h"

namespace {

using ri1100::testing::LcResult;
using ri1100::testing::ReadTextFile;

// Ends in a backslash so that a setting's name can be appended directly.
const std::string kKey = "Inlets\\InletKernel\\RI1100Videvuv\\";
const std::string kGradient = EXAMPLES_DIR "/methods/gradient.HP1100.toml";

// A literal search, which suits the messages here: their dots, braces and backslashes would all
// need escaping in a regular expression.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A shell word; the values set here hold no single quote.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A loopback port that nothing listens on: one the system gave out and that was closed again.
int UnusedPort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return -1;
    // The zeroed address leaves the port at 0, which asks the system to choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // bind alone does not tell which port was chosen; getsockname writes it back into the address.
    // It is skipped when bind fails.
    const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(socket);
    // The port is stored in network byte order and has to be converted before it is printed or
    // passed on. Any failure gives -1, which the caller rejects.
    return bound ? ntohs(address.sin_port) : -1;
}

// Runs a gateway process beside the commands under test. The gateway keeps its data in
// home_/gateway, so settings stored by the commands do not reach it. The usual order is to serve,
// store the printed settings, run commands and then stop the gateway, because its exit status and
// full output are there only after the stop.
class Vxi11CommandTest : public ri1100::testing::LcFixture {
protected:
    // The gateway goes first because its output file and data directory lie below home_. When a
    // test has already stopped it, this does nothing.
    void TearDown() override {
        StopGateway();
        LcFixture::TearDown();
    }

    // Starts `lc1100 simulate --vxi11 127.0.0.1:0` (the system picks the port) on a data directory of its own and
    // returns what it printed once it serves, or "" when it did not start.
    std::string ServeOverVxi11() {
        served_ = home_ + "/gateway.out";
        // The process id is kept even when the wait below fails, so TearDown still ends a gateway
        // that started but never announced itself.
        gateway_ = Start({"--home", home_ + "/gateway", "simulate", "--vxi11", "127.0.0.1:0"}, served_);
        // This text marks the end of the announcement; reading the file earlier could miss part of
        // the settings block.
        if (gateway_ <= 0 || !WaitFor(served_, "(Ctrl-C to stop)")) return "";
        return ReadTextFile(served_);
    }

    // Stops the gateway (SIGTERM) and returns all it printed; what its modules refused is printed by then.
    std::string StopGateway() {
        // This guard matters for kill(): an id of 0 would signal the test's own process group and
        // -1 every process it may signal.
        if (gateway_ <= 0) return "";
        ::kill(gateway_, SIGTERM);
        // Must be collected before gateway_ is cleared on the next line.
        gatewayExit_ = ExitStatus(gateway_);
        // Clearing the id makes a second stop harmless: the number may by then belong to another
        // process.
        gateway_ = -1;
        return ReadTextFile(served_);
    }

    // Stores each "    NAME = VALUE" line of the printed settings block below the library's key.
    void ApplyPrintedSettings(const std::string& printed) {
        // The assertions here leave only this function, not the test that called it, and they need
        // it to return void.
        const std::size_t block = printed.find("Settings for the library:\n");
        ASSERT_NE(block, std::string::npos) << printed;
        std::istringstream lines(printed.substr(block));
        std::string line;
        // Drops the heading, so the loop starts at the first setting.
        std::getline(lines, line);
        int applied = 0;
        // rfind with position 0 tests for a prefix. The block ends at the first line without the
        // four spaces, or at the end of the output.
        while (std::getline(lines, line) && line.rfind("    ", 0) == 0) {
            const std::size_t equals = line.find(" = ");
            ASSERT_NE(equals, std::string::npos) << line;
            // In "    VXI-11\hpib7\Unit EV = link:{device},1" the name runs from column 4 up to "
            // = " and the value starts three characters after it. The bare "=" signs inside the
            // Modules value have no spaces around them and do not split it. Both parts are quoted
            // because they hold spaces, semicolons or backslashes.
            const LcResult set =
                Run("config set " + Quoted(kKey + line.substr(4, equals - 4)) + " " + Quoted(line.substr(equals + 3)));
            ASSERT_EQ(set.status, 0) << set.output;
            ++applied;
        }
        EXPECT_EQ(applied, 5) << "gateway, modules and the three unit links:\n" << printed;
    }

    // The simulated stack served over VXI-11 with its printed settings stored; returns the gateway's port.
    std::string ServeAndApply() {
        // Has to be a named string that lives to the end, since the match below points into it.
        const std::string printed = ServeOverVxi11();
        std::smatch port;
        // An ASSERT cannot be used in a function that returns a string, so a failure is added by
        // hand and "" returned; callers assert that the result is not empty.
        if (!std::regex_search(printed, port, std::regex(R"(Gateways\\hpib7 = vxi11://127\.0\.0\.1:(\d+)\n)"))) {
            ADD_FAILURE() << "the gateway did not print its settings:\n" << printed;
            return "";
        }
        ApplyPrintedSettings(printed);
        return port[1].str();
    }

    // The process id, or -1 while no gateway runs.
    pid_t gateway_ = -1;
    // Stays -1 until StopGateway has collected the exit status.
    int gatewayExit_ = -1;
    std::string served_;
};

TEST_F(Vxi11CommandTest, TheSettingsTheGatewayPrintsReachEveryModuleAndAMethodDownloadsWithNothingRefused) {
    const std::string printed = ServeOverVxi11();
    ASSERT_TRUE(Has(printed, "Serving the simulated stack over VXI-11 at 127.0.0.1:")) << printed;
    // Each module has three further links, made by adding a number to its address: EV is 1, RD is
    // 2 and LI is 3. For hpib7,22 the template link:{device},2 therefore gives hpib7,22,2.
    for (const char* device :
         {"G1311A  hpib7,22  (EV hpib7,22,1, RD hpib7,22,2, LI hpib7,22,3)",
          "G1315B  hpib7,26  (EV hpib7,26,1, RD hpib7,26,2, LI hpib7,26,3)",
          "    VXI-11\\hpib7\\Modules = G1311A=hpib7,22; G1329A=hpib7,23; G1316A=hpib7,24; "
          "G1314A=hpib7,25; G1315B=hpib7,26\n",
          "    VXI-11\\hpib7\\Unit EV = link:{device},1\n", "    VXI-11\\hpib7\\Unit RD = link:{device},2\n",
          "    VXI-11\\hpib7\\Unit LI = link:{device},3\n"})
        EXPECT_TRUE(Has(printed, device)) << device << " in\n" << printed;
    std::smatch port;
    ASSERT_TRUE(std::regex_search(printed, port, std::regex(R"(Gateways\\hpib7 = vxi11://127\.0\.0\.1:(\d+)\n)")))
        << printed;
    // The gateway was started with port 0, and a printed 0 would be useless to a client.
    EXPECT_NE(port[1], "0") << "the port the system picked is printed";
    // The address announced and the one in the settings block must carry the same port.
    ASSERT_TRUE(Has(printed, "at 127.0.0.1:" + port[1].str() + "\n")) << printed;
    ApplyPrintedSettings(printed);

    // The default address hpib7,22 now goes through the gateway; every module answers its status query.
    const LcResult status = Run("status");
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_TRUE(Has(status.output, "Instrument: vxi11://127.0.0.1:" + port[1].str() + "/hpib7,22 (hpib7,22)\n"))
        << "says which instrument it is:\n"
        << status.output;
    for (const char* line : {"Pump:   off, idle\n", "Oven:   left 25.00 °C, right 25.00 °C\n", "Sampler: idle,",
                             "UV:     lamp off, 254 nm", "DAD:    lamp off, 190 to 600 nm", "Error:  none\n"})
        EXPECT_TRUE(Has(status.output, line)) << line << " in\n" << status.output;

    const LcResult load = Run("method load " + kGradient);
    EXPECT_EQ(load.status, 0) << load.output;
    EXPECT_TRUE(Has(load.output, "Downloaded the pump and oven sections of ")) << load.output;
    const LcResult on = Run("pump on");
    EXPECT_EQ(on.status, 0) << on.output;
    const LcResult flow = Run("send PUMP 'ACT:PUMP?'");
    EXPECT_EQ(flow.status, 0) << flow.output;
    // Either 1 or 3 is accepted as the pump's answer after "pump on".
    EXPECT_TRUE(std::regex_search(flow.output, std::regex(R"(\nRA 0000 ACT:PUMP [13]\n)")))
        << "the pump is on, as the gateway's pump tells:\n"
        << flow.output;

    // The gateway is stopped before its output is judged, so that a refusal printed late is not
    // missed.
    const std::string served = StopGateway();
    // An exit status of 0 after SIGTERM means the signal led to an orderly end. The value is set
    // by the StopGateway call just above.
    EXPECT_EQ(gatewayExit_, 0) << served;
    EXPECT_FALSE(Has(served, "refused by ")) << "the simulated modules took the whole method:\n" << served;
    EXPECT_TRUE(Has(served, "Stopped after ")) << served;
}

TEST_F(Vxi11CommandTest, ModulesWithoutAProductNumberAreNamedByTheIdentificationQuery) {
    ASSERT_FALSE(ServeAndApply().empty());
    // Replaces the printed list of five modules with two, the second with "?" where its product
    // number would be.
    ASSERT_EQ(Run("config set " + Quoted(kKey + "VXI-11\\hpib7\\Modules") + " 'G1311A=hpib7,22; ?=hpib7,26'").status,
              0);
    // This is the query sent to find out what the "?" module is.
    ASSERT_EQ(Run("config set " + Quoted(kKey + "VXI-11\\hpib7\\Identify") + " 'IDN?'").status, 0);
    const LcResult modules = Run("modules");
    EXPECT_EQ(modules.status, 0) << modules.output;
    EXPECT_TRUE(std::regex_search(modules.output, std::regex(R"(\n1 +G1311A +PUMP .*\(DE10000001 )")))
        << modules.output;
    // G1315B does not appear in the stored list, so finding it in row 2 shows that it was asked
    // for and read from the answer.
    EXPECT_TRUE(std::regex_search(modules.output, std::regex(R"(\n2 +G1315B +PDADETECTOR .*\(DE10000005 )")))
        << "the product number came from the reply:\n"
        << modules.output;
    // The gateway still serves this module at hpib7,23; leaving it out of the list is enough to
    // hide it.
    EXPECT_FALSE(Has(modules.output, "G1329A")) << "only the modules listed are there:\n" << modules.output;
}

TEST_F(Vxi11CommandTest, ConfigVxi11ShowsStoredValuesBesideTheDefaultsAndAWrongValueFailsNamingIt) {
    const std::string settings = kKey + "VXI-11\\hpib7\\";
    // The assertion returns from the lambda only, so a failed store is reported while the test
    // carries on.
    const auto set = [&](const std::string& name, const std::string& value) {
        const LcResult result = Run("config set " + Quoted(settings + name) + " " + Quoted(value));
        ASSERT_EQ(result.status, 0) << result.output;
    };
    // Stored values beside the defaults; words of a value in any case, an integer as decimal text.
    set("Modules", "G1311A=hpib7,22");
    set("Read Termination", "lf");
    set("Reply Wait ms", "250");
    // No gateway was stored for hpib7, so the first row shows "sim". Values that were stored
    // appear with the default beside them, the others are just marked as default.
    const LcResult shown = Run("config vxi11 hpib7");
    EXPECT_EQ(shown.status, 0) << shown.output;
    for (const char* row : {"Interface hpib7: gateway \"sim\"\n", "  Device Template = \"{address}\"  (default)\n",
                            "  Modules = \"G1311A=hpib7,22\"  (default \"\")\n", "  Unit IN = \"shared\"  (default)\n",
                            "  Unit RD = \"absent\"  (default)\n", "  Read Termination = \"lf\"  (default \"both\")\n",
                            "  Reply Wait ms = \"250\"  (default \"0\")\n", "  Portmapper Port = \"111\"  (default)\n",
                            "The settings hold together.\n"})
        EXPECT_TRUE(Has(shown.output, row)) << row << " in\n" << shown.output;

    struct Case {
        const char* name;
        const char* value;
        const char* why;
    };
    // Each value is wrong in its own way: an unknown word, a word that Unit IN has as its default
    // but Unit RD may not take, and a number one above the limit of 600000.
    const Case cases[] = {
        {"Read Termination", "XYZ", "; accepted: END, LF or both."},
        {"Unit RD", "shared",
         " (raw data blocks are binary and cannot share a link with lines); accepted: link:TEMPLATE or absent."},
        {"Reply Wait ms", "600001", "; accepted: 0 to 600000."},
    };
    for (const Case& c : cases) {
        // All three settings go back to their defaults before the wrong one is stored. Otherwise
        // the value from the round before would still be wrong and could be the one reported.
        SCOPED_TRACE(c.name);
        set("Read Termination", "both");
        set("Unit RD", "absent");
        set("Reply Wait ms", "0");
        set(c.name, c.value);
        // The same sentence, with the full setting path, the value and what is accepted, is
        // expected from all three commands below.
        const std::string problem = "VXI-11 setting \"" + settings + c.name + "\" holds \"" + c.value + "\"" + c.why;

        // Not in use while the interface's gateway is another one: shown, not a failure.
        ASSERT_EQ(Run("config set " + Quoted(kKey + "Gateways\\hpib7") + " sim").status, 0);
        const LcResult unused = Run("config vxi11 hpib7");
        EXPECT_EQ(unused.status, 0) << unused.output;
        EXPECT_TRUE(Has(unused.output, "Not usable as they are (the interface does not use them now): " + problem))
            << unused.output;

        // In use: config vxi11 and every command that connects fail with the setting's name.
        ASSERT_EQ(Run("config set " + Quoted(kKey + "Gateways\\hpib7") + " vxi11://127.0.0.1:1").status, 0);
        // The same wrong setting gives 1 here, where the settings are what is examined, but 3 from
        // "status", which needed a connection.
        const LcResult refused = Run("config vxi11 hpib7");
        EXPECT_EQ(refused.status, 1) << "a wrong setting is bad input:\n" << refused.output;
        EXPECT_TRUE(Has(refused.output, "error: " + problem + "\n")) << refused.output;
        const LcResult status = Run("status");
        // The message names the setting and not a refused connection to port 1, so the settings
        // are checked before the gateway is tried.
        EXPECT_EQ(status.status, 3) << "no connection is made:\n" << status.output;
        EXPECT_TRUE(Has(status.output, "error: cannot connect to the instrument at hpib7,22: " + problem + "\n"))
            << status.output;
    }
}

TEST_F(Vxi11CommandTest, AGatewayThatIsNotThereIsACommunicationFailureNamingTheGatewayAndTheDevice) {
    // One port serves both rows below: as the gateway's own port and as the portmapper's.
    const int port = UnusedPort();
    ASSERT_GT(port, 0);
    const std::string at = std::to_string(port);
    ASSERT_EQ(Run("config set " + Quoted(kKey + "VXI-11\\hpib7\\Modules") + " 'G1311A=hpib7,22'").status, 0);
    // Moves the portmapper lookup away from its default port 111, so a portmapper running on the
    // test machine cannot answer.
    ASSERT_EQ(Run("config set " + Quoted(kKey + "VXI-11\\hpib7\\Portmapper Port") + " " + at).status, 0);
    struct Case {
        std::string gateway;
        std::string message;
    };
    // With a port in the address the gateway is connected to directly. Without one, its port is
    // first asked for with GETPORT, so that step fails and is the one named.
    const Case cases[] = {
        {"vxi11://127.0.0.1:" + at,
         "VXI-11 gateway 127.0.0.1:" + at + " device hpib7,22: connect to port " + at + " failed: Connection refused"},
        {"vxi11://127.0.0.1",
         "VXI-11 gateway 127.0.0.1 device hpib7,22: GETPORT at port " + at + " failed: Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gateway);
        ASSERT_EQ(Run("config set " + Quoted(kKey + "Gateways\\hpib7") + " " + c.gateway).status, 0);
        const LcResult status = Run("status");
        EXPECT_EQ(status.status, 3) << status.output;
        EXPECT_TRUE(Has(status.output, "error: cannot connect to the instrument at hpib7,22: " + c.message + "\n"))
            << status.output;
        // Reading the logbook adds nothing to it, so the end of the "status" run is still among
        // the last lines.
        EXPECT_TRUE(Has(Run("log -n 5").output, "end: exit 3 (communication failure): ")) << "and in the logbook";
    }
}

TEST_F(Vxi11CommandTest, TheLinkTraceHasEveryVxi11CallInTheLogbook) {
    ASSERT_FALSE(ServeAndApply().empty());
    // The untraced run has to come first: the logbook keeps growing, and after a traced run the
    // check for no link lines could not pass.
    const LcResult quiet = Run("send PUMP 'ACT:FLOW?'");
    ASSERT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_FALSE(Has(Run("log -n 500").output, "link VXI-11 ")) << "no trace unless asked for";

    const LcResult traced = Run("--trace send PUMP 'ACT:FLOW?'");
    ASSERT_EQ(traced.status, 0) << traced.output;
    const std::string log = Run("log -n 500").output;
    // The sizes follow from the text: "ACT:FLOW?!" is 10 characters and its newline makes 11
    // bytes, while "RA 0000 ACT:FLOW 0.000" is 22 and makes 23. The newline is logged as a
    // backslash and an n, hence the doubled backslash in the patterns. The two strings of the
    // device_read entry join into one pattern.
    for (const char* call : {
             R"(link VXI-11 hpib7,22 > create_link hpib7,22 -> link \d+, maxRecvSize 4096\n)",
             R"(link G1311A IN > ACT:FLOW\?!\n)",
             R"(link VXI-11 hpib7,22 > device_write link \d+, 11 bytes, END -> size 11: "ACT:FLOW\?!\\n"\n)",
             R"(link VXI-11 hpib7,22 < device_read link \d+, 65536 bytes, \d+ ms, termchr LF -> reason END\+CHR, )"
             R"(23 bytes: "RA 0000 ACT:FLOW 0\.000\\n"\n)",
             R"(link G1311A IN < RA 0000 ACT:FLOW 0\.000\n)",
             R"(link VXI-11 hpib7,22,1 > create_link hpib7,22,1 -> link \d+, maxRecvSize 4096\n)",
         })
        EXPECT_TRUE(std::regex_search(log, std::regex(call))) << call << " in\n" << log;
    // Every call before the command's end, each line one call.
    const std::size_t end = log.rfind("end: exit 0 (ok)");
    // The last such line is wanted, because the untraced run left one of its own further up.
    ASSERT_NE(end, std::string::npos) << log;
    // Comparing the last link line covers them all: if it stands before the end of the command, so
    // do the others.
    EXPECT_LT(log.rfind("link VXI-11 "), end) << log;
}

}  // namespace
