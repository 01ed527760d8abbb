/*
 * Keeps the process's single LibraryState in a function-local static pointer, which loading fills,
 * unloading empties and the next Library() call fills again. References from Library() end with
 * the unload.
 */
#include "comms/LibraryState.h"

#include "host/Operator.h"
#include "host/transport/SocketControl.h"

namespace ri1100 {

namespace {

std::unique_ptr<LibraryState>& StateSlot() {
    static std::unique_ptr<LibraryState> state;
    return state;
}

}  // namespace

void LoadLibraryState() {
    auto& slot = StateSlot();
    if (slot) return;
    auto state = std::make_unique<LibraryState>();
    state->configurationRoot = "Inlets\\InletKernel\\RI1100Videvuv";
    state->control = std::make_unique<CSocketControl>(40, 30000);
    state->controlOpen = 0;
    state->updateViewMessage = RegisterWindowMessage("Corvantis_HP1100_UpdateView");
    state->extraStatusMessage = RegisterWindowMessage("Corvantis_HP1100_ExtraStatus");
    // Stored only once fully built, so an exception above leaves the slot empty and the next call
    // starts over.
    slot = std::move(state);
}

void UnloadLibraryState() {
    auto& slot = StateSlot();
    if (!slot) return;
    if (slot->control) slot->control->Disconnect();
    slot.reset();
}

LibraryState& Library() {
    if (!StateSlot()) LoadLibraryState();
    return *StateSlot();
}

}  // namespace ri1100
