// Process-wide state of the library, built at load and destroyed at unload: the control connection and
// its open flag, the registered window messages and the global strings.
#pragma once

#include <memory>
#include <string>

#include "host/Platform.h"

class CSocketControl;

namespace ri1100 {

struct LibraryState {
    std::unique_ptr<CSocketControl> control;  // constructed with (40, 30000)
    int controlOpen = 0;
    UINT updateViewMessage = 0;   // "Corvantis_HP1100_UpdateView"
    UINT extraStatusMessage = 0;  // "Corvantis_HP1100_ExtraStatus"
    std::string configurationRoot;
};

// Builds the state (idempotent). Called at load; tests call UnloadLibraryState + LoadLibraryState to
// start clean.
void LoadLibraryState();
void UnloadLibraryState();
// The state, built on first use.
LibraryState& Library();

}  // namespace ri1100
