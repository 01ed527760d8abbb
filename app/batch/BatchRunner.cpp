/*
 * Runs a list of samples through up to five device modules, one injection at a time, and returns
 * one result per listed run. The caller opens the modules with StartUp, then calls RunAll, then
 * CloseDown. RunAll hands each run to RunOne, which loads the method, waits for readiness, injects
 * and repeats Poll until the run ends. The members stopBatch_, stopReason_ and samplerError_ carry
 * what went wrong from one step to the next. Ordinary failures come back as a failed result;
 * communications failures and cancellations travel as thrown pointers to RunAll, which deletes
 * them and calls Abandoned.
 */
#include "app/batch/BatchRunner.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "comms/Configuration.h"
#include "host/Exceptions.h"
#include "host/StringF.h"

namespace ri1100::batch {
namespace {

// The file's name after the folder as it was given, joined with '/' on every system; a name with a root of its
// own stands for itself.
std::string JoinPath(const std::string& folder, const std::string& file) {
    // This return also guarantees that folder.back() below has a character to read.
    if (folder.empty()) return file;
    // The path operator drops the folder when the file is absolute. On Windows a name with a root
    // but no drive keeps the folder's drive: "C:\data" and "\raw\a" give "C:/raw/a".
    if (std::filesystem::path(file).has_root_path()) return (std::filesystem::path(folder) / file).generic_string();
    const char last = folder.back();
    // "data" and "a.raw" give "data/a.raw"; "data/" gives the same, without a second slash.
    return folder + (last == '/' || last == '\\' ? "" : "/") + file;
}

// A module's text on one line: line breaks and the blanks around them become one space.
std::string OneLine(const std::string& text) {
    std::string line;
    bool gap = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            gap = true;
            continue;
        }
        // The space is written only when a further visible character follows, so leading and
        // trailing blanks vanish: " a \r\n b " becomes "a b".
        if (gap && !line.empty()) line += ' ';
        gap = false;
        line += c;
    }
    return line;
}

}  // namespace

// Only the module pointers are copied and nothing here deletes them, so the modules and the raw
// data manager must outlive the runner.
BatchRunner::BatchRunner(Instrument instrument, RunnerOptions options, RunnerHooks hooks)
    : instrument_(instrument), options_(std::move(options)), hooks_(std::move(hooks)) {}

void BatchRunner::Log(const std::string& line) const {
    if (hooks_.log) hooks_.log(line);
}

// Without a clock hook the time stays at 0, so the limits computed from it have nothing to
// measure; a host that relies on them must supply nowSeconds.
double BatchRunner::NowMinutes() const { return hooks_.nowSeconds ? hooks_.nowSeconds() / 60.0 : 0.0; }

// Works in two passes over the same list: every module's communications are opened before the
// first Initialise. The first answer other than 1 ends the start-up, and modules opened by then
// stay open until CloseDown.
bool BatchRunner::StartUp(std::string& problem) {
    struct Entry {
        const char* name;
        std::function<int()> initialiseComms;
        std::function<int()> initialise;
    };
    std::vector<Entry> entries;
    // The interface classes share no base, so each module present is added through its own type.
    const auto add = [&entries](const char* name, auto* module) {
        // The lambdas capture the pointer by value because they are called long after this
        // parameter is gone.
        if (module != nullptr)
            entries.push_back(
                {name, [module] { return module->InitialiseComms(); }, [module] { return module->Initialise(); }});
    };
    add("PUMP", instrument_.pump);
    add("AUTOSAMPLER", instrument_.sampler);
    add("OVEN", instrument_.oven);
    add("UVDETECTOR", instrument_.uv);
    add("PDADETECTOR", instrument_.pda);
    // The module that holds the PC connection opens the control connection: its communications first.
    std::stable_partition(entries.begin(), entries.end(),
                          [](const Entry& e) { return IsPCConnectionModule(e.name) != 0; });
    try {
        for (const Entry& e : entries)
            if (e.initialiseComms() != 1) {
                problem = std::string("the ") + e.name + " module's communications did not open";
                return false;
            }
        for (const Entry& e : entries)
            if (e.initialise() != 1) {
                problem = std::string("the ") + e.name + " module did not initialise";
                return false;
            }
    } catch (CCommunicationsException* failure) {
        // The exception arrives as a pointer that the catcher owns, so its text is copied out
        // before it is deleted.
        problem = failure->GetErrorMessage();
        delete failure;
        return false;
    }
    return true;
}

