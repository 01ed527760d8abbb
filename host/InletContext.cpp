#include "host/InletContext.h"

#include <mutex>

#include "host/Registry.h"

namespace {

struct Context {
    int tempControlledSampler = 0;
    int firstVial = 1;
    int lastVial = 10000;
    int sampleNumber = 0;
    bool haveRunData = false;
    InletRunData runData;
};

std::mutex contextMutex;
Context& State() {
    static Context context;
    return context;
}

}  // namespace

int GetHP1100AutosamplerType() {
    int type = 0;
    ReadRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Configuration\\AutosamplerType", type, HKEY_LOCAL_MACHINE);
    return type;
}

void SetHasTempControlledAutoSampler(int flag) {
    std::lock_guard lock(contextMutex);
    State().tempControlledSampler = flag;
}

int GetHasTempControlledAutosampler() {
    std::lock_guard lock(contextMutex);
    return State().tempControlledSampler;
}

void SetVialRange(int first, int last) {
    std::lock_guard lock(contextMutex);
    State().firstVial = first;
    State().lastVial = last;
}

void SetVialRange() { SetVialRange(1, 10000); }

void GetVialRange(int& first, int& last) {
    std::lock_guard lock(contextMutex);
    first = State().firstVial;
    last = State().lastVial;
}

int GetAcquisitionSampleNumber() {
    std::lock_guard lock(contextMutex);
    return State().sampleNumber;
}

int GetAcqString(std::string& value, int index) {
    std::lock_guard lock(contextMutex);
    const Context& context = State();
    if (!context.haveRunData || index < 0) return 0;
    switch (index) {
    case 0:
        value = context.runData.method;
        return 1;
    case 1:
        value = context.runData.vial;
        return 1;
    case 2:
        value = std::to_string(context.runData.injectionVolume);
        return 1;
    case 3:
        value = context.runData.rawFile;
        return 1;
    default:
        break;
    }
    const auto extra = static_cast<std::size_t>(index - 4);
    if (extra >= context.runData.extra.size()) return 0;
    value = context.runData.extra[extra];
    return 1;
}

int GetInletRunData(InletRunData& data) {
    std::lock_guard lock(contextMutex);
    if (!State().haveRunData) return 0;
    data = State().runData;
    return 1;
}

namespace ri1100 {

void SetAcquisitionContext(int sampleNumber, const InletRunData& data) {
    std::lock_guard lock(contextMutex);
    State().sampleNumber = sampleNumber;
    State().runData = data;
    State().haveRunData = true;
}

void ClearAcquisitionContext() {
    std::lock_guard lock(contextMutex);
    State().sampleNumber = 0;
    State().runData = {};
    State().haveRunData = false;
}

}  // namespace ri1100
