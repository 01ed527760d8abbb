// The diode array detector driver and the exported diode array detector against scripted units: the
// exact lines they send, the settings they read and store, what they make of the replies, and the
// spectra they write through the raw data manager into real files, read back with the raw file reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comms/ModuleText.h"
#include "comms/testing/CommsTestSupport.h"
#include "detectors/DadProtocol.h"
#include "detectors/HP1100DAD.h"
#include "detectors/RI1100VidevuvPDADetector.h"
#include "detectors/tests/DadTestRecords.h"
#include "host/Exceptions.h"
#include "host/Registry.h"
#include "host/SharedStatus.h"
#include "host/method/Method.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"

namespace ri1100::testing {
namespace {

namespace dad = ri1100::detectors::dad;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kRoot = "Inlets\\InletKernel\\RI1100Videvuv";
const std::string kCommunications = kRoot + "\\Communications";
const std::string kAcquisition = kRoot + "\\PDA Data Acquisition";
// A module's name and "\\Address" are appended to this, so it ends with a separator where the
// other paths do not.
const std::string kInstruments = "Inlets\\InletKernel\\Instruments\\";
// Stands before the driver's message texts; the tests compare whole texts, so the line breaks
// count.
const std::string kHeading = "HP1100 PDA Detector Communications.\n\n";

// The raw data unit: hands out one queued record per read, and may move the virtual clock on by a
// fixed time with every read.
class RecordUnit : public ScriptedUnit {
public:
    // The clock moves before the queue is looked at, so a read that finds nothing takes time too.
    unsigned ReadNoWait(unsigned char* buffer, int size) override {
        ++blockReads;
        if (clock != nullptr) clock->Advance(msPerRead);
        if (records.empty()) return 0;
        const RawBlock record = std::move(records.front());
        records.pop_front();
        // A record longer than the buffer is cut, and its rest is lost because the record has
        // already left the queue.
        const auto n = std::min(record.size(), static_cast<std::size_t>(size));
        std::copy_n(record.begin(), n, buffer);
        return static_cast<unsigned>(n);
    }
    void Queue(std::initializer_list<RawBlock> blocks) { records.insert(records.end(), blocks); }

    std::deque<RawBlock> records;
    // Counts reads that returned nothing as well, so a test can tell "not read" from "read and
    // found empty".
    int blockReads = 0;
    // Null leaves the time alone; msPerRead has an effect only together with a clock.
    VirtualClock* clock = nullptr;
    int msPerRead = 0;
};

// The diode array section of a method file; every key is required.
struct PdaKeys {
    // With these defaults the download is two lines, "AT:PREP:DEL" and the "WLRG 190,600,2.0;..."
    // settings line. The decimal values are strings so that they reach the file exactly as written
    // here.
    int start = 190;
    int end = 600;
    const char* interval = "2.0";
    bool storeSpectra = true;
    const char* peakWidth = "0.1";
    bool stopTimeAsPump = false;
    const char* stopTime = "5.0";
    bool preRunBalance = false;
    bool postRunBalance = false;
    bool spectrumAcquisition = true;
};

// Builds the section as TOML text. The decimal values are written without quotes, so the reader
// sees numbers; a quoted number makes the method unreadable, which the facade's download test
// relies on.
std::string PdaSection(const PdaKeys& keys) {
    auto flag = [](bool on) { return on ? "true" : "false"; };
    return std::string("[pda_detector]\n") + "start_wavelength = " + std::to_string(keys.start) + "\n" +
           "end_wavelength = " + std::to_string(keys.end) + "\n" + "interval = " + keys.interval + "\n" +
           "store_spectra = " + flag(keys.storeSpectra) + "\n" + "peak_width = " + keys.peakWidth + "\n" +
           "stop_time_as_pump = " + flag(keys.stopTimeAsPump) + "\n" + "stop_time = " + keys.stopTime + "\n" +
           "prerun_balance = " + flag(keys.preRunBalance) + "\n" + "postrun_balance = " + flag(keys.postRunBalance) +
           "\n" + "spectrum_acquisition = " + flag(keys.spectrumAcquisition) + "\n";
}

HP1100Method Method(const std::string& text) {
    // A text that does not load marks the test as failed but still returns the method, so later
    // failures in the same test may only follow from this one.
    HP1100Method method;
    EXPECT_EQ(method.LoadFromString(text), 1) << method.LastError();
    return method;
}

// 206 points from 190 nm in 2 nm steps (to 600 nm), raw intensities 0, 1000, 2000 ...
RawBlock Spectrum(int timeMs, std::vector<std::int32_t> raw = Ramp(206)) {
    // Wavelengths are in thousandths of a nanometre: 190000 is 190 nm and 2000 is a 2 nm step.
    // Without a claimed point count the record claims what it carries.
    return SpectrumRecord({timeMs, 190000, 2000, std::move(raw), std::nullopt});
}
// These two records frame a run in the raw data stream. They carry no spectrum and are not counted
// as scans.
const RawBlock kRunStart = TextRecord("RD RUN;");
const RawBlock kRunEnd = TextRecord("RD OFF;");

// What the status query is answered with: a module in `state` that holds raw data to read.
std::string StatusReply(const std::string& state, int rawState = 0) {
    // The lamp is always on and the not-ready word 0 here; tests that need other values write the
    // reply out in full.
    return "RA 0000 RAWD:STAT " + std::to_string(rawState) + ";ACT:LAMP 1;STAT " + state + ";ACT:NRDY 0";
}

class DadTest : public CommsTest {
protected:
    void SetUp() override {
        CommsTest::SetUp();
        // The control connection has to be open before the detectors exchange lines with the
        // module, and the published run state is cleared so that the run number watch finds none.
        OpenControl();
        QvStatusClear();
        // The wavelength window is shared by all detectors, so what an earlier test left in it has
        // to go.
        DadWavelengthWindow() = {};
        detector_ = std::make_unique<CHP1100DAD>(0, 1);
        ScriptUnits(detector_->Link());
    }
    void TearDown() override {
        // The detector goes first because its end queues a last close on the manager. The wait
        // then lets that close reach the file before the base class and the data directory are
        // taken down.
        detector_.reset();
        if (manager_) manager_->WaitForFlush(-1);
        CommsTest::TearDown();
    }
    // Puts scripted units in place of the link's own. The three pointers follow the link scripted
    // last, so after a second call Answer and the written lines belong to that link's detector and
    // no longer to the earlier one.
    void ScriptUnits(CHP1100Comms& link) {
        in_ = Script(link, "IN");
        events_ = Script(link, "EV");
        rd_ = new RecordUnit;
        link.Units().SetAt("RD", rd_);
    }
    // The module answers the next line with `reply` ("" for silence).
    void Answer(const std::string& reply) {
        // Each call prepares the answer to one line, and answers are used up in order, so a test
        // queues them before the call that sends the lines. An empty list stands for a module that
        // says nothing.
        in_->answerOnWrite.push_back(reply.empty() ? std::vector<std::string>{} : std::vector{reply});
    }
    // A status read whose reply says `state`; the module holds raw data when rawState is 3, 4 or 5.
    CInletSystemStatus Status(const std::string& state, int rawState = 0) {
        // Prepares exactly the one answer a status read uses, then reads into a fresh record, so
        // nothing from an earlier read can show in the result. It reads through detector_,
        // whichever link was scripted last.
        Answer(StatusReply(state, rawState));
        CInletSystemStatus status;
        EXPECT_EQ(detector_->ReadStatus(status), 1);
        return status;
    }
    std::vector<std::string> BoxTexts() {
        // Texts come in the order the boxes were shown and cover the whole test so far, not just
        // the last call.
        std::vector<std::string> texts;
        for (const MessageBoxEvent& box : Operator().boxes) texts.push_back(box.text);
        return texts;
    }
    CInletRawDataManager& Manager() {
        // Made on first use, so tests that write no files run without a manager and TearDown has
        // nothing to wait for.
        if (!manager_) manager_ = std::make_unique<CInletRawDataManager>();
        return *manager_;
    }
    // The detector with a manager and the file `name` open in the data directory, for a window of 200 to
    // 400 nm.
    std::string OpenFile(const std::string& name) {
        // The manager has to be set before the open: without one the open also returns 1 but
        // creates no file.
        detector_->SetRawDataManager(&Manager());
        DadWavelengthWindow() = {200, 400, 2.0f};
        const std::string path = data_.File(name);
        EXPECT_EQ(detector_->OpenAcquisitionFile(path, 200, 400), 1);
        return path;
    }
    // Finishes the file and reads back its spectra.
    std::vector<RawScan> CloseAndRead(const std::string& path, RawFileSummary* summary = nullptr) {
        // The reset only queues the close. Reading before the wait has ended could meet a file
        // that is still being written.
        detector_->ResetAcquisition();
        EXPECT_EQ(Manager().WaitForFlush(-1), 1);
        std::vector<RawScan> scans;
        // Scans are collected in file order, so tests can check them by index. An incomplete file
        // is reported with the reader's own error text.
        const RawFileSummary read = ReadRawFile(path, [&](const RawScan& scan) { scans.push_back(scan); });
        EXPECT_TRUE(read.Complete()) << read.error;
        if (summary != nullptr) *summary = read;
        return scans;
    }

