#include "host/Clock.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#endif

namespace ri1100 {

namespace {

#if defined(__linux__)
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The part of a wait spent awake watching the clock is at most this long, and at most a sixteenth of the wait,
// so a 200 ms wait costs well under a thousandth of a processor and a short poll never spins most of its time.
constexpr std::int64_t kMaxFinishNs = 150'000;
// Waking this much earlier than the wake-ups have been late leaves room for the ones later than usual.
constexpr std::int64_t kFinishMarginNs = 20'000;

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// Blocks until the monotonic clock reads deadlineNs. A signal only resumes the same wait to the same
// deadline, so interruptions never stretch it.
void SleepUntilNs(std::int64_t deadlineNs) {
    const timespec deadline{static_cast<time_t>(deadlineNs / kNsPerSecond),
                            static_cast<long>(deadlineNs % kNsPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// The kernel may put off a thread's timer wake-up by the thread's timer slack (50 us by default) to batch
// wake-ups. A wait here keeps its deadline instead: the first wait on each thread sets that thread's slack to
// the least there is, which then holds for the thread's other timed waits too.
void UseLeastTimerSlack() {
    thread_local const bool set = [] {
        static_cast<void>(prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL));
        return true;
    }();
    static_cast<void>(set);
}

// Even without slack a sleeping thread runs again some tens of microseconds after its deadline (longer on a
// virtual machine, whose host has to resume the virtual processor). So each thread learns how late its
// wake-ups come (a running average, single outliers such as a preemption bounded), sleeps that much short of
// the deadline and watches the clock for the rest. The wait never ends before its deadline.
void SleepForNs(std::int64_t durationNs) {
    thread_local std::int64_t wakeLateNs = 0;
    UseLeastTimerSlack();
    const std::int64_t deadline = MonotonicNs() + durationNs;
    const std::int64_t finish = std::min({wakeLateNs + kFinishMarginNs, kMaxFinishNs, durationNs / 16});
    const std::int64_t wakeAt = deadline - finish;
    SleepUntilNs(wakeAt);
    std::int64_t now = MonotonicNs();
    wakeLateNs += (std::clamp<std::int64_t>(now - wakeAt, 0, kMaxFinishNs) - wakeLateNs) / 4;
    while (now < deadline) {
        CpuRelax();
        now = MonotonicNs();
    }
}
#endif

}  // namespace

RealClock::RealClock(double speed) : speed_(speed > 0 ? speed : 1.0), start_(std::chrono::steady_clock::now()) {}

std::int64_t RealClock::NowMs() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    return static_cast<std::int64_t>(ms * speed_);
}

void RealClock::SleepMs(std::int64_t ms) {
    if (ms <= 0) return;
#if defined(__linux__)
    SleepForNs(static_cast<std::int64_t>(static_cast<double>(ms) * 1e6 / speed_));
#else
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(static_cast<double>(ms) / speed_));
#endif
}

std::int64_t VirtualClock::NowMs() { return nowMs_.load(); }

void VirtualClock::SleepMs(std::int64_t ms) {
    if (ms <= 0) return;
    nowMs_ += ms;
    sleptMs_ += ms;
}

std::int64_t VirtualClock::SleptMs() const { return sleptMs_.load(); }

namespace {

std::mutex clockMutex;

std::shared_ptr<Clock>& ClockSlot() {
    static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
    return clock;
}

}  // namespace

Clock& CurrentClock() {
    std::lock_guard lock(clockMutex);
    return *ClockSlot();
}

std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(clockMutex);
    if (!clock) clock = std::make_shared<RealClock>();
    auto previous = ClockSlot();
    ClockSlot() = std::move(clock);
    return previous;
}

ScopedVirtualClock::ScopedVirtualClock() : clock_(std::make_shared<VirtualClock>()), previous_(SetClock(clock_)) {}

ScopedVirtualClock::~ScopedVirtualClock() { SetClock(previous_); }

}  // namespace ri1100

void Sleep(DWORD milliseconds) { ri1100::CurrentClock().SleepMs(milliseconds); }

void Pause(DWORD milliseconds, int /*flag*/) { ri1100::CurrentClock().SleepMs(milliseconds); }

long ClockTicks() { return static_cast<long>(ri1100::CurrentClock().NowMs()); }
