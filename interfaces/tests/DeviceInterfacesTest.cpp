/*
 * Checks what the device base classes do by themselves: the overloads that pass a call on to a
 * simpler or wider form, and the default answers of operations a subclass leaves out. Small
 * concrete subclasses fill in the required operations with fixed or adjustable results and note
 * the arguments that reach them. A test sets the result, calls the base class overload, often
 * through a base reference, and then checks both the answer and the noted arguments. The vial
 * range is shared through free functions and outlives a sampler object, so the test that needs a
 * known range sets it first.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/InletContext.h"
#include "interfaces/DeviceInterfaces.h"
#include "interfaces/tests/TestPump.h"

namespace {

// Facade-like classes: the abstract operations answer with values the tests choose, and the two-argument
// WriteExpRecord prints as a facade's method printing would.
class TestDetector : public CUVDetector {
public:
    using CDetector::LoadMethod;
    using CDetector::WriteExpRecord;

    // The tests change these results to tell a passed-on answer from a constant one.
    int stopResult = 1;
    int loadResult = 1;
    std::string loadedName;

    int ReadStatus(CInletSystemStatus&) override { return 1; }
    int SwitchLamp(Switch) override { return 1; }
    // Noting the name lets a test see which argument came through the two-argument overload.
    int LoadMethod(const std::string& name) override {
        loadedName = name;
        return loadResult;
    }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    int StopMethod() override { return stopResult; }
    // The method name is part of the printed line, so a wrong or lost name shows up in the record
    // text.
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name) override {
        record->AddText(("UV section of " + name + "\n").c_str());
        return 1;
    }
    int LampOn() override { return 1; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }
};

// Overrides the three operations that open, end and reset a data acquisition, which TestDetector
// leaves to its base class. The remaining acquisition calls and WriteExpRecord are not overridden,
// so DefaultAnswers sees what the base classes return for them.
class TestPDADetector : public CPDADetector {
public:
    int ReadStatus(CInletSystemStatus&) override { return 1; }
    int SwitchLamp(Switch) override { return 1; }
    int LoadMethod(const std::string&) override { return 1; }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    int StopMethod() override { return 1; }
    int InitialiseNewDataAcquisition(const std::string&, const std::string&) override { return 1; }
    int TerminateDataAcquisition() override { return 1; }
    int ResetDataAcquisition() override { return 1; }
    int LampOn() override { return 1; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }
};

// Overrides the three-argument StartMethod and the two-argument WriteExpRecord, the two targets
// the wider overloads are expected to reach.
class TestAutoSampler : public CAutoSampler {
public:
    using CAutoSampler::LoadMethod;
    using CAutoSampler::StartMethod;
    using CAutoSampler::WriteExpRecord;

    int startResult = 1;
    std::string startedMethod, startedVial;
    // No test passes -1, so this value remaining would mean that no volume arrived.
    float startedVolume = -1.0f;

    int ReadStatus(CInletSystemStatus&) override { return 1; }
    int LoadMethod(const std::string&) override { return 1; }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    // Keeps all three arguments, so that the test can check how the parameter struct was unpacked.
    int StartMethod(const std::string& method, const std::string& vial, float volume) override {
        startedMethod = method;
        startedVial = vial;
        startedVolume = volume;
        return startResult;
    }
    int StopMethod() override { return 1; }
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name) override {
        record->AddText(("Sampler section of " + name + "\n").c_str());
        return 1;
    }
    int Injecting() override { return 0; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }
};

// Only the abstract operations, so that every default answer shows.
class BareAutoSampler : public CAutoSampler {
public:
    using CAutoSampler::StartMethod;
    using CAutoSampler::WriteExpRecord;

    // The three-argument StartMethod and both forms of WriteExpRecord are left out here, unlike in
    // TestAutoSampler, so calls to them end in the base class.
    int ReadStatus(CInletSystemStatus&) override { return 1; }
    int LoadMethod(const std::string&) override { return 1; }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    int StopMethod() override { return 1; }
    int Injecting() override { return 0; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }
};

using ri1100::testing::TestPump;

// Answers the required operations only; the communication calls, GenericOp and WriteExpRecord stay
// with the base class.
class TestOven : public COven {
public:
    int ReadStatus(CInletSystemStatus&) override { return 1; }
    int SwitchOven(Switch) override { return 1; }
    int LoadMethod(const std::string&) override { return 1; }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    int StopMethod() override { return 1; }
    int OvenOn() override { return 1; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }
};

TEST(DeviceInterfacesTest, DetectorFinishMethodAnswersWithTheFacadesStopMethod) {
    TestDetector detector;
    CDetector& base = detector;
    // Values other than 0 and 1 show that the answer is handed back as it is and not reduced to a
    // yes or no.
    for (int stop : {1, 0, -1, 7}) {
        detector.stopResult = stop;
        EXPECT_EQ(base.FinishMethod(), stop);
    }
}

TEST(DeviceInterfacesTest, DetectorLoadMethodWithOverlayLoadsTheNamedMethod) {
    TestDetector detector;
    CDetector& base = detector;
    // A result of 0 cannot be mistaken for the stub's usual 1, so it must have come from the
    // override.
    detector.loadResult = 0;
    EXPECT_EQ(base.LoadMethod("Gradient", "overlay"), 0);
    EXPECT_EQ(detector.loadedName, "Gradient");
}

TEST(DeviceInterfacesTest, FourArgumentExpRecordPrintsWhatTheTwoArgumentFormPrints) {
    TestDetector detector;
    TestAutoSampler sampler;
    std::string text = "ignored";
    // The run type must make no difference to the printed text, so each one has to give the same
    // section.
    for (eRunType runType : {RunTypeSample, RunTypeBlank, RunTypeQC}) {
        // AddText appends, so each pass needs fresh records; reused ones would hold the section
        // once more per run type.
        CGenericExpRecord two, four;
        // The cast makes the call go through the base class's own four-argument form, which should
        // end up in the override that prints the section.
        EXPECT_EQ(static_cast<CDetector&>(detector).WriteExpRecord(&four, "Method1", text, runType),
                  detector.WriteExpRecord(&two, "Method1"));
        EXPECT_EQ(four.Text(), two.Text());
        // Comparing the two records alone would also pass if both were empty, so the exact text is
        // checked too.
        EXPECT_EQ(four.Text(), "UV section of Method1\n");

        CGenericExpRecord samplerTwo, samplerFour;
        EXPECT_EQ(static_cast<CAutoSampler&>(sampler).WriteExpRecord(&samplerFour, "Method1", text, runType),
                  sampler.WriteExpRecord(&samplerTwo, "Method1"));
        EXPECT_EQ(samplerFour.Text(), "Sampler section of Method1\n");
        EXPECT_EQ(samplerFour.Text(), samplerTwo.Text());
    }
    // The extra text argument is neither printed nor changed by any of the calls above.
    EXPECT_EQ(text, "ignored");
}

TEST(DeviceInterfacesTest, AutoSamplerStartWithParametersHandsOnVialAndVolume) {
    TestAutoSampler sampler;
    CAutoSampler& base = sampler;
    for (int result : {0, 1, -1}) {
        sampler.startResult = result;
        // 2.5 has an exact float value, so the volume can be compared with plain equality below.
        EXPECT_EQ(base.StartMethod("Inject5", CAutoSampler::StartMethodParams{"P1-A-01", 2.5f}), result);
        EXPECT_EQ(sampler.startedMethod, "Inject5");
        EXPECT_EQ(sampler.startedVial, "P1-A-01");
        EXPECT_EQ(sampler.startedVolume, 2.5f);
    }
}

TEST(DeviceInterfacesTest, AutoSamplerOffersVialsOneToTenThousandWhenCreated) {
    // Sets a different range beforehand, so that 1 to 10000 can only come from creating the
    // sampler and not from an earlier state.
    SetVialRange(5, 6);
    BareAutoSampler sampler;
    int first = 0, last = 0;
    GetVialRange(first, last);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 10000);
    EXPECT_EQ(sampler.RunMessage(), "");
    // RunMessage hands out a reference, so assigning to the result changes the sampler's own
    // message.
    sampler.RunMessage() = "Injecting vial 3";
    EXPECT_EQ(sampler.RunMessage(), "Injecting vial 3");
}

TEST(DeviceInterfacesTest, InjectionVolumeBlockIsAppendedToTheRecord) {
    BareAutoSampler sampler;
    const struct {
        float volume;
        // Volumes are printed with two decimals. 0.125 is exact in binary and lies halfway between
        // 0.12 and 0.13; the expected text is the one with the even last digit.
        const char* line;
    } cases[] = {{2.5f, "2.50"}, {0.0f, "0.00"}, {100.0f, "100.00"}, {0.125f, "0.12"}};
    for (const auto& c : cases) {
        CGenericExpRecord record;
        // Text already in the record must stay in front of the new block.
        record.AddText("Method\n");
        sampler.WriteInjectionVolume(&record, c.volume);
        EXPECT_EQ(
            record.Text(),
            std::string("Method\n\nSample Run Injection Parameter\n\nInjection Volume (ul)   -   ") + c.line + "\n");
    }
}

TEST(DeviceInterfacesTest, PumpStopOnExitReadsZeroUntilSetThroughItsReference) {
    TestPump pump;
    EXPECT_EQ(pump.PumpStopOnExit(), 0);
    // Writing through the returned reference is how the setting is changed; the next call must
    // read the same stored value.
    pump.PumpStopOnExit() = 1;
    EXPECT_EQ(pump.PumpStopOnExit(), 1);
}

// The answers a facade gets for the operations it does not override; the host relies on 0 where an
// operation is not supported.
TEST(DeviceInterfacesTest, DefaultAnswers) {
    TestPump pump;
    CGenericExpRecord record;
    std::string text;
    // Several answers are checked as one sum: four calls answering 1 give 4. The operands of + may
    // be evaluated in any order, so these sums say nothing about a required order of calls.
    EXPECT_EQ(pump.InitialiseComms() + pump.Initialise() + pump.GenericOp(3, 4) + pump.CloseDownComms(), 4);
    EXPECT_EQ(pump.LoadMethod("M", "O") + pump.LoadMethod("M"), 2);
    EXPECT_EQ(pump.SendRemoteStart(), 0);
    // The same record is handed to the pump, detector, sampler and oven calls in this test, and
    // its text is checked once at the end.
    EXPECT_EQ(pump.WriteExpRecord(&record, "M", "T", RunTypeSample) + pump.WriteExpRecord(&record, "M"), 0);

    TestPDADetector pda;
    CDetector& detector = pda;
    EXPECT_EQ(detector.InitialiseComms() + detector.Initialise() + detector.CloseDownComms(), 3);
    EXPECT_EQ(detector.EndDataAcquisition() + detector.PreStartDataAcquisition() + detector.ReadData(), 3);
    EXPECT_EQ(detector.Balance() + detector.ReadBufferReady() + detector.WriteExpRecord(&record, "M"), 0);
    TestDetector uv;
    EXPECT_EQ(uv.InitialiseComms(), 1);
    // Without an override, starting a new acquisition answers 0, while ending and resetting one
    // still add up to 2.
    EXPECT_EQ(uv.InitialiseNewDataAcquisition("raw", "sample"), 0);
    EXPECT_EQ(uv.TerminateDataAcquisition() + uv.ResetDataAcquisition(), 2);

    BareAutoSampler sampler;
    EXPECT_EQ(sampler.InitialiseComms() + sampler.Initialise() + sampler.CloseDownComms(), 3);
    EXPECT_EQ(sampler.Inject() + sampler.WaitingToInject(), 2);
    // The sampler's optional operations add up to 0: the start with vial and volume, the wash
    // switch and the injector reset.
    EXPECT_EQ(sampler.StartMethod("M", "1", 1.0f) + sampler.SwitchWash(SwitchOn) + sampler.ResetInjector(), 0);
    EXPECT_EQ(sampler.WriteExpRecord(&record, "M", text, RunTypeSample), 0);

    TestOven oven;
    EXPECT_EQ(oven.InitialiseComms() + oven.Initialise() + oven.GenericOp(0, 0) + oven.CloseDownComms(), 4);
    EXPECT_EQ(oven.WriteExpRecord(&record, "M"), 0);
    // Still empty after every WriteExpRecord call above, so the defaults print nothing besides
    // answering 0.
    EXPECT_EQ(record.Text(), "");
}

}  // namespace
