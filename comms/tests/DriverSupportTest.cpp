// What the drivers share: failure reporting, not-ready merging, settings tables and refused downloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "comms/DriverSupport.h"
#include "comms/testing/CommsTestSupport.h"
#include "host/Exceptions.h"
#include "host/Registry.h"

namespace ri1100::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace ri1100::comms;

class DriverSupportTest : public CommsTest {};

// ReportedExchange hands back the action's result and steps in only for a communications
// exception: its text gets the module heading and is shown once, while the code, here -1, is kept.
// Callers further up therefore receive text that is ready to show and need not add the heading
// again.
TEST_F(DriverSupportTest, ACommunicationFailureLeavesWithTheModuleHeadingAndOtherExceptionsUnchanged) {
    EXPECT_EQ(ReportedExchange("OVEN", [] { return 7; }), 7);
    EXPECT_THAT(Operator().boxes, IsEmpty());

    try {
        // The return type is spelled out because a body that only throws would otherwise be
        // deduced as void.
        ReportedExchange("OVEN", []() -> int { ThrowCCommunicationsException(-1, "lost"); });
        FAIL() << "no exception";
    } catch (CCommunicationsException* e) {
        std::unique_ptr<CCommunicationsException> owned(e);
        EXPECT_EQ(e->GetErrorMessage(), "HP1100 OVEN Communications.\n\nlost");
        EXPECT_EQ(e->GetCode(), -1);
    }
    ASSERT_EQ(Operator().boxes.size(), 1u);
    EXPECT_EQ(Operator().boxes[0].text, "HP1100 OVEN Communications.\n\nlost");

    // Keeping the pointer lets the test check that the very same object comes out, neither copied
    // nor wrapped. Ownership passes to the handler that catches it.
    auto* user = new CUserException;
    try {
        ReportedExchange("OVEN", [&]() -> int { throw user; });
        FAIL() << "no exception";
    } catch (CUserException* e) {
        std::unique_ptr<CUserException> owned(e);
        EXPECT_EQ(e, user);
    }
    EXPECT_EQ(Operator().boxes.size(), 1u) << "a user exception shows nothing";
}

// The line break is added only between two texts that are both non-empty, so a record never starts
// or ends with a blank line because of a module that has nothing to report.
TEST_F(DriverSupportTest, NotReadyTextGoesOnALineOfItsOwnAfterWhatTheRecordHolds) {
    struct Case {
        const char* before;
        const char* text;
        const char* after;
    };
    for (const Case c :
         {Case{"", "Oven :- Left heat up", "Oven :- Left heat up"}, Case{"Pump :- Pump Off", "", "Pump :- Pump Off"},
          Case{"Pump :- Pump Off", "Oven :- Left heat up", "Pump :- Pump Off\nOven :- Left heat up"},
          Case{"", "", ""}}) {
        CInletSystemStatus status;
        status.SetNotReadyInfo(c.before);
        MergeNotReadyText(status, c.text);
        EXPECT_EQ(status.GetNotReadyInfo(), c.after) << c.before << " + " << c.text;
    }
}

TEST_F(DriverSupportTest, SettingsAreReadWhereStoredAndEveryOneIsWrittenBack) {
    const std::string root = "Inlets\\InletKernel\\RI1100Videvuv";
    WriteRegistryPath(root + "\\Test\\Shown", "stored");
    WriteRegistryPath(root + "\\Test\\Number", 7);
    // Text under a name that is read as a number. The read fails, the variable keeps its 40, and
    // the write-back then replaces the text with that number.
    WriteRegistryPath(root + "\\Test\\Wrong type", "not a number");
    std::string shown = "driver's own";
    int number = 1;
    unsigned count = 30000;
    int wrongType = 40;
    // The table holds pointers to the variables, which serve as defaults before the call and as
    // results after it. They must outlive the call and be set beforehand, since a value missing
    // from the store is written from them.
    const SettingField fields[] = {
        {"\\Test\\Shown", &shown, SettingField::Use::WrittenOnly},
        {"\\Test\\Number", &number},
        {"\\Test\\Count", &count},
        {"\\Test\\Wrong type", &wrongType},
    };
    // Number is taken from the store as 7, while Count is missing there, so its 30000 stays and is
    // stored. Shown goes one way only and overwrites "stored".
    ReadSettings(fields);
    EXPECT_EQ(shown, "driver's own") << "a written-only value is never read";
    EXPECT_EQ(number, 7);
    EXPECT_EQ(count, 30000u);
    EXPECT_EQ(wrongType, 40);
    std::string text;
    int value = 0;
    ASSERT_TRUE(ReadRegistryPath(root + "\\Test\\Shown", text));
    EXPECT_EQ(text, "driver's own");
    ASSERT_TRUE(ReadRegistryPath(root + "\\Test\\Count", value));
    EXPECT_EQ(value, 30000);
    ASSERT_TRUE(ReadRegistryPath(root + "\\Test\\Wrong type", value));
    EXPECT_EQ(value, 40);
}

