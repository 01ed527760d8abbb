// Fuzzes the restoring of a saved stack state: the state file lies in the data directory, where anything may
// happen to it. A text the stack refuses leaves the stack as it was; one it takes can be saved and restored
// again, also after the longest catch-up a restore simulates (which runs every model from the values it took,
// so that a value no check caught shows up as an overflow or a conversion out of range under the sanitizers).
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "host/Clock.h"
#include "sim/Stack.h"

namespace {

// Every stack starts at the same simulated wall clock, so that an input does the same whenever it runs.
constexpr std::int64_t kStartEpochS = 1700000000;

// The state of a new stack on a new virtual clock: the same for every input, so it is saved once.
const std::string& NewStackState() {
    static const std::string state = [] {
        ri1100::ScopedVirtualClock clock;
        ri1100::sim::Stack stack;
        stack.SetStartEpoch(kStartEpochS);
        return stack.SaveState();
    }();
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& before = NewStackState();
    ri1100::ScopedVirtualClock clock;
    // The first two bytes choose how long ago the state was saved, up to a little over 18 hours.
    std::int64_t elapsedMs = 0;
    if (size >= 2) {
        elapsedMs = (static_cast<std::int64_t>(data[0]) << 8 | data[1]) * 1000;
        data += 2;
        size -= 2;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    ri1100::sim::Stack stack;
    stack.SetStartEpoch(kStartEpochS);
    try {
        stack.RestoreState(text, elapsedMs);
    } catch (const std::runtime_error&) {
        if (stack.SaveState() != before) std::abort();  // a refused state changes nothing
        return 0;
    }
    // What it took, it saves in a form it takes back (these throw, and so fail, when it does not).
    ri1100::sim::Stack again;
    again.RestoreState(stack.SaveState(), ri1100::sim::Stack::kMaxCatchUpMs);
    ri1100::sim::Stack third;
    third.RestoreState(again.SaveState(), 0);
    return 0;
}
