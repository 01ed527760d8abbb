// The simulated HP 1100 pump: quaternary (G1311), binary (G1312), isocratic (G1310) and capillary (G1376).
//
// Commands on "IN" (settings are echoed, queries answered "<keyword> <value>"); the table in PumpModel.cpp
// lists each with its range, reply format and the field it sets:
//   PUMP n           0 off, 1 on (reports 3 while it initialises after switching on), 2 standby
//   FLOW f           ml/min, 0 to 10 (the capillary pump reports its actual flow in µl/min)
//   HIPR p, LOPR p   pressure limits, bar, 0 to 400; LOPR 0 disables the lower limit
//   STPT t, POST t   stop time and post time, minutes (stop time 0: the run lasts until STOP)
//   COMP b,c,d       percent of B, C and D (A is the rest); -1 for a channel not in use
//   SSVA n, SSVB n   solvent selection valves, 1 or 2
//   MODE n           capillary flow mode
//   EC0..EC3 s       external contacts, 0 open, 1 closed
//   AT:FLOW t,f  AT:HIPR t,p  AT:COMP t,b,c,d  AT:EC0..AT:EC3 t,s   timetable entries (run time, minutes)
//   AT:FLOW:DEL  AT:HIPR:DEL  AT:COMP:DEL  AT:EC0:DEL..AT:EC3:DEL   clear a timetable
//   RUNL, STOP       start and stop the run (given to the whole stack)
//   BSTAT?  ACT:STPT?  ACT:POST?  ACT:FLOW?  ACT:PRES?  ACT:PUMP?  ACT:COMP?  ACT:NRDY?  and <setting>?
//
// The model is the row "G1311/G1312/G1310/G1376" of sim/models/ModelTable.cpp; its commands are the table in
// PumpModel.cpp, read by the generic engine (sim/Keywords.h). A run follows the engine's run clock (sim/Engine.h).
// During the run the flow, pressure limit and composition follow their timetables, changing linearly from the initial
// conditions at run time 0 through each entry; after the run they return to the initial conditions.
//
// Pressure: the pump drives the stack's liquid path (sim/FluidPath.h) with what it delivers each step; it
// reports the path's back pressure (from the liquid in the column at the column temperature) with the
// piston's ripple and a little noise. A pump outside a stack drives a path of its own. A capillary pump's path (its
// own, or the stack's) has the capillary column and dwell volume (fluid::CapillaryFluidSettings). Exceeding the upper
// limit (or, at established flow, falling below a nonzero lower one) queues the error event "EE 2014" (or "EE 2015") on
// "EV", switches the pump off and reports ERROR until it is switched on (or CLEARFAULTS is sent).
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/FluidPath.h"
#include "sim/GenericModule.h"

namespace ri1100::sim {

// Solvents, columns, viscosity and back pressure live with the liquid path; these names stay for callers
// that compute what the pump should show.
using fluid::BackPressureBar;
using fluid::Column;
using fluid::Solvent;
// Viscosity of a four-channel mixture at 25 °C (see fluid::MixtureViscosityCp).
inline double MixtureViscosityCp(const std::array<double, 4>& percent, const std::array<Solvent, 4>& solvents) {
    return fluid::MixtureViscosityCp(percent, solvents, 25.0);
}

class PumpModel : public GenericModule {
public:
    static constexpr double kFlowRampPerSecond = 1.0;    // ml/min per second, up and down
    static constexpr std::int64_t kInitialiseMs = 2000;  // after switching on
    static constexpr std::int64_t kSettleMs = 1000;      // pressure settling once the flow is reached
    // Engine steps: kStepMs while the flow ramps or the pump initialises or settles. While a change of
    // composition moves through the liquid path, each step draws in at most one parcel of the path (so the
    // pressure and its limit checks follow the liquid in the column); during a run, each step ends at the next
    // timetable entry and keeps the change of each interpolated value within a small part of its resolution.
    // Those steps lie within kStepMs..kSlowStepMs; a pump whose state no longer changes takes the engine's
    // quiet step.
    static constexpr std::int64_t kStepMs = 100;
    static constexpr std::int64_t kSlowStepMs = 60 * 1000;

    // Not-ready bits of the pump.
    static constexpr long kNotReadyInitialising = 0x100;
    static constexpr long kNotReadyPumpOff = 0x400;
    static constexpr long kNotReadyWaitPressure = 0x2000;

