// The exported autosampler object against scripted units and the built-in beds: its answers with and
// without a driver, the downloads of each autosampler type under the progress display, the injection of a
// sample, the tray definition and the experiment record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "autosampler/HP1100AutoSampler.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Configuration.h"
#include "comms/testing/CommsTestSupport.h"
#include "host/Exceptions.h"
#include "host/InletContext.h"
#include "host/Profile.h"
#include "host/method/Method.h"
#include "tray/RackControl.h"

namespace ri1100::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A sampler method without thermostat or program wash. On the built-in 100-vial bed vessel n of the
// first column is at "1,1,n,1".
const std::string kMethod = R"([autosampler]
vial = 3
draw_speed = 100.0
injection_volume = 5.0
next_injection_volume = 1.0
eject_speed = 150
injection_position = 0.0
stop_time = 10.0
sample_temperature = 4.0
thermostat = false
vial_reference = "1,1:5"
next_vial_reference = "1,1:9"
[autosampler.injector]
injection_mode = 0
bypass = false
overlap = false
overlap_time_given = false
overlap_time = 0.0
wtad = 0.0
sfof = 0.0
mprm = [1.0, 2.0, 3.0]
[autosampler.wash]
wash_1 = 0
wash_vial_reference = ""
wash_2 = 0
wash_3 = 0
program_wash = false
pre_draw_wash_1 = 0
pre_draw_wash_vial_reference = ""
pre_draw_wash_2 = 0
pre_draw_wash_3 = 0
)";

// The lines kMethod makes as it stands.
const char* const kInjector =
    "IPRG -4;VCFG \"G1311A:DE10000001\";OVLP 0,1,0.0;VBYP 0;WTAD 0.00;MPRM 1.00,2.00,3.00;SFOF 0.00!";
const char* const kWash = "WSPA 0,0,0!";
const char* const kMicro = "MPRM 1.00,2.00!";
// The initial conditions come in three forms. Tray samplers get a position resolved from
// vial_reference, plain samplers get the number in `vial`, and the micro sampler also gets the
// number but has UDSP and UESP in place of DSPD and ESPD.
const char* const kTrayInitial = "DSPD 100;ESPD 150;IPOS 0.0;IVOL 5.0;APOS 1,1,5,1;STPT 10.00!";
const char* const kPlainInitial = "DSPD 100;ESPD 150;IPOS 0.0;IVOL 5.0;VIAL 3;STPT 10.00!";
const char* const kMicroInitial = "UDSP 100;UESP 150;IPOS 0.0;IVOL 5.0;VIAL 3;STPT 10.00!";

// Only the first occurrence is replaced, so callers have to mind the order when one key is
// contained in another. If `from` is missing, the test is marked as failed and the text comes back
// unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// For example, "1,1,0.0;NAPS 1,1,8,1;NVOL 3.0" takes the place of "0,1,0.0" after OVLP, and the
// rest of the injector line stays as it was.
std::string InjectorWithOverlap(const std::string& overlap) {
    return Replaced(kInjector, "OVLP 0,1,0.0", "OVLP " + overlap);
}