    // Destroyed in reverse order: the detector before the manager it queues its last close on, the files
    // last.
    ScopedDataDirectory data_{"dad-driver"};
    std::unique_ptr<CInletRawDataManager> manager_;
    std::unique_ptr<CHP1100DAD> detector_;
    // Plain pointers into the units of the link scripted last. They are not valid once that
    // detector is gone, so a test that replaces the detector must script its units again.
    ScriptedUnit* in_ = nullptr;
    ScriptedUnit* events_ = nullptr;
    RecordUnit* rd_ = nullptr;
};

// --- Settings and communications ---------------------------------------------------------------------------

TEST_F(DadTest, SettingsAreCorrectedAndStoredAsUsed) {
    auto stored = [](const std::string& path) {
        // A value no setting can have, so a setting missing from the registry cannot pass for a
        // stored one.
        int value = -12345;
        ReadRegistryPath(path, value);
        return value;
    };
    struct Values {
        int magnify;
        int offset;
        int negativeIntensities;
        int rawBufferSize;
    };
    struct Case {
        const char* name;
        // Without values the registry is left as it is for that case.
        std::optional<Values> stored;
        Values used;
    };
    // A value outside its range is replaced by the default, not moved to the nearest limit: an
    // offset of 20000 becomes 0, not 10000, and a magnify of 10001 becomes 1000. The last two rows
    // show that the limits themselves, such as magnify 1 and 10000, are kept.
    const Case cases[] = {
        {"nothing stored: the defaults", std::nullopt, {1000, 0, 1, 5}},
        {"out of range", Values{0, 20000, 5, 0}, {1000, 0, 1, 5}},
        {"out of range the other way", Values{10001, -1, -1, -7}, {1000, 0, 1, 5}},
        {"the limits are kept", Values{1, 10000, 0, 1}, {1, 10000, 0, 1}},
        {"and the other limits", Values{10000, 0, 1, 100}, {10000, 0, 1, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) {
            WriteRegistryPath(kAcquisition + "\\Magnify", c.stored->magnify);
            WriteRegistryPath(kAcquisition + "\\Offset", c.stored->offset);
            WriteRegistryPath(kAcquisition + "\\Negative Intensities", c.stored->negativeIntensities);
            WriteRegistryPath(kAcquisition + "\\Raw Buffer Size", c.stored->rawBufferSize);
        }
        // The constructor alone reads, corrects and stores the settings; no other call comes
        // before the checks.
        CHP1100DAD detector(0, 1);
        EXPECT_EQ(detector.Magnify(), c.used.magnify);
        EXPECT_EQ(detector.Offset(), c.used.offset);
        EXPECT_EQ(detector.NegativeIntensities(), c.used.negativeIntensities);
        EXPECT_EQ(detector.RawBufferSize(), c.used.rawBufferSize);
        // The corrected value is written back, so the registry shows what the detector really
        // uses.
        EXPECT_EQ(stored(kAcquisition + "\\Magnify"), c.used.magnify);
        EXPECT_EQ(stored(kAcquisition + "\\Offset"), c.used.offset);
        EXPECT_EQ(stored(kAcquisition + "\\Negative Intensities"), c.used.negativeIntensities);
        EXPECT_EQ(stored(kAcquisition + "\\Raw Buffer Size"), c.used.rawBufferSize);
        // The buffer size is also handed to the shared file and scan handles, which the
        // construction of each new detector therefore changes.
        EXPECT_EQ(DadFileHandle().m_BufferSize, c.used.rawBufferSize);
        EXPECT_EQ(DadScanHandle().m_BufferSize, c.used.rawBufferSize);
    }

    // The rest of the defaults, stored by the fixture's detector; then values read as they are.
    EXPECT_EQ(detector_->DataReadTime(), 20000);
    // The defaults of the two communication times, which lie under a different registry key from
    // the data read time.
    EXPECT_EQ(detector_->TimeOut(), 30000);
    EXPECT_EQ(detector_->PauseTime(), 40);
    EXPECT_EQ(detector_->Address(), "hpib7,26");
    std::string address;
    ReadRegistryPath(kCommunications + "\\PDA Address", address);
    EXPECT_EQ(address, "hpib7,26");
    EXPECT_EQ(stored(kAcquisition + "\\Data Read Time"), 20000);
    WriteRegistryPath(kAcquisition + "\\Data Read Time", 500);
    WriteRegistryPath(kCommunications + "\\TimeOut", 5000);
    WriteRegistryPath(kCommunications + "\\PauseTime", 10);
    // The instrument name is the detector number, followed by the multiplexer index when that is
    // not 0: detector 2 on index 0 is DETECTOR2, on index 3 it is DETECTOR23.
    WriteRegistryPath(kInstruments + "DETECTOR2\\Address", "tcp://127.0.0.1:2");
    WriteRegistryPath(kInstruments + "DETECTOR23\\Address", "tcp://127.0.0.1:23");
    EXPECT_EQ(CHP1100DAD(0, 2).Address(), "tcp://127.0.0.1:2");
    CHP1100DAD multiplexed(3, 2);
    EXPECT_EQ(multiplexed.Address(), "tcp://127.0.0.1:23");
    EXPECT_EQ(multiplexed.DataReadTime(), 500);
    EXPECT_EQ(multiplexed.TimeOut(), 5000);
    EXPECT_EQ(multiplexed.PauseTime(), 10);
    // The address in use is stored under one common name, so the detector made last decides what
    // is found there.
    ReadRegistryPath(kCommunications + "\\PDA Address", address);
    EXPECT_EQ(address, "tcp://127.0.0.1:23");
}

TEST_F(DadTest, InitialiseCommsFindsTheDiodeArrayDetector) {
    // The fixture's modules include a G1315B, which the driver has to pick out by its product
    // number.
    EXPECT_EQ(detector_->InitialiseComms(), 1);
    EXPECT_EQ(detector_->Link().ModuleDescription().m_ProductNumber, "G1315B");

    // The library state is dropped before the modules change, and the control connection is opened
    // anew, so that the search below sees the new set without a diode array detector.
    UnloadLibraryState();
    UseModules({{"G1311A", "pump"}, {"G1314A", "vwd"}});
    OpenControl();
    CHP1100DAD missing(0, 1);
    // A detector that is not found is told by the return value alone; no message box appears.
    EXPECT_EQ(missing.InitialiseComms(), 0);
    EXPECT_THAT(BoxTexts(), IsEmpty());
}

TEST_F(DadTest, LampAndInitialiseLines) {
    EXPECT_EQ(detector_->Initialise(), 1);
    EXPECT_EQ(detector_->SwitchLamp(1), 1);
    EXPECT_EQ(detector_->SwitchLamp(0), 1);
    // A state other than 1 switches the lamp off, so 7 sends "LAMP 0".
    EXPECT_EQ(detector_->SwitchLamp(7), 1);
    EXPECT_THAT(in_->written, ElementsAre("RAWD:RSET", "LAMP 1", "LAMP 0", "LAMP 0"));
    // Only a status read tells the lamp state.
    EXPECT_EQ(detector_->LampState(), 0);
    // The reply carries "ACT:LAMP 1". Until here the state stayed 0 although "LAMP 1" had been
    // sent.
    Status("READY, NO_ERROR");
    EXPECT_EQ(detector_->LampState(), 1);
}

// --- Method download ---------------------------------------------------------------------------------------

TEST_F(DadTest, MethodDownloadSendsTheLinesInOrderAndKeepsTheWindow) {
    // The two methods differ in each setting that shapes the lines: one balances after the run
    // with its own stop time, the other before the run with the pump's stop time.
    PdaKeys postBalance;
    postBalance.postRunBalance = true;
    PdaKeys asPump;
    asPump.stopTimeAsPump = true;
    asPump.start = 200;
    asPump.end = 400;
    asPump.interval = "4.0";
    asPump.storeSpectra = false;
    asPump.peakWidth = "1.0";
    asPump.preRunBalance = true;
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::string> lines;
        dad::WavelengthWindow window;
    };
    // In the first case the balance is set for 5.00 minutes and the run stops at 5.01, just after
    // it. In the second the section's own stop time of 5.0 is not used: STPT is 10.00. The pre-run
    // balance is a "PREP" of its own and comes after the settings line.
    const Case cases[] = {
        {"post-run balance at the stop time",
         PdaSection(postBalance),
         {"AT:PREP:DEL", "AT:PREP 5.00,0", "WLRG 190,600,2.0;RAWF 0,271;RAWS 0;STPT 5.01;POST 0.00;PKWD 3;MEMO 0!"},
         {190, 600, 2.0f}},
        // The pump's stop time is 10 minutes.
        {"stop time as the pump's, pre-run balance",
         ValidMethodText() + PdaSection(asPump),
         {"AT:PREP:DEL", "WLRG 200,400,4.0;RAWF 0,271;RAWS 0;STPT 10.00;POST 0.00;PKWD 7;MEMO 7!", "PREP"},
         {200, 400, 4.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_->written.clear();
        // Values neither method has, so a window the download failed to set would show.
        DadWavelengthWindow() = {1, 2, 3.0f};
        HP1100Method method = Method(c.method);
        // One accepted answer for each expected line, since the download waits for a reply to a
        // line before it sends the next.
        for (std::size_t line = 0; line < c.lines.size(); ++line) Answer("RA 0000");
        EXPECT_EQ(detector_->LoadMethod(method), 1);
        // Compares the whole list, so an extra line, a missing one or a changed order fails.
        EXPECT_EQ(in_->written, c.lines);
        EXPECT_EQ(DadWavelengthWindow().startNm, c.window.startNm);
        EXPECT_EQ(DadWavelengthWindow().endNm, c.window.endNm);
        EXPECT_EQ(DadWavelengthWindow().intervalNm, c.window.intervalNm);
    }
    EXPECT_THAT(BoxTexts(), IsEmpty());
}

TEST_F(DadTest, MethodDownloadStopsAtALineTheModuleRefuses) {
    // With both balances on, the download has four lines: the deletion, the timed balance, the
    // settings and "PREP". The third is the one refused.
    PdaKeys keys;
    keys.postRunBalance = true;
    keys.preRunBalance = true;
    HP1100Method method = Method(PdaSection(keys));
    Answer("RA 0000");
    Answer("RA 0000");
    Answer("RA 0013 WLRG");
    EXPECT_EQ(detector_->LoadMethod(method), 0);
    ASSERT_EQ(in_->written.size(), 3u);  // "PREP" is not sent
    // The operator sees the module's reply as it came, under the detector's heading.
    EXPECT_THAT(BoxTexts(), ElementsAre(kHeading + "The module refused the method download.\nReply: RA 0013 WLRG"));

    in_->written.clear();
    Answer("");  // not answered
    // Silence ends the download at once, like a refusal: the remaining lines are not sent and the
    // result is 0.
    EXPECT_EQ(detector_->LoadMethod(method), 0);
    EXPECT_THAT(in_->written, ElementsAre("AT:PREP:DEL"));

    // A method without the detector's section leaves the detector and the window as they are.
    in_->written.clear();
    DadWavelengthWindow() = {300, 310, 1.0f};
    HP1100Method other = Method(ValidMethodText());
    // A missing section counts as success, because a method need not use this detector.
    EXPECT_EQ(detector_->LoadMethod(other), 1);
    EXPECT_THAT(in_->written, IsEmpty());
    EXPECT_EQ(DadWavelengthWindow().startNm, 300);
}

// --- Status ------------------------------------------------------------------------------------------------

TEST_F(DadTest, StatusFollowsTheRunStatesAcrossReads) {
    // Bit 11 is 2048, the not-ready word the steps below send, so the expected text comes from the
    // same decoding table.
    const std::string lampOff = ModuleNotReadyText("PDADETECTOR", 1 << 11);
    // Checks the decoded text itself, so that the comparisons below cannot pass with an empty or
    // wrong text on both sides.
    ASSERT_THAT(lampOff, HasSubstr("UV Lamp Off"));
    const std::string errorEvent = "EE 1010,1200000000,0";
    struct Step {
        const char* reply;
        const char* event;
        // What another module has already put into the record before this detector is read; the
        // detector must add to it and not replace it.
        const char* notReadyInfoBefore;
        // After the read:
        const char* statusInfo;
        int prerun, running, postrun;
        int acquiring;
        int rawDataPending;
        int lamp;
        int notReady;
        std::string notReadyInfo;
        int error;
        std::string errorInfo;
    };
    // The steps share one detector and build on each other, so their order matters. Raw data
    // states 3, 4 and 5 set the pending flag, 0 and 2 clear it. ERRORRUN contains "RUN" but must
    // not count as running, and the second error step gives no event, so its text can only come
    // from the step before.
    const Step steps[] = {
        {"RA 0000 RAWD:STAT 0;ACT:LAMP 1;STAT PRERUN, READY, NO_ERROR;ACT:NRDY 0", "", "", "Prerun", 1, 0, 0, 0, 0, 1,
         0, "", 0, ""},
        {"RA 0000 RAWD:STAT 3;ACT:LAMP 1;STAT RUN, READY, NO_ERROR;ACT:NRDY 0", "", "", "Running", 0, 1, 0, 1, 1, 1, 0,
         "", 0, ""},
        // No run word: the flags stay, nothing is said.
        {"RA 0000 RAWD:STAT 4;ACT:LAMP 1;STAT READY, NO_ERROR;ACT:NRDY 0", "", "", "", 0, 1, 0, 1, 1, 1, 0, "", 0, ""},
        {"RA 0000 RAWD:STAT 5;ACT:LAMP 0;STAT POSTRUN, NOT_READY, NO_ERROR;ACT:NRDY 2048", "",
         "HP1100 PUMP :- Pressure", "Postrun", 0, 0, 1, 1, 1, 0, 1, "HP1100 PUMP :- Pressure\n" + lampOff, 0, ""},
        // The post-run flag lasts one read.
        {"RA 0000 RAWD:STAT 2;ACT:LAMP 0;STAT NOT_READY, NO_ERROR;ACT:NRDY 2048", "", "", "", 0, 0, 0, 0, 0, 0, 1,
         lampOff, 0, ""},
        {"RA 0000 RAWD:STAT 0;ACT:LAMP 1;STAT ERRORRUN, ERROR;ACT:NRDY 0", errorEvent.c_str(), "", "Errorrun", 0, 0, 0,
         0, 0, 1, 0, "", 1, ModuleErrorText("PDADETECTOR", errorEvent)},
        // The error stays reported, with the event the module gave, until it says NO_ERROR.
        {"RA 0000 RAWD:STAT 0;ACT:LAMP 1;STAT RUN, ERROR;ACT:NRDY 0", "", "", "Running", 0, 1, 0, 1, 0, 1, 0, "", 1,
         ModuleErrorText("PDADETECTOR", errorEvent)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.reply);
        in_->written.clear();
        Answer(step.reply);
        // The event is queued only where a step names one; otherwise the events unit has nothing
        // to tell.
        if (*step.event != '\0') events_->replies.push_back(step.event);
        CInletSystemStatus status;
        status.SetNotReadyInfo(step.notReadyInfoBefore);
        // The text and the flag go together, as they would after another module had reported
        // itself not ready.
        if (*step.notReadyInfoBefore != '\0') status.GetNotReady() = 1;
        ASSERT_EQ(detector_->ReadStatus(status), 1);
        // One query for each read: the error event comes from the other unit and needs no further
        // line here.
        EXPECT_THAT(in_->written, ElementsAre(dad::kStatusQuery));
        EXPECT_EQ(status.GetStatusInfo(), step.statusInfo);
        EXPECT_EQ(detector_->PrerunFlag(), step.prerun);
        EXPECT_EQ(detector_->RunningFlag(), step.running);
        EXPECT_EQ(detector_->PostrunFlag(), step.postrun);
        // With no spectra being read, the answer is just the running flag; the acquisition tests
        // cover the other case.
        EXPECT_EQ(detector_->MethodRunning(), step.running);
        EXPECT_EQ(detector_->PostRunning(), step.postrun);
        EXPECT_EQ(status.DADAcquiring(), step.acquiring);
        EXPECT_EQ(detector_->RawDataPendingFlag(), step.rawDataPending);
        EXPECT_EQ(status.GetLamp(), step.lamp);
        EXPECT_EQ(detector_->LampState(), step.lamp);
        EXPECT_EQ(status.GetNotReady(), step.notReady);
        EXPECT_EQ(status.GetNotReadyInfo(), step.notReadyInfo);
        EXPECT_EQ(status.GetError(), step.error);
        EXPECT_EQ(status.GetErrorInfo(), step.errorInfo);
        // The record's running flags belong to the pump.
        EXPECT_EQ(status.GetRunning(), 0);
        EXPECT_EQ(status.GetPostRunning(), 0);
    }
}

TEST_F(DadTest, SilentModuleLeavesTheRecordAsItWas) {
    // Puts the lamp state to 1 first, so the last check can tell a kept state from one that was
    // reset.
    Status("READY, NO_ERROR");
    CInletSystemStatus status;
    status.GetNotReady() = 1;
    status.SetNotReadyInfo("HP1100 PUMP :- Pressure");
    status.SetStatusInfo("Injecting");
    // Compared as a whole after the read, so a change to any compared field would be noticed, not
    // just to the three set here.
    const CInletSystemStatus before = status;
    Answer("");
    EXPECT_EQ(detector_->ReadStatus(status), 0);
    EXPECT_TRUE(status == before);
    EXPECT_EQ(detector_->LampState(), 1);
}

TEST_F(DadTest, RunNumberWatchStartsTheDetectorForMakesThatDoNotStartIt) {
    // With a sampler of another make the detector has to be started by command, even though the
    // pump is an HP1100.
    RegSetInstrumentMake("AUTOSAMPLER", "Shimadzu");
    struct Step {
        const char* name;
        // Item 28 is the published run state and item 29 the run number; an empty value means the
        // item is not published at all.
        std::optional<int> item28;
        std::optional<int> item29;
        const char* pumpMake;
        bool started;
        int lastRunNumber;
    };
    // States 1 and 3 count as a run, 2 as between runs. The number 8 starts the detector once, is
    // forgotten as -1 in state 2, and then starts it again, so a repeated number after a pause is
    // a new run.
    const Step steps[] = {
        {"no run state published", std::nullopt, 7, "HP1100", false, -1},
        {"a run with a new number", 1, 7, "HP1100", true, 7},
        {"the same number", 1, 7, "HP1100", false, 7},
        {"run state 3, the next number", 3, 8, "HP1100", true, 8},
        {"no number published: no change", 3, std::nullopt, "HP1100", false, 8},
        {"between runs the number is forgotten", 2, 8, "HP1100", false, -1},
        {"so the same number is seen again", 1, 8, "HP1100", true, 8},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Without this an item published by the step before would still be there where the step
        // wants none.
        QvStatusClear();
        if (step.item28) QvStatusSetInt(28, *step.item28);
        if (step.item29) QvStatusSetInt(29, *step.item29);
        RegSetInstrumentMake("PUMP", step.pumpMake);
        in_->written.clear();
        // The module reports no run, so an acquisition cannot be what holds the start back in
        // these steps.
        Status("READY, NO_ERROR");
        // "RUNL" follows the status query within the same ReadStatus call; no separate start call
        // is made.
        if (step.started)
            EXPECT_THAT(in_->written, ElementsAre(dad::kStatusQuery, "RUNL"));
        else
            EXPECT_THAT(in_->written, ElementsAre(dad::kStatusQuery));
        EXPECT_EQ(detector_->LastRunNumber(), step.lastRunNumber);
    }

    // Other makes start the detector themselves; the number is still followed.
    RegSetInstrumentMake("AUTOSAMPLER", "HP1100");
    QvStatusSetInt(28, 1);
    QvStatusSetInt(29, 9);
    in_->written.clear();
    Status("READY, NO_ERROR");
    EXPECT_THAT(in_->written, ElementsAre(dad::kStatusQuery));
    EXPECT_EQ(detector_->LastRunNumber(), 9);
    // One module of another make is enough: the sampler is an HP1100 now and the pump is not, and
    // the detector is started again.
    RegSetInstrumentMake("PUMP", "shimadzu");
    QvStatusSetInt(29, 10);
    in_->written.clear();
    Status("READY, NO_ERROR");
    EXPECT_THAT(in_->written, ElementsAre(dad::kStatusQuery, "RUNL"));

    // Not while the detector is acquiring.
    QvStatusSetInt(29, 11);
    in_->written.clear();
    Status("RUN, NO_ERROR");
    EXPECT_THAT(in_->written, ElementsAre(dad::kStatusQuery));
    // Run number 11 is not taken over either, so the stored number stays that of the last run the
    // detector followed.
    EXPECT_EQ(detector_->LastRunNumber(), 10);
}

TEST_F(DadTest, CommunicationFailuresCarryTheDetectorHeadingOnce) {
    const std::string expected = kHeading + "Failed to initialize communications.\n";
    Status("READY, NO_ERROR", 3);  // raw data waiting, so that ReadData reads
    // Closed only after the status read, which needs the connection to set the pending flag.
    CloseControlConnection();
    HP1100Method method = Method(PdaSection({}));
    CInletSystemStatus status;
    // Covers the calls that exchange with the module, sending lines or reading raw data, since
    // each has to pass the failure on in the same form.
    const std::function<void()> calls[] = {
        [&] { detector_->ReadStatus(status); }, [&] { detector_->SwitchLamp(1); }, [&] { detector_->Initialise(); },
        [&] { detector_->LoadMethod(method); }, [&] { detector_->StopMethod(); },  [&] { detector_->ReadData(); },
        [&] { detector_->EmptyRawDataUnit(); },
    };
    for (const auto& call : calls) {
        try {
            call();
            // Does not end the test, so the remaining calls are tried as well.
            ADD_FAILURE() << "no exception";
        } catch (CCommunicationsException* e) {
            // The exception is thrown as a pointer, so whoever catches it has to delete it.
            std::unique_ptr<CCommunicationsException> owned(e);
            EXPECT_EQ(e->GetErrorMessage(), expected);
        }
    }
    // Exactly one box for each call: a heading added twice or a failure shown again on the way up
    // would not match.
    EXPECT_THAT(BoxTexts(), ElementsAreArray(std::vector<std::string>(std::size(calls), expected)));
}

// --- Acquisition into raw data files -----------------------------------------------------------------------

TEST_F(DadTest, RunWritesEverySpectrumButTheFirstIntoTheFile) {
    const std::string path = OpenFile("run.mzML");

    // Nothing waiting and no run being delivered: the unit is not read.
    rd_->Queue({kRunStart});
    // The record is queued but no status read has reported raw data, so the call returns without
    // touching the unit. The record stays for the next call, which needs it to see the run begin.
    detector_->ReadData();
    EXPECT_EQ(rd_->blockReads, 0);

    // Raw data state 3 sets the pending flag, which lets the next ReadData start.
    Status("RUN, NO_ERROR", 3);
    rd_->Queue({Spectrum(0), Spectrum(60000)});
    detector_->ReadData();
    EXPECT_EQ(detector_->ReadingFlag(), 1);
    // The pending flag is used up by the read; from here on the reading flag keeps ReadData going.
    EXPECT_EQ(detector_->RawDataPendingFlag(), 0);
    // The first spectrum is counted although it is not written, so the count is one ahead of the
    // file.
    EXPECT_EQ(detector_->ScanCount(), 2);
    EXPECT_TRUE(rd_->records.empty());

    // The module has left RUN while spectra still arrive.
    CInletSystemStatus reading = Status("POSTRUN, NO_ERROR", 0);
    // While spectra are being read this text takes the place of "Postrun", and the record still
    // reports the detector as acquiring.
    EXPECT_EQ(reading.GetStatusInfo(), "Reading");
    EXPECT_EQ(reading.GetDadScan(), 2);
    EXPECT_EQ(reading.DADAcquiring(), 1);
    EXPECT_EQ(detector_->MethodRunning(), 1);  // spectra are being written

    // No raw data is reported any more, yet the unit is read because the run has not been ended by
    // its end record.
    rd_->Queue({Spectrum(120000), kRunEnd, Spectrum(180000)});
    detector_->ReadData();
    EXPECT_EQ(detector_->ReadingFlag(), 0);
    EXPECT_EQ(detector_->ScanCount(), 0);
    EXPECT_EQ(rd_->records.size(), 1u);  // reading stops with the run's end

    RawFileSummary summary;
    const std::vector<RawScan> scans = CloseAndRead(path, &summary);
    EXPECT_EQ(summary.run.windowStartNm, 200);
    EXPECT_EQ(summary.run.windowEndNm, 400);
    // Of the spectra at 0, 1 and 2 minutes the first is dropped, and the one at 3 minutes lies
    // behind the end record and is not read.
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].timeMin, 1.0f);
    EXPECT_EQ(scans[1].timeMin, 2.0f);
    for (const RawScan& scan : scans) {
        // From 200 to 400 nm in 2 nm steps there are 101 points, of the 206 the module sent.
        ASSERT_EQ(scan.wavelengthsNm.size(), 101u);
        ASSERT_EQ(scan.intensities.size(), 101u);
        for (std::size_t k = 0; k < scan.wavelengthsNm.size(); ++k) {
            // The first point kept is number 5 of the record, since (200 - 190) / 2 is 5.
            EXPECT_EQ(scan.wavelengthsNm[k], 200.0f + 2.0f * static_cast<float>(k));
            // Point 5 + k holds (5 + k) x 1000 counts, scaled to mAU x magnify (1000); the file holds
            // absorbance units.
            const double scaled = (5.0 + static_cast<double>(k)) * 1000 * dad::kCountsToIntensity * 1000;
            EXPECT_NEAR(scan.intensities[k], scaled / (1000 * 1000), 1e-7);
        }
    }
    EXPECT_EQ(detector_->MethodRunning(), 0);
}

TEST_F(DadTest, TheOnlySpectrumOfARunIsNeverWritten) {
    const std::string path = OpenFile("single.mzML");
    // The file is already open, so the status read only has to announce the raw data.
    Status("RUN, NO_ERROR", 3);
    rd_->Queue({kRunStart, Spectrum(60000), kRunEnd});
    detector_->ReadData();
    // The file stays open for the next run, whose count starts again.
    Status("RUN, NO_ERROR", 3);
    // The spectrum at 2 minutes is the first of the new run and is dropped in its turn, which
    // leaves the one at 3 minutes as the only scan in the file.
    rd_->Queue({kRunStart, Spectrum(120000), Spectrum(180000), kRunEnd});
    detector_->ReadData();
    const std::vector<RawScan> scans = CloseAndRead(path);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].timeMin, 3.0f);
}

