#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "host/Process.h"
#include "host/Signals.h"

namespace ri1100 {
namespace {

volatile std::sig_atomic_t notes = 0;
volatile std::sig_atomic_t notedSignal = 0;

extern "C" void Note(int signal) {
    notes = notes + 1;
    notedSignal = signal;
}

// The note comes from a signal handler or from a thread of its own: real time, a few seconds at most.
bool NotedWithin(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (notes == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return notes != 0;
}

TEST(SignalsTest, AskingAProcessToInterruptIsNotedOnceAsCtrlC) {
    notes = 0;
    notedSignal = 0;
    CatchInterruptsOnce(Note);
    ASSERT_TRUE(AskToInterrupt(OwnProcessId()));
    EXPECT_TRUE(NotedWithin(std::chrono::seconds(5)));
    EXPECT_EQ(notedSignal, SIGINT);
    RestoreInterrupts();
    EXPECT_EQ(notes, 1);
}

TEST(SignalsTest, AProcessThatIsNotThereCannotBeAsked) {
    EXPECT_FALSE(AskToInterrupt(0));
    EXPECT_FALSE(AskToInterrupt(-1));
    EXPECT_FALSE(AskToInterrupt(999999998));
}

}  // namespace
}  // namespace ri1100
