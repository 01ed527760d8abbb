#include "app/Interrupt.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "app/AppContext.h"
#include "host/Clock.h"
#include "host/DataDirectory.h"
#include "host/FileWrite.h"
#include "host/Log.h"
#include "host/Process.h"
#include "host/Signals.h"

namespace ri1100::app {

namespace {

// Written by the handler, which may run on any thread (the connection's announcer, the raw data writer), and
// read by the command's loop: only a lock-free atomic is both safe in a handler and free of data races.
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into a lock-free atomic only");

// Scopes alive now; and whether the handler is installed for the rest of the program.
int openScopes = 0;
bool handlerStays = false;

extern "C" void NoteSignal(int signal) {
    int none = 0;
    noted.compare_exchange_strong(none, signal);
}

// While a scope lives the default action is back for the next signal of the kind (a second Ctrl-C quits at
// once); outside a scope every signal is only noted. Interrupted reads and writes resume.
void Install(bool secondEndsAtOnce) {
    CatchInterrupts(NoteSignal, secondEndsAtOnce);
    handlerStays = true;
}

// The real time a slice of a wait may last, so that a signal is seen soon.
constexpr double kSliceRealMs = 100.0;

// The mark of a followed run, beside the built-in simulator's lock; empty until this process wrote one.
std::string writtenMark;

std::string MarkPath() { return DataSubdirectory("simulator") + "/run"; }

}  // namespace

InterruptScope::InterruptScope() {
    ++openScopes;
    Install(true);
}

InterruptScope::~InterruptScope() {
    if (--openScopes == 0) Install(false);
}

int InterruptSignal() { return noted.load(); }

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
    std::int64_t remainingMs = static_cast<std::int64_t>(std::clamp(seconds, 0.0, kLongestWaitSeconds) * 1000.0);
    while (remainingMs > 0) {
        if (Interrupted()) return false;
        const std::int64_t step = sliceMs > 0 ? std::min(remainingMs, sliceMs) : remainingMs;
        Sleep(static_cast<DWORD>(step));
        remainingMs -= step;
    }
    return !Interrupted();
}

void MarkFollowingARun() {
    if (openScopes == 0 && !handlerStays) Install(false);
    if (!InstrumentIsSimulator() || !writtenMark.empty()) return;
    const std::string path = MarkPath();
    std::string error;
    if (!WriteFileAtomically(path, std::to_string(OwnProcessId()) + "\n", error)) {
        LogInfo("the mark of a followed run could not be written to " + path +
                " (lc1100 stop will not end it): " + error);
        return;
    }
    writtenMark = path;
}

long FollowingARunProcess() {
    std::ifstream in(MarkPath());
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return 0;
    return pid;
}

int EndOfProgramSignal() {
    if (!writtenMark.empty() && FollowingARunProcess() == OwnProcessId()) {
        std::error_code ignored;
        std::filesystem::remove(writtenMark, ignored);
    }
    writtenMark.clear();
    return InterruptSignal();
}

}  // namespace ri1100::app
