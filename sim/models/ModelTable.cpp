// The one list of simulated module models.
#include "sim/models/ModelTable.h"

#include <stdexcept>

#include "sim/GenericModule.h"
#include "sim/models/AutosamplerModel.h"
#include "sim/models/DiodeArrayModel.h"
#include "sim/models/OvenModel.h"
#include "sim/models/PumpModel.h"
#include "sim/models/UVDetectorModel.h"

namespace ri1100::sim {

namespace {

// Each model class gets its own instantiation, a plain function whose address fits the
// ModelFactory pointer in a row. The class must be constructible from a ModuleIdentity alone.
template <class M>
std::unique_ptr<Module> Make(const ModuleIdentity& identity) {
    return std::make_unique<M>(identity);
}

// Rows must supply a callable keywords function, since AcceptedRange calls it without a null
// check. The empty list sends that lookup straight on to the common commands.
std::vector<KeywordRule> NoOwnKeywords() { return {}; }

}  // namespace

const std::vector<ModelEntry>& ModelTable() {
    // Built on the first call and never changed afterwards, so the row pointers FindModel hands
    // out stay valid for the rest of the program.
    static const std::vector<ModelEntry> table{
        {"G1311", "quaternary pump", Make<PumpModel>, PumpModel::Keywords},
        {"G1312", "binary pump", Make<PumpModel>, PumpModel::Keywords},
        {"G1310", "isocratic pump", Make<PumpModel>, PumpModel::Keywords},
        {"G1376", "capillary pump", Make<PumpModel>, PumpModel::Keywords},
        {"G1316", "column compartment", Make<OvenModel>, OvenModel::Keywords},
        {"G1313", "autosampler", Make<AutosamplerModel>, AutosamplerModel::Keywords<0>},
        {"G1329", "thermostatted autosampler", Make<AutosamplerModel>, AutosamplerModel::Keywords<1>},
        {"G1327", "thermostatted autosampler", Make<AutosamplerModel>, AutosamplerModel::Keywords<1>},
        {"G1367", "well-plate autosampler", Make<AutosamplerModel>, AutosamplerModel::Keywords<2>},
        {"G1389", "micro autosampler", Make<AutosamplerModel>, AutosamplerModel::Keywords<3>},
        {"G1377", "micro well-plate autosampler", Make<AutosamplerModel>, AutosamplerModel::Keywords<4>},
        {"G1314", "variable wavelength detector", Make<UVDetectorModel>, UVDetectorModel::Keywords},
        {"G1315", "diode array detector", Make<DiodeArrayModel>, DiodeArrayModel::Keywords},
        // Test modules: the generic model under product numbers no real module has.
        {"G999", "generic test module", Make<GenericModule>, NoOwnKeywords},
    };
    return table;
}

const ModelEntry* FindModel(std::string_view productNumber) {
    const ModelEntry* best = nullptr;
    for (const ModelEntry& entry : ModelTable()) {
        // substr shortens itself to the text available, so a product number shorter than the
        // prefix simply fails to match: "G13" is compared as "G13" against "G1311".
        if (productNumber.substr(0, entry.prefix.size()) != entry.prefix) continue;
        // The strict comparison lets a longer prefix win wherever it stands in the table; between
        // equal prefixes the earlier row stays.
        if (best == nullptr || entry.prefix.size() > best->prefix.size()) best = &entry;
    }
    return best;
}

std::string KnownProductPrefixes() {
    std::string list;
    for (const ModelEntry& entry : ModelTable()) {
        if (!list.empty()) list += ", ";
        list += std::string(entry.prefix) + " (" + std::string(entry.description) + ")";
    }
    return list;
}

std::unique_ptr<Module> MakeModel(const ModuleIdentity& identity) {
    const ModelEntry* entry = FindModel(identity.productNumber);
    if (entry == nullptr) {
        throw std::invalid_argument("the simulator has no model for product number \"" + identity.productNumber +
                                    "\"; known prefixes: " + KnownProductPrefixes());
    }
    return entry->make(identity);
}

// An unknown product number and an unknown keyword both give nullopt, so a caller can't tell them
// apart from the result.
std::optional<KeywordRule> AcceptedRange(std::string_view productNumber, std::string_view keyword) {
    const ModelEntry* entry = FindModel(productNumber);
    if (entry == nullptr) return std::nullopt;
    // The model's own rules are searched first, so they take precedence over a common command of
    // the same name. The rule is returned by value because this list is a temporary.
    for (const KeywordRule& rule : entry->keywords())
        if (rule.keyword == keyword) return rule;
    for (const auto& common : GenericModule::CommonTable())
        if (common.rule.keyword == keyword) return common.rule;
    return std::nullopt;
}

}  // namespace ri1100::sim
