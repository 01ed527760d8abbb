/*
 * Drives BatchRunner with fake modules and checks the order of its calls, its timing and the
 * outcome it gives each run. The fakes share one Stack, which holds the call log, the switches a
 * test sets to provoke a fault and the counters that play out a run. FakeSampler::StartMethod
 * loads those counters and its status reads use them up, so a run's length is counted in polls. In
 * most tests time is a number that the wait hook advances, so minutes of polling take no real
 * time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/batch/BatchRunner.h"
#include "host/Exceptions.h"
#include "host/InletContext.h"

namespace ri1100::batch {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// Every call the fakes receive, in order, as "MODULE.Operation(arguments)"; status reads are left out
// unless asked for, so that the order of the other calls reads plainly.
struct CallLog {
    std::vector<std::string> calls;
    bool withPolls = false;
    void Add(const std::string& call) { calls.push_back(call); }
    // Status and data reads come through here instead of Add, because their number depends on the
    // run's length and would swamp an exact comparison of the log.
    void Poll(const std::string& call) {
        if (withPolls) calls.push_back(call);
    }
};

// The run the sampler is told to start lasts `runPolls` status reads, then `postPolls` of post-run.
struct Stack {
    CallLog log;
    // The three poll counts are settings; injecting, remaining and post below are the live
    // countdowns that FakeSampler::StartMethod fills from them for each injection.
    int runPolls = 2;
    int postPolls = 1;
    int injectPolls = 1;  // polls of the injection cycle before the run
    int injecting = 0;
    int remaining = 0;
    int post = 0;
    // The start returns 0, the modules' value for failure, and no countdown is loaded.
    bool failStart = false;
    // Takes effect only in polls that report the run as going, so the error turns up after the
    // injection and not during the wait for readiness.
    bool reportError = false;
    // The start succeeds but no injection or run follows. The post-run countdown is still loaded,
    // so a post-run status alone must not be taken for a run that has started.
    bool neverStarts = false;
    // Status reads of the pump that still report it not ready; each read uses one up.
    int notReadyPolls = 0;
    // The value of notReadyPolls at the moment of the injection, or -1 while there has been none.
    // Zero means the runner waited until the pump had stopped reporting not ready.
    int notReadyAtStart = -1;
    // What the status reads report. The fakes' switch calls are logged but do not change these
    // two, so a module set to off goes on reporting off.
    bool pumpOn = true;
    bool lampOn = true;
    bool stopWhenInjected = false;  // the operator stops the batch once an injection has started
    // Counts attempts, including those refused through failStart; the fixture's stop hook reads it
    // too.
    int injections = 0;
    std::vector<std::string> nextSeenAtStart;  // what an overlapped injection would read as the next run
};

class FakePump : public CPump {
public:
    explicit FakePump(Stack& s) : s_(s) {}
    int InitialiseComms() override { return Note("PUMP.InitialiseComms"); }
    int Initialise() override { return Note("PUMP.Initialise"); }
    // The getters return references, so the fake fills the shared status by assigning through
    // them. The pressure and percentage are constants that the test of the recorded pump trace
    // expects back.
    int ReadStatus(CInletSystemStatus& status) override {
        s_.log.Poll("PUMP.ReadStatus");
        status.GetPumpOn() = s_.pumpOn ? 1 : 0;
        status.GetHighPressure() = 150;
        status.GetPercentB() = 40;
        // The countdown moves with each read, whoever asks for it, so a status read made before
        // the wait for readiness uses up one of the polls as well.
        if (s_.notReadyPolls > 0) {
            --s_.notReadyPolls;
            status.GetNotReady() = 1;
            status.SetNotReadyInfo("pressure not stable");
        }
        return 1;
    }
    int SwitchPump(Switch state) override {
        return Note(std::string("PUMP.SwitchPump(") + (state == SwitchOn ? "on" : "off") + ")");
    }
    int LoadMethod(const std::string& name) override { return Note("PUMP.LoadMethod(" + name + ")"); }
    // Starts that are not meant to matter return success without a log entry, so they would not
    // show in the call sequences compared below.
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    int StopMethod() override { return Note("PUMP.StopMethod"); }
    int SendRemoteStart() override { return Note("PUMP.SendRemoteStart"); }
    int CloseDownComms() override { return Note("PUMP.CloseDownComms"); }
    // The runner's limit for a run builds on this length: 10 min plus the 5 min of grace named in
    // its error text.
    int GetMethodLength(const std::string&, float& minutes) override {
        minutes = 10;
        return 1;
    }
    // The text lets a test see the order of the sections in the finished record; the log entry
    // shows when the call came.
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name) override {
        record->AddText("pump section\n");
        return Note("PUMP.WriteExpRecord(" + name + ")");
    }
    int PumpOn() override { return 1; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }

private:
    int Note(const std::string& call) {
        s_.log.Add(call);
        return 1;
    }
    Stack& s_;
};

class FakeSampler : public CAutoSampler {
public:
    explicit FakeSampler(Stack& s) : s_(s) {}
    using CAutoSampler::StartMethod;
    using CAutoSampler::WriteExpRecord;
    int InitialiseComms() override { return Note("AUTOSAMPLER.InitialiseComms"); }
    int Initialise() override { return Note("AUTOSAMPLER.Initialise"); }
    // One phase per read, in the order injection, run, post-run. With the default counts of 1, 2
    // and 1 the reads give injecting, running, running, post-running and then nothing, which the
    // runner has to take as the end.
    int ReadStatus(CInletSystemStatus& status) override {
        s_.log.Poll("AUTOSAMPLER.ReadStatus");
        if (s_.injecting > 0) {
            --s_.injecting;
            status.GetInjecting() = 1;
        } else if (s_.remaining > 0) {
            --s_.remaining;
            status.GetRunning() = 1;
        } else if (s_.post > 0) {
            --s_.post;
            status.GetPostRunning() = 1;
        }
        // The text has line breaks and indentation on purpose: the runner is expected to fold it
        // into the single line "HP1100 Error No vial."
        if (s_.reportError && status.GetRunning() == 1) {
            status.GetError() = 1;
            status.SetErrorInfo("HP1100 Error\n\n  No vial.\n");
        }
        return 1;
    }
    int LoadMethod(const std::string& name) override { return Note("AUTOSAMPLER.LoadMethod(" + name + ")"); }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    // The overload that carries vial and volume is the real injection. The volume is logged as a
    // whole number, so 5.0 appears as 5, and the vial goes in unquoted: vial 1,1:A,1 gives
    // (m,1,1:A,1,5).
    int StartMethod(const std::string& name, const std::string& vial, float volume) override {
        s_.log.Add("AUTOSAMPLER.StartMethod(" + name + "," + vial + "," + std::to_string(static_cast<int>(volume)) +
                   ")");
        std::string text;
        InletRun next;
        // Looks ahead exactly as an overlapped injection would, which works only if the runner has
        // set the current sample number before this call. A missing or unreadable line is noted as
        // "none".
        s_.nextSeenAtStart.push_back(
            GetAcqString(text, GetAcquisitionSampleNumber() + 1) != 0 && GetInletRunData(text, next) != 0 ? next.vial
                                                                                                          : "none");
        s_.notReadyAtStart = s_.notReadyPolls;
        // Counted before the refusal below, so a failed start is an attempt too.
        ++s_.injections;
        if (s_.failStart) return 0;
        // Refilled at each start, so a second run in the same batch plays out in full like the
        // first.
        s_.remaining = s_.neverStarts ? 0 : s_.runPolls;
        s_.injecting = s_.neverStarts ? 0 : s_.injectPolls;
        s_.post = s_.postPolls;
        return 1;
    }
    int StopMethod() override { return Note("AUTOSAMPLER.StopMethod"); }
    int CloseDownComms() override { return Note("AUTOSAMPLER.CloseDownComms"); }
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name) override {
        record->AddText("sampler section\n");
        return Note("AUTOSAMPLER.WriteExpRecord(" + name + ")");
    }
    // Calls the base class first so that the record gets its genuine injection section; the test
    // of the finished record compares that text.
    void WriteInjectionVolume(CGenericExpRecord* record, float volume) override {
        CAutoSampler::WriteInjectionVolume(record, volume);
        s_.log.Add("AUTOSAMPLER.WriteInjectionVolume(" + std::to_string(static_cast<int>(volume)) + ")");
    }
    int Injecting() override { return 0; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }

private:
    int Note(const std::string& call) {
        s_.log.Add(call);
        return 1;
    }
    Stack& s_;
};

class FakeOven : public COven {
public:
    explicit FakeOven(Stack& s) : s_(s) {}
    int InitialiseComms() override { return Note("OVEN.InitialiseComms"); }
    int Initialise() override { return Note("OVEN.Initialise"); }
    // Leaves the status untouched, so the oven reads as neither running nor in error.
    int ReadStatus(CInletSystemStatus&) override {
        s_.log.Poll("OVEN.ReadStatus");
        return 1;
    }
    int SwitchOven(Switch) override { return 1; }
    int LoadMethod(const std::string& name) override { return Note("OVEN.LoadMethod(" + name + ")"); }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    int StopMethod() override { return Note("OVEN.StopMethod"); }
    int CloseDownComms() override { return Note("OVEN.CloseDownComms"); }
    // Adds no text, and neither does the diode array's version, so the expected record holds just
    // the pump's and the sampler's sections.
    int WriteExpRecord(CGenericExpRecord*, const std::string& name) override {
        return Note("OVEN.WriteExpRecord(" + name + ")");
    }
    int OvenOn() override { return 1; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }

private:
    int Note(const std::string& call) {
        s_.log.Add(call);
        return 1;
    }
    Stack& s_;
};

class FakePda : public CPDADetector {
public:
    explicit FakePda(Stack& s) : s_(s) {}
    using CDetector::LoadMethod;
    using CDetector::WriteExpRecord;
    int InitialiseComms() override { return Note("PDADETECTOR.InitialiseComms"); }
    int Initialise() override { return Note("PDADETECTOR.Initialise"); }
    int ReadStatus(CInletSystemStatus& status) override {
        s_.log.Poll("PDADETECTOR.ReadStatus");
        status.GetLamp() = s_.lampOn ? 1 : 0;
        return 1;
    }
    int SwitchLamp(Switch state) override {
        return Note(std::string("PDADETECTOR.SwitchLamp(") + (state == SwitchOn ? "on" : "off") + ")");
    }
    // The method name "broken" is the one that fails to load. The diode array is the last module
    // to load, so the other three have already taken the method by then.
    int LoadMethod(const std::string& name) override {
        return Note("PDADETECTOR.LoadMethod(" + name + ")", name != "broken");
    }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    int StopMethod() override { return Note("PDADETECTOR.StopMethod"); }
    int CloseDownComms() override { return Note("PDADETECTOR.CloseDownComms"); }
    void InitialiseRawDataManager(CInletRawDataManager*) override {
        s_.log.Add("PDADETECTOR.InitialiseRawDataManager");
    }
    int InitialiseNewDataAcquisition(const std::string& rawFile, const std::string& method) override {
        return Note("PDADETECTOR.InitialiseNewDataAcquisition(" + rawFile + "," + method + ")");
    }
    int PreStartDataAcquisition() override { return Note("PDADETECTOR.PreStartDataAcquisition"); }
    // Counted even when polls are kept out of the log, so a test can check how often data was
    // fetched without listing the reads.
    int ReadData() override {
        s_.log.Poll("PDADETECTOR.ReadData");
        ++reads;
        return 1;
    }
    int TerminateDataAcquisition() override { return Note("PDADETECTOR.TerminateDataAcquisition"); }
    int ResetDataAcquisition() override { return Note("PDADETECTOR.ResetDataAcquisition"); }
    int WriteExpRecord(CGenericExpRecord*, const std::string& name) override {
        return Note("PDADETECTOR.WriteExpRecord(" + name + ")");
    }
    int LampOn() override { return 1; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }
    int reads = 0;

private:
    // The entry is written before the result is returned, so a refused call is logged as well.
    int Note(const std::string& call, bool ok = true) {
        s_.log.Add(call);
        return ok ? 1 : 0;
    }
    Stack& s_;
};

class BatchRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { ClearAcquisitionContext(); }
    void TearDown() override { ClearAcquisitionContext(); }

    // Overwrites the folder and both intervals whatever the caller passed; other options, such as
    // the policy on module errors, go through. The hooks capture the fixture, so the runner must
    // not outlive it. The null in the module list is the place of the UV detector.
    BatchRunner Runner(RunnerOptions options = {}) {
        options.dataFolder = "/data";
        options.pollSeconds = 30;
        options.dataReadSeconds = 10;
        RunnerHooks hooks;
        // Waiting just moves the clock that nowSeconds reads, so time limits are reached as soon
        // as enough polls have been made.
        hooks.wait = [this](double seconds) { seconds_ += seconds; };
        hooks.nowSeconds = [this] { return seconds_; };
        hooks.clockTime = [] { return std::string("19:00"); };
        hooks.log = [this](const std::string& line) { logbook_.push_back(line); };
        // Two ways to stop: stop_ holds from the outset, while stopWhenInjected takes hold once
        // the sampler has been told to start.
        hooks.stopRequested = [this] { return stop_ || (stack_.stopWhenInjected && stack_.injections > 0); };
        return BatchRunner({&pump_, &sampler_, &oven_, nullptr, &pda_}, options, hooks);
    }
    static InletRun MakeRun(const std::string& name, const std::string& method, const std::string& vial, float volume,
                            int injection = 1, int injections = 1) {
        InletRun run;
        run.name = name;
        run.method = method;
        run.vial = vial;
        run.injectionVolume = volume;
        run.rawFile = name + ".mzML";
        run.injection = injection;
        run.injections = injections;
        return run;
    }

    // Declared ahead of the fakes because each keeps a reference to it. Tests reset it by
    // assignment, which leaves those references valid.
    Stack stack_;
    FakePump pump_{stack_};
    FakeSampler sampler_{stack_};
    FakeOven oven_{stack_};
    FakePda pda_{stack_};
    // Runs on through the cases of a table test, so the runner's limits have to be measured from a
    // start time and not from zero.
    double seconds_ = 0;
    bool stop_ = false;
    std::vector<std::string> logbook_;
};

TEST_F(BatchRunnerTest, StartUpOpensThePcConnectionModuleFirstThenInitialisesEach) {
    BatchRunner runner = Runner();
    std::string problem;
    ASSERT_TRUE(runner.StartUp(problem)) << problem;
    // The default PC connection module is the pump.
    EXPECT_THAT(stack_.log.calls, ElementsAre("PUMP.InitialiseComms", "AUTOSAMPLER.InitialiseComms",
                                              "OVEN.InitialiseComms", "PDADETECTOR.InitialiseComms", "PUMP.Initialise",
                                              "AUTOSAMPLER.Initialise", "OVEN.Initialise", "PDADETECTOR.Initialise"));
    // Emptied so that the next comparison sees the closing calls alone, which come in the reverse
    // of the opening order.
    stack_.log.calls.clear();
    runner.CloseDown();
    EXPECT_THAT(stack_.log.calls, ElementsAre("PDADETECTOR.CloseDownComms", "OVEN.CloseDownComms",
                                              "AUTOSAMPLER.CloseDownComms", "PUMP.CloseDownComms"));
}

TEST_F(BatchRunnerTest, EachRunLoadsRecordsAcquiresInjectsPollsAndEndsInOrder) {
    BatchRunner runner = Runner();
    stack_.runPolls = 2;
    // Without a post-run phase the poll after the second running one already finds the run over,
    // which fixes the number of polls at four.
    stack_.postPolls = 0;
    const std::vector<RunAcquisition> results = runner.RunAll({MakeRun("Std", "m", "1,1:A,1", 5)});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result.outcome, RunOutcome::Done) << results[0].result.problem;
    // The order carries the meaning: data acquisition is prepared before the injection, so no
    // early spectra are missed, and it is closed before the modules are stopped.
    EXPECT_THAT(
        stack_.log.calls,
        ElementsAre("PUMP.LoadMethod(m)", "AUTOSAMPLER.LoadMethod(m)", "OVEN.LoadMethod(m)",
                    "PDADETECTOR.LoadMethod(m)", "PUMP.WriteExpRecord(m)", "AUTOSAMPLER.WriteExpRecord(m)",
                    "OVEN.WriteExpRecord(m)", "PDADETECTOR.WriteExpRecord(m)", "AUTOSAMPLER.WriteInjectionVolume(5)",
                    "PDADETECTOR.InitialiseRawDataManager",
                    "PDADETECTOR.InitialiseNewDataAcquisition(/data/Std.mzML,m)", "PDADETECTOR.PreStartDataAcquisition",
                    "AUTOSAMPLER.StartMethod(m,1,1:A,1,5)", "PDADETECTOR.TerminateDataAcquisition",
                    "AUTOSAMPLER.StopMethod", "PUMP.StopMethod", "OVEN.StopMethod", "PDADETECTOR.StopMethod"));
    EXPECT_EQ(results[0].experimentRecord,
              "pump section\nsampler section\n\nSample Run Injection Parameter\n\nInjection Volume (ul)   -   5.00\n");
    // The method record ends where the run's own injection section begins, so it is the first part
    // of the experiment record above.
    EXPECT_EQ(results[0].methodRecord, "pump section\nsampler section\n");
    EXPECT_EQ(results[0].rawFilePath, "/data/Std.mzML");
    // The injection cycle, two polls while running and the one that saw the end, data read at each and
    // three times in each of the three waits between them; then until a read brings no further scan.
    EXPECT_EQ(pda_.reads, 4 + 3 * 3 + 2);
    EXPECT_THAT(results[0].result.run.name, "Std");
    // Run time counts from the first poll that found the run going, 30 s after the injection started.
    EXPECT_DOUBLE_EQ(results[0].result.runMinutes, 1.0);
    // Counted from the injection, the polls at 30 s and 60 s find the run going and give the
    // points 0.0 and 0.5 min. The injecting poll before them and the one at 90 s, which finds the
    // run over, add no point.
    EXPECT_THAT(results[0].pump.timeMin, ElementsAre(0.0, 0.5));
    EXPECT_THAT(results[0].pump.pressureBar, ElementsAre(150, 150));
    EXPECT_THAT(results[0].pump.percentB, ElementsAre(40, 40));
}

TEST_F(BatchRunnerTest, AStatusPollReadsEveryModuleThenTheDiodeArrayData) {
    BatchRunner runner = Runner();
    stack_.runPolls = 1;
    stack_.postPolls = 0;
    stack_.log.withPolls = true;
    runner.RunAll({MakeRun("Std", "m", "7", 5)});
    const std::vector<std::string> poll = {"PUMP.ReadStatus", "AUTOSAMPLER.ReadStatus", "OVEN.ReadStatus",
                                           "PDADETECTOR.ReadStatus", "PDADETECTOR.ReadData"};
    // Starts at the injection because the reads made while waiting for readiness also land in the
    // log and would blur the pattern.
    const auto start = std::find(stack_.log.calls.begin(), stack_.log.calls.end(), "AUTOSAMPLER.StartMethod(m,7,5)");
    ASSERT_NE(start, stack_.log.calls.end());
    // Between two polls 30 s apart the data is read every 10 s.
    const std::vector<std::string> afterStart(start + 1, start + 1 + 13);
    std::vector<std::string> expected = poll;
    expected.insert(expected.end(), 3, "PDADETECTOR.ReadData");
    expected.insert(expected.end(), poll.begin(), poll.end());
    EXPECT_THAT(afterStart, ElementsAreArray(expected));
}

TEST_F(BatchRunnerTest, TheInjectionWaitsForReadinessAndModulesLeftOffAreSwitchedOn) {
    BatchRunner runner = Runner();
    stack_.pumpOn = false;
    stack_.lampOn = false;
    // Three pump reads report not ready, and the fourth is the first that allows the injection.
    stack_.notReadyPolls = 3;
    const std::vector<RunAcquisition> results = runner.RunAll({MakeRun("Std", "m", "7", 5)});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result.outcome, RunOutcome::Done) << results[0].result.problem;
    ASSERT_GE(stack_.log.calls.size(), 2u);
    // The switching has to come ahead of the first LoadMethod, so these are the first two entries
    // of the log.
    EXPECT_EQ(stack_.log.calls[0], "PUMP.SwitchPump(on)");
    EXPECT_EQ(stack_.log.calls[1], "PDADETECTOR.SwitchLamp(on)");
    EXPECT_EQ(stack_.notReadyAtStart, 0) << "the injection started while a module was not ready";
    EXPECT_GE(seconds_, 60.0) << "the polls while not ready are spaced";
}

TEST_F(BatchRunnerTest, AnOverlappedInjectionSeesTheNextRunAndTheLastSeesNone) {
    BatchRunner runner = Runner();
    runner.RunAll({MakeRun("Std-1", "m", "1,1:A,1", 5, 1, 2), MakeRun("Std-2", "m", "1,1:A,1", 5, 2, 2),
                   MakeRun("Blank", "m", "12", 10)});
    // Run 1 sees the second injection from its own vial, run 2 sees vial 12 and the last run finds
    // no line after its own.
    EXPECT_THAT(stack_.nextSeenAtStart, ElementsAre("1,1:A,1", "12", "none"));
    std::string text;
    EXPECT_EQ(GetAcqString(text, 1), 0) << "the batch's runs are withdrawn at its end";
}

TEST_F(BatchRunnerTest, ARunThatCannotGoOnFailsAndTheBatchGoesOnOrStops) {
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas in the table cannot capture; what they change
        // is handed to them.
        void (*arrange)(Stack&, bool& stop);
        std::string method;
        std::vector<RunOutcome> outcomes;
        std::string problem;  // of the first run
        // Rows that leave this out get Stop, so one row has to ask for Continue explicitly.
        ModuleErrorPolicy onModuleError = ModuleErrorPolicy::Stop;
    };
    // The second outcome tells whether the batch went on: Failed means run B was tried and met the
    // same fault, NotRun means the batch had ended. The counts of 1000 are far beyond the limits:
    // at 30 s a poll they last 500 min, against 15 min for a run and 30 min for readiness, so
    // enough not-ready polls are left to fail run B too.
    const Case cases[] = {
        {"a method that does not load",
         [](Stack&, bool&) {},
         "broken",
         {RunOutcome::Failed, RunOutcome::Failed},
         "the method did not load into the PDADETECTOR module"},
        {"an injection that does not start",
         [](Stack& s, bool&) { s.failStart = true; },
         "m",
         {RunOutcome::Failed, RunOutcome::Failed},
         "the autosampler did not start the injection"},
        {"a run that never gets under way",
         [](Stack& s, bool&) { s.neverStarts = true; },
         "m",
         {RunOutcome::Failed, RunOutcome::Failed},
         "the run did not start within 5 min of the injection start"},
        {"a run far beyond its method",
         [](Stack& s, bool&) { s.runPolls = 1000; },
         "m",
         {RunOutcome::Failed, RunOutcome::Failed},
         "the run lasted more than 5 min beyond its method's length"},
        {"not ready in time",
         [](Stack& s, bool&) { s.notReadyPolls = 1000; },
         "m",
         {RunOutcome::Failed, RunOutcome::Failed},
         "not ready within 30 min: pressure not stable"},
        {"a module's error ends the batch",
         [](Stack& s, bool&) { s.reportError = true; },
         "m",
         {RunOutcome::Failed, RunOutcome::NotRun},
         "a module reported an error: HP1100 Error No vial."},
        {"a module's error with the batch to go on fails each run it is found in",
         [](Stack& s, bool&) { s.reportError = true; },
         "m",
         {RunOutcome::Failed, RunOutcome::Failed},
         "a module reported an error: HP1100 Error No vial.",
         ModuleErrorPolicy::Continue},
        {"the operator's stop during a run ends the batch",
         [](Stack& s, bool&) { s.stopWhenInjected = true; },
         "m",
         {RunOutcome::Failed, RunOutcome::NotRun},
         "stopped by the operator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the log, the countdowns and the faults of the case before, which would otherwise
        // leak into this one.
        stack_ = Stack{};
        stop_ = false;
        c.arrange(stack_, stop_);
        RunnerOptions options;
        options.onModuleError = c.onModuleError;
        BatchRunner runner = Runner(options);
        const std::vector<RunAcquisition> results =
            runner.RunAll({MakeRun("A", c.method, "1", 5), MakeRun("B", c.method, "2", 5)});
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].result.outcome, c.outcomes[0]);
        EXPECT_EQ(results[1].result.outcome, c.outcomes[1]);
        EXPECT_EQ(results[0].result.problem, c.problem);
        // The broken method fails while loading, before there is an acquisition to close, so that
        // row is checked the other way round: the sampler must not have been started.
        if (c.method != "broken") {
            // A run that got as far as its injection is ended: acquisition closed, every module stopped.
            EXPECT_THAT(stack_.log.calls, Contains("PDADETECTOR.TerminateDataAcquisition"));
            EXPECT_THAT(stack_.log.calls, Contains("PUMP.StopMethod"));
        } else {
            EXPECT_THAT(stack_.log.calls, Not(Contains("AUTOSAMPLER.StartMethod(broken,1,5)")));
        }
    }
}

TEST_F(BatchRunnerTest, ACommunicationFailureEndsTheBatchAndIsNotLeaked) {
    class ThrowingSampler : public FakeSampler {
    public:
        using FakeSampler::FakeSampler;
        using FakeSampler::StartMethod;
        // Throws without logging, so the log has no entry for this start. The exception must be
        // caught within RunAll, or the test would end here.
        int StartMethod(const std::string&, const std::string&, float) override {
            ThrowCCommunicationsException(-1, "link lost");
            return 0;
        }
    };
    // Its stop fails as well: the other modules are still stopped and the raw file closed.
    class ThrowingPump : public FakePump {
    public:
        using FakePump::FakePump;
        int StopMethod() override {
            // Logs through the base class before throwing, so the attempted stop can be found in
            // the log below.
            FakePump::StopMethod();
            ThrowCCommunicationsException(-1, "link lost again");
            return 0;
        }
    };
    ThrowingSampler sampler(stack_);
    ThrowingPump pump(stack_);
    // Sets just the log hook. The fakes report ready from the first read and the injection throws,
    // so there is no run to time.
    RunnerHooks hooks;
    hooks.log = [this](const std::string& line) { logbook_.push_back(line); };
    BatchRunner runner({&pump, &sampler, nullptr, nullptr, &pda_}, {}, hooks);
    const std::vector<RunAcquisition> results = runner.RunAll({MakeRun("A", "m", "1", 5), MakeRun("B", "m", "2", 5)});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].result.outcome, RunOutcome::Failed);
    // The first failure is the one reported; "link lost again", thrown during the clean-up, must
    // not replace it.
    EXPECT_EQ(results[0].result.problem, "link lost");
    EXPECT_EQ(results[1].result.outcome, RunOutcome::NotRun);
    EXPECT_EQ(results[1].result.problem, "the instrument's communications failed");
    EXPECT_THAT(logbook_, Contains("run 1 (A) failed: link lost"));
    const auto pumpStop = std::find(stack_.log.calls.begin(), stack_.log.calls.end(), "PUMP.StopMethod");
    ASSERT_NE(pumpStop, stack_.log.calls.end());
    // Compares the whole tail of the log: the diode array is still stopped and reset after the
    // pump's failure, and no call for run B follows.
    EXPECT_THAT(std::vector<std::string>(pumpStop, stack_.log.calls.end()),
                ElementsAre("PUMP.StopMethod", "PDADETECTOR.StopMethod", "PDADETECTOR.ResetDataAcquisition"));
}

TEST_F(BatchRunnerTest, AStopBeforeARunBeginsLeavesItAndTheRestNotRun) {
    // Set before RunAll, so the stop is already pending when the first run comes up.
    stop_ = true;
    BatchRunner runner = Runner();
    const std::vector<RunAcquisition> results = runner.RunAll({MakeRun("A", "m", "1", 5), MakeRun("B", "m", "2", 5)});
    ASSERT_EQ(results.size(), 2u);
    for (const RunAcquisition& r : results) EXPECT_EQ(r.result.outcome, RunOutcome::NotRun);
    EXPECT_EQ(stack_.injections, 0);
}

TEST_F(BatchRunnerTest, AResumedBatchMakesTheRunsFromItsFirstOnAndReportsEachAsItEnds) {
    std::vector<std::pair<std::size_t, std::string>> ended;
    RunnerOptions options;
    // The intervals keep their defaults here, since this test looks at which runs are made and not
    // at the number of polls.
    options.dataFolder = "/data";
    RunnerHooks hooks;
    hooks.wait = [this](double seconds) { seconds_ += seconds; };
    hooks.nowSeconds = [this] { return seconds_; };
    // The index counts from 0 over the whole list, so the two runs made here report 1 and 2.
    hooks.onRunEnd = [&](std::size_t index, const RunAcquisition& r) {
        ended.emplace_back(index, RunOutcomeName(r.result.outcome));
    };
    BatchRunner runner({&pump_, &sampler_, &oven_, nullptr, &pda_}, options, hooks);
    const std::vector<RunAcquisition> results =
        runner.RunAll({MakeRun("A", "m", "1", 5), MakeRun("B", "m", "2", 5), MakeRun("C", "m", "3", 5)}, 1);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].result.outcome, RunOutcome::Done) << "made by the batch that is resumed";
    // The skipped run still gets its file path, although no module is called for it.
    EXPECT_EQ(results[0].rawFilePath, "/data/A.mzML");
    EXPECT_THAT(stack_.log.calls, Not(Contains("AUTOSAMPLER.StartMethod(m,1,5)")));
    EXPECT_THAT(stack_.log.calls, Contains("AUTOSAMPLER.StartMethod(m,2,5)"));
    EXPECT_THAT(ended, ElementsAre(std::pair<std::size_t, std::string>{1, "done"},
                                   std::pair<std::size_t, std::string>{2, "done"}));
    // The overlapped injection of run 2 still sees run 3 as the next, numbered in the whole batch.
    EXPECT_THAT(stack_.nextSeenAtStart, ElementsAre("3", "none"));
}

}  // namespace
}  // namespace ri1100::batch
