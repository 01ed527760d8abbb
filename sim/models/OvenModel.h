// The simulated HP 1100 column compartment (G1316): two heat exchangers, left and right, and a column
// switching valve.
//
// Commands on "IN" (settings are echoed, queries answered "<keyword> <value>"); the table in OvenModel.cpp
// lists each with its range, reply format and the field it sets:
//   THRM n          1 temperature control on, 0 off (the exchangers drift to ambient)
//   SEP n           1 left and right controlled separately, 0 the right follows the left set point
//   TEMP t, RTMP t  left and right set points, °C (5 to 80)
//   VALV n          valve position, 1 or 2
//   AT:VALV t,n     valve timetable entry (run time, minutes);  AT:VALV:DEL clears the timetable
//   STAT?  ACT:TEMP?  ACT:RTMP?  ACT:NRDY?  ACT:VALV?  and <setting>?
//   CLEARFAULTS     leaves the error state an error event put the oven in
//
// The model is the row "G1316" of sim/models/ModelTable.cpp; its commands are the table in OvenModel.cpp,
// read by the generic engine (sim/Keywords.h). The left exchanger holds the column: its temperature is the
// column temperature of the stack's liquid path.
//
// Each exchanger approaches its set point as a first-order system with a limited heating and cooling rate;
// it is not ready (heat up / cool down) while it is farther than the tolerance from its set point. The run
// (for the valve timetable) lasts from the stack's run start to its stop.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/GenericModule.h"

namespace ri1100::sim {

class OvenModel : public GenericModule {
public:
    static constexpr double kAmbientC = 25.0;
    static constexpr double kTimeConstantS = 90.0;  // first-order approach near the set point
    static constexpr double kMaxHeatingCPerMin = 8.0;
    static constexpr double kMaxCoolingCPerMin = 4.0;  // Peltier cooling is slower than heating
    static constexpr double kReadyToleranceC = 0.5;
    static constexpr std::int64_t kStepMs = 1000;  // while an exchanger moves (a run steps to each valve entry)

    static constexpr long kNotReadyControlOff = 0x100;
    static constexpr long kNotReadyLeftHeatUp = 0x800;
    static constexpr long kNotReadyLeftCoolDown = 0x1000;
    static constexpr long kNotReadyRightHeatUp = 0x8000;
    static constexpr long kNotReadyRightCoolDown = 0x10000;

    explicit OvenModel(ModuleIdentity identity);

    // The command table, as the engine reads it.
    static std::vector<KeywordRule> Keywords();

    void Step(std::int64_t dtMs) override;
    std::int64_t MaxStepMs() const override;
    void Settle() override { SetNotReady(NotReadyWord()); }
    void OnRunSignal(RunSignal signal, std::int64_t nowMs) override;
    void VisitState(StateVisitor& visitor) override;

    double LeftC() const { return left_; }
    double RightC() const { return right_; }
    double LeftSetC() const { return leftSet_; }
    double RightSetC() const { return separate_ != 0 ? rightSet_ : leftSet_; }
    int Valve() const { return static_cast<int>(valve_); }
    bool Thermostat() const { return thermostat_ != 0; }
    void SetTemperatures(double leftC, double rightC) { left_ = leftC, right_ = rightC; }

protected:
    std::string Answer(const Command& command, std::string& answer) override;
    void AfterCommand() override { SetNotReady(NotReadyWord()); }
    std::string StateWords() const override;

private:
    static const KeywordTable<OvenModel>& Table();
    long NotReadyWord() const;

    double thermostat_ = 1;
    double separate_ = 1;
    double leftSet_ = kAmbientC, rightSet_ = kAmbientC;
    double left_ = kAmbientC, right_ = kAmbientC;
    double valve_ = 1;
    Timetable valveTable_;
};

}  // namespace ri1100::sim
