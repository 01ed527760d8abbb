// The simulated HP 1100 diode array detector (G1315).
//
// Commands on "IN" (settings are echoed, queries answered "<keyword> <value>"); the table in DiodeArrayModel.cpp
// lists each with its range and the field it sets:
//   LAMP n          1 on (ignition, then warm-up), 0 off;  ACT:LAMP? answers 1 or 0
//   WLRG s,e,i      spectrum range: start and end (whole nm, 190 to 950, start below end) and step
//                   (1 to 100 nm); the spectra hold the points s, s + i, ... up to e
//   RAWF f,c        raw data format (0 to 15) and content (0 to 65535): a content other than 0 makes every
//                   run stream its spectra on "RD"; a new module streams nothing
//   RAWS n          raw data store, 0 to 15
//   STPT t, POST t  stop time (0: the run lasts until the stack stops) and post time, minutes
//   PKWD n          peak width code 0 to 7: response time and spectrum rate (kResponseS, kSpectrumPeriodMs)
//   MEMO n          spectrum storage in the module, 0 to 7
//   AT:PREP t,0     balance at run time t;  AT:PREP:DEL clears those entries
//   PREP            balance now (the liquid in the cell becomes the zero of every wavelength)
//   RAWD:RSET       empties the raw data buffer (and ends a stream)
//   RAWD:STOP       ends the stream of the run going on ("RD OFF;")
//   RAWD:STAT?      0 nothing to read; 3 a run streams; 4 a stream that RAWD:STOP ended left records to read;
//                   5 a run that ended left records to read
//   RUNL, STOP      start and stop the run (given to the whole stack)
//   STAT?           PRERUN, RUN or POSTRUN (the run of the stack, until this detector's stop time, then its
//                   post time), READY or NOT_READY, NO_ERROR or ERROR
//   ACT:NRDY?, IDN?, SERN?, CLEARFAULTS  as every module
//
// Not ready: lamp off (0x800 UV lamp, 0x1000 VIS lamp), ignition for kIgnitionMs (0x200), warm-up up to kWarmUpMs
// after switching on (0x400), a balance for kBalanceMs (0x100). The detector balances by itself once the lamp has
// ignited. The lamp is off in a new module.
//
// Raw data unit "RD", one block per record: "RD RUN;" at the start of a streaming run, one spectrum record per
// spectrum period of the run, "RD OFF;" when the run ends (its stop time, a stop, RAWD:STOP). A spectrum record
// is "SL BIN;" followed by big-endian signed 32-bit numbers (offsets from the byte after ';'):
//    0 spectrum number in the run (from 1)    4 bytes after ';' (88 + 4 N)     8 run number (from 1)
//   12 run time of the spectrum, ms           16 0                             20 first wavelength x 1000 (nm)
//   24 wavelength step x 1000 (nm)            28 to 80: 0                      84 number of points N
//   88 + 4 i: absorbance of point i in units of 2^-21 AU, so that raw x 1000 / 2^21 is mAU
// The 1,024 diodes span 190 to 950 nm; each point is read from the two diodes around its wavelength. With a
// step of at least 1 nm a spectrum has at most 761 points: a record is at most 3,139 bytes, within the 5,012
// bytes of one read of the unit. Without light (lamp off or igniting) every point is 0.
//
// The raw data buffer holds kRawBufferRecords records or kRawBufferBytes bytes. A spectrum that finds it full is
// lost: the first of a run raises "EE 1040,<time>,<records waiting>" (the module is in error until CLEARFAULTS)
// and RAWD:STAT? keeps reporting what is waiting; "RD OFF;" always finds its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/GenericModule.h"
#include "sim/models/DetectorOptics.h"

namespace ri1100::sim {

class DiodeArrayModel : public GenericModule {
public:
    static constexpr std::int64_t kIgnitionMs = 5000;
    static constexpr std::int64_t kWarmUpMs = 120 * 1000;
    static constexpr std::int64_t kBalanceMs = 2000;

    static constexpr long kNotReadyBalancing = 0x100;
    static constexpr long kNotReadyIgnition = 0x200;
    static constexpr long kNotReadyWarmUp = 0x400;
    static constexpr long kNotReadyUVLampOff = 0x800;
    static constexpr long kNotReadyVisLampOff = 0x1000;

    static constexpr int kDiodes = 1024;
    static constexpr double kFirstDiodeNm = 190.0, kLastDiodeNm = 950.0;