// Reads each status first and sends a switch command only to what is off, so a pump or lamp
// already on is left alone. Communications failures pass through to RunAll.
void BatchRunner::SwitchModulesOn() {
    if (instrument_.pump != nullptr) {
        CInletSystemStatus status;
        instrument_.pump->ReadStatus(status);
        if (status.GetPumpOn() == 0) {
            Log("switching the pump on");
            instrument_.pump->SwitchPump(::SwitchOn);
        }
    }
    // The casts give both pointers one type, which the braced list needs; a null pointer stays
    // null through them and is skipped.
    for (CDetector* detector : {static_cast<CDetector*>(instrument_.uv), static_cast<CDetector*>(instrument_.pda)}) {
        if (detector == nullptr) continue;
        CInletSystemStatus status;
        detector->ReadStatus(status);
        if (status.GetLamp() == 0) {
            Log("switching a detector lamp on");
            detector->SwitchLamp(::SwitchOn);
        }
    }
}

// Goes from the detectors back to the pump, the reverse of the order in which StartUp lists the
// modules.
void BatchRunner::CloseDown() {
    if (instrument_.pda != nullptr) instrument_.pda->CloseDownComms();
    if (instrument_.uv != nullptr) instrument_.uv->CloseDownComms();
    if (instrument_.oven != nullptr) instrument_.oven->CloseDownComms();
    if (instrument_.sampler != nullptr) instrument_.sampler->CloseDownComms();
    if (instrument_.pump != nullptr) instrument_.pump->CloseDownComms();
}

// Reads every module present into its own record, then folds it into `merged`. The two text
// pointers are optional; a caller that passes none learns nothing here about errors or readiness.
bool BatchRunner::Poll(CInletSystemStatus& merged, bool readData, std::string* error, std::string* notReady) {
    merged = CInletSystemStatus();
    bool first = true;
    // The merge lets a module without an error outvote one with an error, so errors are taken from each
    // module's own record.
    auto read = [&](auto* module) {
        if (module == nullptr) return;
        CInletSystemStatus status;
        module->ReadStatus(status);
        if (error != nullptr && status.GetError() == 1 && error->empty()) {
            *error = status.GetErrorInfo();
            // Callers take an empty text to mean that there is no error, so an error without text
            // needs a placeholder to be noticed.
            if (error->empty()) *error = "(no text)";
            // The module types are unrelated, so their addresses can only be compared as void
            // pointers. ModuleErrorStops uses the answer to decide on the injector reset.
            samplerError_ = static_cast<void*>(module) == static_cast<void*>(instrument_.sampler);
        }
        if (notReady != nullptr && status.GetNotReady() != 0) {
            const std::string text = status.GetNotReadyInfo();
            if (!notReady->empty()) *notReady += "; ";
            *notReady += text.empty() ? "(no text)" : text;
        }
        // The first record is copied rather than merged, so the empty starting record has no say
        // in the result.
        if (first) {
            merged = status;
            first = false;
            return;
        }
        merged |= status;
    };
    read(instrument_.pump);
    read(instrument_.sampler);
    read(instrument_.oven);
    read(instrument_.uv);
    read(instrument_.pda);
    if (readData && instrument_.pda != nullptr) instrument_.pda->ReadData();
    // Injecting counts as running, so the injection cycle before the run keeps this true as well.
    return merged.GetRunning() != 0 || merged.GetInjecting() != 0;
}

