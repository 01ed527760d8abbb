// The simulated HP 1100 autosampler, in its five kinds:
//   type 0  G1313          standard sampler, plain vial numbers, no thermostat
//   type 1  G1329, G1327   thermostatted sampler, plain vial numbers
//   type 2  G1367          well-plate sampler: tray positions, injector program, user-defined plates
//   type 3  G1389          micro sampler: plain vial numbers, micro draw and eject speeds, two MPRM values
//   type 4  G1377          micro well-plate sampler: as type 2
// Each kind has its own command table (AutosamplerModel.cpp), so a line written in another kind's form is
// refused and recorded.
//
// Commands on "IN" (settings are echoed, queries answered "<keyword> <value>"):
//   every kind     STRT (start the injection), STOP, RSET, IPOS mm, IVOL µl, STPT min
//                  DSPD/ESPD µl/min (type 3: UDSP/UESP instead)
//   types 0, 1, 3  VIAL n        vial number on the 100-vial tray
//   types 1 to 4   THRM:PWR n, NRMD n, TEMP °C, ACT:TEMP?   the sample thermostat
//   type 3         MPRM a,b
//   types 2, 4     APOS/NAPS/WPOS p,p,row,column (sample, next sample, wash vial), NVOL µl, IPRG n,
//                  OVLP on,mode,min, VBYP n, WTAD x, SFOF x, MPRM a,b,c, WSPA a,b,c, VCFG "pump:serial",
//                  COSY:NEW n,n and COSY:ISEQ n, 'WEQT' | 'WASH a,b,c,ipos,p,p,row,column' | 'DRAW µl,speed,0'
//                  tray definition: USET, DELU, DEFU/DFUX "name",<geometry> (a vial tray / a well plate),
//                  SETU k,1,"name",1,3,x,y and STUX 1,k,"name",1,3,x,y,1 (a plate at a location; "" or
//                  "NoPlate" leave the location empty)
//
// The tray: a plain-vial sampler holds one tray of vials 1 to 100. A tray-position sampler holds the plates
// that DEFU/DFUX defined at the locations that SETU/STUX gave them (a fresh one holds a 100-vial tray at 1,1);
// a location that no SETU/STUX named is one of the tray's fixed places beside the plate column and holds the
// plate defined last. A position "p,p,row,column" holds a vial when a plate stands at location p,p and row
// and column lie on it. Every vial of a plate is there unless a test took it away (SetVial).
//
// A line whose first group is empty (";VCFG ..." when no injector program is chosen) is read without it.
//
// The injection cycle that STRT starts: the needle goes to the vial, draws the injection volume at the draw
// speed, washes where the wash settings or the injector program say, goes back to the seat and the valve
// switches the sample onto the column (the plug of the injection volume enters the stack's liquid path with
// the vial's content, sim/Sample.h); then the run of every module of the stack starts and the injection is
// recorded (LastInjection). A vial the cycle needs that is not there raises "EE 4019,<time>,<position>" (the
// position is the vial number, or the vial's number on its plate counted down the columns) and puts the
// sampler in error; no injection happens. The sampler reports NO_ANALYSIS at rest, PRERUN from STRT through the
// cycle and after a run while it waits for the next injection, RUN during the run (until its stop time or a
// stop).
//
// The sample thermostat approaches its set point (slower than the column compartment's exchangers); while it
// is on and farther than the tolerance from its set point the sampler is not ready (temperature falling or
// rising). An open door (SetDoorOpen) and the re-initialisation after RSET also make it not ready.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/GenericModule.h"

namespace ri1100::sim {

class AutosamplerModel : public GenericModule {
public:
    // Needle and valve times of the injection cycle.
    static constexpr std::int64_t kToVialMs = 4000;       // needle (and gripper) from the seat to a vial
    static constexpr std::int64_t kToSeatMs = 4000;       // back into the seat
    static constexpr std::int64_t kWashMs = 6000;         // a needle wash in a wash vial, there and back
    static constexpr std::int64_t kEquilibrateMs = 1000;  // an equilibration wait of the injector program
    static constexpr std::int64_t kValveMs = 500;         // the injection valve switching to the column
    static constexpr std::int64_t kResetMs = 3000;        // re-initialising after RSET

    static constexpr int kPlainTrayVials = 100;

    static constexpr double kAmbientC = 25.0;
    static constexpr double kTimeConstantS = 240.0;
    static constexpr double kMaxCoolingCPerMin = 1.5;
    static constexpr double kMaxHeatingCPerMin = 3.0;
    static constexpr double kReadyToleranceC = 1.0;
    static constexpr std::int64_t kStepMs = 1000;  // while the thermostat moves

    static constexpr long kNotReadyInitializing = 0x100;
    static constexpr long kNotReadyDoorOpen = 0x200;
    static constexpr long kNotReadyTemperatureFalling = 0x20000;
    static constexpr long kNotReadyTemperatureRising = 0x40000;

    static constexpr int kNoVialError = 4019;

    // A vial: {vial number} on a plain-vial sampler, {p, p, row, column} on a tray-position sampler.
    using TrayPosition = std::vector<int>;

    struct Injection {
        double volumeUl = 0;
        std::int64_t atMs = 0;  // simulation time of the valve switch (the run's start)
        TrayPosition position;
    };

    explicit AutosamplerModel(ModuleIdentity identity);

