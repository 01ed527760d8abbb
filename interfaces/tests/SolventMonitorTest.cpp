/*
 * Checks the solvent report character by character. One test compares a filled status with a text
 * written out in full; the other varies the pump name and builds its expected text with Report.
 * Numbers are given to Report as strings, so sign and decimals are part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "interfaces/DeviceInterfaces.h"
#include "interfaces/tests/TestPump.h"

namespace {

using ri1100::testing::TestPump;

// The name must be passed in already escaped, because it is inserted as it is.
std::string Report(const std::string& name, const char* flow, const char* a, const char* b, const char* c,
                   const char* d) {
    std::string text = "<solventMonitorModel><pump><name>" + name + "</name><flowRate>" + flow + "</flowRate>";
    const char* channels[] = {"A", "B", "C", "D"};
    const char* values[] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) {
        text += std::string("<connectionPoint><name>") + channels[i] + "</name><type>Input</type><composition>" +
                values[i] + "</composition></connectionPoint>";
    }
    return text +
           "<connectionPoint><name>Output</name><type>Output</type><composition>100</composition>"
           "</connectionPoint></pump></solventMonitorModel>";
}

TEST(SolventMonitorTest, ReportOfFlowAndCompositionIsExact) {
    TestPump pump;
    CInletSystemStatus status;
    // The channels add up to 100, so the reversed inputs -50, -30, -20 and -0 and the output of
    // 100 sum to zero.
    status.GetFlow() = 1.5f;
    status.GetPercentA() = 50.0f;
    status.GetPercentB() = 30.0f;
    status.GetPercentC() = 20.0f;
    status.GetPercentD() = 0.0f;
    // Old contents must be gone from the result, as the report replaces the string.
    std::string output = "left over from before";
    EXPECT_TRUE(pump.FormatSolventMonitorUpdate(status, output, "PUMP"));
    EXPECT_EQ(output,
              "<solventMonitorModel><pump><name>PUMP</name><flowRate>1.500000</flowRate>"
              "<connectionPoint><name>A</name><type>Input</type><composition>-50.000000</composition></connectionPoint>"
              "<connectionPoint><name>B</name><type>Input</type><composition>-30.000000</composition></connectionPoint>"
              "<connectionPoint><name>C</name><type>Input</type><composition>-20.000000</composition></connectionPoint>"
              "<connectionPoint><name>D</name><type>Input</type><composition>-0.000000</composition></connectionPoint>"
              "<connectionPoint><name>Output</name><type>Output</type><composition>100</composition></connectionPoint>"
              "</pump></solventMonitorModel>");
}

TEST(SolventMonitorTest, PumpNamesAreWrittenAsXmlText) {
    // The written form is spelled out by hand. An ampersand may be escaped only once: "A&B <1>"
    // must not end up with "&amp;lt;". The last name would close its own element if it went in
    // unescaped.
    const struct {
        const char* name;
        std::string written;
    } cases[] = {
        {"", ""},
        {"Binary Pump 2", "Binary Pump 2"},
        {"A&B <1>", "A&amp;B &lt;1&gt;"},
        {"\"quoted\" 'pump'", "&quot;quoted&quot; &apos;pump&apos;"},
        {"</name><x>", "&lt;/name&gt;&lt;x&gt;"},
    };
    TestPump pump;
    CInletSystemStatus fresh;  // never filled: flow 0, channel A 100
    for (const auto& c : cases) {
        std::string output;
        EXPECT_TRUE(pump.FormatSolventMonitorUpdate(fresh, output, c.name));
        // Channel A's initial 100 appears as -100, and the zero channels keep the minus sign of a
        // negated zero.
        EXPECT_EQ(output, Report(c.written, "0.000000", "-100.000000", "-0.000000", "-0.000000", "-0.000000"))
            << c.name;
    }
}

}  // namespace
