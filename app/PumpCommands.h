// lc1100 commands of the pump and the column oven it drives:
//   status [--watch]          one merged status poll (pump, oven, sampler) with the operator texts; --watch
//                             repeats it
//   pump on | pump off        switch the pump
//   pump run FILE             download the method, start the run, follow it to its end, write a pressure and
//                             composition trace (CSV) and plot (SVG) into the data directory's data/ folder
//   method check FILE         check a method file without touching an instrument
//   method load FILE          download the pump and oven sections of a method
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

void AddPumpCommands(CLI::App& app);

namespace ri1100::app {

// One sample of a pump run.
struct PumpTracePoint {
    double timeMin = 0;  // since the run was started
    int running = 0;
    int postRunning = 0;
    double flowMlPerMin = 0;
    double pressureBar = 0;
    double percent[4] = {0, 0, 0, 0};
    double ovenLeftC = 0;
    double ovenRightC = 0;
};

std::string PumpTraceCsv(const std::vector<PumpTracePoint>& trace);
// Pressure (left axis) and composition (right axis, %) against run time.
std::string PumpTraceSvg(const std::vector<PumpTracePoint>& trace, const std::string& title);

}  // namespace ri1100::app