void BatchRunner::EndRun(bool acquiring) {
    // Each module is stopped whatever the others answer, so that a link that fails on one module still
    // leaves the rest stopped; the first failure is passed on once all were tried.
    CCommunicationsException* firstFailure = nullptr;
    auto guarded = [&](auto&& call) {
        try {
            call();
        } catch (CCommunicationsException* failure) {
            if (firstFailure == nullptr)
                firstFailure = failure;
            else
                delete failure;
        }
    };
    // The acquisition is ended before any module is stopped. `acquiring` is false when no raw file
    // was opened for the run, and then there is nothing to end.
    if (acquiring && instrument_.pda != nullptr) guarded([&] { instrument_.pda->TerminateDataAcquisition(); });
    if (instrument_.sampler != nullptr) guarded([&] { instrument_.sampler->StopMethod(); });
    if (instrument_.pump != nullptr) guarded([&] { instrument_.pump->StopMethod(); });
    if (instrument_.oven != nullptr) guarded([&] { instrument_.oven->StopMethod(); });
    if (instrument_.uv != nullptr) guarded([&] { instrument_.uv->StopMethod(); });
    if (instrument_.pda != nullptr) guarded([&] { instrument_.pda->StopMethod(); });
    if (firstFailure != nullptr) {
        // The raw file is closed even when the detector's stop was not answered.
        if (instrument_.pda != nullptr) instrument_.pda->ResetDataAcquisition();
        // The catcher takes over the pointer. The throw also skips whatever the calling code in
        // RunOne does after EndRun, so RunAll records the run through Abandoned instead.
        throw firstFailure;
    }
}

// Called after EndRun, with samplerError_ as set by the poll that found the error. Under the Stop
// policy no reset is sent, since no further run will inject.
void BatchRunner::ModuleErrorStops() {
    if (options_.onModuleError == ModuleErrorPolicy::Stop) {
        stopBatch_ = true;
        stopReason_ = "a module reported an error";
        return;
    }
    // The sampler stays in error (a vial it did not find) until its injector is reset; the batch goes on
    // with the next sample, so the injector is reset for it.
    if (samplerError_ && instrument_.sampler != nullptr) {
        Log("resetting the autosampler's injector for the next run");
        instrument_.sampler->ResetInjector();
    }
}

void BatchRunner::WaitReading(bool acquiring) {
    if (!hooks_.wait) return;
    // Falls back to a single wait when there is nothing to read or when reading would be no more
    // frequent than polling. The negated comparison also catches a value that is not a number.
    if (!acquiring || instrument_.pda == nullptr || !(options_.dataReadSeconds > 0) ||
        options_.dataReadSeconds >= options_.pollSeconds) {
        hooks_.wait(options_.pollSeconds);
        return;
    }
    // The diode array's spectra are read more often than the modules are polled, so that its raw data
    // buffer never fills between two polls.
    for (double waited = 0; waited < options_.pollSeconds - 1e-9; waited += options_.dataReadSeconds) {
        // The last wait is shortened to fit: a poll interval of 0.5 with reads every 0.2 gives
        // waits of 0.2, 0.2 and 0.1.
        hooks_.wait(std::min(options_.dataReadSeconds, options_.pollSeconds - waited));
        // RunOne asks the hook again after its next poll and acts on it there, so the hook must
        // keep answering true once a stop was requested.
        if (hooks_.stopRequested && hooks_.stopRequested()) return;
        instrument_.pda->ReadData();
    }
}

void BatchRunner::DrainData() {
    CPDADetector* pda = instrument_.pda;
    if (pda == nullptr) return;
    const double until = NowMinutes() + options_.drainSeconds / 60.0;
    // Starting at -1 keeps a first count of 0 from looking like an unchanged one, so the loop
    // compares two real reads before it gives up.
    long last = -1;
    while (true) {
        pda->ReadData();
        CInletSystemStatus status;
        pda->ReadStatus(status);
        const long scans = status.GetDadScan();
        // No scan came in since the last read: the unit is empty, or its end of run reset the count.
        if (scans == last || NowMinutes() >= until) return;
        last = scans;
        // Without a wait hook the loop would spin, so it ends after one read.
        if (!hooks_.wait) return;
        hooks_.wait(options_.dataReadSeconds > 0 ? options_.dataReadSeconds : options_.pollSeconds);
    }
}

// Returns without a verdict on timeout or stop: the finished run keeps its outcome, and RunAll
// checks for the stop before it begins the next run.
void BatchRunner::WaitOutPostRun() {
    const double until = NowMinutes() + options_.postRunTimeoutMinutes;
    CInletSystemStatus merged;
    while (true) {
        Poll(merged, false);
        if (merged.GetPostRunning() == 0 || NowMinutes() >= until) return;
        if (hooks_.stopRequested && hooks_.stopRequested()) return;
        if (hooks_.wait) hooks_.wait(options_.pollSeconds);
    }
}

