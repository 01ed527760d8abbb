/*
 * Exercises the platform layer that the host code calls: clock, formatting, window messages,
 * operator dialogs, exceptions, log escaping, run context and the scoped test doubles. Most of
 * these keep process-wide state, so a test either installs a scoped replacement or clears and
 * restores the state by hand. Results are read back through the same free functions that
 * production code would use, which shows that the replacement really is in effect.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/Exceptions.h"
#include "host/InletContext.h"
#include "host/Log.h"
#include "host/Operator.h"
#include "host/SharedStatus.h"
#include "host/StringF.h"
#include "host/testing/HostTestSupport.h"

namespace ri1100 {
namespace {

TEST(ClockTest, WaitsAdvanceTheVirtualClockWithoutSleeping) {
    ScopedVirtualClock scoped;
    const std::int64_t start = CurrentClock().NowMs();
    Sleep(200);
    Pause(500, 1);
    // 200 from Sleep and 500 from Pause. NowMs is compared as a difference because its starting
    // value is not fixed here, whereas SleptMs and ClockTicks are expected to count from the new
    // clock's beginning.
    EXPECT_EQ(CurrentClock().NowMs() - start, 700);
    EXPECT_EQ(scoped.clock().SleptMs(), 700);
    EXPECT_EQ(ClockTicks(), 700 * kClockTicksPerSecond / 1000);
}

TEST(ClockTest, ScopedClockRestoresThePreviousOne) {
    // Kept as an address: the point is that the very same clock object returns, not one that shows
    // an equal time.
    Clock* outer = &CurrentClock();
    {
        ScopedVirtualClock scoped;
        EXPECT_EQ(&CurrentClock(), &scoped.clock());
    }
    EXPECT_EQ(&CurrentClock(), outer);
}

TEST(StringFTest, FormatsLikePrintfAtAnyLength) {
    // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
    EXPECT_EQ(CStringF::Format("FLOW %.2f;PMAX %i", 1.005, 400), "FLOW 1.00;PMAX 400");
    // The expected text is computed because long has 32 bits on Windows and 64 on most other
    // systems.
    EXPECT_EQ(CStringF::Format("%li", std::numeric_limits<long>::min()),
              std::to_string(std::numeric_limits<long>::min()));
    const std::string longText(1000, 'x');
    // The result has 1002 characters, more than a small fixed buffer would hold, so a formatter
    // that cuts off long text fails here.
    EXPECT_EQ(CStringF::Format("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(WindowMessageTest, OneIdPerNameAndSynchronousDelivery) {
    const UINT update = RegisterWindowMessage("Corvantis_HP1100_UpdateView");
    EXPECT_EQ(RegisterWindowMessage("Corvantis_HP1100_UpdateView"), update);
    EXPECT_NE(RegisterWindowMessage("Corvantis_HP1100_ExtraStatus"), update);
    // Windows hands out registered message ids from 0xC000 upwards, clear of the ranges for system
    // and private window messages.
    EXPECT_GE(update, 0xC000u);
    EXPECT_EQ(WindowMessageName(update), "Corvantis_HP1100_UpdateView");

    WPARAM seen = 0;
    // The handler captures locals of this test by reference, so the view has to be unregistered
    // before they go out of scope.
    const HWND view = RegisterEditorView("HP1100 LC", [&](UINT message, WPARAM w, LPARAM) {
        EXPECT_EQ(message, update);
        seen = w;
        return LRESULT{7};
    });
    EXPECT_EQ(FindInletEditorViewWindow("HP1100 LC"), view);
    EXPECT_EQ(SendMessage(view, update, 1, 0), 7);
    // Can be checked straight after SendMessage, because delivery is synchronous: the handler has
    // run by the time the call returns 7.
    EXPECT_EQ(seen, 1u);
    UnregisterEditorView("HP1100 LC");
    EXPECT_EQ(FindInletEditorViewWindow("HP1100 LC"), nullptr);
    EXPECT_EQ(SendMessage(view, update, 1, 0), 0) << "a window that is gone receives nothing";
}

TEST(OperatorTest, MessageBoxesAndProgressReachTheInstalledSink) {
    testing::ScopedOperatorSink scoped;
    const testing::RecordingOperatorSink& sink = scoped.sink();
    EXPECT_EQ(SendMessageBox("lost", MB_ICONEXCLAMATION), IDOK);
    {
        Progress progress("Downloading method");
        progress.SetProgress(50, "pump");
        EXPECT_EQ(sink.progressCloses, 0) << "the display stays open while the object lives";
    }
    // Nothing closes the display explicitly; the end of the block destroys the Progress object,
    // and that has to produce exactly one close.
    EXPECT_EQ(sink.progressCloses, 1);
    ASSERT_EQ(sink.boxes.size(), 1u);
    EXPECT_EQ(sink.boxes[0].style, MB_ICONEXCLAMATION);
    EXPECT_EQ(sink.progressTitles, std::vector<std::string>{"Downloading method"});
    ASSERT_EQ(sink.progressUpdates.size(), 1u);
    EXPECT_EQ(sink.progressUpdates[0].percent, 50);
    // One text across all kinds of event, in the order they came, which the separate lists cannot
    // show.
    EXPECT_EQ(sink.AllText(), "lost\nDownloading method\npump\n");
}

TEST(OperatorTest, TheOperatorsAnswerReturnsAndNoSinkMeansOk) {
    {
        testing::ScopedOperatorSink scoped;
        // An answer other than the default, so the value returned must come from the sink.
        scoped.sink().answer = 2;
        EXPECT_EQ(SendMessageBox("cancel?", MB_OK), 2);
    }
    // No scoped object can install an empty sink, so the previous one is put back by hand. The
    // check in between uses EXPECT, which does not leave the test on failure, so the restoring
    // line still runs.
    const auto previous = SetOperatorSink(nullptr);
    EXPECT_EQ(SendMessageBox("nobody listens", MB_OK), IDOK);
    SetOperatorSink(previous);
}

TEST(ExceptionTest, CommunicationsExceptionIsThrownAsAPointer) {
    try {
        ThrowCCommunicationsException(-1, "Failed to initialize communications.\n");
        FAIL();
    } catch (CCommunicationsException* e) {
        // The catcher owns the exception; the unique_ptr frees it when the handler ends, including
        // when a check fails.
        std::unique_ptr<CCommunicationsException> owned(e);
        EXPECT_EQ(e->GetCode(), -1);
        e->SetText("prefixed");
        EXPECT_EQ(e->GetErrorMessage(), "prefixed");
    }
}

TEST(LogTest, EscapesEveryNonPrintableByte) {
    // The length is given because the text contains a NUL, at which a plain C string would end.
    // The 14 bytes are 7 printable ones, CR, LF, tab, backslash, NUL, 0x7F and 0xFF; those without
    // a short escape become two upper-case hexadecimal digits.
    EXPECT_EQ(EscapeBytes(std::string("RA 0000\r\n\t\\\0\x7f\xff", 14)), "RA 0000\\r\\n\\t\\\\\\x00\\x7F\\xFF");
}

TEST(ContextTest, SharedStatusAndRunDataReadBackWhatTheHostSet) {
    QvStatusClear();
    // A value the status would not hold by itself: it shows that a failed read returns 0 and
    // leaves the caller's variable alone.
    int value = -5;
    EXPECT_EQ(QvStatusGetInt(QV_STATUS_RUN_NUMBER, value), 0);
    EXPECT_EQ(value, -5);
    QvStatusSetInt(QV_STATUS_RUN_NUMBER, 12);
    EXPECT_EQ(QvStatusGetInt(QV_STATUS_RUN_NUMBER, value), 1);
    EXPECT_EQ(value, 12);

    ClearAcquisitionContext();
    std::string text = "unchanged";
    EXPECT_EQ(GetAcqString(text, 1), 0);
    EXPECT_EQ(text, "unchanged");
    SetAcquisitionContext(3, {"gradient", "P1-A-01", 5.0f, "run3.mzML", {"operator=ann"}});
    EXPECT_EQ(GetAcquisitionSampleNumber(), 3);
    // The run travels as text: GetAcqString fetches it for the sample that was set, and
    // GetInletRunData takes it apart into fields. Another sample number, such as 4 below, finds
    // nothing.
    ASSERT_EQ(GetAcqString(text, 3), 1);
    InletRun run;
    ASSERT_EQ(GetInletRunData(text, run), 1);
    EXPECT_EQ(run.vial, "P1-A-01");
    EXPECT_EQ(run.comment, "operator=ann");
    EXPECT_EQ(GetAcqString(text, 4), 0);
    // The context is process-wide, so it is emptied again for the tests that follow.
    ClearAcquisitionContext();
}

TEST(TestSupportTest, ScopedStoresAndDataDirectoriesNestAndRestoreWhatWasBefore) {
    testing::ScopedDataDirectory outer("ri1100-outer");
    testing::ScopedSettingsStore outerStore;
    std::string innerPath;
    {
        testing::ScopedDataDirectory inner("ri1100-inner");
        testing::ScopedSettingsStore innerStore;
        // Copied, because inner and its path are gone when the block ends and the check after it
        // still needs the name.
        innerPath = inner.path();
        EXPECT_EQ(DataDirectory(), inner.path());
        EXPECT_EQ(DataSubdirectory("racks"), inner.File("racks"));
        EXPECT_EQ(&Settings(), &innerStore.store());
        std::ofstream(inner.File("racks/left.rack")) << "[Rack]\n";
    }
    EXPECT_FALSE(std::filesystem::exists(innerPath)) << "removed with everything in it";
    EXPECT_EQ(DataDirectory(), outer.path());
    EXPECT_EQ(DataDirectoryOverride(), outer.path());
    // Compares addresses, so an equal but different store would not pass.
    EXPECT_EQ(&Settings(), &outerStore.store());
}

}  // namespace
}  // namespace ri1100