// The tests go through the exported object and look at what its driver wrote to the scripted IN
// unit. The default modules identify as type 2; tests that need another type set it themselves.
class AutosamplerFacadeTest : public CommsTest {
protected:
    void SetUp() override {
        CommsTest::SetUp();
        CHP1100RackControl defaults;
        defaults.SetDefaults();
        UseBed("100100100100");
        // The acquisition context is shared state outside the fixture, so it is cleared before and
        // after each test. A next sample left behind would otherwise change the overlap lines of a
        // later injection.
        ClearAcquisitionContext();
        UseModules({{"G1311A", "DE10000001 A.06.10 quaternary pump"}, {"G1367A", "DE10000002 A.06.10 sampler"}});
        OpenControl();
        sampler_ = std::make_unique<CRI1100VidevuvAutoSampler>();
        ASSERT_EQ(sampler_->InitialiseComms(), 1);
        // Without temperature control ReadStatus writes only the state line, so the tests here
        // queue one reply per poll. InitialiseComms has to run first, since identifying this
        // sampler sets the flag.
        SetHasTempControlledAutoSampler(0);
        // Attaching the script after InitialiseComms keeps the identification lines out of
        // `written`.
        in_ = Script(sampler_->Driver()->Link(), "IN");
        Script(sampler_->Driver()->Link(), "EV");
        method_ = WriteMethod("sampler", kMethod);
    }
    void TearDown() override {
        ClearAcquisitionContext();
        CommsTest::TearDown();
    }
    static void UseBed(const std::string& bed) {
        CHP1100RackControl rack;
        ASSERT_EQ(rack.SetCurrentBed(bed), 1);
    }
    // Returns the path without ".HP1100.toml", which is the form the sampler's calls take. The
    // temporary stream closes at the end of its statement, so the file is complete before anyone
    // reads it.
    std::string WriteMethod(const std::string& name, const std::string& text) {
        std::ofstream(data_.File(name + ".HP1100.toml")) << text;
        return data_.File(name);
    }
    // The module answers the next `count` lines with `reply` ("" for silence).
    void Answer(const std::string& reply, int count = 1) {
        // Silence still needs an entry of its own: an empty list uses up one write without
        // answering it, and later replies keep their place.
        for (int i = 0; i < count; ++i)
            in_->answerOnWrite.push_back(reply.empty() ? std::vector<std::string>{} : std::vector{reply});
    }
    // The text of the communication failure `call` throws (deleting it), or "<none>".
    template <typename F>
    static std::string FailureOf(F&& call) {
        try {
            call();
        } catch (CCommunicationsException* e) {
            // The exception arrives as a pointer and is deleted here, after its text has been
            // copied into the return value.
            std::unique_ptr<CCommunicationsException> owned(e);
            return e->GetErrorMessage();
        }
        return "<none>";
    }

    ScopedDataDirectory data_{"autosampler-facade"};
    std::unique_ptr<CRI1100VidevuvAutoSampler> sampler_;
    ScriptedUnit* in_ = nullptr;
    // Path of the unchanged kMethod, without its extension.
    std::string method_;
};

// An autosampler object whose driver could not be made.
struct SamplerWithoutDriver : CRI1100VidevuvAutoSampler {
    // Passing null for the driver puts the object in the state it has after a failed creation.
    SamplerWithoutDriver() : CRI1100VidevuvAutoSampler(nullptr) {}
};

