// Load and unload of the shared library: the process-wide state (control connection, registered window
// messages, global strings) is built when the library is loaded and destroyed when it is unloaded.
#include "comms/LibraryState.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() { ri1100::LoadLibraryState(); }
__attribute__((destructor)) void OnLibraryUnload() { ri1100::UnloadLibraryState(); }

}  // namespace