TEST_F(DadTest, MalformedRecordsAreSkippedAndNeverReadPastTheirEnd) {
    const std::string path = OpenFile("malformed.mzML");
    // Passing null must not take the manager away, or the file opened above could no longer be
    // written.
    detector_->SetRawDataManager(nullptr);  // the first manager stays
    EXPECT_EQ(detector_->RawDataManager(), &Manager());
    // Claims the 206 points of the spectrum before it but carries 10: what lies in the read buffer
    // after those 10 is the last record's, and must not become a spectrum.
    const RawBlock overClaiming = SpectrumRecord({150000, 190000, 2000, Ramp(10, 7), 206});
    // Keeps the first 67 bytes of a whole spectrum, far too few for the 206 points it was built
    // with.
    RawBlock headerOnly = Spectrum(160000);
    headerOnly.resize(7 + 60);
    Status("RUN, NO_ERROR", 3);
    // The broken records stand between good ones, so the test also shows that reading goes on
    // after them. The spectrum at 0 takes the place of the dropped first one, which leaves those
    // at 1 and 3 minutes for the file.
    rd_->Queue({kRunStart, Spectrum(0), Spectrum(60000), overClaiming, headerOnly, TextRecord("XX BIN;abcd"),
                TextRecord("SL BIN without a separator"), Spectrum(180000, Ramp(206, 3)), kRunEnd});
    detector_->ReadData();
    EXPECT_TRUE(rd_->records.empty());
    const std::vector<RawScan> scans = CloseAndRead(path);
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].timeMin, 1.0f);
    EXPECT_EQ(scans[1].timeMin, 3.0f);
    ASSERT_EQ(scans[1].intensities.size(), 101u);
    // Point 5 of a ramp in steps of 3 holds 15 counts; dividing by 1000 turns mAU into absorbance
    // units. The different step shows that the values belong to this spectrum and not to the one
    // before.
    EXPECT_NEAR(scans[1].intensities[0], 5 * 3 * dad::kCountsToIntensity / 1000, 1e-9);
}