// One table covers both objects. The object without a driver runs every row, while the one with a
// driver runs only the rows whose answer needs no exchange, so nothing may have been written at
// the end.
TEST_F(AutosamplerFacadeTest, FixedAnswersWithAndWithoutADriver) {
    using Call = std::function<int(CRI1100VidevuvAutoSampler&)>;
    // NotReady and Error receive this text by reference. Both return 1 with a driver, yet neither
    // may alter it.
    std::string text = "untouched";
    // Shared by both objects. The experiment record comes from the method file and not from the
    // module, so writing it succeeds even without a driver.
    CGenericExpRecord record;
    struct Row {
        const char* operation;
        Call call;
        std::optional<int> withDriver;  // nullopt: exchanges with the module, tested below
        int withoutDriver;
    };
    const Row rows[] = {
        {"InitialiseComms", [](auto& s) { return s.InitialiseComms(); }, std::nullopt, 0},
        {"Initialise", [](auto& s) { return s.Initialise(); }, 1, 1},
        {"GenericOp value 0", [](auto& s) { return s.GenericOp(1, 0); }, 1, 1},
        {"GenericOp value 1", [](auto& s) { return s.GenericOp(0, 1); }, std::nullopt, 0},
        {"ReadStatus",
         [](auto& s) {
             CInletSystemStatus status;
             return s.ReadStatus(status);
         },
         std::nullopt, 0},
        {"LoadMethod", [&](auto& s) { return s.LoadMethod(method_); }, std::nullopt, 0},
        {"StartMethod()", [](auto& s) { return s.StartMethod(); }, std::nullopt, 0},
        {"StartMethod(name)", [&](auto& s) { return s.StartMethod(method_); }, std::nullopt, 0},
        {"StartMethod(name, vial, volume)", [&](auto& s) { return s.StartMethod(method_, "1,1:7", 2.0f); },
         std::nullopt, 0},
        {"StartMethod(name, number, volume)", [&](auto& s) { return s.StartMethod(method_, 7, 2.0f); }, 1, 0},
        {"StopMethod", [](auto& s) { return s.StopMethod(); }, std::nullopt, 0},
        {"ResetInjector", [](auto& s) { return s.ResetInjector(); }, std::nullopt, 0},
        {"WriteExpRecord", [&](auto& s) { return s.WriteExpRecord(&record, method_); }, 1, 1},
        {"Injecting", [](auto& s) { return s.Injecting(); }, 0, 0},
        {"MethodRunning", [](auto& s) { return s.MethodRunning(); }, 0, 0},
        {"PostRunning", [](auto& s) { return s.PostRunning(); }, 0, 0},
        {"NotReady", [&](auto& s) { return s.NotReady(text); }, 1, 0},
        {"Error", [&](auto& s) { return s.Error(text); }, 1, 0},
        {"SwitchWash", [](auto& s) { return s.SwitchWash(SwitchOn); }, 0, 0},
        {"Inject", [](auto& s) { return s.Inject(); }, 1, 1},
        {"WaitingToInject", [](auto& s) { return s.WaitingToInject(); }, 1, 1},
        {"CloseDownComms", [](auto& s) { return s.CloseDownComms(); }, 1, 1},
    };
    SamplerWithoutDriver without;
    // The final checks on `written`, `text` and `record` cover the whole loop, so a row that sends
    // a line shows up there and not under its own trace.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.operation);
        EXPECT_EQ(row.call(without), row.withoutDriver);
        if (row.withDriver) {
            EXPECT_EQ(row.call(*sampler_), *row.withDriver);
        }
    }
    EXPECT_THAT(in_->written, IsEmpty());
    EXPECT_EQ(text, "untouched");
    EXPECT_THAT(record.Text(), HasSubstr("Autosampler"));
}

TEST_F(AutosamplerFacadeTest, RunStateFollowsTheStartTheStatusAndTheStop) {
    // The returned status shows what the poll reported, while the sampler's own Injecting,
    // MethodRunning and PostRunning show what it remembers from it.
    auto poll = [&](const std::string& reply) {
        Answer(reply);
        CInletSystemStatus status;
        EXPECT_EQ(sampler_->ReadStatus(status), 1);
        return status;
    };
    Answer("RA 0000");
    EXPECT_EQ(sampler_->StartMethod(), 1);
    EXPECT_EQ(sampler_->Injecting(), 1);
    // "PRERUN" holds "RUN" but keeps the injection going.
    EXPECT_EQ(poll("RA 0000 STAT PRERUN, READY, NO_ERROR;ACT:NRDY 0").GetInjecting(), 1);
    EXPECT_EQ(sampler_->Injecting(), 1);
    // The plain run ends the injection; the run goes on.
    EXPECT_EQ(poll("RA 0000 STAT RUN, READY, NO_ERROR;ACT:NRDY 0").GetInjecting(), 0);
    EXPECT_EQ(sampler_->MethodRunning(), 1);
    EXPECT_EQ(sampler_->PostRunning(), 0);
    // Post run replaces the run: after this poll PostRunning is 1 and MethodRunning is back to 0.
    poll("RA 0000 STAT POSTRUN, READY, NO_ERROR;ACT:NRDY 0");
    EXPECT_EQ(sampler_->PostRunning(), 1);
    EXPECT_EQ(sampler_->Injecting(), 0);
    EXPECT_EQ(sampler_->MethodRunning(), 0);

    // The start, the stop and the reset use three of these replies, which leaves one for the start
    // that must not happen.
    Answer("RA 0000", 4);
    EXPECT_EQ(sampler_->StartMethod(method_), 1);
    // The injection ends with the accepted stop itself; no status poll is needed in between.
    EXPECT_EQ(sampler_->StopMethod(), 1);
    EXPECT_EQ(sampler_->Injecting(), 0);
    EXPECT_EQ(sampler_->ResetInjector(), 1);
    // A reply is still queued, so the 0 comes from the method file that cannot be read and not
    // from a silent module. No second "STRT" follows the reset.
    EXPECT_EQ(sampler_->StartMethod(data_.File("missing")), 0);
    EXPECT_THAT(in_->written, ElementsAre("STRT", "STAT?;ACT:NRDY?!", "STAT?;ACT:NRDY?!", "STAT?;ACT:NRDY?!", "STRT",
                                          "STOP", "RSET"));
}

