#include "host/Clock.h"

#include <ctime>
#include <mutex>
#include <thread>

namespace ri1100 {

RealClock::RealClock(double speed) : speed_(speed > 0 ? speed : 1.0), start_(std::chrono::steady_clock::now()) {}

std::int64_t RealClock::NowMs() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    return static_cast<std::int64_t>(ms * speed_);
}

void RealClock::SleepMs(std::int64_t ms) {
    if (ms <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(static_cast<double>(ms) / speed_));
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