    void HandleLine(const std::string& unit, const std::string& line, Replies& replies) override;

    // The command table of each type, as the engine reads it (without the commands that carry text: VCFG,
    // COSY:ISEQ and the plate definitions and locations of types 2 and 4).
    template <int Type>
    static std::vector<KeywordRule> Keywords() {
        return RulesOf(Table(Type));
    }

    void Step(std::int64_t dtMs) override;
    std::int64_t MaxStepMs() const override;
    void Settle() override { SetNotReady(NotReadyWord()); }
    void OnRunSignal(RunSignal signal, std::int64_t nowMs) override;
    void VisitState(StateVisitor& visitor) override;

    int Type() const { return type_; }
    bool TrayPositions() const { return type_ == 2 || type_ == 4; }
    bool HasThermostat() const { return type_ != 0; }
    double TemperatureC() const { return temperature_; }
    bool Injecting() const { return injectAtMs_ >= 0; }
    const std::optional<Injection>& LastInjection() const { return lastInjection_; }
    int Injections() const { return static_cast<int>(injections_); }
    // Plates defined and the locations that hold one.
    int DefinedPlates() const { return static_cast<int>(plates_.Size()); }
    int OccupiedLocations() const;
    bool HoldsVial(const TrayPosition& position) const;

    // For tests: the sample door, and a vial taken from (or put back at) its position.
    void SetDoorOpen(bool open);
    void SetVial(const TrayPosition& position, bool present);

protected:
    std::string Answer(const Command& command, std::string& answer) override;
    void AfterCommand() override { SetNotReady(NotReadyWord()); }
    std::string StateWords() const override;

private:
    struct TextCommand;
    struct Plate;
    static const KeywordTable<AutosamplerModel>& Table(int type);
    static KeywordTable<AutosamplerModel> BuildTable(int type);
    static const std::vector<TextCommand>& TextCommands();

    // Named behaviour of the table's rows.
    std::string StartInjection(const std::vector<double>&);
    std::string StopCommand(const std::vector<double>&);
    std::string ResetInjector(const std::vector<double>&);
    std::string SetSamplePosition(const std::vector<double>& values);
    std::string SetNextPosition(const std::vector<double>& values);
    std::string SetWashPosition(const std::vector<double>& values);
    std::string SamplePositionText() const;
    std::string NextPositionText() const;
    std::string WashPositionText() const;
    std::string SetProgram(const std::vector<double>& values);
    std::string SetOverlap(const std::vector<double>& values);
    std::string SetMicroParameters(const std::vector<double>& values);
    std::string SetMprm(const std::vector<double>& values);
    std::string SetWash(const std::vector<double>& values);
    std::string NewProgram(const std::vector<double>& values);
    std::string BeginTraySetup(const std::vector<double>&);
    std::string DeletePlates(const std::vector<double>&);
    // Commands that carry text.
    std::string SetValveConfiguration(const Command& command);
    std::string AddProgramStep(const Command& command);
    std::string DefineVialTray(const Command& command);
    std::string DefineWellPlate(const Command& command);
    std::string PlaceAtLocation(const Command& command);
    std::string PlaceAtFrontLocation(const Command& command);
    std::string DefinePlate(const Command& command, bool vialTray);
    std::string Place(const Command& command);

    std::optional<Plate> PlateAt(int p1, int p2) const;
    bool UsesOwnProgram() const;
    int PositionNumber(const TrayPosition& position) const;
    TrayPosition SamplePosition() const;
    // The vials the cycle goes to, in order, and how long it takes up to the valve switch.
    std::vector<TrayPosition> VialsOfCycle() const;
    std::int64_t CycleMs() const;
    double DrawVolumeUl() const;
    void Inject();
    void AbortCycle();
    long NotReadyWord() const;

    int type_ = 1;

    // Settings.
    double injectionPosition_ = 0, injectionVolume_ = 1, nextVolume_ = 0, stopTime_ = 0;
    double drawSpeed_ = 200, ejectSpeed_ = 200;
    double vial_ = 1;
    std::array<double, 4> samplePosition_{1, 1, 1, 1}, nextPosition_{}, washPosition_{};
    double thermostatPower_ = 0, nrmd_ = 0, setTemperature_ = 4;
    double program_ = -4;
    double overlapOn_ = 0, overlapMode_ = 1, overlapTime_ = 0;
    double bypass_ = 0, wtad_ = 0, sfof_ = 0;
    std::array<double, 3> mprm_{};
    std::array<double, 3> wash_{};
    double programNumber_ = 0;      // opened by COSY:NEW; 0: none
    Timetable programSteps_;        // step index -> {kind, values...}
    Timetable valveConfiguration_;  // the text of VCFG, one character code per value

    // The tray.
    Timetable plates_;   // definition index -> {vial tray, rows, columns, name codes...}
    Timetable places_;   // location p*100+p -> {definition index}
    Timetable removed_;  // vials taken away -> {1}

    // Actual state.
    double temperature_ = kAmbientC;
    double doorOpen_ = 0;
    double waiting_ = 0;            // a run has ended: waiting for the next injection (PRERUN)
    std::int64_t injectAtMs_ = -1;  // the valve switch of the cycle going on; -1 for none
    std::int64_t resetUntilMs_ = -1;
    double injections_ = 0;
    std::optional<Injection> lastInjection_;
};

}  // namespace ri1100::sim
