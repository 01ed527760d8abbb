// The UV detector driver and the exported UV detector against scripted units: the exact lines they send,
// the settings they read and store, what they make of the replies, and the facade's fixed answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "comms/ModuleText.h"
#include "comms/testing/CommsTestSupport.h"
#include "detectors/HP1100UVDetector.h"
#include "detectors/RI1100VidevuvUVDetector.h"
#include "detectors/UVDetectorProtocol.h"
#include "host/Exceptions.h"
#include "host/Registry.h"
#include "host/method/Method.h"

namespace ri1100::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The two roots end differently: this one has no trailing backslash, so tests append "\\TimeOut",
// while kInstruments ends in one and takes "DETECTOR1\\Address" directly.
const std::string kCommunications = "Inlets\\InletKernel\\RI1100Videvuv\\Communications";
const std::string kInstruments = "Inlets\\InletKernel\\Instruments\\";

// A method with only the UV detector's section, and the line it makes.
const char* const kUVMethod = R"([uv_detector]
signal = 254
response_time = 250
attenuation = 1000.0
zero = 5
)";
// The line for kUVMethod: four commands split by semicolons and closed by "!". 254 and 5 go out as
// written, but 250 and 1000.0 do not appear as such (the line has 2 and 10), so a changed setting
// above needs its coded value here.
const char* const kUVMethodLine = "SIG1 254;PKWD 2;AAT1 10;AZE1 5!";

class UVDetectorDriverTest : public CommsTest {
protected:
    // A detector on the open control whose "IN" and "EV" units are scripted.
    void SetUp() override {
        // The order matters: the base fixture comes first, the control must be open before the
        // detector is built on it, and the units can be scripted only through the link of a
        // detector that exists.
        CommsTest::SetUp();
        OpenControl();
        detector_ = std::make_unique<CHP1100UVDetector>(0, 1);
        in_ = Script(detector_->Link(), "IN");
        events_ = Script(detector_->Link(), "EV");
    }
    // The module answers the next line with `reply` ("" for silence).
    void Answer(const std::string& reply) {
        // Silence is an empty list of replies, not a list holding one empty string, so a silent
        // module stays distinct from one that sends an empty reply.
        in_->answerOnWrite.push_back(reply.empty() ? std::vector<std::string>{} : std::vector{reply});
    }
    std::vector<std::string> BoxTexts() {
        std::vector<std::string> texts;
        for (const MessageBoxEvent& box : Operator().boxes) texts.push_back(box.text);
        return texts;
    }
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. A text that
    // fails to load is therefore reported with its error, but the test carries on with the method
    // as it stands.
    static HP1100Method Method(const std::string& text) {
        HP1100Method method;
        EXPECT_EQ(method.LoadFromString(text), 1) << method.LastError();
        return method;
    }

    std::unique_ptr<CHP1100UVDetector> detector_;
    // Both pointers come from Script() and are not deleted here; they serve to queue replies and
    // to inspect the lines written.
    ScriptedUnit* in_ = nullptr;
    ScriptedUnit* events_ = nullptr;
};

