// The simulated HP 1100 pump: quaternary (G1311), binary (G1312), isocratic (G1310) and capillary (G1376).
//
// Commands on "IN" (settings are echoed, queries answered "<keyword> <value>"):
//   PUMP n           0 off, 1 on (reports 3 while it initialises after switching on), 2 standby
//   FLOW f           ml/min (the capillary pump reports its actual flow in µl/min)
//   HIPR p, LOPR p   pressure limits, bar; LOPR 0 disables the lower limit
//   STPT t, POST t   stop time and post time, minutes (stop time 0: the run lasts until STOP)
//   COMP b,c,d       percent of B, C and D (A is the rest); -1 for a channel not in use
//   SSVA n, SSVB n   solvent selection valves
//   MODE n           capillary flow mode
//   EC0..EC3 s       external contacts, 0 open, 1 closed
//   AT:FLOW t,f  AT:HIPR t,p  AT:COMP t,b,c,d  AT:EC0..AT:EC3 t,s   timetable entries (run time, minutes)
//   AT:FLOW:DEL  AT:HIPR:DEL  AT:COMP:DEL  AT:EC0:DEL..AT:EC3:DEL   clear a timetable
//   RUNL, STOP       start and stop the run (given to the whole stack)
//   BSTAT?  ACT:STPT?  ACT:POST?  ACT:FLOW?  ACT:PRES?  ACT:PUMP?  ACT:COMP?  ACT:NRDY?  and <setting>?
//
// A run: RUN until the stop time, then POSTRUN for the post time, then PRERUN. During the run the flow,
// pressure limit and composition follow their timetables, changing linearly from the initial conditions at
// run time 0 through each entry; after the run they return to the initial conditions.
//
// Back pressure: flow × mixture viscosity × the column's flow resistance, plus a small system pressure.
// Exceeding the upper limit (or, at established flow, falling below a nonzero lower one) queues the error
// event "EE 2014" (or "EE 2015") on "EV", switches the pump off and reports ERROR until it is switched on.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/GenericModule.h"

namespace ri1100::sim {

enum class Solvent { Water, Methanol, Acetonitrile };

// A packed column: length and inner diameter in mm, particle size in µm.
struct Column {
    double lengthMm = 150.0;
    double innerDiameterMm = 4.6;
    double particleUm = 5.0;
};

// Viscosity in cP at 25 °C of water mixed with an organic solvent, by volume fraction of the organic part
// (0..1). Aqueous methanol and acetonitrile both pass through a maximum (about 1.6 cP near 45 % methanol,
// about 1.0 cP near 20 % acetonitrile).
double MixtureViscosityCp(Solvent organic, double organicFraction);
// Viscosity of a four-channel mixture (percent A..D, negative values count as 0) with the given solvents.
double MixtureViscosityCp(const std::array<double, 4>& percent, const std::array<Solvent, 4>& solvents);
// Column back pressure in bar for a flow (ml/min) and viscosity (cP), plus the system's own pressure.
double BackPressureBar(double flowMlPerMin, double viscosityCp, const Column& column);

class PumpModel : public GenericModule {
public:
    static constexpr double kSystemPressureBar = 3.0;    // tubing, mixer and damper at 1 ml/min of water
    static constexpr double kFlowRampPerSecond = 1.0;    // ml/min per second, up and down
    static constexpr std::int64_t kInitialiseMs = 2000;  // after switching on
    static constexpr std::int64_t kSettleMs = 1000;      // pressure settling once the flow is reached

    // Not-ready bits of the pump.
    static constexpr long kNotReadyInitialising = 0x100;
    static constexpr long kNotReadyPumpOff = 0x400;
    static constexpr long kNotReadyWaitPressure = 0x2000;

    explicit PumpModel(ModuleIdentity identity);

    void Advance(std::int64_t nowMs) override;
    void OnRunSignal(RunSignal signal, std::int64_t nowMs) override;

    // For tests and the host's demonstrations.
    void SetColumn(const Column& column) { column_ = column; }
    const Column& GetColumn() const { return column_; }
    void SetSolvents(const std::array<Solvent, 4>& solvents) { solvents_ = solvents; }
    const std::array<Solvent, 4>& Solvents() const { return solvents_; }
    bool IsCapillary() const { return capillary_; }
    int Channels() const { return channels_; }
    double FlowMlPerMin() const { return flow_; }
    double PressureBar() const { return pressure_; }
    std::array<double, 4> Composition() const;  // actual percent A..D, -1 for a channel not in use
    int PumpState() const;
    int Contact(int index) const { return contacts_[static_cast<std::size_t>(index)]; }
    // The pressure the current set flow and composition settle at.
    double SettledPressureBar() const;

protected:
    bool Answer(const Command& command, std::string& answer) override;
    std::string StateWords() const override;

private:
    enum class Run { PreRun, Running, PostRun };
    struct Composition3 {
        double b = 0, c = 0, d = 0;  // -1: channel not in use
    };
    using Timetable = std::map<long, std::vector<double>>;  // time in 1/100 min -> values

    bool Setting(const Command& command);
    bool Query(const Command& command, std::string& answer);
    void StartRun();
    void StopRun();
    void Step(std::int64_t dtMs);
    void ApplyTimetables();
    double Interpolate(const Timetable& table, std::size_t value, double initial) const;
    long NotReadyWord() const;
    void CheckLimits();
    void UpdateNotReady() { SetNotReady(NotReadyWord()); }

    bool capillary_ = false;
    int channels_ = 4;
    Column column_;
    std::array<Solvent, 4> solvents_{Solvent::Water, Solvent::Acetonitrile, Solvent::Water, Solvent::Methanol};

    // Settings (initial conditions).
    int pumpCommand_ = 0;  // 0 off, 1 on, 2 standby
    double setFlow_ = 1.0;
    double setHipr_ = 400, setLopr_ = 0;
    double stopTime_ = 0, postTime_ = 0;
    Composition3 setComp_;
    int ssva_ = 1, ssvb_ = 1;
    int mode_ = 0;
    std::array<int, 4> contacts_{};

    // Timetables.
    Timetable flowTable_, hiprTable_, compTable_;
    std::array<std::map<long, int>, 4> contactTables_;

    // Actual state.
    Run run_ = Run::PreRun;
    std::int64_t runStartMs_ = 0;
    std::int64_t postStartMs_ = 0;
    double runTimeMin_ = 0;
    std::int64_t onSinceMs_ = -1;      // when the pump was last switched on
    std::int64_t atFlowSinceMs_ = -1;  // when the flow last reached its target
    double targetFlow_ = 1.0, hipr_ = 400, lopr_ = 0;
    Composition3 comp_;
    double flow_ = 0;
    double pressure_ = 0;
    bool error_ = false;
    std::int64_t lastMs_ = 0;
    bool started_ = false;
};

}  // namespace ri1100::sim