// The reply has to begin with exactly "RA ", in capitals and without a leading blank, before its
// code counts. A code cut short, as in "RA 00", differs from 0000 and is a refusal, whereas an
// empty reply or an "EE" report is not.
TEST_F(DriverSupportTest, OnlyAnRAReplyWithACodeOtherThan0000IsARefusal) {
    struct Case {
        const char* reply;
        bool refused;
    };
    for (const Case c :
         {Case{"RA 0000 FLOW 1.500", false}, Case{"RA 0000", false}, Case{"RA 0001 FLOW 12 ERROR", true},
          Case{"RA 0002 FLOW 1.5;; SYNTAX", true}, Case{"RA 00", true}, Case{"RA ", true}, Case{"", false},
          Case{"EE 2014,0,0", false}, Case{"ra 0001 FLOW 12 ERROR", false}, Case{" RA 0001", false}}) {
        EXPECT_EQ(IsRefusedReply(c.reply), c.refused) << '"' << c.reply << '"';
    }
}

// A refusal is reported by the result 0 and a message box, not by an exception, so the caller has
// to check the result. The line is written once and not tried again.
TEST_F(DriverSupportTest, ARefusedDownloadLineFailsAndShowsTheReplyUnderTheModuleHeading) {
    OpenControl();
    CHP1100Comms link("OVEN");
    ScriptedUnit* in = Script(link);
    in->answerOnWrite.push_back({"RA 0001 TEMP 95.00 ERROR"});
    EXPECT_EQ(SendDownloadLine(link, "TEMP 95.00!"), 0);
    EXPECT_THAT(in->written, ElementsAre("TEMP 95.00!"));
    ASSERT_EQ(Operator().boxes.size(), 1u);
    EXPECT_EQ(
        Operator().boxes[0].text,
        "HP1100 OVEN Communications.\n\nThe module refused the method download.\nReply: RA 0001 TEMP 95.00 ERROR");
    EXPECT_EQ(Operator().boxes[0].style, static_cast<UINT>(MB_ICONEXCLAMATION));
}

TEST_F(DriverSupportTest, ASplitDownloadLineFailsWhenAnEarlierPartWasRefused) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* in = Script(link);
    std::string line;
    // Entries 0 to 9 take 19 characters and 10 to 19 take 20, which with the last group makes 410,
    // over the limit of 251. The last semicolon in the first half is at index 189, so the parts
    // have 190 and 220 characters and neither is split again.
    for (int entry = 0; entry < 20; ++entry) line += "AT:FLOW " + std::to_string(entry) + ".00,1.000;";
    line += "AT:FLOW 99.00,1.000!";
    in->answerOnWrite.push_back({"RA 0001 AT:FLOW 0.00,1.000 ERROR"});
    // The final part is accepted, so a check of the last reply alone would report success. The
    // refusal is found only by looking at the reply to each part, and that reply is the one shown.
    in->answerOnWrite.push_back({"RA 0000 AT:FLOW 99.00,1.000"});
    EXPECT_EQ(SendDownloadLine(link, line), 0);
    ASSERT_EQ(in->written.size(), 2u) << "the line goes in two parts";
    ASSERT_EQ(Operator().boxes.size(), 1u);
    EXPECT_NE(Operator().boxes[0].text.find("Reply: RA 0001 AT:FLOW 0.00,1.000 ERROR"), std::string::npos)
        << Operator().boxes[0].text;
}

}  // namespace
}  // namespace ri1100::testing