TEST_F(DadTest, FileThatDoesNotOpenIsReportedOnceAndTheRunGoesOn) {
    detector_->SetRawDataManager(&Manager());
    // The folder does not exist, so the file cannot be created.
    const std::string path = data_.File("missing-folder/run.mzML");
    EXPECT_EQ(detector_->OpenAcquisitionFile(path, 190, 600), 0);
    ASSERT_EQ(Operator().boxes.size(), 1u);
    // The message names the file, so the operator can tell which run has no data.
    EXPECT_THAT(Operator().boxes[0].text, HasSubstr(path));
    EXPECT_THAT(Operator().boxes[0].text, HasSubstr("The run goes on"));

    Status("RUN, NO_ERROR", 3);
    rd_->Queue({kRunStart, Spectrum(0), Spectrum(60000), Spectrum(120000)});
    detector_->ReadData();
    EXPECT_TRUE(rd_->records.empty());
    CInletSystemStatus status = Status("RUN, NO_ERROR");
    // The run is followed as usual without a file, and the count includes the first spectrum.
    EXPECT_EQ(status.GetDadScan(), 3);  // counted, not written
    // Neither the spectra nor the status read bring up the message again.
    EXPECT_EQ(Operator().boxes.size(), 1u);
    EXPECT_EQ(Manager().WaitForFlush(-1), 1);
    // Checked after the wait, so a scan still on its way to a file would have been counted.
    EXPECT_EQ(Manager().ScansWritten(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));

    // Without a manager there is nothing to open: 1, and nothing said.
    CHP1100DAD unmanaged(0, 1);
    // Returns 1 where the failed open above returned 0: having no manager is not a failure.
    EXPECT_EQ(unmanaged.OpenAcquisitionFile(data_.File("unmanaged.mzML"), 190, 600), 1);
    EXPECT_EQ(Operator().boxes.size(), 1u);
}

