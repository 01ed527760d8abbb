// The one list of simulated module models: product-number prefix → model. Adding a model is one file under
// sim/models/ and one row in ModelTable.cpp (plus the file in sim/CMakeLists.txt).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Keywords.h"
#include "sim/Module.h"

namespace ri1100::sim {

using ModelFactory = std::unique_ptr<Module> (*)(const ModuleIdentity& identity);

struct ModelEntry {
    std::string_view prefix;       // "G1311": the first characters of the product numbers it serves
    std::string_view description;  // "quaternary pump"
    ModelFactory make;
    std::vector<KeywordRule> (*keywords)();  // the model's own command table (without the common commands)
};

// Every row, in the order of the table.
const std::vector<ModelEntry>& ModelTable();
// The row serving a product number (the longest matching prefix), or null.
const ModelEntry* FindModel(std::string_view productNumber);
// "G1310, G1311, ...": the known prefixes, for messages.
std::string KnownProductPrefixes();
// The model for an identity; std::invalid_argument naming the known prefixes when no row serves it.
std::unique_ptr<Module> MakeModel(const ModuleIdentity& identity);
// The rule of a keyword in the table of the model serving a product number (its own table, then the
// commands every module knows), or nullopt.
std::optional<KeywordRule> AcceptedRange(std::string_view productNumber, std::string_view keyword);

}  // namespace ri1100::sim
