/*
 * Drives the communication link, the control connection and the module searches against scripted
 * units or a simulated stack, mostly on a clock that only counts the time slept. A test describes
 * the stack, opens the control, builds a link for a module name and then checks what was written,
 * what came back and how long it took. The order matters: modules and transports are set up before
 * the control opens, and replies are scripted before the command goes out. The first group covers
 * one exchange (splitting, draining, matching, time-outs), the second the event and data units,
 * the last the identification of modules and the settings and view messages that follow from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "comms/Comms.h"
#include "comms/Configuration.h"
#include "comms/testing/CommsTestSupport.h"
#include "host/Exceptions.h"
#include "host/InletContext.h"
#include "host/Operator.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"

namespace ri1100::testing {
namespace {

// A command of keyword groups "K000 1;K001 1;..." cut to exactly `length` characters ending in "!".
std::string CommandOfLength(std::size_t length) {
    std::string command;
    for (int group = 0; command.size() < length; ++group) {
        if (!command.empty()) command += ';';
        command += "AT:FLOW " + std::to_string(group);
    }
    // The length must be at least 2, because back() is called on what remains after the cut. For
    // 251 the body is 250 characters and ends inside group 23, as "AT:FLOW", before the "!" is
    // added.
    command.resize(length - 1);
    // A cut that falls just behind a group would leave ";!" at the end, an empty last group, so
    // that semicolon becomes a letter and the length stays the same.
    if (command.back() == ';') command.back() = 'X';
    return command + "!";
}

// Gives "code:message" for a communications exception, so one comparison checks both. These
// exceptions are thrown as pointers and the catcher owns them, hence the unique_ptr. Other
// exception types pass through to the test.
std::string CaughtText(const std::function<void()>& action) {
    try {
        action();
    } catch (CCommunicationsException* e) {
        std::unique_ptr<CCommunicationsException> owned(e);
        return std::to_string(e->GetCode()) + ":" + e->GetErrorMessage();
    }
    return "no exception";
}

TEST_F(CommsTest, ExchangeBeforeTheControlIsOpenRaisesFailedToInitialize) {
    CHP1100Comms link("PUMP");
    EXPECT_EQ(CaughtText([&] { link.SendCommand("ACT:PUMP?!"); }), "-1:Failed to initialize communications.\n");
}

// The second open reports success but keeps the first address. Opens are not counted: after two of
// them a single close leaves the control closed.
TEST_F(CommsTest, SecondOpenWithAnotherAddressChangesNothing) {
    OpenControl();
    EXPECT_EQ(OpenControlConnection("tcp://192.0.2.1:1", 40, 30000), 1);
    EXPECT_EQ(ControlConnection().Address(), "sim");
    CloseControlConnection();
    EXPECT_EQ(IsControlOpen(), 0);
}

// The limit is 251 characters including the final "!". At 252 the last semicolon in the first half
// is at index 121, which gives parts of 122 and 130 characters.
TEST_F(CommsTest, CommandsUpToTheLineLimitGoWholeLongerOnesSplitAtASemicolon) {
    OpenControl();
    struct Case {
        std::size_t length;
        std::size_t writes;
    };
    // 0 writes: as many as it takes, each within the limit.
    for (const Case c : {Case{251, 1}, Case{252, 2}, Case{600, 0}}) {
        CHP1100Comms link("PUMP");
        ScriptedUnit* unit = Script(link);
        // Each write uses up one entry, so a split command needs an answer for every part. At 600
        // characters at least three parts are needed.
        for (int i = 0; i < 4; ++i) unit->answerOnWrite.push_back({"RA 0000"});
        const std::string command = CommandOfLength(c.length);
        EXPECT_EQ(link.SendCommand(command), "RA 0000") << c.length;
        if (c.writes != 0) {
            ASSERT_EQ(unit->written.size(), c.writes) << c.length;
        }
        std::string joined;
        for (const std::string& line : unit->written) {
            EXPECT_LE(line.size(), 251u);
            EXPECT_EQ(line.back(), '!');
            // A split turns the semicolon at the cut into the "!" of the first part. Putting ";"
            // back in place of each "!" undoes that, and the very last one is then restored to
            // "!".
            joined += line.substr(0, line.size() - 1) + ";";
        }
        joined.back() = '!';
        EXPECT_EQ(joined, command) << "the pieces put back together give the command";
    }
}

// The only semicolon is at index 300 of 303 characters, far behind the middle, so there is no
// place to split. The line then goes out over the limit instead of being cut inside a keyword.
TEST_F(CommsTest, LongCommandWithoutASemicolonInItsFirstHalfIsSentWhole) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* unit = Script(link);
    unit->answerOnWrite.push_back({"RA 0000"});
    const std::string command = std::string(300, 'A') + ";B!";
    EXPECT_EQ(link.SendCommand(command), "RA 0000");
    ASSERT_EQ(unit->written.size(), 1u);
    EXPECT_EQ(unit->written[0], command);
}

// The cut is made at the last semicolon in the first half. Here the command has 19 characters with
// semicolons at 4 and 7, and 7 wins.
TEST_F(CommsTest, SplitDropsTheSemicolonAndEndsTheFirstPartWithBang) {
    std::string first;
    std::string rest;
    CHP1100Comms::SplitCommand("AAAA;BB;CCCCCCCCCC!", first, rest);
    EXPECT_EQ(first, "AAAA;BB!");
    EXPECT_EQ(rest, "CCCCCCCCCC!");
    CHP1100Comms::SplitCommand("ABCDEFGH!", first, rest);
    // A first part of just "!" means that no split point was found, and the rest is the whole
    // command. A caller has to check for this, or it would send an empty command and get no nearer
    // to the limit.
    EXPECT_EQ(first, "!");
    EXPECT_EQ(rest, "ABCDEFGH!");
}

TEST_F(CommsTest, StaleRepliesAreDrainedBeforeTheCommandIsWritten) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* unit = Script(link);
    // These are waiting before the command is written, unlike answerOnWrite, whose entries appear
    // only with a write. Without the drain, "OLD 1" would be returned as the answer.
    unit->replies = {"RA 0000 OLD 1", "RA 0000 OLD 2"};
    unit->answerOnWrite.push_back({"RA 0000 ACT:PUMP 1"});
    EXPECT_EQ(link.SendCommand("ACT:PUMP?!"), "RA 0000 ACT:PUMP 1");
    EXPECT_EQ(clock_.clock().SleptMs(), 400) << "two 200 ms waits around the read";
}

// A reply is matched by the keyword after its "RA" code, and only for a query. The match protects
// against an answer that arrives too late to be drained, after the new command has been written.
TEST_F(CommsTest, AQueryPassesOverRepliesThatEchoAnotherKeywordAndTakesTheRestAsTheyCome) {
    OpenControl();
    struct Case {
        const char* command;
        std::vector<std::string> waiting;  // the replies there after the write, oldest first
        const char* reply;
    };
    const Case cases[] = {
        // Late replies to other queries are passed over, as many as there are.
        {"ACT:FLOW?!", {"RA 0000 ACT:PUMP 0", "RA 0000 ACT:FLOW 1.000"}, "RA 0000 ACT:FLOW 1.000"},
        {"ACT:FLOW?", {"RA 0000 ACT:PUMP 0", "RA 0000 BSTAT RUN", "RA 0000 ACT:FLOW 1"}, "RA 0000 ACT:FLOW 1"},
        // Only the first keyword of the command counts, and the first one the reply echoes.
        {"ACT:FLOW?;ACT:PRES?!",
         {"RA 0000 ACT:PRES 12", "RA 0000 ACT:FLOW 1.000;ACT:PRES 12"},
         "RA 0000 ACT:FLOW 1.000;ACT:PRES 12"},
        // The module's refusals echo the command too.
        {"ACT:FLOW?!", {"RA 0002 ACT:FLOW?! SYNTAX"}, "RA 0002 ACT:FLOW?! SYNTAX"},
        {"ACT:FLOW?", {"RA 0001 ACT:FLOW? ERROR"}, "RA 0001 ACT:FLOW? ERROR"},
        // "*IDN" is answered as "IDN".
        {"*IDN?", {"RA 0000 IDN G1311A,pump"}, "RA 0000 IDN G1311A,pump"},
        // Replies without an echo, and every reply to a setting, are taken as they come.
        {"ACT:FLOW?", {"RA 0000", "RA 0000 ACT:FLOW 1"}, "RA 0000"},
        {"ACT:TEMP?", {"RA 0000 4.0"}, "RA 0000 4.0"},
        {"ACT:FLOW?", {"EE 2014,0,0"}, "EE 2014,0,0"},
        {"PUMP 1", {"RA 0000 ACT:PUMP 0", "RA 0000 PUMP 1"}, "RA 0000 ACT:PUMP 0"},
    };
    for (const Case& c : cases) {
        CHP1100Comms link("PUMP");
        ScriptedUnit* unit = Script(link);
        // The whole list is one entry, so all its replies arrive after the single write. Pushing
        // them one by one would spread them over several writes.
        unit->answerOnWrite.push_back(c.waiting);
        EXPECT_EQ(link.SendCommand(c.command), c.reply) << c.command;
        // One reply is kept per part sent. Those passed over leave no trace here, so a caller
        // checking the parts sees only the accepted answer.
        EXPECT_EQ(link.PartReplies(), std::vector<std::string>{c.reply}) << c.command;
        EXPECT_EQ(unit->written.size(), 1u) << "nothing is sent again";
    }
}

// Once a foreign reply has been seen, the query goes on waiting until the control's time-out. With
// no reply at all it gives up after 900 ms.
TEST_F(CommsTest, AQueryWhoseOwnReplyNeverComesGivesNoReplyAtTheTimeOut) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* unit = Script(link);
    unit->answerOnWrite.push_back({"RA 0000 ACT:PUMP 0"});
    EXPECT_EQ(link.SendCommand("ACT:FLOW?"), "") << "the late reply is not taken for this one";
    // The two 200 ms waits, then the control's time-out (30 s) polled at its pause time (40 ms).
    EXPECT_GE(clock_.clock().SleptMs(), 400 + 30000);
    // The deadline is noticed only at a poll, so the wait may overrun by up to one pause of 40 ms.
    EXPECT_LE(clock_.clock().SleptMs(), 400 + 30000 + 40);
}

// A simulated stack behind the address "sim", whose pump answers late when a fault is injected.
class LateReplies : public CommsTest {
protected:
    // The transport must be registered before the control opens, since opening "sim" is what calls
    // for it. The factory keeps a pointer to this fixture and each transport refers to the same
    // stack_, which is how a fault injected by a test reaches the link.
    void SetUp() override {
        CommsTest::SetUp();
        RegisterSimulatorTransport([this] { return std::make_unique<sim::InProcessTransport>(stack_); });
        OpenControl();
    }
    // The pump's next `replies` replies become visible delayMs after they are queued.
    void DelayPumpReplies(int replies, int delayMs) {
        // The plan applies to replies queued after this call, so it has to be injected before the
        // command. It is used up reply by reply: with 1, the first answer is late and the second
        // comes at once.
        sim::FaultPlan plan;
        plan.kind = sim::FaultKind::Delay;
        plan.times = replies;
        plan.delayMs = delayMs;
        stack_.InjectFault(stack_.IndexOf("G1311"), plan);
    }

    sim::Stack stack_;
};

// A delay of 1000 ms outlasts the 900 ms exchange, so the first answer turns up during a later
// command. The last query asks for ACT:PUMP again to show that the link is back in step.
TEST_F(LateReplies, AReplyThatCameAfterItsCommandGaveUpIsNotTakenForTheNextCommand) {
    DelayPumpReplies(1, 1000);
    CHP1100Comms link("PUMP");
    EXPECT_EQ(link.SendCommand("ACT:PUMP?"), "") << "the exchange gives up after 900 ms";
    EXPECT_THAT(link.SendCommand("ACT:FLOW?!"), ::testing::StartsWith("RA 0000 ACT:FLOW "));
    EXPECT_THAT(link.SendCommand("ACT:PUMP?"), ::testing::StartsWith("RA 0000 ACT:PUMP "));
}

// Both answers are late here. The stale one arrives first and is passed over, and having seen it
// the query waits beyond its usual 900 ms, long enough for its own answer at about 1000 ms.
TEST_F(LateReplies, AQueryWaitsForItsOwnReplyBehindALateOne) {
    DelayPumpReplies(2, 1000);
    CHP1100Comms link("PUMP");
    EXPECT_EQ(link.SendCommand("ACT:PUMP?"), "");
    // Taken after the first command has given up, so only the second exchange is measured.
    const std::int64_t sent = clock_.clock().NowMs();
    EXPECT_THAT(link.SendCommand("ACT:FLOW?"), ::testing::StartsWith("RA 0000 ACT:FLOW "));
    EXPECT_GE(clock_.clock().NowMs() - sent, 1000) << "its own reply, a second late as well";
    EXPECT_LT(clock_.clock().NowMs() - sent, 1100);
}

// The 900 ms are the two regular 200 ms waits plus the further 500 ms. The blocking read is made
// once and not repeated, so a silent module costs a bounded time.
TEST_F(CommsTest, EmptyReplyWaitsAFurther500msAndTriesOneBlockingRead) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* unit = Script(link);
    EXPECT_EQ(link.SendCommand("ACT:PUMP?!"), "");
    EXPECT_EQ(clock_.clock().SleptMs(), 900);
    EXPECT_EQ(unit->blockingReads, 1);
}

// A failed write raises nothing and does not shorten the exchange: the normal read is skipped, but
// the 400 and 500 ms still pass. Whatever the last blocking read finds is returned as the reply.
TEST_F(CommsTest, FailedWriteReadsNothingButStillWaits) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* unit = Script(link);
    unit->writeResult = 0;
    unit->answerOnWrite.push_back({"RA 0000 LATE"});
    EXPECT_EQ(link.SendCommand("PUMP 1!"), "RA 0000 LATE") << "found only by the blocking read after 500 ms";
    EXPECT_EQ(unit->blockingReads, 1);
    EXPECT_EQ(clock_.clock().SleptMs(), 900);
}

// No exception is raised, so to the caller this looks the same as a module that does not answer.
TEST_F(CommsTest, UnitThatWillNotOpenGivesAnEmptyReplyWithoutWriting) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* unit = Script(link);
    unit->openResult = 0;
    EXPECT_EQ(link.SendCommand("PUMP 1!"), "");
    EXPECT_TRUE(unit->written.empty());
}

TEST_F(CommsTest, LinkThatIsNotKeptOpenClosesTheUnitAfterEachExchange) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* unit = Script(link);
    // KeepOpen gives a reference to the link's own flag. It must be cleared before the exchange,
    // which looks at it when it is done.
    link.KeepOpen() = 0;
    unit->answerOnWrite.push_back({"RA 0000"});
    link.SendCommand("PUMP 1!");
    EXPECT_EQ(unit->closes, 1);
}

// The history is ordered newest first. With 21 events the oldest, "EV 1", drops off the back, and
// a read that finds nothing adds no empty line.
TEST_F(CommsTest, EventHistoryKeepsTheNewest20Lines) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* events = Script(link, "EV");
    for (int i = 1; i <= 21; ++i) events->replies.push_back("EV " + std::to_string(i));
    for (int i = 1; i <= 21; ++i) EXPECT_EQ(link.ReadEvent(), "EV " + std::to_string(i));
    ASSERT_EQ(link.EventHistory().size(), 20u);
    EXPECT_EQ(link.EventHistory().front(), "EV 21");
    EXPECT_EQ(link.EventHistory().back(), "EV 2");
    EXPECT_EQ(link.ReadEvent(), "") << "nothing waiting";
    EXPECT_EQ(link.EventHistory().size(), 20u);
}

TEST_F(CommsTest, ErrorEventIsTheNewestEELineOrEmpty) {
    OpenControl();
    CHP1100Comms link("PUMP");
    ScriptedUnit* events = Script(link, "EV");
    events->replies = {"ES 1", "ES 2"};
    link.ReadEvent();
    EXPECT_EQ(link.GetErrorEvent(), "") << "events were read, none of them an error";
    // The assignment throws away "ES 2", which was never read. The three reads below stop at "EE
    // 2015", so the history runs EE 2015, ES 3, EE 2014, ES 1 and the search from the front meets
    // 2015 first; "ES 4" is still waiting.
    events->replies = {"EE 2014,0,0,0", "ES 3", "EE 2015,0,0,0", "ES 4"};
    link.ReadEvent();
    link.ReadEvent();
    link.ReadEvent();
    EXPECT_EQ(link.GetErrorEvent(), "EE 2015,0,0,0");
}

TEST_F(CommsTest, DataBlockTextStopsAtItsFirstZeroByteAndNeverPastTheBuffer) {
    OpenControl();
    CHP1100Comms link("PDADETECTOR");
    ScriptedUnit* raw = Script(link, "RD");
    // The zero at index 6 ends the text, yet the bytes behind it are copied too, which the check
    // of buffer[7] shows. Binary data after the text therefore remains available to the caller.
    raw->block = {'R', 'D', ' ', 'R', 'U', 'N', 0, 7, 8};
    unsigned char buffer[16] = {};
    EXPECT_EQ(link.ReadDataBlock(buffer, sizeof buffer), "RD RUN");
    EXPECT_EQ(buffer[7], 7);
    // Eight bytes fill the buffer and leave no room for a terminator, so the text length has to be
    // bounded by the size passed in.
    raw->block.assign(8, 'X');
    unsigned char full[8];
    EXPECT_EQ(link.ReadDataBlock(full, sizeof full), std::string(8, 'X'));
    // The buffer still holds the X's of the read before. The empty result shows that the text
    // depends on the bytes received and not on old buffer contents.
    raw->block.clear();
    EXPECT_EQ(link.ReadDataBlock(full, sizeof full), "");
}

// The code is 0 here, against -1 for a control that is not open, so callers can tell the two
// apart. The failed link keeps an empty description and no units, although the stack does hold
// another module.
TEST_F(CommsTest, ModuleThatIsNotInTheStackRaisesItsNotRecognisedText) {
    UseModules({{"G1316A", "oven only"}});
    OpenControl();
    struct Case {
        const char* module;
        const char* text;
    };
    for (const Case c :
         {Case{"PUMP", "0:Pump module not recognised."}, Case{"AUTOSAMPLER", "0:Autosampler module not recognised."},
          Case{"UVDETECTOR", "0:UV detector module not recognised."},
          Case{"PDADETECTOR", "0:Photo diode array detector module not recognised."},
          Case{"COLUMN", "0:Unknown instrument :- COLUMN"}}) {
        CHP1100Comms link(c.module);
        EXPECT_EQ(CaughtText([&] { link.SendCommand("X?!"); }), c.text);
        EXPECT_TRUE(link.ModuleDescription().m_ProductNumber.empty());
        EXPECT_EQ(link.UnitsCreated(), 0);
    }
    CHP1100Comms oven("OVEN");
    EXPECT_EQ(CaughtText([&] { oven.CheckInitialised(); }), "no exception");
    EXPECT_EQ(oven.ModuleDescription().m_ProductNumber, "G1316A");
}

TEST_F(CommsTest, CreatingUnitsReplacesTheOldOnes) {
    OpenControl();
    CHP1100Comms link("OVEN");
    link.CheckInitialised();
    EXPECT_EQ(link.Units().GetCount(), 4);
    CCommunicationUnit* before = nullptr;
    ASSERT_TRUE(link.Units().Lookup("IN", before));
    // Closing also resets the created flag, so the next CheckInitialised builds the units again.
    // The table must still hold 4 entries and not 8, and the unit is looked up anew because the
    // earlier pointer belongs to the replaced set.
    link.CloseComms();
    EXPECT_EQ(link.UnitsCreated(), 0);
    OpenControl();
    link.CheckInitialised();
    CCommunicationUnit* after = nullptr;
    ASSERT_TRUE(link.Units().Lookup("IN", after));
    EXPECT_EQ(link.Units().GetCount(), 4);
    EXPECT_EQ(after->Setting(5), 255);
}

// Records the update view messages the editor views receive.
struct ViewMessages {
    // The registered handler holds a pointer to this object, so the object must stay where it was
    // built. Messages are recorded in order of arrival.
    explicit ViewMessages(const std::string& name) : name_(name) {
        RegisterEditorView(name, [this](UINT message, WPARAM w, LPARAM l) {
            received.push_back({message, w, l});
            return LRESULT{1};
        });
    }
    // Removes the handler before the object it points to is gone; a message sent later would
    // otherwise reach a dead recorder.
    ~ViewMessages() { UnregisterEditorView(name_); }
    struct Message {
        UINT id;
        WPARAM w;
        LPARAM l;
    };
    std::vector<Message> received;
    std::string name_;
};

// The message follows a change of the stored setting and not each search, so the second search
// finds the pump again but sends nothing. The value 1 in w marks this announcement; the gradient
// update carries 0.
TEST_F(CommsTest, CapillaryPumpIsRecordedAndAnnouncedOnce) {
    UseModules({{"G1376A", "capillary pump"}});
    OpenControl();
    ViewMessages lcView("HP1100 LC");
    CModuleDescription description;
    ASSERT_EQ(FindPumpModule(description), 1);
    EXPECT_EQ(GetCapillaryLC(), 1);
    ASSERT_EQ(lcView.received.size(), 1u);
    EXPECT_EQ(lcView.received[0].id, RegisterWindowMessage("Corvantis_HP1100_UpdateView"));
    EXPECT_EQ(lcView.received[0].w, 1u);
    ASSERT_EQ(FindPumpModule(description), 1);
    EXPECT_EQ(lcView.received.size(), 1u) << "the same module again sends nothing";
}

TEST_F(CommsTest, IdentifiedPumpStoresItsGradientTypeAndNotifiesTheView) {
    for (const auto& [product, gradient] :
         std::vector<std::pair<std::string, int>>{{"G1311A", 4}, {"G1312A", 2}, {"G1376A", 2}, {"G1310A", 1}}) {
        // Close, change the stack, open again: in this order each pass identifies the new module
        // instead of the one from the pass before.
        CloseControlConnection();
        UseModules({{product, ""}});
        OpenControl();
        ViewMessages lcView("HP1100 LC");
        CHP1100Comms link("PUMP");
        link.CheckInitialised();
        EXPECT_EQ(GetGradient(), gradient) << product;
        ASSERT_FALSE(lcView.received.empty());
        // Only the last message is checked, because a capillary pump such as G1376A can announce
        // itself with 1 before the gradient update sends 0.
        EXPECT_EQ(lcView.received.back().w, 0u);
    }
}

TEST_F(CommsTest, AutosamplerKindIsRecorded) {
    struct Case {
        const char* product;
        int tempControlled;
        int type;
    };
    for (const Case c : {Case{"G1313A", 0, 0}, Case{"G1329B", 1, 1}, Case{"G1327A", 1, 1}, Case{"G1367A", 1, 2},
                         Case{"G1389A", 1, 3}, Case{"G1377A", 1, 4}}) {
        CloseControlConnection();
        // The pump stands first, so the search has to go past a module that is not its own before
        // it finds the autosampler.
        UseModules({{"G1311A", ""}, {c.product, ""}});
        OpenControl();
        ViewMessages samplerView("HP1100 Autosampler");
        CModuleDescription description;
        ASSERT_EQ(FindAutosamplerModule(description), 1) << c.product;
        EXPECT_EQ(GetHasTempControlledAutosampler(), c.tempControlled) << c.product;
        EXPECT_EQ(GetHP1100AutosamplerType(), c.type) << c.product;
        EXPECT_EQ(samplerView.received.size(), 1u);
    }
}

// Runs all 5 searches against each of the 13 products, 65 checks in all, with exactly one hit per
// product. A new product code belongs in one list only.
TEST_F(CommsTest, EachSearchTakesItsOwnProductsAndNoOther) {
    struct Search {
        const char* name;
        int (*find)(CModuleDescription&);
        std::vector<const char*> products;
    };
    const std::vector<Search> searches = {
        {"pump", FindPumpModule, {"G1311A", "G1312A", "G1310A", "G1376A"}},
        {"autosampler", FindAutosamplerModule, {"G1313A", "G1329A", "G1327A", "G1389A", "G1367A", "G1377A"}},
        {"oven", FindOvenModule, {"G1316A"}},
        {"UV detector", FindUVDetectorModule, {"G1314A"}},
        {"diode array detector", FindPDADetectorModule, {"G1315B"}},
    };
    for (const Search& owner : searches) {
        for (const char* product : owner.products) {
            CloseControlConnection();
            UseModules({{product, ""}});
            OpenControl();
            for (const Search& search : searches) {
                CModuleDescription description;
                // Ownership is decided by address, so both loops must go over the same vector by
                // reference; a copy would never compare equal.
                EXPECT_EQ(search.find(description), &search == &owner ? 1 : 0) << search.name << " " << product;
            }
        }
    }
    // Product codes without a gradient type of their own, even an empty one, fall back to 1.
    for (const char* other : {"G1316A", "G131", "", "G9999A"}) EXPECT_EQ(PumpGradientType(other), 1) << other;
}

// The search reads each module into the caller's description as it goes. After a miss it still
// describes the last one, here G1316A, so only the return value says whether something was found.
TEST_F(CommsTest, SearchWithoutAMatchLeavesTheLastModuleRead) {
    UseModules({{"G1311A", "a"}, {"G1316A", "b"}});
    OpenControl();
    CModuleDescription description;
    EXPECT_EQ(FindUVDetectorModule(description), 0);
    EXPECT_EQ(description.m_ProductNumber, "G1316A");
}

}  // namespace
}  // namespace ri1100::testing