TEST_F(DadTest, OneReadDataKeepsReadingNoLongerThanTheDataReadTime) {
    // 30 ms in clock ticks; every read of the unit takes 10 ms.
    WriteRegistryPath(kAcquisition + "\\Data Read Time", static_cast<int>(30 * kClockTicksPerSecond / 1000));
    detector_ = std::make_unique<CHP1100DAD>(0, 1);
    // The new detector has a link of its own; the units scripted by SetUp went with the old one.
    ScriptUnits(detector_->Link());
    rd_->clock = &clock_.clock();
    rd_->msPerRead = 10;
    Status("RUN, NO_ERROR", 3);
    rd_->Queue({kRunStart, Spectrum(0), Spectrum(1000), Spectrum(2000), Spectrum(3000)});
    detector_->ReadData();
    // Three reads of 10 ms use up the 30 ms, so the run start and two spectra are taken and two of
    // the five records remain.
    EXPECT_EQ(rd_->records.size(), 2u);
    detector_->ReadData();
    EXPECT_TRUE(rd_->records.empty());
    // Both calls add to one count, since a run goes on over calls until its end record.
    EXPECT_EQ(detector_->ScanCount(), 4);
    // The unit empty, a call ends at once.
    rd_->blockReads = 0;
    detector_->ReadData();
    // The first read that finds nothing ends the call, so it does not wait out the rest of its
    // time.
    EXPECT_EQ(rd_->blockReads, 1);
}

