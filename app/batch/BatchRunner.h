// The batch runner: drives the instrument through the device interface classes, sample after sample, the
// way an acquisition host does.
//
//   start-up     InitialiseComms of the module that holds the PC connection first (it opens the control
//                connection), then of the others; then Initialise of each.
//   the batch    the pump is switched on and the detectors' lamps, where they are off;
//   each run     the run's number is published in the acquisition context (the batch's runs were
//                published before the first), so that an overlapped injection can read the next run;
//                LoadMethod on each module; the experiment record: WriteExpRecord of each module and the
//                sampler's WriteInjectionVolume; the diode array's InitialiseRawDataManager,
//                InitialiseNewDataAcquisition(raw file, method) and PreStartDataAcquisition; polls until no
//                module is not ready; the sampler's StartMethod(method, vial, volume), and the pump's
//                SendRemoteStart when configured;
//   while it     every poll: ReadStatus of each module merged into one record with |=, and the diode
//   lasts        array's ReadData while acquiring, and ReadData again every dataReadSeconds between polls;
//                the run lasts while the record says running or injecting;
//   its end      the spectra still waiting are read (until a read brings no further scan), then
//                TerminateDataAcquisition and StopMethod on each module; then the post-run is waited out
//                before the next run.
//
// A run that is not ready in time, does not start, lasts far longer than its method, or whose method does not load
// fails and the batch goes on; an error reported by a module fails the run and, unless the options say to go on, ends
// the batch; a communication failure or the operator's stop ends the batch (the remaining runs are not run).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/batch/BatchReport.h"
#include "app/batch/Chromatogram.h"
#include "interfaces/DeviceInterfaces.h"

namespace ri1100::batch {

// The modules of the stack; any may be missing except the autosampler.
struct Instrument {
    CPump* pump = nullptr;
    CAutoSampler* sampler = nullptr;
    COven* oven = nullptr;
    CDetector* uv = nullptr;
    CPDADetector* pda = nullptr;
};

// What a module's error does to the batch: the run under way always fails (its modules stopped); then
// the batch stops (the remaining runs are not run) or goes on with the next run.
enum class ModuleErrorPolicy { Stop, Continue };

struct RunAcquisition;

struct RunnerOptions {
    std::string dataFolder;  // where raw files go; a run's file is dataFolder/rawFile
    double pollSeconds = 2.0;
    double dataReadSeconds = 0.2;       // between polls, the diode array's data is read this often
    double drainSeconds = 60.0;         // after a run, how long the spectra still waiting may take to read
    double startTimeoutMinutes = 5.0;   // the run must be under way this long after the injection start
    double overdueMarginMinutes = 5.0;  // beyond the method's length, a run is stopped as overdue
    double postRunTimeoutMinutes = 30.0;
    double readyTimeoutMinutes = 30.0;  // before each injection, for every module to be ready
    double defaultRunMinutes = 60.0;    // the length of a run whose method gives none
    bool remoteStart = false;           // the pump's contact starts the sampler
    ModuleErrorPolicy onModuleError = ModuleErrorPolicy::Stop;
    CInletRawDataManager* rawDataManager = nullptr;
};

struct RunnerHooks {
    std::function<void(double seconds)> wait;     // on the process clock
    std::function<double()> nowSeconds;           // the process clock
    std::function<std::string()> clockTime;       // the time as the report shows it
    std::function<void(const std::string&)> log;  // logbook lines
    // Each poll of a run: the merged record and the run time.
    std::function<void(const InletRun&, CInletSystemStatus&, double runMinutes)> onPoll;
    std::function<bool()> stopRequested;
    // After each run (done, failed or not run), with its index in the batch: the caller keeps its files and
    // the batch's state, so that a batch cut short can be resumed.
    std::function<void(std::size_t index, const RunAcquisition&)> onRunEnd;
};

struct RunAcquisition {
    RunResult result;
    std::string rawFilePath;
    std::string experimentRecord;  // the method's sections and the injection volume
    std::string methodRecord;      // the method's sections alone
    PumpSeries pump;               // pressure and %B at each poll of the run
};

class BatchRunner {
public:
    BatchRunner(Instrument instrument, RunnerOptions options, RunnerHooks hooks);

    // False, with problem, when a module's communications do not open.
    bool StartUp(std::string& problem);
    // Publishes the runs in the acquisition context and makes them in order, from firstRun on (the runs
    // before it were made by an earlier batch that is resumed: their results say only "done"); the context
    // is cleared at the end. One result per run.
    std::vector<RunAcquisition> RunAll(const std::vector<InletRun>& runs, std::size_t firstRun = 0);
    void CloseDown();

private:
    RunAcquisition RunOne(const InletRun& run, int number);
    // True while the run lasts; error receives the first error text a module reports, notReady the texts
    // of every module that is not ready (the merge keeps only one module's texts).
    bool Poll(CInletSystemStatus& merged, bool readData, std::string* error = nullptr, std::string* notReady = nullptr);
    // Ends the acquisition and stops every module, each whatever the others answered; a communications
    // failure is thrown on once all were tried (the raw file closed first).
    void EndRun(bool acquiring);
    // A module's error: the batch stops unless it is to go on; then a sampler in error has its injector
    // reset, so that the next run can inject.
    void ModuleErrorStops();
    RunAcquisition Abandoned(const InletRun& run, int number, const std::string& problem);
    void WaitOutPostRun();
    // The wait between two polls of a run, reading the diode array's data meanwhile.
    void WaitReading(bool acquiring);
    // After the run: reads the diode array's data until a read brings no further scan.
    void DrainData();
    void SwitchModulesOn();
    void Log(const std::string& line) const;
    double NowMinutes() const;

    Instrument instrument_;
    RunnerOptions options_;
    RunnerHooks hooks_;
    bool stopBatch_ = false;
    bool samplerError_ = false;  // the error the last poll found came from the sampler
    std::string stopReason_;
};

}  // namespace ri1100::batch
