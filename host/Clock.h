// One process-wide clock behind every wait of the library (Sleep, Pause) and the C runtime's clock().
// Real time by default; tests and accelerated runs install a virtual clock that advances instantly.
// The in-process simulator reads the same clock, so simulated instruments advance with the waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "host/Platform.h"

namespace ri1100 {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start, monotonic.
    virtual std::int64_t NowMs() = 0;
    // Blocks (or, on a virtual clock, advances) for the given milliseconds.
    virtual void SleepMs(std::int64_t ms) = 0;
};

// Real time, optionally accelerated: speed 10 makes a 200 ms wait take 20 ms and NowMs run ten times faster.
class RealClock : public Clock {
public:
    explicit RealClock(double speed = 1.0);
    std::int64_t NowMs() override;
    void SleepMs(std::int64_t ms) override;
    double Speed() const { return speed_; }

private:
    double speed_;
    std::chrono::steady_clock::time_point start_;
};

// Time that only moves when someone waits (or calls Advance). Thread-safe.
class VirtualClock : public Clock {
public:
    std::int64_t NowMs() override;
    void SleepMs(std::int64_t ms) override;
    void Advance(std::int64_t ms) { SleepMs(ms); }
    // Total time slept through this clock, for tests that check mandated waits.
    std::int64_t SleptMs() const;

private:
    std::atomic<std::int64_t> nowMs_{0};
    std::atomic<std::int64_t> sleptMs_{0};
};

// The process-wide clock. SetClock installs one (shared ownership) and returns the previous one.
Clock& CurrentClock();
std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock);

// Installs a virtual clock for the lifetime of the object, then restores the previous clock.
class ScopedVirtualClock {
public:
    ScopedVirtualClock();
    ~ScopedVirtualClock();
    VirtualClock& clock() { return *clock_; }

private:
    std::shared_ptr<VirtualClock> clock_;
    std::shared_ptr<Clock> previous_;
};

}  // namespace ri1100

// The waits the instrument code calls. Sleep(ms) as the Windows API; Pause(ms, flag) as the inlet
// utilities library (the flag is accepted and ignored: this platform has no message pump to keep alive).
#if defined(_WIN32)
// <windows.h> declares the system's Sleep. The instrument code's waits still go through the process-wide
// clock (a virtual one in tests), so after this header Sleep names the clock's wait, the way <windows.h>
// itself maps RegOpenKeyEx to RegOpenKeyExA; the system's own wait stays reachable as SleepEx(ms, FALSE).
RI1100_EXPORT void ClockSleep(DWORD milliseconds);
#define Sleep ClockSleep
#else
RI1100_EXPORT void Sleep(DWORD milliseconds);
#endif
RI1100_EXPORT void Pause(DWORD milliseconds, int flag);
// Clock ticks through the process-wide clock, at kClockTicksPerSecond. Settings that count in ticks (the
// diode array's data read time) were written for a runtime with 1000 ticks a second, so the tick here is
// a millisecond on every platform, whatever the C runtime's CLOCKS_PER_SEC.
inline constexpr long kClockTicksPerSecond = 1000;
RI1100_EXPORT long ClockTicks();
