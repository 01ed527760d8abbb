// Loads arbitrary text as a method file, and as an overlay on a valid method: neither may crash, and a
// text that does not load leaves the method empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/ExpRecord.h"
#include "host/Operator.h"
#include "host/method/Method.h"
#include "host/testing/FuzzSupport.h"
#include "host/testing/MethodText.h"

namespace {

void PrintAll(const HP1100Method& method) {
    CGenericExpRecord record;
    for (const char* section : {"PUMP", "OVEN", "AUTOSAMPLER", "UVDETECTOR", "PDADETECTOR"})
        method.Print(&record, section);
}

// Takes every message a refused overlay shows the operator, and shows nothing.
class SilentOperator : public ri1100::OperatorSink {
public:
    int MessageBox(const std::string&, UINT) override { return IDOK; }
    void ProgressOpen(const std::string&) override {}
    void ProgressUpdate(int, const std::string&) override {}
    void ProgressClose() override {}
};

const HP1100Method& ValidMethod() {
    static const HP1100Method method = [] {
        HP1100Method loaded;
        if (!loaded.LoadFromString(std::string(ri1100::testing::kValidPumpSection) + ri1100::testing::kValidMethodRest,
                                   "base"))
            std::abort();
        return loaded;
    }();
    return method;
}

}  // namespace

// A refused overlay is shown to the operator, nearly every input: the messages go to a silent operator, and
// whatever still reaches the log's console goes nowhere.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ri1100::SetOperatorSink(std::make_shared<SilentOperator>());
    ri1100::fuzzing::QuietStderr(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    HP1100Method method;
    if (method.LoadFromString(text, "fuzz")) {
        PrintAll(method);
        (void)method.GetRunLength();
    } else if (method.IsLoaded() || method.HasPump() || method.LastError().empty()) {
        std::abort();  // a refused text must leave an empty method and say why
    }

    HP1100Method base = ValidMethod();
    if (base.Overlay(text, 1))
        PrintAll(base);
    else if (!base.HasPump() || base.GetPumpInitialCons()->flow != 1.0f)
        std::abort();  // unchanged on refusal
    return 0;
}
