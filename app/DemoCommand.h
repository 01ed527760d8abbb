#pragma once

#include <CLI/CLI.hpp>

namespace ri1100::app {

// demo: the main job on the built-in simulator, step by step.
void AddDemoCommand(CLI::App& app);

}  // namespace ri1100::app