// Makes one run from method load to post-run. The outcome starts as Failed and becomes Done only
// at the end, so every early return reports a failure. The sampler is used without a null check
// because RunAll skips all runs when there is none.
RunAcquisition BatchRunner::RunOne(const InletRun& run, int number) {
    RunAcquisition acquisition;
    RunResult& result = acquisition.result;
    result.run = run;
    result.outcome = RunOutcome::Failed;
    acquisition.rawFilePath = JoinPath(options_.dataFolder, run.rawFile);
    SetAcquisitionSampleNumber(number);
    if (hooks_.clockTime) result.startedAt = hooks_.clockTime();
    auto fail = [&](const std::string& problem) {
        // The result keeps the text on one line, while the log receives it as reported.
        result.problem = OneLine(problem);
        Log("run " + std::to_string(number) + " (" + run.name + ") failed: " + problem);
    };
    Log("run " + std::to_string(number) + ": " + run.name + ", injection " + std::to_string(run.injection) + " of " +
        std::to_string(run.injections) + ", vial " + run.vial + ", method " + run.method);

    const std::string& method = run.method;
    CAutoSampler* sampler = instrument_.sampler;
    CPDADetector* pda = instrument_.pda;
    struct Load {
        const char* name;
        std::function<int()> load;
    };
    std::vector<Load> loads;
    if (instrument_.pump != nullptr) loads.push_back({"PUMP", [&] { return instrument_.pump->LoadMethod(method); }});
    loads.push_back({"AUTOSAMPLER", [&] { return sampler->LoadMethod(method); }});
    if (instrument_.oven != nullptr) loads.push_back({"OVEN", [&] { return instrument_.oven->LoadMethod(method); }});
    if (instrument_.uv != nullptr) loads.push_back({"UVDETECTOR", [&] { return instrument_.uv->LoadMethod(method); }});
    if (pda != nullptr) loads.push_back({"PDADETECTOR", [&] { return pda->LoadMethod(method); }});
    // A refused method ends the run before an acquisition is opened or a module started, so this
    // exit needs no EndRun. stopBatch_ stays as it was, and the next run is tried.
    for (const Load& load : loads)
        if (load.load() != 1) {
            fail(std::string("the method did not load into the ") + load.name + " module");
            return acquisition;
        }

    CGenericExpRecord record;
    if (instrument_.pump != nullptr) instrument_.pump->WriteExpRecord(&record, method);
    sampler->WriteExpRecord(&record, method);
    if (instrument_.oven != nullptr) instrument_.oven->WriteExpRecord(&record, method);
    if (instrument_.uv != nullptr) instrument_.uv->WriteExpRecord(&record, method);
    if (pda != nullptr) pda->WriteExpRecord(&record, method);
    // This copy must be taken before the injection volume is written, because both texts come from
    // the same growing record.
    acquisition.methodRecord = record.Text();
    sampler->WriteInjectionVolume(&record, run.injectionVolume);
    acquisition.experimentRecord = record.Text();

    bool acquiring = false;
    if (pda != nullptr) {
        pda->InitialiseRawDataManager(options_.rawDataManager);
        // Any answer but 1 leaves `acquiring` false: the run still goes ahead, but without data
        // reads, and EndRun is told not to end an acquisition.
        acquiring = pda->InitialiseNewDataAcquisition(acquisition.rawFilePath, method) == 1;
        if (acquiring) pda->PreStartDataAcquisition();
    }

    // The injection waits until no module is not ready (the pump's pressure, the lamp, the thermostat).
    const double readyBy = NowMinutes() + options_.readyTimeoutMinutes;
    while (true) {
        CInletSystemStatus status;
        std::string error, notReady;
        Poll(status, false, &error, &notReady);
        // Errors are looked at before readiness, so a faulty module ends the run at once instead
        // of using up the ready timeout.
        if (!error.empty()) {
            EndRun(acquiring);
            // Comes after EndRun so that the modules are already stopped when the sampler's
            // injector is reset.
            ModuleErrorStops();
            fail("a module reported an error before the injection: " + error);
            return acquisition;
        }
        if (notReady.empty()) break;
        if (NowMinutes() >= readyBy) {
            EndRun(acquiring);
            fail("not ready within " + std::to_string(std::lround(options_.readyTimeoutMinutes)) + " min: " + notReady);
            return acquisition;
        }
        if (hooks_.stopRequested && hooks_.stopRequested()) {
            EndRun(acquiring);
            stopBatch_ = true;
            stopReason_ = "stopped by the operator";
            fail("stopped by the operator");
            return acquisition;
        }
        if (hooks_.wait) hooks_.wait(options_.pollSeconds);
    }

    if (sampler->StartMethod(method, run.vial, run.injectionVolume) != 1) {
        EndRun(acquiring);
        fail("the autosampler did not start the injection");
        return acquisition;
    }
    if (options_.remoteStart && instrument_.pump != nullptr) instrument_.pump->SendRemoteStart();

    float methodMinutes = 0;
    // The default length applies when there is no pump, when it does not answer 1, or when the
    // length is not above zero.
    if (instrument_.pump == nullptr || instrument_.pump->GetMethodLength(method, methodMinutes) != 1 ||
        !(methodMinutes > 0))
        methodMinutes = static_cast<float>(options_.defaultRunMinutes);
    // The start and overdue limits count from here, the recorded run time from runStartedAt. If
    // injection starts at minute 100 and a poll first finds the run going at 101.5, a poll at 103
    // has 3 minutes against the limits and 1.5 on the trace.
    const double startedAt = NowMinutes();
    // Run time counts from the first poll that finds the run going (after the injection cycle), as the
    // detector's scan times do; the pump's trace is kept on that axis.
    double runStartedAt = -1;
    bool underWay = false;
    CInletSystemStatus merged;
    while (true) {
        std::string error;
        const bool running = Poll(merged, acquiring, &error);
        const double now = NowMinutes();
        const double runMinutes = now - startedAt;
        if (runStartedAt < 0 && merged.GetRunning() != 0) runStartedAt = now;
        if (hooks_.onPoll) hooks_.onPoll(run, merged, runStartedAt < 0 ? 0.0 : now - runStartedAt);
        // The poll that finds the run over is left out. The three series grow together, so equal
        // indexes belong to the same poll.
        if (runStartedAt >= 0 && running) {
            acquisition.pump.timeMin.push_back(now - runStartedAt);
            acquisition.pump.pressureBar.push_back(merged.GetHighPressure());
            acquisition.pump.percentB.push_back(merged.GetPercentB());
        }
        if (!error.empty()) {
            EndRun(acquiring);
            ModuleErrorStops();
            fail("a module reported an error: " + error);
            return acquisition;
        }
        if (hooks_.stopRequested && hooks_.stopRequested()) {
            EndRun(acquiring);
            stopBatch_ = true;
            stopReason_ = "stopped by the operator";
            fail("stopped by the operator");
            return acquisition;
        }
        // The run is under way once a module reports it running: a poll may find the injection over before
        // the module that reports the run has started it (they are read one after another).
        underWay = underWay || merged.GetRunning() != 0;
        // `underWay` stays set once a module was seen running. Without it, a poll that falls
        // between the end of the injection and the start of the run would end the run here.
        if (underWay && !running) break;
        // Injecting alone does not count as under way, so the injection cycle has to fit within
        // this limit too.
        if (!underWay && runMinutes > options_.startTimeoutMinutes) {
            EndRun(acquiring);
            fail("the run did not start within " + std::to_string(std::lround(options_.startTimeoutMinutes)) +
                 " min of the injection start");
            return acquisition;
        }
        // A method of 20 minutes with a margin of 5 is stopped once more than 25 minutes have
        // passed since the injection start, injection cycle included.
        if (runMinutes > methodMinutes + options_.overdueMarginMinutes) {
            EndRun(acquiring);
            fail("the run lasted more than " + std::to_string(std::lround(options_.overdueMarginMinutes)) +
                 " min beyond its method's length");
            return acquisition;
        }
        WaitReading(acquiring);
    }
    // Taken before the remaining spectra are read, so that the time spent reading them is not
    // counted as run time.
    result.runMinutes = runStartedAt < 0 ? 0.0 : NowMinutes() - runStartedAt;
    // Must come before EndRun, which terminates the acquisition that these reads belong to.
    if (acquiring) DrainData();
    EndRun(acquiring);
    result.outcome = RunOutcome::Done;
    Log("run " + std::to_string(number) + " (" + run.name + ") done after " +
        CStringF::Format("%.2f", result.runMinutes) + " min");
    WaitOutPostRun();
    return acquisition;
}