TEST_F(AutosamplerFacadeTest, LoadMethodSendsTheDownloadsOfTheSamplerTypeUnderItsProgress) {
    // `percents` holds the progress after each download: three downloads report 25, 50 and 100,
    // two report 50 and 100, and a single one goes straight to 100.
    struct Case {
        int type;
        std::vector<std::string> lines;
        std::vector<int> percents;
    };
    const Case cases[] = {
        {0, {kPlainInitial}, {100}},
        {1, {kPlainInitial}, {100}},
        {2, {kInjector, kWash, kTrayInitial}, {25, 50, 100}},
        {3, {kMicro, kMicroInitial}, {50, 100}},
        {4, {kInjector, kWash, kTrayInitial}, {25, 50, 100}},
        {7, {kPlainInitial}, {100}},  // unknown types take a plain vial number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SetAutosamplerType(c.type);
        // Only the written lines are cleared between cases. Replies a shorter case did not use
        // stay queued, which does no harm here because they are all "RA 0000".
        in_->written.clear();
        // A new sink for each case keeps the titles, updates and closes of one load from being
        // counted in the next.
        ScopedOperatorSink progress;
        Answer("RA 0000", 3);
        EXPECT_EQ(sampler_->LoadMethod(method_), 1);
        EXPECT_THAT(in_->written, ElementsAreArray(c.lines));
        EXPECT_THAT(progress.sink().progressTitles, ElementsAre("Sampler Parameters"));
        std::vector<int> percents;
        for (const ProgressUpdateEvent& update : progress.sink().progressUpdates) percents.push_back(update.percent);
        EXPECT_THAT(percents, ElementsAreArray(c.percents));
        EXPECT_EQ(progress.sink().progressCloses, 1);
        EXPECT_THAT(progress.sink().boxes, IsEmpty());
    }
    // With program wash the washes travel in the injector program: no wash line, and the load goes on.
    SetAutosamplerType(2);
    in_->written.clear();
    Answer("RA 0000", 2);
    // The program is asked for by injection_mode 1, and program_wash then moves the washes into
    // it. Each replacement builds on the text of the one before.
    std::string programWashText = Replaced(kMethod, "injection_mode = 0", "injection_mode = 1");
    programWashText = Replaced(programWashText, "program_wash = false", "program_wash = true");
    // This key is also the tail of pre_draw_wash_vial_reference. It hits the right line only
    // because wash_vial_reference comes first in kMethod; the pre-draw key is then replaced under
    // its full name.
    programWashText = Replaced(programWashText, "wash_vial_reference = \"\"", "wash_vial_reference = \"1,1:10\"");
    programWashText =
        Replaced(programWashText, "pre_draw_wash_vial_reference = \"\"", "pre_draw_wash_vial_reference = \"1,1:9\"");
    const std::string programWash = WriteMethod("program", programWashText);
    EXPECT_EQ(sampler_->LoadMethod(programWash), 1);
    // The injector program makes a line too long for one write; the link splits it.
    std::string sent;
    // The "|" marks where one write ends, so a WASH step found in the joined text was sent whole
    // within a single write.
    for (const std::string& line : in_->written) sent += line + "|";
    EXPECT_THAT(sent, HasSubstr("'WASH 0,0,0,0.0,1,1,10,1'"));
    EXPECT_THAT(sent, Not(HasSubstr("WSPA")));
    // The initial conditions still go last, as a line of their own after the program.
    EXPECT_EQ(in_->written.back(), kTrayInitial);
}