TEST_F(DadTest, StopMethodStopsTheRunClosesTheFileAndEmptiesTheUnit) {
    const std::string path = OpenFile("stopped.mzML");
    Status("RUN, NO_ERROR", 3);
    rd_->Queue({kRunStart, Spectrum(0), Spectrum(60000)});
    detector_->ReadData();
    // These arrive after the last ReadData, so only StopMethod can remove them from the unit.
    rd_->Queue({Spectrum(120000), Spectrum(180000)});
    in_->written.clear();
    EXPECT_EQ(detector_->StopMethod(), 1);
    // Run, raw data and buffer are stopped in one line, so the module takes them as one command.
    EXPECT_THAT(in_->written, ElementsAre("STOP;RAWD:STOP;RAWD:RSET!"));
    EXPECT_TRUE(rd_->records.empty());  // drained, not written
    EXPECT_EQ(detector_->ReadingFlag(), 0);
    EXPECT_EQ(detector_->ScanCount(), 0);
    EXPECT_EQ(Manager().WaitForFlush(-1), 1);
    // The close is only queued by StopMethod; the handle can be relied on as closed after the
    // wait.
    EXPECT_EQ(DadFileHandle().m_Open.load(), 0);
    const std::vector<RawScan> scans = CloseAndRead(path);  // already finished: the close changes nothing
    // The spectrum at 0 was the dropped first one and the two queued before the stop were drained,
    // which leaves the one at 1 minute.
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].timeMin, 1.0f);
}

