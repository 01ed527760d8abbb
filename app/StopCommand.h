// Ending a run on the instrument:
//   stop                      stops the run in progress on every module and shows where each one is left
// and the stop that `pump run`, `inject` and `pump off` send when a run has to end early.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

class CRI1100VidevuvPump;
class CRI1100VidevuvAutoSampler;

namespace ri1100::app {

// Sends the stop of a run (StopMethod) to every module of the open connection that takes one: the pump, the
// autosampler and the column compartment; the detectors follow the stack's stop. Either module may be null
// (not there, or not opened yet: the autosampler is then looked for). Never throws: a module that cannot be
// reached is named in the result, which lists what was told ("pump, autosampler, column compartment").
std::string StopEveryModule(CRI1100VidevuvPump* pump, CRI1100VidevuvAutoSampler* sampler);

// Adds "stop" to the app.
void AddStopCommand(CLI::App& app);

}  // namespace ri1100::app