TEST_F(AutosamplerFacadeTest, ADownloadThatIsNotTakenStopsTheLoadAndTheInjection) {
    // `written` counts the lines up to and including the one that was not taken. In "no answer to
    // the wash" the injector line is accepted, the wash line stays unanswered and the initial
    // conditions are never sent, which makes 2.
    struct Case {
        const char* label;
        int type;
        bool inject;                       // StartMethod(name, vial, volume) rather than LoadMethod
        std::vector<std::string> replies;  // to the lines in order; the module is silent after them
        std::size_t written;
    };
    const Case cases[] = {
        {"injector parameters refused", 2, false, {"RA 0001 IPRG"}, 1},
        {"no answer to the wash", 4, false, {"RA 0000"}, 2},
        {"micro parameters refused", 3, false, {"RA 0001 MPRM"}, 1},
        {"no answer to the initial conditions", 0, false, {}, 1},
        {"injection: injector parameters refused", 2, true, {"RA 0001 IPRG"}, 1},
        {"injection: initial conditions refused", 2, true, {"RA 0000", "RA 0000", "RA 0001 APOS"}, 3},
        {"injection: no answer to the initial conditions", 0, true, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetAutosamplerType(c.type);
        in_->written.clear();
        // Replies left over from an earlier case would answer a line that is meant to meet
        // silence, so the script is emptied before this case's replies go in.
        in_->answerOnWrite.clear();
        for (const std::string& reply : c.replies) Answer(reply);
        ScopedOperatorSink progress;
        if (c.inject) {
            EXPECT_EQ(sampler_->StartMethod(method_, "1,1:7", 2.0f), 0);
            // A failed download must also hold back the start, so the sampler does not inject with
            // half of its settings.
            EXPECT_THAT(in_->written, Not(::testing::Contains("STRT")));
            EXPECT_EQ(sampler_->Injecting(), 0);
        } else {
            EXPECT_EQ(sampler_->LoadMethod(method_), 0);
            // A failed load still runs the display to 100 and closes it once, so no progress
            // window stays open.
            EXPECT_EQ(progress.sink().progressUpdates.back().percent, 100);
            EXPECT_EQ(progress.sink().progressCloses, 1);
        }
        EXPECT_EQ(in_->written.size(), c.written);
    }
}

TEST_F(AutosamplerFacadeTest, AMethodThatCannotBeReadSendsNothing) {
    SetAutosamplerType(2);
    // One value out of range makes the whole method unreadable, so even the calls that never use
    // the eject speed return 0.
    const std::string broken = WriteMethod("broken", Replaced(kMethod, "eject_speed = 150", "eject_speed = -1"));
    for (const std::string& name : {data_.File("missing"), broken}) {
        SCOPED_TRACE(name);
        ScopedOperatorSink progress;
        CGenericExpRecord record;
        EXPECT_EQ(sampler_->LoadMethod(name), 0);
        EXPECT_EQ(sampler_->StartMethod(name, "1,1:7", 2.0f), 0);
        // This overload returns 1 for a readable method although it sends nothing, so here the 0
        // can only come from reading the file.
        EXPECT_EQ(sampler_->StartMethod(name, 7, 2.0f), 0);
        EXPECT_EQ(sampler_->WriteExpRecord(&record, name), 0);
        // No title means the method is read before the progress display opens.
        EXPECT_THAT(progress.sink().progressTitles, IsEmpty());
        EXPECT_EQ(record.Text(), "");
    }
    EXPECT_THAT(in_->written, IsEmpty());

    // A method that does not set the autosampler leaves it as it is.
    EXPECT_EQ(sampler_->LoadMethod(WriteMethod("pump", ValidMethodText())), 1);
    // LoadMethod returned 1 for the pump method: having nothing to send to the sampler counts as
    // success.
    EXPECT_THAT(in_->written, IsEmpty());
}

TEST_F(AutosamplerFacadeTest, InjectionStartFillsInTheSampleAndTheNextOne) {
    const std::string overlapped = WriteMethod("overlap", Replaced(kMethod, "overlap = false", "overlap = true"));
    // Of this entry only the vial and the volume reach the context below. They appear in the
    // overlap line as NAPS 1,1,8,1 and NVOL 3.0.
    const InletRunData nextSample{"sampler", "1,1:8", 3.0f, "run2.mzML", {}};
    struct Case {
        const char* label;
        int type;
        bool overlap;
        std::optional<InletRunData> context;  // the next sample as the host published it
        const char* vial;
        std::vector<std::string> lines;
    };
    // The call's vial 7 and volume 2.5 replace the method's vial 5 and volume 5.0; the other
    // values are still the method's.
    const std::string trayInitial = "DSPD 100;ESPD 150;IPOS 0.0;IVOL 2.5;APOS 1,1,7,1;STPT 10.00!";
    // The next sample matters only to a tray sampler with overlap. If none is published, the
    // method's own next vial 9 and volume 1.0 are used. The plain sampler sends no injector line,
    // so overlap changes nothing there, and "A7" yields vial number 0 without failing the start.
    const Case cases[] = {
        {"well plate", 2, false, nextSample, "1,1:7", {kInjector, kWash, trayInitial, "STRT"}},
        {"overlap with the next sample published",
         2,
         true,
         nextSample,
         "1,1:7",
         {InjectorWithOverlap("1,1,0.0;NAPS 1,1,8,1;NVOL 3.0"), kWash, trayInitial, "STRT"}},
        {"overlap on the last sample: the method's next sample",
         4,
         true,
         std::nullopt,
         "1,1:7",
         {InjectorWithOverlap("1,1,0.0;NAPS 1,1,9,1;NVOL 1.0"), kWash, trayInitial, "STRT"}},
        {"plain vial number",
         0,
         true,
         nextSample,
         "12",
         {"DSPD 100;ESPD 150;IPOS 0.0;IVOL 2.5;VIAL 12;STPT 10.00!", "STRT"}},
        {"micro sampler, vial text without a number",
         3,
         false,
         std::nullopt,
         "A7",
         {kMicro, "UDSP 100;UESP 150;IPOS 0.0;IVOL 2.5;VIAL 0;STPT 10.00!", "STRT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetAutosamplerType(c.type);
        // Without this, the next sample of the previous case would still be published and the
        // last-sample case would not fall back to the method.
        ClearAcquisitionContext();
        if (c.context) {
            InletRun current, next;
            current.vial = c.vial;
            next.vial = c.context->vial;
            next.injectionVolume = c.context->injectionVolume;
            SetAcquisitionRuns({current, next});
            // Sample numbers count from 1, so 1 makes `current` the running sample and `next` the
            // one the overlap prepares.
            SetAcquisitionSampleNumber(1);
        }
        const std::string& name = c.overlap ? overlapped : method_;
        // The parameter structure starts the same injection.
        for (bool withParams : {false, true}) {
            in_->written.clear();
            // Four replies suit the longest case, which has three downloads and the start.
            Answer("RA 0000", 4);
            const int result = withParams ? sampler_->StartMethod(name, CAutoSampler::StartMethodParams{c.vial, 2.5f})
                                          : sampler_->StartMethod(name, c.vial, 2.5f);
            EXPECT_EQ(result, 1);
            EXPECT_THAT(in_->written, ElementsAreArray(c.lines));
            EXPECT_EQ(sampler_->Injecting(), 1);
            // Without a stop, the Injecting check of the next pass could be met by this start. The
            // line it writes is dropped by the clear at the top of the loop.
            sampler_->Driver()->Stop();
        }
    }
}

TEST_F(AutosamplerFacadeTest, AVialReferenceThatCannotBeUsedStartsNoInjection) {
    SetAutosamplerType(2);
    // There are more replies than lines expected, so the injection stops because of the reference
    // and not because the module fell silent.
    Answer("RA 0000", 4);
    // The sample's reference is resolved only when the initial conditions are built, after the
    // injector and wash lines have gone. The failure therefore carries the autosampler heading and
    // reaches the caller as an exception, not as a 0.
    EXPECT_EQ(FailureOf([&] { sampler_->StartMethod(method_, "1,1:101", 2.0f); }),
              "HP1100 AUTOSAMPLER Communications.\n\nInvalid vial reference.\nVial ref. 1,1:101");
    // The method's injector parameters and wash went down; the sample's line and the start did not.
    EXPECT_THAT(in_->written, ElementsAre(kInjector, kWash));
    EXPECT_EQ(sampler_->Injecting(), 0);
}

TEST_F(AutosamplerFacadeTest, GenericOpOneDefinesTheCurrentBedAsTheTray) {
    UseBed("222222222222");
    // One reply for each of the five tray lines.
    Answer("RA 0000", 5);
    // The second argument selects the operation. The first has no influence, as 42 here and 0
    // further down lead to the same tray definition.
    EXPECT_EQ(sampler_->GenericOp(42, 1), 1);
    EXPECT_THAT(in_->written,
                ElementsAre("USET; DELU!",
                            "DFUX \"Agilent96WellPlate\",127.70,85.60,11.30,14.40,9.00,9.00,0.00,8,12,3,8.50,14.30,"
                            "11.20,500.00,1",
                            "DEFU \"10VialsPlate\",21.00,174.00,11.00,10.50,17.00,0.00,0.00,10,1,1,13.00,30.00,"
                            "11.00,2000.00",
                            "STUX 1,1,\"Agilent96WellPlate\",1,3,4.00,88.00,1",
                            "STUX 1,2,\"Agilent96WellPlate\",1,3,4.00,1.00,1"));

    in_->written.clear();
    EXPECT_EQ(sampler_->GenericOp(1, 0), 1);
    // Values other than 1, such as 0 and 2 here, are accepted with a 1 and send nothing.
    EXPECT_EQ(sampler_->GenericOp(1, 2), 1);
    // Once the current bed entry is blanked, the tray definition throws before any line is
    // written, and GenericOp lets the exception through.
    WriteIniFileFullPath("Current Bed Layouts", "Current Bed", std::string(), GetRackIniFilePath());
    EXPECT_EQ(FailureOf([&] { sampler_->GenericOp(0, 1); }), "Failed to open specified bed layout.\n");
    EXPECT_THAT(in_->written, IsEmpty());
}

TEST_F(AutosamplerFacadeTest, ExperimentRecordHoldsTheSamplerSectionAndTheInjectionVolume) {
    HP1100Method method;
    ASSERT_EQ(method.LoadFromString(kMethod), 1);
    CGenericExpRecord expected;
    // The expected text comes from the method's own Print of the AUTOSAMPLER section, so the
    // comparison keeps up with changes to its layout.
    method.Print(&expected, "AUTOSAMPLER");

    CGenericExpRecord twoArguments;
    EXPECT_EQ(sampler_->WriteExpRecord(&twoArguments, method_), 1);
    EXPECT_EQ(twoArguments.Text(), expected.Text());
    // Two empty records would also be equal; finding the vial reference shows that the section was
    // really printed.
    EXPECT_THAT(twoArguments.Text(), HasSubstr("1,1:5"));
    CGenericExpRecord fourArguments;
    std::string runText = "ignored";
    // The run text and run type do not change the record, which matches the two-argument form.
    EXPECT_EQ(sampler_->WriteExpRecord(&fourArguments, method_, runText, RunTypeBlank), 1);
    EXPECT_EQ(fourArguments.Text(), expected.Text());
    // A missing record is reported with 0, whereas WriteInjectionVolume below has no result and
    // simply does nothing with a null one.
    EXPECT_EQ(sampler_->WriteExpRecord(nullptr, method_), 0);

    CGenericExpRecord record;
    // The volume is printed with two decimals, so 2.5 appears as 2.50.
    sampler_->WriteInjectionVolume(&record, 2.5f);
    EXPECT_EQ(record.Text(), "\nSample Run Injection Parameter\n\nInjection Volume (ul)   -   2.50\n");
    sampler_->WriteInjectionVolume(nullptr, 2.5f);
    EXPECT_THAT(in_->written, IsEmpty());
}

}  // namespace
}  // namespace ri1100::testing
