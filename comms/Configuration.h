// The LC system's configuration in the settings store, method file loading and the operator text of a
// communication failure.
#pragma once

#include <string>

#include "host/Platform.h"

class HP1100Method;

// "Inlets\\InletKernel\\RI1100Videvuv": the configuration root.
RI1100_EXPORT const std::string& ConfigurationRoot();

RI1100_EXPORT void SetAutosamplerType(int type);
RI1100_EXPORT int GetCapillaryLC();
RI1100_EXPORT void SetCapillaryLC(int on);
RI1100_EXPORT int GetCapFlowMode();
RI1100_EXPORT int GetGradient();
RI1100_EXPORT void SetGradient(int value);
RI1100_EXPORT int IsPCConnectionModule(const std::string& moduleName);
RI1100_EXPORT int GetModuleAddress(const std::string& moduleName, std::string& address);
RI1100_EXPORT int LoadMethodFile(HP1100Method& method, std::string name);
// header + message, shown in a warning box, copied into one shared 512-byte buffer (at most 511
// characters) which is returned.
RI1100_EXPORT const char* CommsErrorText(const std::string& moduleName, const std::string& message);