// --- The exported diode array detector ---------------------------------------------------------------------

class DadFacadeTest : public DadTest {
protected:
    void SetUp() override {
        // The base fixture's own driver stays alive beside the exported detector's, and both work
        // on the same shared file handle and window.
        DadTest::SetUp();
        pda_ = std::make_unique<CRI1100VidevuvPDADetector>(0, 1);
        // Comes before the units are scripted, so the lines sent while looking for the module do
        // not appear among those the tests compare.
        ASSERT_EQ(pda_->InitialiseComms(), 1);
        // From here Answer, in_ and rd_ belong to the exported detector. The helper Status still
        // reads detector_, so these tests prepare the answer and call ReadStatus themselves.
        ScriptUnits(pda_->Driver()->Link());
        method_ = WriteMethod("pda", PdaSection({}));
    }
    void TearDown() override {
        // Has to go before the base class waits for the manager and lets go of it, since its
        // driver may still have a file to close.
        pda_.reset();
        DadTest::TearDown();
    }
    std::string WriteMethod(const std::string& name, const std::string& text) {
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before its name is used.
        std::ofstream(data_.File(name + ".HP1100.toml")) << text;
        // Returned without the ending, which is how the exported detector is given its method
        // names.
        return data_.File(name);
    }

    std::unique_ptr<CRI1100VidevuvPDADetector> pda_;
    std::string method_;
};

// A diode array detector whose driver could not be made.
struct PDADetectorWithoutDriver : CRI1100VidevuvPDADetector {
    // Uses the constructor that takes a driver and hands it none, the state a failed creation
    // would leave behind.
    PDADetectorWithoutDriver() : CRI1100VidevuvPDADetector(0, 1, nullptr) {}
};

TEST_F(DadFacadeTest, FixedAnswersWithAndWithoutADriver) {
    using Call = std::function<int(CRI1100VidevuvPDADetector&)>;
    // NotReady and Error are given this text and must not write to it; it is compared after all
    // rows have run.
    std::string text = "untouched";
    CGenericExpRecord record;
    struct Row {
        const char* operation;
        Call call;
        std::optional<int> withDriver;  // nullopt: exchanges with the module, tested elsewhere
        int withoutDriver;
    };
    // With a driver LampOn is 0 because no status has been read yet, and a new acquisition gives 1
    // because this detector has no manager and so nothing to open. Both would change if an earlier
    // row talked to the module.
    const Row rows[] = {
        {"InitialiseComms", [](auto& d) { return d.InitialiseComms(); }, std::nullopt, 0},
        {"Initialise", [](auto& d) { return d.Initialise(); }, std::nullopt, 0},
        {"ReadStatus",
         [](auto& d) {
             CInletSystemStatus status;
             return d.ReadStatus(status);
         },
         std::nullopt, 0},
        {"SwitchLamp", [](auto& d) { return d.SwitchLamp(SwitchOn); }, std::nullopt, 0},
        {"LoadMethod", [&](auto& d) { return d.LoadMethod(method_); }, std::nullopt, 0},
        {"LoadMethod with overlay", [&](auto& d) { return d.LoadMethod(method_, "ignored"); }, std::nullopt, 0},
        {"StopMethod", [](auto& d) { return d.StopMethod(); }, std::nullopt, 0},
        {"StartMethod()", [](auto& d) { return d.StartMethod(); }, 0, 0},
        {"StartMethod(name)", [&](auto& d) { return d.StartMethod(method_); }, 0, 0},
        {"LampOn", [](auto& d) { return d.LampOn(); }, 0, 0},
        {"MethodRunning", [](auto& d) { return d.MethodRunning(); }, 0, 0},
        {"PostRunning", [](auto& d) { return d.PostRunning(); }, 0, 0},
        {"NotReady", [&](auto& d) { return d.NotReady(text); }, 1, 1},
        {"Error", [&](auto& d) { return d.Error(text); }, 1, 1},
        {"Balance", [](auto& d) { return d.Balance(); }, 0, 0},
        {"InitialiseNewDataAcquisition", [&](auto& d) { return d.InitialiseNewDataAcquisition("raw", method_); }, 1, 0},
        {"PreStartDataAcquisition", [](auto& d) { return d.PreStartDataAcquisition(); }, 1, 1},
        {"ReadData", [](auto& d) { return d.ReadData(); }, 1, 1},
        {"TerminateDataAcquisition", [](auto& d) { return d.TerminateDataAcquisition(); }, 1, 1},
        {"ResetDataAcquisition", [](auto& d) { return d.ResetDataAcquisition(); }, 1, 1},
        {"EndDataAcquisition", [](auto& d) { return d.EndDataAcquisition(); }, 1, 1},
        {"ReadBufferReady", [](auto& d) { return d.ReadBufferReady(); }, 1, 0},
        {"WriteExpRecord", [&](auto& d) { return d.WriteExpRecord(&record, method_); }, 1, 1},
        {"CloseDownComms", [](auto& d) { return d.CloseDownComms(); }, std::nullopt, 0},
    };
    PDADetectorWithoutDriver without;
    // Must do no harm without a driver; the rows below still give their fixed answers.
    without.InitialiseRawDataManager(&Manager());  // nothing to keep it
    for (const Row& row : rows) {
        SCOPED_TRACE(row.operation);
        // Runs for each row, while the call on the real detector is made just where a fixed answer
        // is listed.
        EXPECT_EQ(row.call(without), row.withoutDriver);
        if (row.withDriver) {
            EXPECT_EQ(row.call(*pda_), *row.withDriver);
        }
    }
    // The rows run with a driver sent no line to the module, which is what makes their answers
    // fixed.
    EXPECT_THAT(in_->written, IsEmpty());
    EXPECT_EQ(text, "untouched");
}

