// Loads arbitrary text as a method file, and as an overlay on a valid method: neither may crash, and a
// text that does not load leaves the method empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/ExpRecord.h"
#include "host/method/Method.h"
#include "host/testing/MethodText.h"

namespace {

void PrintAll(const HP1100Method& method) {
    CGenericExpRecord record;
    for (const char* section : {"PUMP", "OVEN", "AUTOSAMPLER", "UVDETECTOR", "PDADETECTOR"})
        method.Print(&record, section);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    HP1100Method method;
    if (method.LoadFromString(text, "fuzz")) {
        PrintAll(method);
        (void)method.GetRunLength();
    } else if (method.IsLoaded() || method.HasPump() || method.LastError().empty()) {
        std::abort();  // a refused text must leave an empty method and say why
    }

    // Overlays are applied without an operator sink installed, so the message goes to the log only.
    static const std::string valid =
        std::string(ri1100::testing::kValidPumpSection) + ri1100::testing::kValidMethodRest;
    HP1100Method base;
    if (!base.LoadFromString(valid, "base")) std::abort();
    if (base.Overlay(text, 1))
        PrintAll(base);
    else if (!base.HasPump() || base.GetPumpInitialCons()->flow != 1.0f)
        std::abort();  // unchanged on refusal
    return 0;
}