TEST_F(UVDetectorDriverTest, SettingsAreReadWithDefaultsAndWrittenBack) {
    auto text = [](const std::string& path) {
        std::string value = "<none>";
        ReadRegistryPath(path, value);
        return value;
    };
    auto number = [](const std::string& path) {
        int value = -1;
        ReadRegistryPath(path, value);
        return value;
    };
    // The fixture's detector found nothing stored.
    EXPECT_EQ(detector_->Address(), "hpib7,28");
    EXPECT_EQ(detector_->TimeOut(), 30000);
    EXPECT_EQ(detector_->PauseTime(), 40);
    // Nothing in this test has written these values yet, so finding them in the registry shows
    // that the constructor stores the defaults it fell back on.
    EXPECT_EQ(text(kCommunications + "\\UV Address"), "hpib7,28");
    EXPECT_EQ(number(kCommunications + "\\TimeOut"), 30000);
    EXPECT_EQ(number(kCommunications + "\\PauseTime"), 40);

    // These differ from the defaults 30000 and 40, so the checks in the loop can tell a stored
    // setting from a fallback.
    WriteRegistryPath(kCommunications + "\\TimeOut", 5000);
    WriteRegistryPath(kCommunications + "\\PauseTime", 10);
    // The stored "UV Address" is for the operator to read: the address comes from the instrument entry.
    WriteRegistryPath(kCommunications + "\\UV Address", "tcp://127.0.0.1:9");
    WriteRegistryPath(kInstruments + "DETECTOR2\\Address", "tcp://127.0.0.1:2");
    WriteRegistryPath(kInstruments + "DETECTOR23\\Address", "tcp://127.0.0.1:23");
    struct Case {
        int muxIndex;
        int detectorNumber;
        const char* address;
    };
    // A mux index above 0 is appended to the detector number, while 0 and -1 add nothing. Mux 3
    // with detector 2 reads DETECTOR23; mux 0 or -1 with detector 2 reads DETECTOR2. Mux 1 with
    // detector 2 and mux 0 with detector 1 have no entry here and fall back to the default
    // address.
    const Case cases[] = {
        {0, 2, "tcp://127.0.0.1:2"}, {-1, 2, "tcp://127.0.0.1:2"}, {3, 2, "tcp://127.0.0.1:23"},
        {1, 2, "hpib7,28"},          {0, 1, "hpib7,28"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mux " << c.muxIndex << ", detector " << c.detectorNumber);
        CHP1100UVDetector detector(c.muxIndex, c.detectorNumber);
        EXPECT_EQ(detector.Address(), c.address);
        // The constructor overwrites the stored value with the address it settled on, so the one
        // written by hand above is gone after the first row.
        EXPECT_EQ(text(kCommunications + "\\UV Address"), c.address);
        EXPECT_EQ(detector.TimeOut(), 5000);
        EXPECT_EQ(detector.PauseTime(), 10);
        EXPECT_EQ(detector.LampState(), 0);
    }
}

TEST_F(UVDetectorDriverTest, InitialiseFindsTheDetectorAndOpensTheControlOnlyWhenItHoldsThePCConnection) {
    EXPECT_EQ(detector_->InitialiseComms(), 1);
    EXPECT_EQ(detector_->Link().ModuleDescription().m_ProductNumber, "G1314A");

    // Without a UV detector: 0, and nothing for the operator.
    UnloadLibraryState();
    // A G1315B is a detector too, but it does not satisfy this driver, which found the G1314A
    // above.
    UseModules({{"G1311A", "pump"}, {"G1315B", "dad"}});
    OpenControl();
    CHP1100UVDetector missing(0, 1);
    EXPECT_EQ(missing.InitialiseComms(), 0);
    EXPECT_THAT(BoxTexts(), IsEmpty());

    // Holding the PC connection, the detector opens the control with its own address.
    UnloadLibraryState();
    UseModules({{"G1314A", "vwd"}});
    WriteRegistryPath(kInstruments + "PC Connection", "UVDETECTOR");
    WriteRegistryPath(kInstruments + "DETECTOR1\\Address", "sim");
    // OpenControl() is deliberately absent here: with "PC Connection" naming UVDETECTOR,
    // InitialiseComms has to open the control itself, as the IsControlOpen check confirms.
    CHP1100UVDetector holder(0, 1);
    EXPECT_EQ(holder.InitialiseComms(), 1);
    EXPECT_EQ(IsControlOpen(), 1);
    // Closed first, so that the next detector has to open the control with the new address instead
    // of finding it already open. The failure comes back as 0, not as an exception.
    CloseControlConnection();
    WriteRegistryPath(kInstruments + "DETECTOR1\\Address", "tcp://127.0.0.1:1");
    CHP1100UVDetector unreachable(0, 1);
    EXPECT_EQ(unreachable.InitialiseComms(), 0);
}

TEST_F(UVDetectorDriverTest, OnlyOneSwitchesTheLampOn) {
    struct Case {
        int state;
        const char* line;
        int lamp;
    };
    // The state is compared with exactly 1, so 7 and -1 switch off just as 0 does. The 7 follows a
    // lit lamp, which makes its row show a real change from 1 to 0.
    const Case cases[] = {{1, "LAMP 1", 1}, {0, "LAMP 0", 0}, {1, "LAMP 1", 1}, {7, "LAMP 0", 0}, {-1, "LAMP 0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        in_->written.clear();
        Answer("RA 0001");  // the reply is not looked at
        EXPECT_EQ(detector_->SwitchLamp(c.state), 1);
        EXPECT_THAT(in_->written, ElementsAre(c.line));
        EXPECT_EQ(detector_->LampState(), c.lamp);
    }
}

TEST_F(UVDetectorDriverTest, StatusFillsLampNotReadyAndError) {
    // The table takes its expected text from the same decoder the driver's result is compared
    // with, so the assertion below pins that text to known words first.
    const std::string uvLamp = ModuleNotReadyText("UVDETECTOR", 2048);
    ASSERT_THAT(uvLamp, HasSubstr("UV Lamp"));
    // Kept in a named string because the table stores its c_str(); a temporary would leave the
    // rows with a dangling pointer.
    const std::string errorEvent = "EE 7001,1200000000,0";
    struct Case {
        const char* name;
        const char* reply;
        const char* event;
        int notReadyBefore;
        const char* notReadyInfoBefore;
        int errorBefore;
        int lamp;
        int notReady;
        std::string notReadyInfo;
        int error;
        std::string errorInfo;
    };
    // The rows run in order on one detector and link, so the last one relies on the event queued
    // by the row before it. The status adds to what the record holds: an earlier error of 5
    // becomes 1 despite NO_ERROR, and an earlier not-ready text keeps its place, with the new one
    // after a line break. In these rows a reply without NO_ERROR, even a garbled one, sets the
    // error flag.
    const Case cases[] = {
        {"ready and lit", "RA 0000 ACT:LAMP 1;STAT PRERUN, READY, NO_ERROR;ACT:NRDY 0", "", 0, "", 0, 1, 0, "", 0, ""},
        {"error flag kept as 0 or 1", "RA 0000 ACT:LAMP 1;STAT READY, NO_ERROR;ACT:NRDY 0", "", 0, "", 5, 1, 0, "", 1,
         ""},
        {"lamp off, not ready", "RA 0000 ACT:LAMP 0;STAT PRERUN, NOT_READY, NO_ERROR;ACT:NRDY 2048", "", 0, "", 0, 0, 1,
         uvLamp, 0, ""},
        {"after another module's text", "RA 0000 ACT:LAMP 0;STAT NOT_READY, NO_ERROR;ACT:NRDY 2048", "", 1,
         "HP1100 PUMP :- Pressure", 0, 0, 1, "HP1100 PUMP :- Pressure\n" + uvLamp, 0, ""},
        {"an empty decoded text keeps the record's", "RA 0000 ACT:LAMP 1;STAT NOT_READY, NO_ERROR;ACT:NRDY 0", "", 1,
         "HP1100 PUMP :- Pressure", 0, 1, 1, "HP1100 PUMP :- Pressure", 0, ""},
        // Neither word: only the error flag; the not-ready word is not decoded. No error event yet.
        {"neither word", "RA 0000 ACT:LAMP 1;STAT RUN, ERROR;ACT:NRDY 2048", "", 0, "", 0, 1, 0, "", 1, ""},
        {"garbled", "\x7f#garbled", "", 0, "", 0, 1, 0, "", 1, ""},
        {"error with its event", "RA 0000 ACT:LAMP 1;STAT RUN, NOT_READY, ERROR;ACT:NRDY 2048", errorEvent.c_str(), 0,
         "", 0, 1, 1, uvLamp, 1, ModuleErrorText("UVDETECTOR", errorEvent)},
        // The newest error event among those the link still holds.
        {"error without a new event", "RA 0000 ACT:LAMP 1;STAT ERROR;ACT:NRDY 0", "", 0, "", 0, 1, 0, "", 1,
         ModuleErrorText("UVDETECTOR", errorEvent)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_->written.clear();
        Answer(c.reply);
        // Rows without an event queue nothing at all, rather than an empty event.
        if (*c.event != '\0') events_->replies.push_back(c.event);
        CInletSystemStatus status;
        // The getters return references, so the record can be seeded through them as if other
        // modules had reported before this one.
        status.GetNotReady() = c.notReadyBefore;
        status.SetNotReadyInfo(c.notReadyInfoBefore);
        status.GetError() = c.errorBefore;
        ASSERT_EQ(detector_->ReadStatus(status), 1);
        EXPECT_THAT(in_->written, ElementsAre(ri1100::detectors::kStatusQuery));
        EXPECT_EQ(status.GetLamp(), c.lamp);
        EXPECT_EQ(detector_->LampState(), c.lamp);
        EXPECT_EQ(status.GetNotReady(), c.notReady);
        EXPECT_EQ(status.GetNotReadyInfo(), c.notReadyInfo);
        EXPECT_EQ(status.GetError(), c.error);
        EXPECT_EQ(status.GetErrorInfo(), c.errorInfo);
    }
    // The driver keeps the raw event line; the decoded text goes into the status record.
    EXPECT_EQ(detector_->LastErrorText(), errorEvent);
    // Ties the decoded text to a known heading, since the table's expectations came from the same
    // function.
    EXPECT_THAT(ModuleErrorText("UVDETECTOR", errorEvent), HasSubstr("HP1100 UV Detector Error"));
}

TEST_F(UVDetectorDriverTest, SilentModuleLeavesRecordAndLampAsTheyWere) {
    Answer("RA 0000");
    ASSERT_EQ(detector_->SwitchLamp(0), 1);
    CInletSystemStatus status;
    status.GetNotReady() = 1;
    status.SetNotReadyInfo("HP1100 PUMP :- Pressure");
    // The copy is taken after seeding, so the comparison would catch both a cleared not-ready flag
    // and an altered text.
    const CInletSystemStatus before = status;
    Answer("");
    EXPECT_EQ(detector_->ReadStatus(status), 0);
    EXPECT_TRUE(status == before);
    EXPECT_EQ(status.GetLamp(), 0);
    EXPECT_EQ(detector_->LampState(), 0);
}

TEST_F(UVDetectorDriverTest, MethodDownloadIsOneLineThatMayBeRefused) {
    HP1100Method method = Method(kUVMethod);
    Answer("RA 0000");
    EXPECT_EQ(detector_->LoadMethod(method), 1);
    EXPECT_THAT(in_->written, ElementsAre(kUVMethodLine));
    EXPECT_THAT(BoxTexts(), IsEmpty());

    in_->written.clear();
    // A reply code other than 0000 counts as a refusal here, unlike in SwitchLamp, and the whole
    // reply is shown to the operator.
    Answer("RA 0013 AAT1");
    EXPECT_EQ(detector_->LoadMethod(method), 0);
    EXPECT_THAT(in_->written, ElementsAre(kUVMethodLine));
    EXPECT_THAT(BoxTexts(), ElementsAre("HP1100 UV Detector Communications.\n\nThe module refused the method "
                                        "download.\nReply: RA 0013 AAT1"));

    // No reply at all also gives 0, so the caller cannot tell silence from refusal by the result.
    Answer("");
    EXPECT_EQ(detector_->LoadMethod(method), 0);

    // A method without the detector's section leaves the detector as it is.
    in_->written.clear();
    HP1100Method other = Method(ValidMethodText());
    EXPECT_EQ(detector_->LoadMethod(other), 1);
    EXPECT_THAT(in_->written, IsEmpty());
}

TEST_F(UVDetectorDriverTest, CommunicationFailuresCarryTheDetectorHeadingAndChangeNothing) {
    const std::string expected = "HP1100 UV Detector Communications.\n\nFailed to initialize communications.\n";
    // The lamp is lit while the control is still open, so the final check can show that the failed
    // SwitchLamp(0) left the state at 1.
    Answer("RA 0000");
    ASSERT_EQ(detector_->SwitchLamp(1), 1);
    CloseControlConnection();
    HP1100Method method = Method(kUVMethod);
    CInletSystemStatus status;
    status.GetNotReady() = 1;
    const CInletSystemStatus before = status;
    // The lambdas capture by reference, so a change made to the status before the exception would
    // show in the comparison after the loop.
    const std::function<void()> calls[] = {
        [&] { detector_->ReadStatus(status); },
        [&] { detector_->SwitchLamp(0); },
        [&] { detector_->LoadMethod(method); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (CCommunicationsException* e) {
            // The exception is thrown as a pointer, so whoever catches it must delete it; the
            // unique_ptr does so even if a check fails.
            std::unique_ptr<CCommunicationsException> owned(e);
            EXPECT_EQ(e->GetErrorMessage(), expected);
        }
    }
    // Each failing call shows its own box with the same text the exception carries, hence three.
    EXPECT_THAT(BoxTexts(), ElementsAre(expected, expected, expected));
    EXPECT_TRUE(status == before);
    EXPECT_EQ(detector_->LampState(), 1);
}

// --- The exported UV detector --------------------------------------------------------------------------------

class UVDetectorFacadeTest : public CommsTest {
protected:
    void SetUp() override {
        CommsTest::SetUp();
        OpenControl();
        uv_ = std::make_unique<CRI1100VidevuvUVDetector>(0, 1);
        // Done before the units are scripted, so the lines exchanged here are not in in_->written,
        // which the tests expect to hold just their own.
        ASSERT_EQ(uv_->InitialiseComms(), 1);
        in_ = Script(uv_->Driver()->Link(), "IN");
        Script(uv_->Driver()->Link(), "EV");
        method_ = WriteMethod("uv", kUVMethod);
    }
    std::string WriteMethod(const std::string& name, const std::string& text) {
        // The file gets the extension but the returned path does not: callers pass the bare name
        // and the facade finds the file. The temporary stream closes at the end of this statement,
        // so the file is complete before it is read.
        std::ofstream(data_.File(name + ".HP1100.toml")) << text;
        return data_.File(name);
    }

    ScopedDataDirectory data_{"uv-facade"};
    std::unique_ptr<CRI1100VidevuvUVDetector> uv_;
    ScriptedUnit* in_ = nullptr;
    std::string method_;
};

// A UV detector whose driver could not be made.
struct UVDetectorWithoutDriver : CRI1100VidevuvUVDetector {
    // The null third argument stands for the missing driver; the facade must still answer each
    // call.
    UVDetectorWithoutDriver() : CRI1100VidevuvUVDetector(0, 1, nullptr) {}
};

TEST_F(UVDetectorFacadeTest, FixedAnswersWithAndWithoutADriver) {
    using Call = std::function<int(CRI1100VidevuvUVDetector&)>;
    // Captured by reference by the NotReady and Error rows, which answer 1 without writing to it.
    std::string text = "untouched";
    CGenericExpRecord record;
    struct Row {
        const char* operation;
        Call call;
        std::optional<int> withDriver;  // nullopt: exchanges with the module, tested elsewhere
        int withoutDriver;
    };
    // Without a driver the answers are not uniformly failures: SwitchLamp gives 1, while
    // InitialiseComms, ReadStatus and LoadMethod give 0. WriteExpRecord works either way, since it
    // needs the method file and not the module.
    const Row rows[] = {
        {"InitialiseComms", [](auto& d) { return d.InitialiseComms(); }, std::nullopt, 0},
        {"Initialise", [](auto& d) { return d.Initialise(); }, 1, 1},
        {"ReadStatus",
         [](auto& d) {
             CInletSystemStatus status;
             return d.ReadStatus(status);
         },
         std::nullopt, 0},
        {"SwitchLamp", [](auto& d) { return d.SwitchLamp(SwitchOn); }, std::nullopt, 1},
        {"LoadMethod", [&](auto& d) { return d.LoadMethod(method_); }, std::nullopt, 0},
        {"LoadMethod with overlay", [&](auto& d) { return d.LoadMethod(method_, "ignored"); }, std::nullopt, 0},
        {"LampOn", [](auto& d) { return d.LampOn(); }, 0, 0},
        {"StartMethod()", [](auto& d) { return d.StartMethod(); }, 0, 0},
        {"StartMethod(name)", [&](auto& d) { return d.StartMethod(method_); }, 0, 0},
        {"StopMethod", [](auto& d) { return d.StopMethod(); }, 0, 0},
        {"FinishMethod", [](auto& d) { return d.FinishMethod(); }, 0, 0},
        {"MethodRunning", [](auto& d) { return d.MethodRunning(); }, 0, 0},
        {"PostRunning", [](auto& d) { return d.PostRunning(); }, 0, 0},
        {"NotReady", [&](auto& d) { return d.NotReady(text); }, 1, 1},
        {"Error", [&](auto& d) { return d.Error(text); }, 1, 1},
        {"Balance", [](auto& d) { return d.Balance(); }, 0, 0},
        {"InitialiseNewDataAcquisition", [](auto& d) { return d.InitialiseNewDataAcquisition("raw", ""); }, 0, 0},
        {"WriteExpRecord", [&](auto& d) { return d.WriteExpRecord(&record, method_); }, 1, 1},
        {"CloseDownComms", [](auto& d) { return d.CloseDownComms(); }, std::nullopt, 0},
    };
    UVDetectorWithoutDriver without;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.operation);
        EXPECT_EQ(row.call(without), row.withoutDriver);
        // This tests whether an answer is present, not its value, so an expected 0 is still
        // checked. Skipped rows are not run on the real detector, which keeps its lamp at 0 for
        // LampOn and its written lines empty.
        if (row.withDriver) {
            EXPECT_EQ(row.call(*uv_), *row.withDriver);
        }
    }
    EXPECT_THAT(in_->written, IsEmpty());
    EXPECT_EQ(text, "untouched");
}

TEST_F(UVDetectorFacadeTest, LoadMethodDownloadsUnderTheProgressDisplay) {
    in_->answerOnWrite.push_back({"RA 0000"});
    EXPECT_EQ(uv_->LoadMethod(method_), 1);
    EXPECT_THAT(in_->written, ElementsAre(kUVMethodLine));
    EXPECT_THAT(Operator().progressTitles, ElementsAre("UV Parameters     "));
    // Asserted before the first element is read, since indexing an empty list would be undefined.
    ASSERT_EQ(Operator().progressUpdates.size(), 1u);
    EXPECT_EQ(Operator().progressUpdates[0].percent, 100);
    EXPECT_EQ(Operator().progressUpdates[0].text, "UV Detector");
    EXPECT_EQ(Operator().progressCloses, 1);

    // Refused: 0, the progress display closed all the same.
    in_->answerOnWrite.push_back({"RA 0013"});
    EXPECT_EQ(uv_->LoadMethod(method_), 0);
    EXPECT_EQ(Operator().progressCloses, 2);

    // A method that cannot be read sends nothing and opens no display.
    in_->written.clear();
    // The quoted signal is a string where a number is expected, so the file exists but does not
    // load; the absent file covers the other way to fail.
    const std::string broken = WriteMethod("broken", "[uv_detector]\nsignal = \"254\"\n");
    EXPECT_EQ(uv_->LoadMethod(broken), 0);
    EXPECT_EQ(uv_->LoadMethod(data_.File("absent")), 0);
    EXPECT_THAT(in_->written, IsEmpty());
    // The two titles come from the accepted and the refused download, so the two unreadable
    // methods added none.
    EXPECT_EQ(Operator().progressTitles.size(), 2u);
}

TEST_F(UVDetectorFacadeTest, LampAndStatusGoThroughTheDriver) {
    in_->answerOnWrite.push_back({"RA 0000"});
    EXPECT_EQ(uv_->SwitchLamp(SwitchOn), 1);
    // LampOn reports the driver's remembered state and sends nothing: it turns 1 after the switch
    // and 0 once a status reply says LAMP 0, with two lines written in all.
    EXPECT_EQ(uv_->LampOn(), 1);
    in_->answerOnWrite.push_back({"RA 0000 ACT:LAMP 0;STAT READY, NO_ERROR;ACT:NRDY 0"});
    CInletSystemStatus status;
    EXPECT_EQ(uv_->ReadStatus(status), 1);
    EXPECT_EQ(uv_->LampOn(), 0);
    EXPECT_THAT(in_->written, ElementsAre("LAMP 1", ri1100::detectors::kStatusQuery));
}

TEST_F(UVDetectorFacadeTest, ExperimentRecordHoldsTheDetectorSection) {
    HP1100Method method;
    ASSERT_EQ(method.LoadFromString(kUVMethod), 1);
    CGenericExpRecord expected;
    method.Print(&expected, "UVDETECTOR");
    // Rules out a match between two empty texts in the comparisons below.
    ASSERT_THAT(expected.Text(), HasSubstr("254"));

    CGenericExpRecord twoArguments;
    EXPECT_EQ(uv_->WriteExpRecord(&twoArguments, method_), 1);
    EXPECT_EQ(twoArguments.Text(), expected.Text());
    CGenericExpRecord fourArguments;
    // Neither the run text nor the run type changes the record: both overloads must print the same
    // section.
    std::string runText = "ignored";
    EXPECT_EQ(uv_->WriteExpRecord(&fourArguments, method_, runText, RunTypeBlank), 1);
    EXPECT_EQ(fourArguments.Text(), expected.Text());
    EXPECT_EQ(uv_->WriteExpRecord(nullptr, method_), 0);
    CGenericExpRecord unread;
    // An unreadable method gives 0 and leaves the record empty, with no partial section in it.
    EXPECT_EQ(uv_->WriteExpRecord(&unread, data_.File("absent")), 0);
    EXPECT_EQ(unread.Text(), "");
    EXPECT_THAT(in_->written, IsEmpty());
}

}  // namespace
}  // namespace ri1100::testing
