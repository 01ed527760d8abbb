#include "app/Interrupt.h"

#include <signal.h>

#include <algorithm>
#include <csignal>

#include "host/Clock.h"
#include "host/Signals.h"

namespace ri1100::app {

namespace {

volatile std::sig_atomic_t noted = 0;

extern "C" void NoteSignal(int signal) {
    if (noted == 0) noted = signal;
}

// The real time a slice of a wait may last, so that a signal is seen soon.
constexpr double kSliceRealMs = 100.0;

}  // namespace

InterruptScope::InterruptScope() {
    noted = 0;
    CatchInterruptsOnce(NoteSignal);
}

InterruptScope::~InterruptScope() { RestoreInterrupts(); }

int InterruptSignal() { return noted; }

std::string InterruptName(int signal) {
    if (signal == SIGINT) return "Ctrl-C (SIGINT)";
    if (signal == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(signal);
}

int InterruptExitStatus(int signal) { return 128 + signal; }

bool WaitUnlessInterrupted(double seconds) {
    Clock& clock = CurrentClock();
    const auto* real = dynamic_cast<RealClock*>(&clock);
    // On a virtual clock a wait takes no real time: one step.
    const std::int64_t sliceMs =
        real != nullptr ? std::max<std::int64_t>(1, static_cast<std::int64_t>(kSliceRealMs * real->Speed())) : 0;
    std::int64_t remainingMs = static_cast<std::int64_t>(std::max(0.0, seconds) * 1000.0);
    while (remainingMs > 0) {
        if (Interrupted()) return false;
        const std::int64_t step = sliceMs > 0 ? std::min(remainingMs, sliceMs) : remainingMs;
        Sleep(static_cast<DWORD>(step));
        remainingMs -= step;
    }
    return !Interrupted();
}

}  // namespace ri1100::app
