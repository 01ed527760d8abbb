// The simulated HP 1100 column compartment (G1316): two heat exchangers, left and right, and a column
// switching valve.
//
// Commands on "IN" (settings are echoed, queries answered "<keyword> <value>"):
//   THRM n          1 temperature control on, 0 off (the exchangers drift to ambient)
//   SEP n           1 left and right controlled separately, 0 the right follows the left set point
//   TEMP t, RTMP t  left and right set points, °C (5 to 80)
//   VALV n          valve position, 1 or 2
//   AT:VALV t,n     valve timetable entry (run time, minutes);  AT:VALV:DEL clears the timetable
//   STAT?  ACT:TEMP?  ACT:RTMP?  ACT:NRDY?  ACT:VALV?  and <setting>?
//
// Each exchanger approaches its set point as a first-order system with a limited heating and cooling rate;
// it is not ready (heat up / cool down) while it is farther than the tolerance from its set point.
#pragma once

#include <cstdint>
#include <map>

#include "sim/GenericModule.h"

namespace ri1100::sim {

class OvenModel : public GenericModule {
public:
    static constexpr double kAmbientC = 25.0;
    static constexpr double kTimeConstantS = 90.0;  // first-order approach near the set point
    static constexpr double kMaxHeatingCPerMin = 8.0;
    static constexpr double kMaxCoolingCPerMin = 4.0;  // Peltier cooling is slower than heating
    static constexpr double kReadyToleranceC = 0.5;

    static constexpr long kNotReadyControlOff = 0x100;
    static constexpr long kNotReadyLeftHeatUp = 0x800;
    static constexpr long kNotReadyLeftCoolDown = 0x1000;
    static constexpr long kNotReadyRightHeatUp = 0x8000;
    static constexpr long kNotReadyRightCoolDown = 0x10000;

    explicit OvenModel(ModuleIdentity identity);

    void Advance(std::int64_t nowMs) override;
    void OnRunSignal(RunSignal signal, std::int64_t nowMs) override;

    double LeftC() const { return left_; }
    double RightC() const { return right_; }
    double LeftSetC() const { return leftSet_; }
    double RightSetC() const { return separate_ ? rightSet_ : leftSet_; }
    int Valve() const { return valve_; }
    bool Thermostat() const { return thermostat_; }
    void SetTemperatures(double leftC, double rightC) { left_ = leftC, right_ = rightC; }

protected:
    bool Answer(const Command& command, std::string& answer) override;
    std::string StateWords() const override;

private:
    long NotReadyWord() const;
    void Step(double seconds);

    bool thermostat_ = true;
    bool separate_ = true;
    double leftSet_ = kAmbientC, rightSet_ = kAmbientC;
    double left_ = kAmbientC, right_ = kAmbientC;
    int valve_ = 1;
    std::map<long, int> valveTable_;  // time in 1/100 min -> position
    bool running_ = false;
    std::int64_t runStartMs_ = 0;
    double runTimeMin_ = 0;
    std::int64_t lastMs_ = 0;
    bool started_ = false;
};

}  // namespace ri1100::sim
