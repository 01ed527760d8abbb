/*
 * Lets the operator read and change the settings store through the subcommands of `config`. A
 * setting's path is its key and its name joined by backslashes, and the last backslash divides the
 * two. The callbacks that take a value path or an interface name check it before they start the
 * host, so a badly written one is refused before anything is opened, and only then do they go to
 * the store. Option values are kept in static variables, because CLI11 writes to them and runs the
 * callbacks after AddConfigCommands has returned.
 */
#include "app/ConfigCommands.h"

#include <iostream>

#include "app/AppContext.h"
#include "app/ExitCodes.h"
#include "comms/Configuration.h"
#include "host/Exceptions.h"
#include "host/Log.h"
#include "host/Registry.h"
#include "host/Text.h"
#include "host/transport/Vxi11Settings.h"

namespace ri1100::app {

namespace {

// Prints a key's own values first, then goes down into each subkey, so the output is depth first.
// An empty path stands for the top of the store, where subkeys are named without a leading
// backslash.
void ListTree(SettingsStore& store, const std::string& path) {
    for (const RegistryValue& value : store.Values(HKEY_LOCAL_MACHINE, path)) {
        std::cout << path << "\\" << value.name << " = ";
        if (value.type == REG_DWORD) {
            // Integers are shown signed: a stored 0xFFFFFFFF appears as -1.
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
    // These calls are made for the defaults they store, and their results are dropped. The address
    // set here is the default handed over for the pump.
    std::string address = "hpib7,22";
    IsPCConnectionModule("PUMP");
    GetModuleAddress("PUMP", address);
    GetGradient();
    GetCapillaryLC();
    GetCapFlowMode();
}

// For "Inlets\InletKernel\Addresses\PUMP" this gives "Inlets\InletKernel\Addresses", and NameOf
// gives "PUMP". Without a backslash the key is empty and the whole text is the name, which `list`
// can meet because it does not check its path.
std::string KeyOf(const std::string& path) {
    const auto cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string NameOf(const std::string& path) {
    const auto cut = path.rfind('\\');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A value's path is KEY\\NAME: a key of one or more parts and the value's name, none of them empty.
void CheckValuePath(const std::string& path) {
    const bool emptyPart =
        path.empty() || path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string::npos;
    if (emptyPart || path.find('\\') == std::string::npos)
        throw CLI::ValidationError("PATH", "\"" + path +
                                               "\" is not KEY\\NAME with no empty part, e.g. "
                                               "\"Inlets\\InletKernel\\Addresses\\PUMP\"");
}

// The integer a text gives (decimal, or 0x... hexadecimal), when it is a 32-bit one.
bool ParseInteger(const std::string& text, long long& number) {
    std::size_t used = 0;
    try {
        // Base 0 takes the base from the prefix: "0x1F" is 31, and a leading zero means octal, so
        // "010" is 8. Text without digits, or a number too large for long long, throws and gives
        // false.
        number = std::stoll(text, &used, 0);
    } catch (const std::exception&) {
        return false;
    }
    // All of the text must have been used, which refuses "12abc". The range covers both signed and
    // unsigned 32-bit notation, so -1 and 0xFFFFFFFF are both accepted.
    return used == text.size() && number >= INT32_MIN && number <= static_cast<long long>(UINT32_MAX);
}

// The VXI-11 settings of an interface, each with its default, then whether they hold together.
void ShowVxi11Settings(const std::string& interfaceName) {
    std::string gateway = "sim";
    ReadRegistryPath("Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\" + interfaceName, gateway);
    std::cout << "Interface " << interfaceName << ": gateway \"" << gateway << "\"\n";
    std::cout << "Settings below " << kVxi11SettingsKey << interfaceName << "\\ (" << Settings().Description()
              << "):\n";
    // A stored setting is shown beside its default even when the two are equal, so it can be told
    // from one that was never set.
    for (const Vxi11SettingRow& row : DescribeVxi11Settings(interfaceName)) {
        std::cout << "  " << row.name << " = \"" << row.value << "\""
                  << (row.stored ? "  (default \"" + row.defaultValue + "\")" : std::string("  (default)")) << "\n";
    }
    std::string problem;
    try {
        // Called only for its checks; the settings it returns are not used. A failed check throws
        // a pointer, which is deleted after its message has been copied.
        ReadVxi11Settings(interfaceName);
    } catch (CCommunicationsException* e) {
        problem = e->GetErrorMessage();
        delete e;
    }
    // Settings that do not hold together fail the command only where the interface uses them.
    const bool inUse = ToLowerAscii(TrimCopy(gateway)).rfind("vxi11://", 0) == 0;
    if (problem.empty()) {
        std::cout << "The settings hold together.\n";
    } else if (!inUse) {
        std::cout << "Not usable as they are (the interface does not use them now): " << problem << "\n";
    } else {
        FailWith(kExitFailure, problem);
    }
}

}  // namespace

void AddConfigCommands(CLI::App& app) {
    auto* config = app.add_subcommand("config", "Show and change the settings store");
    // Exactly one subcommand is required. UsageProblem relies on this minimum to answer a bare
    // `config` with the list of its commands.
    config->require_subcommand(1);

    static std::string root = "Inlets";
    auto* list = config->add_subcommand("list", "List the settings below a key (default: all)");
    list->add_option("KEY", root, "Key path, e.g. \"Inlets\\InletKernel\\Addresses\"");
    list->callback([] {
        StartHost();
        // Must come before the key is looked up, so that a new data directory already has settings
        // to list.
        StoreCommonDefaults();
        if (!Settings().KeyExists(HKEY_LOCAL_MACHINE, root)) {
            // A value's path names no key, but its value is worth showing.
            if (const auto value = Settings().GetValue(HKEY_LOCAL_MACHINE, KeyOf(root), NameOf(root))) {
                std::cout << root << " = "
                          << (value->type == REG_DWORD
                                  ? std::to_string(static_cast<std::int32_t>(value->number)) + "  (integer)"
                                  : "\"" + value->text + "\"")
                          << "\n";
                return;
            }
            FailWith(kExitFailure, "no key " + root + " in the settings (" + Settings().Description() + ")");
        }
        std::cout << "Settings: " << Settings().Description() << "\n";
        ListTree(Settings(), root);
    });

    static std::string path;
    auto* get = config->add_subcommand("get", "Print one value");
    get->add_option("PATH", path, "Key path and value name, e.g. \"Inlets\\InletKernel\\Addresses\\PUMP\"")->required();
    get->callback([] {
        CheckValuePath(path);
        StartHost();
        const auto value = Settings().GetValue(HKEY_LOCAL_MACHINE, KeyOf(path), NameOf(path));
        // FailWith does not return, so the value can be used below without another check.
        if (!value) FailWith(kExitFailure, "no setting " + path);
        if (value->type == REG_DWORD) {
            std::cout << static_cast<std::int32_t>(value->number) << "\n";
        } else {
            std::cout << value->text << "\n";
        }
    });

    static std::string setPath;
    static std::string setValue;
    static bool asInteger = false;
    static bool asText = false;
    auto* set = config->add_subcommand("set", "Store one value (a value stored before keeps its type)");
    set->add_option("PATH", setPath, "Key path and value name")->required();
    set->add_option("VALUE", setValue, "The value")->required();
    auto* integer = set->add_flag("--int", asInteger, "Store as a 32-bit integer");
    set->add_flag("--text", asText, "Store as text, also where an integer was stored")->excludes(integer);
    set->callback([] {
        CheckValuePath(setPath);
        StartHost();
        const auto stored = Settings().GetValue(HKEY_LOCAL_MACHINE, KeyOf(setPath), NameOf(setPath));
        // A flag decides first; without one, a stored integer stays an integer and everything
        // else, a new setting included, becomes text. So "5" for a new setting is stored as text
        // unless --int is given.
        const bool integer = asInteger || (!asText && stored && stored->type == REG_DWORD);
        int ok = 0;
        if (integer) {
            long long number = 0;
            if (!ParseInteger(setValue, number)) {
                // Without --int, the integer type came from the stored value, so the message
                // points to --text as the way to replace it.
                throw CLI::ValidationError(
                    "VALUE", "\"" + setValue + "\" is not a 32-bit integer" +
                                 (asInteger ? std::string() : " (the setting holds one; --text stores text instead)"));
            }
            // Numbers above the signed range wrap around: 4294967295 is stored as -1, the same 32
            // bits.
            ok = WriteRegistryPath(setPath, static_cast<int>(number));
        } else {
            ok = WriteRegistryPath(setPath, setValue);
        }
        if (!ok) FailWith(kExitFailure, "could not store " + setPath + " in " + Settings().Description());
        // Logged only after the store took the value, and as it was typed: 0x10 is logged as 0x10,
        // not as 16.
        LogEntry(LogKind::Action, "setting " + setPath + " = " + setValue + (integer ? " (integer)" : ""));
        std::cout << setPath << " = " << setValue << (integer ? "  (integer)" : "") << "\n";
    });

    static std::string vxi11Interface;
    auto* vxi11 = config->add_subcommand("vxi11", "Show the VXI-11 settings of an interface, with their defaults");
    vxi11->add_option("INTERFACE", vxi11Interface, "The interface, e.g. \"hpib7\" (of the address \"hpib7,22\")")
        ->required();
    vxi11->callback([] {
        // The name becomes part of a key path, so a backslash in it would lead to another key.
        if (!IsVxi11InterfaceName(vxi11Interface))
            throw CLI::ValidationError("INTERFACE",
                                       "\"" + vxi11Interface + "\" is not letters, digits, '_', '-' or '.'");
        StartHost();
        ShowVxi11Settings(vxi11Interface);
    });

    static std::string deletePath;
    auto* remove = config->add_subcommand("delete", "Remove one value");
    remove->add_option("PATH", deletePath, "Key path and value name")->required();
    remove->callback([] {
        CheckValuePath(deletePath);
        StartHost();
        // A false answer is reported as a missing setting, and the deletion is logged only when a
        // value was removed.
        if (!Settings().DeleteValue(HKEY_LOCAL_MACHINE, KeyOf(deletePath), NameOf(deletePath)))
            FailWith(kExitFailure, "no setting " + deletePath);
        LogEntry(LogKind::Action, "setting " + deletePath + " deleted");
    });
}

}  // namespace ri1100::app