// Builds a fresh result because the one RunOne was filling is lost when an exception leaves it.
// Setting stopBatch_ makes RunAll mark the remaining runs as not run.
RunAcquisition BatchRunner::Abandoned(const InletRun& run, int number, const std::string& problem) {
    RunAcquisition failed;
    failed.result.run = run;
    failed.result.outcome = RunOutcome::Failed;
    failed.result.problem = problem;
    failed.rawFilePath = JoinPath(options_.dataFolder, run.rawFile);
    Log("run " + std::to_string(number) + " (" + run.name + ") failed: " + problem);
    stopBatch_ = true;
    // Leave the modules stopped as far as they still answer, and the raw file closed (EndRun sees to both).
    try {
        // RunOne's own `acquiring` flag is gone by now, so true is passed to have the acquisition
        // ended in any case.
        EndRun(true);
    } catch (CCommunicationsException* failure) {
        // A second failure is dropped, since the result already carries the problem that led here.
        delete failure;
    } catch (CUserException* cancelled) {
        delete cancelled;
    }
    return failed;
}

std::vector<RunAcquisition> BatchRunner::RunAll(const std::vector<InletRun>& runs, std::size_t firstRun) {
    std::vector<RunAcquisition> results;
    stopBatch_ = false;
    stopReason_.clear();
    SetAcquisitionRuns(runs);
    try {
        SwitchModulesOn();
    } catch (CCommunicationsException* failure) {
        stopReason_ = failure->GetErrorMessage();
        delete failure;
        // The batch is not left early: the loop below still gives each remaining run a result,
        // with this failure as the reason.
        stopBatch_ = true;
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i < firstRun) {
            // Made before: the caller has its results.
            RunAcquisition earlier;
            earlier.result.run = runs[i];
            earlier.result.outcome = RunOutcome::Done;
            earlier.rawFilePath = JoinPath(options_.dataFolder, runs[i].rawFile);
            // onRunEnd is not called for these runs, unlike for those skipped or made below.
            results.push_back(std::move(earlier));
            continue;
        }
        // Asked only while the batch is still going, so an earlier stop reason is not overwritten
        // by the operator's.
        if (!stopBatch_ && hooks_.stopRequested && hooks_.stopRequested()) {
            stopBatch_ = true;
            stopReason_ = "stopped by the operator";
        }
        if (stopBatch_ || instrument_.sampler == nullptr) {
            RunAcquisition skipped;
            skipped.result.run = runs[i];
            skipped.result.outcome = RunOutcome::NotRun;
            skipped.result.problem = instrument_.sampler == nullptr ? "there is no autosampler" : stopReason_;
            skipped.rawFilePath = JoinPath(options_.dataFolder, runs[i].rawFile);
            results.push_back(std::move(skipped));
            if (hooks_.onRunEnd) hooks_.onRunEnd(i, results.back());
            continue;
        }
        try {
            // Runs are numbered from 1 in the log and the acquisition context, while onRunEnd
            // receives the index from 0.
            results.push_back(RunOne(runs[i], static_cast<int>(i + 1)));
        } catch (CCommunicationsException* failure) {
            const std::string problem = OneLine(failure->GetErrorMessage());
            delete failure;
            results.push_back(Abandoned(runs[i], static_cast<int>(i + 1), problem));
            // This reason goes to the runs that follow; the run that failed keeps the exception's
            // own text.
            stopReason_ = "the instrument's communications failed";
        } catch (CUserException* cancelled) {
            delete cancelled;
            results.push_back(Abandoned(runs[i], static_cast<int>(i + 1), "cancelled"));
            stopReason_ = "cancelled";
        }
        if (hooks_.onRunEnd) hooks_.onRunEnd(i, results.back());
    }
    ClearAcquisitionContext();
    return results;
}

}  // namespace ri1100::batch
