// Load and unload of the shared library: the process-wide state (control connection, registered window
// messages, global strings) is built when the library is loaded and destroyed when it is unloaded. The
// built-in simulator is the instrument behind "sim" (and the default gateway), and the settings store is
// the data directory's settings.db unless the host installs another one before first use.
#include "comms/LibraryState.h"
#include "host/DataDirectory.h"
#include "host/Registry.h"
#include "sim/InProcessTransport.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
    ri1100::SetDefaultSettingsFactory([] { return ri1100::SettingsStore::OpenDefault(ri1100::DataDirectory()); });
    ri1100::sim::RegisterBuiltInSimulator();
    ri1100::LoadLibraryState();
}

__attribute__((destructor)) void OnLibraryUnload() { ri1100::UnloadLibraryState(); }

}  // namespace