    explicit PumpModel(ModuleIdentity identity);

    // The command table, as the engine reads it.
    static std::vector<KeywordRule> Keywords();

    void Step(std::int64_t dtMs) override;
    std::int64_t MaxStepMs() const override;
    void Settle() override { UpdateNotReady(); }
    void OnRunSignal(RunSignal signal, std::int64_t nowMs) override;
    void VisitState(StateVisitor& visitor) override;

    // For tests and the host's demonstrations. The column and the solvents are the liquid path's.
    const Column& GetColumn() const { return Path().Settings().column; }
    // The settings of the liquid path this pump drives, from the configured (analytical) ones.
    fluid::FluidSettings PathSettings(const fluid::FluidSettings& configured) const;
    const std::array<Solvent, 4>& Solvents() const { return Path().Settings().solvents; }
    const fluid::FluidPath& Path() const;
    bool IsCapillary() const { return capillary_; }
    int Channels() const { return channels_; }
    double FlowMlPerMin() const { return flow_; }
    double PressureBar() const { return pressure_; }
    std::array<double, 4> Composition() const;  // actual percent A..D, -1 for a channel not in use
    int PumpState() const;
    int Contact(int index) const { return static_cast<int>(*ContactField(index)); }
    RunPhase Phase() const { return run_.Phase(); }
    double RunTimeMin() const { return run_.RunTimeMin(); }
    // The pressure the current set flow and composition settle at (once the path holds that liquid), at the
    // column's temperature, without ripple.
    double SettledPressureBar() const;

protected:
    std::string Answer(const Command& command, std::string& answer) override;
    void AfterCommand() override;
    std::string StateWords() const override;

private:
    struct Composition3 {
        double b = 0, c = 0, d = 0;  // -1: channel not in use
    };
    static const KeywordTable<PumpModel>& Table();

    // Named behaviour of the table's rows.
    std::string SwitchPump(const std::vector<double>& values);
    std::string SetComposition(const std::vector<double>& values);
    std::string AddCompositionEntry(const std::vector<double>& values);
    std::string StartRunCommand(const std::vector<double>&);
    std::string StopRunCommand(const std::vector<double>&);
    std::string PumpCommandText() const;
    std::string PumpStateText() const;
    std::string ActualFlowText() const;
    std::string ActualCompositionText() const;
    std::string SetCompositionText() const;
    // The three values of B, C and D checked against the fitted channels; the reason when refused.
    std::string CheckComposition(std::array<double, 3>& values) const;

    void StartRun();
    void StopRun();
    void ApplyTimetables();
    long NotReadyWord() const;
    void CheckLimits();
    void UpdateNotReady() { SetNotReady(NotReadyWord()); }
    bool Settled() const;
    const double* ContactField(int index) const;
    double* ContactField(int index) { return const_cast<double*>(std::as_const(*this).ContactField(index)); }
    double LastTimetableMinutes() const;

    fluid::FluidPath& Path();
    std::int64_t PathStepMs() const;
    std::int64_t TimetableStepMs() const;

    bool capillary_ = false;
    int channels_ = 4;
    fluid::FluidPath ownPath_;  // outside a stack
    fluid::PressureRipple ripple_{1100};

    // Settings (initial conditions).
    double pumpCommand_ = 0;  // 0 off, 1 on, 2 standby
    double setFlow_ = 1.0;
    double setHipr_ = 400, setLopr_ = 0;
    double stopTime_ = 0, postTime_ = 0;
    Composition3 setComp_;
    double ssva_ = 1, ssvb_ = 1;
    double mode_ = 0;
    double contact0_ = 0, contact1_ = 0, contact2_ = 0, contact3_ = 0;

    // Timetables.
    Timetable flowTable_, hiprTable_, compTable_;
    Timetable contactTable0_, contactTable1_, contactTable2_, contactTable3_;

    // Actual state.
    std::int64_t onSinceMs_ = -1;      // when the pump was last switched on
    std::int64_t atFlowSinceMs_ = -1;  // when the flow last reached its target
    double targetFlow_ = 1.0, hipr_ = 400, lopr_ = 0;
    Composition3 comp_;
    double flow_ = 0;
    double pressure_ = 0;
};

}  // namespace ri1100::sim
