/*
 * Drives a single column oven model by hand, without a stack or a shared clock, and checks its
 * temperatures, not-ready bits and valve timetable. The Oven wrapper hands a line to the model and
 * returns its reply, and it keeps its own time, which moves only in Wait. A run is started by
 * calling the model's run signal directly, as no other module is there to send it.
 */
#include <gtest/gtest.h>

#include "sim/models/OvenModel.h"

using namespace ri1100::sim;

namespace {

class Oven {
public:
    Oven() : model_(ri1100::ModuleIdentity{"G1316A", "SIM"}) { model_.AdvanceTo(0); }
    std::string Send(const std::string& line) {
        // Only the first reply line is returned, or an empty string when the model gave none.
        Replies replies;
        model_.HandleLine("IN", line, replies);
        return replies.lines.empty() ? std::string() : replies.lines.front();
    }
    void Wait(double seconds) {
        now_ += static_cast<std::int64_t>(seconds * 1000);
        model_.AdvanceTo(now_);
    }
    OvenModel& model() { return model_; }

private:
    OvenModel model_;
    std::int64_t now_ = 0;
};

TEST(OvenModel, ExchangersApproachTheirSetPointsAndBecomeReady) {
    Oven oven;
    EXPECT_EQ(oven.Send("STAT?;ACT:TEMP?;ACT:RTMP?;ACT:NRDY?!"),
              "RA 0000 STAT PRERUN, READY, NO_ERROR;ACT:TEMP 25.00;ACT:RTMP 25.00;ACT:NRDY 0");
    EXPECT_EQ(oven.Send("THRM 1;SEP 1;TEMP 40.00;RTMP 20.00!"), "RA 0000 THRM 1;SEP 1;TEMP 40.00;RTMP 20.00");
    oven.Wait(60);
    // Rate limited: at most 8 °C per minute up, 4 down.
    EXPECT_GT(oven.model().LeftC(), 30.0);
    // Starting from 25 °C, one minute allows at most 25 + 8 = 33 on the left and at least 25 - 4 =
    // 21 on the right. The 1e-9 absorbs rounding.
    EXPECT_LE(oven.model().LeftC(), 33.0 + 1e-9);
    EXPECT_GE(oven.model().RightC(), 21.0 - 1e-9);
    EXPECT_EQ(oven.Send("ACT:NRDY?"),
              "RA 0000 ACT:NRDY " + std::to_string(OvenModel::kNotReadyLeftHeatUp | OvenModel::kNotReadyRightCoolDown));
    EXPECT_NE(oven.Send("STAT?").find("NOT_READY"), std::string::npos);
    oven.Wait(10 * 60);
    EXPECT_NEAR(oven.model().LeftC(), 40.0, 0.5);
    EXPECT_NEAR(oven.model().RightC(), 20.0, 0.5);
    EXPECT_EQ(oven.Send("ACT:NRDY?"), "RA 0000 ACT:NRDY 0");
    // Without temperature control both drift back to ambient, and the oven says so.
    oven.Send("THRM 0");
    oven.Wait(30 * 60);
    EXPECT_NEAR(oven.model().LeftC(), OvenModel::kAmbientC, 0.1);
    EXPECT_EQ(oven.Send("ACT:NRDY?"), "RA 0000 ACT:NRDY " + std::to_string(OvenModel::kNotReadyControlOff));
}

TEST(OvenModel, ValveTimetableRunsWithTheRun) {
    Oven oven;
    EXPECT_EQ(oven.Send("AT:VALV:DEL;VALV 1;AT:VALV 2.50,2;AT:VALV 5.00,1!"),
              "RA 0000 AT:VALV:DEL;VALV 1;AT:VALV 2.50,2;AT:VALV 5.00,1");
    oven.model().OnRunSignal(RunSignal::Start, 0);
    // The checks fall at 2, 3 and 6 minutes of the run, on either side of the entries at 2.50 and
    // 5.00.
    oven.Wait(2 * 60);
    EXPECT_EQ(oven.model().Valve(), 1);
    oven.Wait(60);
    EXPECT_EQ(oven.Send("ACT:VALV?"), "RA 0000 ACT:VALV 2");
    oven.Wait(3 * 60);
    EXPECT_EQ(oven.model().Valve(), 1);
    // Each command in a refused line gets its own ERROR.
    EXPECT_EQ(oven.Send("VALV 3;TEMP 200"), "RA 0001 VALV 3 ERROR;TEMP 200 ERROR");
}

}  // namespace