    // Per PKWD code: response time and the time between spectra.
    static constexpr double kResponseS[] = {0.1, 0.2, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0};
    static constexpr std::int64_t kSpectrumPeriodMs[] = {50, 100, 200, 400, 800, 1600, 3200, 6400};

    static constexpr std::size_t kRawBufferRecords = 4000;
    static constexpr std::size_t kRawBufferBytes = 2 * 1024 * 1024;
    static constexpr int kRawOverflowError = 1040;

    // The scale of a spectrum record's absorbance: counts per AU.
    static constexpr double kCountsPerAu = 2097152.0;  // 2^21

    explicit DiodeArrayModel(ModuleIdentity identity);

    static std::vector<KeywordRule> Keywords();

    void Step(std::int64_t dtMs) override;
    std::int64_t MaxStepMs() const override;
    void Settle() override { SetNotReady(NotReadyWord()); }
    void OnRunSignal(RunSignal signal, std::int64_t nowMs) override;
    void VisitState(StateVisitor& visitor) override;

    bool LampOn() const { return lamp_.On(); }
    RunPhase Phase() const { return run_.Phase(); }
    bool Streaming() const { return streaming_; }
    int RawDataState() const;
    // The spectrum range: first, last (nm) and step, and the number of points of a spectrum.
    int StartNm() const { return static_cast<int>(start_); }
    int EndNm() const { return static_cast<int>(end_); }
    double StepNm() const { return step_; }
    int Points() const;
    double ResponseS() const { return kResponseS[static_cast<int>(peakWidthCode_)]; }
    std::int64_t SpectrumPeriodMs() const { return kSpectrumPeriodMs[static_cast<int>(peakWidthCode_)]; }
    // Spectra a full buffer lost in the current (or last) run.
    std::int64_t LostSpectra() const { return lost_; }
    // The absorbance (mAU) the detector would put in a spectrum now, on the current grid (noise included).
    std::vector<double> SpectrumMau() const;

protected:
    std::string Answer(const Command& command, std::string& answer) override;
    void AfterCommand() override { SetNotReady(NotReadyWord()); }
    std::string StateWords() const override;

private:
    static const KeywordTable<DiodeArrayModel>& Table();
    std::string SwitchLamp(const std::vector<double>& values);
    std::string LampText() const;
    std::string SetRange(const std::vector<double>& values);
    std::string RangeText() const;
    std::string SetRawFormat(const std::vector<double>& values);
    std::string RawFormatText() const;
    std::string BalanceCommand(const std::vector<double>&);
    std::string ResetRawData(const std::vector<double>&);
    std::string StopRawData(const std::vector<double>&);
    std::string RawStateText() const;
    std::string StartRunCommand(const std::vector<double>&);
    std::string StopRunCommand(const std::vector<double>&);

    void BalanceNow();
    long NotReadyWord() const;
    void StartRun();
    void EndStream();
    void QueueSpectrum(std::int64_t atMs);
    bool BufferFull() const;
    // Spectra that found the buffer full: the first of a run raises the error event.
    void LoseSpectra(std::int64_t count);
    // The grid's absorptivities and noise levels, made again when the range changes.
    void UpdateGrid() const;

    // Settings.
    double start_ = 190, end_ = 600, step_ = 2;
    double rawFormat_ = 0, rawContent_ = 0, rawStore_ = 0;
    double stopTime_ = 0, postTime_ = 0;
    double peakWidthCode_ = 4;
    double memo_ = 0;
    Timetable balanceTable_;

    // State.
    optics::Lamp lamp_{kIgnitionMs, kWarmUpMs};
    optics::Balance balance_;
    optics::FilteredLiquid cell_;
    std::int64_t balanceUntilMs_ = -1;
    bool balanced_ = false;
    bool streaming_ = false;
    bool rawStopped_ = false;  // RAWD:STOP ended the last stream
    bool overflowed_ = false;  // a spectrum of this run found the buffer full
    std::int64_t lost_ = 0;
    std::int64_t runs_ = 0;
    std::int64_t runStartMs_ = 0;
    std::int64_t spectra_ = 0;  // of the current run
    std::int64_t nextSpectrumMs_ = -1;

    // Derived from the range (not saved).
    struct Grid {
        double start = -1, end = -1, step = -1;
        std::vector<double> nm;
        std::vector<std::vector<double>> absorptivity;  // per compound, per point
        std::vector<double> methanol, acetonitrile;     // AU of the pure solvent per point
        std::vector<double> noiseMau;                   // at one second of response
    };
    mutable Grid grid_;
};

}  // namespace ri1100::sim