TEST_F(DadFacadeTest, OperationsReachTheDriver) {
    Answer("RA 0000");
    EXPECT_EQ(pda_->Initialise(), 1);
    Answer("RA 0000");
    EXPECT_EQ(pda_->SwitchLamp(SwitchOn), 1);
    // This one reply feeds the three checks after the read: lamp on, method running, not in
    // post-run.
    Answer(StatusReply("RUN, NO_ERROR"));
    CInletSystemStatus status;
    EXPECT_EQ(pda_->ReadStatus(status), 1);
    EXPECT_EQ(pda_->LampOn(), 1);
    EXPECT_EQ(pda_->MethodRunning(), 1);
    EXPECT_EQ(pda_->PostRunning(), 0);
    rd_->Queue({kRunStart});
    EXPECT_EQ(pda_->PreStartDataAcquisition(), 1);  // drains the unit
    EXPECT_TRUE(rd_->records.empty());
    Answer("RA 0000");
    EXPECT_EQ(pda_->StopMethod(), 1);
    // The drain in between leaves no trace here, because it only reads the raw data unit and sends
    // no line.
    EXPECT_THAT(in_->written, ElementsAre("RAWD:RSET", "LAMP 1", dad::kStatusQuery, "STOP;RAWD:STOP;RAWD:RSET!"));
}

TEST_F(DadFacadeTest, LoadMethodDownloadsUnderTheProgressDisplay) {
    // Without a balance the method needs two lines, so two answers are enough.
    for (int line = 0; line < 2; ++line) Answer("RA 0000");
    EXPECT_EQ(pda_->LoadMethod(method_), 1);
    EXPECT_THAT(in_->written,
                ElementsAre("AT:PREP:DEL", "WLRG 190,600,2.0;RAWF 0,271;RAWS 0;STPT 5.00;POST 0.00;PKWD 3;MEMO 0!"));
    // The title is compared with its trailing spaces.
    EXPECT_THAT(Operator().progressTitles, ElementsAre("PDA Parameters    "));
    ASSERT_EQ(Operator().progressUpdates.size(), 1u);
    // There is a single update, made at 100 percent and without a text.
    EXPECT_EQ(Operator().progressUpdates[0].percent, 100);
    EXPECT_EQ(Operator().progressUpdates[0].text, "");
    EXPECT_EQ(Operator().progressCloses, 1);

    // Refused: 0, the progress display closed all the same.
    Answer("RA 0013");
    EXPECT_EQ(pda_->LoadMethod(method_), 0);
    // The count covers the test so far: one close for the accepted download and one for the
    // refused.
    EXPECT_EQ(Operator().progressCloses, 2);

    // A method that cannot be read sends nothing and opens no display.
    in_->written.clear();
    // The start wavelength is a string where a number is needed, and the other required keys are
    // missing.
    const std::string broken = WriteMethod("broken", "[pda_detector]\nstart_wavelength = \"190\"\n");
    EXPECT_EQ(pda_->LoadMethod(broken), 0);
    EXPECT_EQ(pda_->LoadMethod(data_.File("absent")), 0);
    EXPECT_THAT(in_->written, IsEmpty());
    // Still the two displays of the first two downloads, so neither unreadable method opened one.
    EXPECT_EQ(Operator().progressTitles.size(), 2u);
}

TEST_F(DadFacadeTest, NewAcquisitionOpensTheFileOnlyWhenTheMethodAcquiresSpectra) {
    // Needed here because without a manager the driver opens nothing and still answers 1.
    pda_->InitialiseRawDataManager(&Manager());
    PdaKeys noSpectra;
    noSpectra.spectrumAcquisition = false;
    const std::string without = WriteMethod("no-spectra", PdaSection(noSpectra));
    const std::string first = data_.File("first.mzML");
    // A method that acquires no spectra is a success without a file, while one that cannot be
    // read, as further down, gives 0.
    EXPECT_EQ(pda_->InitialiseNewDataAcquisition(first, without), 1);
    // Waits first, so that a file still about to be created could not be missed.
    EXPECT_EQ(Manager().WaitForFlush(-1), 1);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_EQ(DadFileHandle().m_Open.load(), 0);
    EXPECT_EQ(pda_->InitialiseNewDataAcquisition(first, data_.File("absent")), 0);

    PdaKeys window;
    window.start = 250;
    window.end = 350;
    const std::string with = WriteMethod("spectra", PdaSection(window));
    EXPECT_EQ(pda_->InitialiseNewDataAcquisition(first, with), 1);
    // The handle counts as open as soon as the call returns; no wait is needed.
    EXPECT_EQ(DadFileHandle().m_Open.load(), 1);
    // A file that does not open (it exists already) is the operator's to hear of, not the host's.
    EXPECT_EQ(pda_->InitialiseNewDataAcquisition(first, with), 1);
    // Ends the test when there is no box, since the next line looks at the last one.
    ASSERT_FALSE(Operator().boxes.empty());
    EXPECT_THAT(Operator().boxes.back().text, HasSubstr("could not be opened"));
    EXPECT_EQ(pda_->ResetDataAcquisition(), 1);
    EXPECT_EQ(Manager().WaitForFlush(-1), 1);
    const RawFileSummary summary = ReadRawFile(first);
    // The second open for the same name did not damage the file: it closes properly and holds the
    // first run's window.
    EXPECT_TRUE(summary.Complete()) << summary.error;
    // The window stored in the file comes from the method's section, 250 to 350 nm, and not from
    // the defaults of 190 to 600.
    EXPECT_EQ(summary.run.windowStartNm, 250);
    EXPECT_EQ(summary.run.windowEndNm, 350);
}

TEST_F(DadFacadeTest, ExperimentRecordHoldsTheDetectorSection) {
    HP1100Method method = Method(PdaSection({}));
    CGenericExpRecord expected;
    // The expected text comes from the method's own printing under the detector's module name, so
    // the test does not fix the layout.
    method.Print(&expected, "PDADETECTOR");
    // Makes sure the section was really printed, with its end wavelength of 600; two empty texts
    // would otherwise compare as equal.
    ASSERT_THAT(expected.Text(), HasSubstr("600"));
    CGenericExpRecord record;
    EXPECT_EQ(pda_->WriteExpRecord(&record, method_), 1);
    EXPECT_EQ(record.Text(), expected.Text());
    CGenericExpRecord unread;
    EXPECT_EQ(pda_->WriteExpRecord(&unread, data_.File("absent")), 0);
    // A method that cannot be read leaves the record empty, with no heading or part of a section.
    EXPECT_EQ(unread.Text(), "");
}

}  // namespace
}  // namespace ri1100::testing
