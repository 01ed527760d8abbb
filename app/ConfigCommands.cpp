#include "app/ConfigCommands.h"

#include <iostream>

#include "app/AppContext.h"
#include "comms/Configuration.h"
#include "host/Registry.h"

namespace ri1100::app {

namespace {

void ListTree(SettingsStore& store, const std::string& path) {
    for (const RegistryValue& value : store.Values(HKEY_LOCAL_MACHINE, path)) {
        std::cout << path << "\\" << value.name << " = ";
        if (value.type == REG_DWORD) {
            std::cout << static_cast<std::int32_t>(value.number) << "  (integer)\n";
        } else {
            std::cout << "\"" << value.text << "\"\n";
        }
    }
    for (const std::string& sub : store.SubKeys(HKEY_LOCAL_MACHINE, path)) {
        ListTree(store, path.empty() ? sub : path + "\\" + sub);
    }
}

// Writes the defaults that a first start of the drivers would store, so `config list` shows them.
void StoreCommonDefaults() {
    std::string address = "hpib7,22";
    IsPCConnectionModule("PUMP");
    GetModuleAddress("PUMP", address);
    GetGradient();
    GetCapillaryLC();
    GetCapFlowMode();
}

std::string KeyOf(const std::string& path) {
    const auto cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string NameOf(const std::string& path) {
    const auto cut = path.rfind('\\');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

void AddConfigCommands(CLI::App& app) {
    auto* config = app.add_subcommand("config", "Show and change the settings store");
    config->require_subcommand(1);

    static std::string root = "Inlets";
    auto* list = config->add_subcommand("list", "List the settings below a key (default: all)");
    list->add_option("KEY", root, "Key path, e.g. \"Inlets\\InletKernel\\Addresses\"");
    list->callback([] {
        StartHost();
        StoreCommonDefaults();
        std::cout << "Settings: " << Settings().Description() << "\n";
        ListTree(Settings(), root);
    });

    static std::string path;
    auto* get = config->add_subcommand("get", "Print one value");
    get->add_option("PATH", path, "Key path and value name, e.g. \"Inlets\\InletKernel\\Addresses\\PUMP\"")->required();
    get->callback([] {
        StartHost();
        const auto value = Settings().GetValue(HKEY_LOCAL_MACHINE, KeyOf(path), NameOf(path));
        if (!value) throw CLI::RuntimeError("no setting " + path, 1);
        if (value->type == REG_DWORD) {
            std::cout << static_cast<std::int32_t>(value->number) << "\n";
        } else {
            std::cout << value->text << "\n";
        }
    });

    static std::string setPath;
    static std::string setValue;
    static bool asInteger = false;
    auto* set = config->add_subcommand("set", "Store one value");
    set->add_option("PATH", setPath, "Key path and value name")->required();
    set->add_option("VALUE", setValue, "The value")->required();
    set->add_flag("--int", asInteger, "Store as a 32-bit integer");
    set->callback([] {
        StartHost();
        int ok = 0;
        if (asInteger) {
            std::size_t used = 0;
            long long number = 0;
            try {
                number = std::stoll(setValue, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != setValue.size() || number < INT32_MIN || number > UINT32_MAX) {
                throw CLI::ValidationError("VALUE", "\"" + setValue + "\" is not a 32-bit integer");
            }
            ok = WriteRegistryPath(setPath, static_cast<int>(number));
        } else {
            ok = WriteRegistryPath(setPath, setValue);
        }
        if (!ok) throw CLI::RuntimeError("could not store " + setPath, 1);
        std::cout << setPath << " = " << setValue << "\n";
    });

    static std::string deletePath;
    auto* remove = config->add_subcommand("delete", "Remove one value");
    remove->add_option("PATH", deletePath, "Key path and value name")->required();
    remove->callback([] {
        StartHost();
        if (!Settings().DeleteValue(HKEY_LOCAL_MACHINE, KeyOf(deletePath), NameOf(deletePath))) {
            throw CLI::RuntimeError("no setting " + deletePath, 1);
        }
    });
}

}  // namespace ri1100::app
