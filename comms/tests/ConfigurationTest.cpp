/*
 * Checks the settings kept in the registry, the text shown for a communications failure and the
 * loading of method files. The readers also write: a missing value is stored with its default, so
 * the tests compare both the returned value and what the store holds afterwards. The tests that
 * prepare a value write it under the same path the reader uses, before calling it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "comms/Configuration.h"
#include "comms/testing/CommsTestSupport.h"
#include "host/Operator.h"
#include "host/Registry.h"
#include "host/method/Method.h"

namespace ri1100::testing {
namespace {

// Ends in a separator so that a value name can be appended directly.
const std::string kConfig = "Inlets\\InletKernel\\RI1100Videvuv\\Configuration\\";

class ConfigurationTest : public CommsTest {};

TEST_F(ConfigurationTest, ReadersStoreTheirDefaultsInAnEmptyStore) {
    EXPECT_EQ(GetGradient(), 4);
    EXPECT_EQ(GetCapillaryLC(), 0);
    EXPECT_EQ(GetCapFlowMode(), 0);
    // A value no reader stores, so a read that leaves the variable alone cannot pass for a
    // default.
    int stored = -1;
    ASSERT_TRUE(ReadRegistryPath(kConfig + "Gradient", stored));
    EXPECT_EQ(stored, 4);
    // The spelling "CapilliaryLC" is the stored name. Correcting it in one place only would make
    // the reader miss existing settings and fall back to 0.
    ASSERT_TRUE(ReadRegistryPath(kConfig + "CapilliaryLC", stored));
    EXPECT_EQ(stored, 0);
}

TEST_F(ConfigurationTest, CapillaryIsOnOnlyForTheValueOne) {
    for (const auto& [value, expected] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 0}, {-1, 0}}) {
        WriteRegistryPath(kConfig + "CapilliaryLC", value);
        EXPECT_EQ(GetCapillaryLC(), expected) << value;
    }
    // The setter turns a nonzero value into 1. Stored as 7 it would be read back as off, since the
    // reader accepts exactly 1.
    SetCapillaryLC(7);
    int stored = 0;
    ReadRegistryPath(kConfig + "CapilliaryLC", stored);
    EXPECT_EQ(stored, 1);
}

TEST_F(ConfigurationTest, PCConnectionDefaultsToThePumpAndComparesCaseSensitively) {
    EXPECT_EQ(IsPCConnectionModule("PUMP"), 1);
    EXPECT_EQ(IsPCConnectionModule("pump"), 0);
    std::string stored;
    ASSERT_TRUE(ReadRegistryPath("Inlets\\InletKernel\\Instruments\\PC Connection", stored));
    EXPECT_EQ(stored, "PUMP");
    WriteRegistryPath("Inlets\\InletKernel\\Instruments\\PC Connection", std::string("AUTOSAMPLER"));
    EXPECT_EQ(IsPCConnectionModule("PUMP"), 0);
    EXPECT_EQ(IsPCConnectionModule("AUTOSAMPLER"), 1);
}

// The address goes in as the default and comes out as the result. A return of 0 means the default
// was used and has now been stored; 1 means a stored address replaced it.
TEST_F(ConfigurationTest, MissingAddressStoresTheCallersDefault) {
    std::string address = "hpib7,22";
    EXPECT_EQ(GetModuleAddress("PUMP", address), 0);
    EXPECT_EQ(address, "hpib7,22");
    std::string stored;
    ASSERT_TRUE(ReadRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", stored));
    EXPECT_EQ(stored, "hpib7,22");

    WriteRegistryPath("Inlets\\InletKernel\\Addresses\\PUMP", std::string("tcp://127.0.0.1:5025"));
    EXPECT_EQ(GetModuleAddress("PUMP", address), 1);
    EXPECT_EQ(address, "tcp://127.0.0.1:5025");
}

TEST_F(ConfigurationTest, CommsErrorTextPrefixesTheModuleShowsItAndCutsAt511) {
    // A reference to the live list, so back() is the box shown by the latest call.
    const std::vector<MessageBoxEvent>& boxes = Operator().boxes;
    struct Case {
        const char* module;
        const char* expected;
    };
    for (const Case c :
         {Case{"PUMP", "HP1100 PUMP Communications.\n\nlost"}, Case{"OVEN", "HP1100 OVEN Communications.\n\nlost"},
          Case{"AUTOSAMPLER", "HP1100 AUTOSAMPLER Communications.\n\nlost"},
          Case{"PDADETECTOR", "HP1100 PDA Detector Communications.\n\nlost"},
          Case{"UVDETECTOR", "HP1100 UV Detector Communications.\n\nlost"}, Case{"GC", "lost"}}) {
        EXPECT_STREQ(CommsErrorText(c.module, "lost"), c.expected);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().text, c.expected);
        EXPECT_EQ(boxes.back().style, 48u);
    }
    // The heading takes 29 characters, which leaves 482 of the 600 x's within the 511.
    const std::string message(600, 'x');
    const char* text = CommsErrorText("PUMP", message);
    EXPECT_EQ(std::strlen(text), 511u);
    EXPECT_EQ(std::string(text).substr(0, 29), "HP1100 PUMP Communications.\n\n");
    // The returned pointer is good only until the next call: here the long text turns into "short"
    // under the caller's eyes. Copy the text if it has to last.
    EXPECT_EQ(CommsErrorText("GC", "short"), text) << "one shared buffer";
    EXPECT_STREQ(text, "short");
}

TEST_F(ConfigurationTest, MethodFileIsFoundByItsNameWithTheHP1100Extension) {
    ScopedDataDirectory directory("ri1100-method");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is loaded.
    std::ofstream(directory.File("oven.HP1100.toml")) << "[oven]\nthermostat = true\nleft_temperature = 40.0\n"
                                                         "right_temperature = 35.5\n";
    struct Case {
        std::string name;
        int result;
    };
    for (const Case& c : {Case{directory.File("oven"), 1}, Case{directory.File("oven.HP1100.toml"), 1},
                          Case{directory.File("none"), 0}}) {
        // A new method for each case, so an oven loaded in an earlier pass cannot hide a failed
        // load.
        HP1100Method method;
        EXPECT_EQ(LoadMethodFile(method, c.name), c.result) << c.name;
        EXPECT_EQ(method.HasOven(), c.result == 1) << c.name;
    }
}

}  // namespace
}  // namespace ri1100::testing
