#include <gtest/gtest.h>

#include <memory>

#include "host/Clock.h"
#include "host/Exceptions.h"
#include "host/InletContext.h"
#include "host/Log.h"
#include "host/Operator.h"
#include "host/SharedStatus.h"
#include "host/StringF.h"

namespace ri1100 {
namespace {

TEST(ClockTest, WaitsAdvanceTheVirtualClockWithoutSleeping) {
    ScopedVirtualClock scoped;
    const std::int64_t start = CurrentClock().NowMs();
    Sleep(200);
    Pause(500, 1);
    EXPECT_EQ(CurrentClock().NowMs() - start, 700);
    EXPECT_EQ(scoped.clock().SleptMs(), 700);
    EXPECT_EQ(ClockTicks(), static_cast<long>(700 * (CLOCKS_PER_SEC / 1000)));
}

TEST(ClockTest, ScopedClockRestoresThePreviousOne) {
    Clock* outer = &CurrentClock();
    {
        ScopedVirtualClock scoped;
        EXPECT_EQ(&CurrentClock(), &scoped.clock());
    }
    EXPECT_EQ(&CurrentClock(), outer);
}

TEST(StringFTest, FormatsLikePrintfAtAnyLength) {
    EXPECT_EQ(CStringF::Format("FLOW %.2f;PMAX %i", 1.005, 400), "FLOW 1.00;PMAX 400");
    EXPECT_EQ(CStringF::Format("%li", 2147483648L), "2147483648");
    const std::string longText(1000, 'x');
    EXPECT_EQ(CStringF::Format("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(WindowMessageTest, OneIdPerNameAndSynchronousDelivery) {
    const UINT update = RegisterWindowMessage("Corvantis_HP1100_UpdateView");
    EXPECT_EQ(RegisterWindowMessage("Corvantis_HP1100_UpdateView"), update);
    EXPECT_NE(RegisterWindowMessage("Corvantis_HP1100_ExtraStatus"), update);
    EXPECT_GE(update, 0xC000u);
    EXPECT_EQ(WindowMessageName(update), "Corvantis_HP1100_UpdateView");

    WPARAM seen = 0;
    const HWND view = RegisterEditorView("HP1100 LC", [&](UINT message, WPARAM w, LPARAM) {
        EXPECT_EQ(message, update);
        seen = w;
        return LRESULT{7};
    });
    EXPECT_EQ(FindInletEditorViewWindow("HP1100 LC"), view);
    EXPECT_EQ(SendMessage(view, update, 1, 0), 7);
    EXPECT_EQ(seen, 1u);
    UnregisterEditorView("HP1100 LC");
    EXPECT_EQ(FindInletEditorViewWindow("HP1100 LC"), nullptr);
    EXPECT_EQ(SendMessage(view, update, 1, 0), 0) << "a window that is gone receives nothing";
}

class RecordingSink : public OperatorSink {
public:
    int MessageBox(const std::string& text, UINT style) override {
        events.push_back("box " + std::to_string(style) + " " + text);
        return IDOK;
    }
    void ProgressOpen(const std::string& title) override { events.push_back("open " + title); }
    void ProgressUpdate(int percent, const std::string& text) override {
        events.push_back("set " + std::to_string(percent) + " " + text);
    }
    void ProgressClose() override { events.push_back("close"); }
    std::vector<std::string> events;
};

TEST(OperatorTest, MessageBoxesAndProgressReachTheInstalledSink) {
    auto sink = std::make_shared<RecordingSink>();
    auto previous = SetOperatorSink(sink);
    EXPECT_EQ(SendMessageBox("lost", MB_ICONEXCLAMATION), IDOK);
    {
        Progress progress("Downloading method");
        progress.SetProgress(50, "pump");
    }
    SetOperatorSink(previous);
    EXPECT_EQ(sink->events,
              (std::vector<std::string>{"box 48 lost", "open Downloading method", "set 50 pump", "close"}));
}

TEST(ExceptionTest, CommunicationsExceptionIsThrownAsAPointer) {
    try {
        ThrowCCommunicationsException(-1, "Failed to initialize communications.\n");
        FAIL();
    } catch (CCommunicationsException* e) {
        std::unique_ptr<CCommunicationsException> owned(e);
        EXPECT_EQ(e->GetCode(), -1);
        e->SetText("prefixed");
        EXPECT_EQ(e->GetErrorMessage(), "prefixed");
    }
}

TEST(LogTest, EscapesEveryNonPrintableByte) {
    EXPECT_EQ(EscapeBytes(std::string("RA 0000\r\n\t\\\0\x7f\xff", 14)), "RA 0000\\r\\n\\t\\\\\\x00\\x7F\\xFF");
}

TEST(ContextTest, SharedStatusAndRunDataReadBackWhatTheHostSet) {
    QvStatusClear();
    int value = -5;
    EXPECT_EQ(QvStatusGetInt(QV_STATUS_RUN_NUMBER, value), 0);
    EXPECT_EQ(value, -5);
    QvStatusSetInt(QV_STATUS_RUN_NUMBER, 12);
    EXPECT_EQ(QvStatusGetInt(QV_STATUS_RUN_NUMBER, value), 1);
    EXPECT_EQ(value, 12);

    ClearAcquisitionContext();
    std::string text = "unchanged";
    EXPECT_EQ(GetAcqString(text, 0), 0);
    EXPECT_EQ(text, "unchanged");
    SetAcquisitionContext(3, {"gradient", "P1-A-01", 5.0f, "run3.mzML", {"operator=ann"}});
    EXPECT_EQ(GetAcquisitionSampleNumber(), 3);
    EXPECT_EQ(GetAcqString(text, 1), 1);
    EXPECT_EQ(text, "P1-A-01");
    EXPECT_EQ(GetAcqString(text, 4), 1);
    EXPECT_EQ(text, "operator=ann");
    EXPECT_EQ(GetAcqString(text, 5), 0);
    ClearAcquisitionContext();
}

}  // namespace
}  // namespace ri1100
