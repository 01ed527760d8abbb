#pragma once

#include <CLI/CLI.hpp>

namespace ri1100::app {

// modules: list the identified modules. send MODULE "COMMAND": one raw command line.
void AddModuleCommands(CLI::App& app);

// Readable kind of a module from its product number ("quaternary pump"), "unknown module" otherwise.
std::string ModuleKind(const std::string& productNumber);
// Driver module type that takes this product number ("PUMP" ...), or "".
std::string ModuleTypeOf(const std::string& productNumber);

}  // namespace ri1100::app
