// Autosampler and acquisition context kept by the inlet utilities library and fed by the host program.
#pragma once

#include <string>
#include <vector>

#include "host/Platform.h"

// Autosampler kind and thermostat, recorded when the modules are identified.
RI1100_EXPORT int GetHP1100AutosamplerType();  // reads the stored AutosamplerType, 0 when none
RI1100_EXPORT void SetHasTempControlledAutoSampler(int flag);
RI1100_EXPORT int GetHasTempControlledAutosampler();
// The vial numbers the host offers.
RI1100_EXPORT void SetVialRange(int first, int last);
RI1100_EXPORT void SetVialRange();  // back to the whole tray of the current bed, as the host decides
RI1100_EXPORT void GetVialRange(int& first, int& last);

// Acquisition context: the current (or next) sample's run data.
struct InletRunData {
    std::string method;
    std::string vial;
    float injectionVolume = 0.0f;
    std::string rawFile;
    std::vector<std::string> extra;  // further run data, in sample-list order
};
RI1100_EXPORT int GetAcquisitionSampleNumber();
// Nonzero when the index exists (0 = method, 1 = vial, 2 = volume, 3 = raw file, 4... = extra).
RI1100_EXPORT int GetAcqString(std::string& value, int index);
RI1100_EXPORT int GetInletRunData(InletRunData& data);

namespace ri1100 {
// The host program sets the sample being acquired.
void SetAcquisitionContext(int sampleNumber, const InletRunData& data);
void ClearAcquisitionContext();
}  // namespace ri1100
