// Feeds arbitrary error reports and not-ready words to the decoders for every module name (and one that
// is none of them). The first byte picks the module; the next four are the not-ready word; the rest is
// the report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "comms/ModuleText.h"

namespace {

const char* const kModuleNames[] = {"PUMP", "AUTOSAMPLER", "OVEN", "UVDETECTOR", "PDADETECTOR", "DETECTOR"};
constexpr std::size_t kModuleCount = sizeof kModuleNames / sizeof kModuleNames[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) {
        return 0;
    }
    const std::string module = kModuleNames[data[0] % kModuleCount];
    std::int32_t word = 0;
    std::memcpy(&word, data + 1, sizeof word);
    const std::string report(reinterpret_cast<const char*>(data + 5), size - 5);

    const std::string notReady = ModuleNotReadyText(module, word);
    if (word != 0 && module != "DETECTOR" && notReady.empty()) {
        __builtin_trap();  // a nonzero word for a known module always gives at least the prefix
    }
    const std::string error = ModuleErrorText(module, report);
    if (!report.empty() && module != "DETECTOR" && error.empty()) {
        __builtin_trap();  // a report for a known module always gives at least the header
    }
    (void)CommonNotReadyText(word);
    return 0;
}
