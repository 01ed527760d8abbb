// The simulated HP 1100 variable wavelength detector (G1314).
//
// Commands on "IN" (settings are echoed, queries answered "<keyword> <value>"); the table in UVDetectorModel.cpp
// lists each with its range and the field it sets:
//   LAMP n        1 on (ignition, then warm-up), 0 off;  ACT:LAMP? answers 1 or 0
//   SIG1 nm       wavelength, 190 to 600 nm
//   PKWD n        response time code 0 to 7: 0.06, 0.12, 0.25, 0.5, 1, 2, 4, 8 s
//   AAT1 n        attenuation code 0 to 12 (analog output full scale 1.95 ... 4000 mAU; code 0 as code 1)
//   AZE1 n        analog output zero offset, 0 to 100 %
//   PREP          balance: the liquid in the cell becomes the zero of the absorbance
//   ACT:SIG1?     the absorbance now, mAU ("ACT:SIG1 12.3456"): the light the cell's liquid absorbs at SIG1,
//                 through the response filter, with drift and noise (sim/models/DetectorOptics.h)
//   STAT?         PRERUN or RUN (following the stack's run), READY or NOT_READY, NO_ERROR or ERROR
//   ACT:NRDY?, IDN?, SERN?, CLEARFAULTS  as every module
//
// Not ready: lamp off (0x800 "UV Lamp"), ignition for kIgnitionMs (0x200), warm-up up to kWarmUpMs after
// switching on (0x400), a balance for kBalanceMs (0x100). The detector balances by itself once the lamp has
// ignited. The lamp is off in a new module.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/GenericModule.h"
#include "sim/models/DetectorOptics.h"

namespace ri1100::sim {

class UVDetectorModel : public GenericModule {
public:
    static constexpr std::int64_t kIgnitionMs = 5000;
    static constexpr std::int64_t kWarmUpMs = 120 * 1000;
    static constexpr std::int64_t kBalanceMs = 2000;

    static constexpr long kNotReadyBalancing = 0x100;
    static constexpr long kNotReadyIgnition = 0x200;
    static constexpr long kNotReadyWarmUp = 0x400;
    static constexpr long kNotReadyLampOff = 0x800;

    // Response time of each PKWD code, seconds.
    static constexpr double kResponseS[] = {0.06, 0.12, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0};

    explicit UVDetectorModel(ModuleIdentity identity);

    static std::vector<KeywordRule> Keywords();

    void Step(std::int64_t dtMs) override;
    std::int64_t MaxStepMs() const override;
    void Settle() override { SetNotReady(NotReadyWord()); }
    void OnRunSignal(RunSignal signal, std::int64_t nowMs) override;
    void VisitState(StateVisitor& visitor) override;

    bool LampOn() const { return lamp_.On(); }
    int WavelengthNm() const { return static_cast<int>(wavelength_); }
    double ResponseS() const { return kResponseS[static_cast<int>(responseCode_)]; }
    // The absorbance as ACT:SIG1? reports it, mAU (0 without light).
    double AbsorbanceMau() const;

protected:
    std::string Answer(const Command& command, std::string& answer) override;
    void AfterCommand() override { SetNotReady(NotReadyWord()); }
    std::string StateWords() const override;

private:
    static const KeywordTable<UVDetectorModel>& Table();
    std::string SwitchLamp(const std::vector<double>& values);
    std::string LampText() const;
    std::string BalanceCommand(const std::vector<double>&);
    std::string SignalText() const;
    void BalanceNow();
    long NotReadyWord() const;

    double wavelength_ = 254;
    double responseCode_ = 4;
    double attenuationCode_ = 10;
    double zeroPercent_ = 5;

    optics::Lamp lamp_{kIgnitionMs, kWarmUpMs};
    optics::Balance balance_;
    optics::FilteredLiquid cell_;
    std::int64_t balanceUntilMs_ = -1;
    bool balanced_ = false;  // since the lamp last ignited
};

}  // namespace ri1100::sim
