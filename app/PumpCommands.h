// lc1100 commands of the pump and the column oven it drives:
//   pump on | pump off        switch the pump (off ends a run in progress on every module first)
//   pump run FILE             download the method, wait for ready, start the run, follow it to its end, writing
//                             a trace (CSV) as the samples arrive and a plot (SVG) at the end into the data
//                             directory's data/ folder (see RunFiles.h); Ctrl-C, SIGTERM or a reader of the
//                             output that goes away stops the run on every module and keeps both
//   method load FILE          download the pump and oven sections of a method
// (`status` is in StatusCommand.h, `method check` in MethodCheck.h.)
#pragma once

#include <CLI/CLI.hpp>

void AddPumpCommands(CLI::App& app);
