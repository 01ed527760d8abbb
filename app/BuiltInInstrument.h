// The built-in simulator as a lasting instrument: its state (pump on, method loaded, run in progress, oven
// temperatures, tray defined) is kept between runs of lc1100, as a real instrument keeps its own.
//
// The stack's state is saved in the data directory (simulator/state.txt) when a run of lc1100 that used it
// ends, and restored when the next run first connects to it, advanced by the real time that passed in
// between. One run of lc1100 holds the built-in instrument at a time (simulator/lock); a second one is told
// which process holds it. Several programs that need one live instrument at once use `lc1100 simulate`.
//
// The stack's modules are the product numbers the setting Inlets\InletKernel\RI1100Videvuv\Simulator\Modules
// lists (comma-separated; the default stack's list is written there when it is first used). A product number
// no simulated model serves fails the connection, naming it. A saved state of another module list is of
// another instrument: it is moved aside (simulator/state.txt.modules-<its list>-<time>) and the stack starts
// new, with a note to the operator that names where it went.
//
// Whenever the stack starts new (--fresh, no saved state, a state that could not be restored, one of another
// module list), the settings that say which tray this data directory defined in the autosampler are deleted,
// so that the next injection defines it again.
#pragma once

#include <string>

namespace ri1100::app {

// Serves the address "sim" (and interfaces whose gateway is "sim") from the lasting built-in stack. With
// fresh, the saved state is not restored: the stack starts as a new instrument, and that is what is saved.
void UseLastingBuiltInInstrument(bool fresh);

// Writes the built-in stack's state now, when this run has used it (lc1100 calls it once its command has
// ended, however it ended). False, with a warning, when it could not be written; the previous state file
// then stays as it was.
bool SaveBuiltInInstrument();

// The process id that holds the built-in instrument when another process does ("?" when it cannot be named);
// empty when it is free or held by this process. Asking takes nothing, so it never refuses a process that
// starts to use the instrument at the same moment.
std::string BuiltInInstrumentHolder();

// Where the state lives.
std::string BuiltInStatePath();

}  // namespace ri1100::app
