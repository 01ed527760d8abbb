// The path helpers (ReadRegistryPath / WriteRegistryPath) and the instrument entries.
#include <string>
#include <utility>

#include "host/Registry.h"
#include "host/RegistryKeys.h"

namespace {

// "Key\\Sub\\Value" -> ("Key\\Sub", "Value").
std::pair<std::string, std::string> SplitValuePath(const std::string& path) {
    const auto slash = path.rfind('\\');
    // Without a backslash the whole path is a value name directly on the root. A path ending in a
    // backslash gives an empty value name.
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

int ReadRegistryPath(const std::string& path, int& value, HKEY root) {
    // Only predefined roots are accepted, as these helpers go straight to the store and not
    // through the handle table; a handle from RegOpenKeyEx gives 0.
    if (!ri1100::IsPredefinedRoot(root)) return 0;
    const auto [key, name] = SplitValuePath(path);
    const auto stored = ri1100::Settings().GetValue(root, key, name);
    if (!stored || stored->type != REG_DWORD) return 0;
    // Undoes the cast made when writing: -1 is stored as 0xFFFFFFFF and read back as -1.
    value = static_cast<int>(stored->number);
    return 1;
}

int ReadRegistryPath(const std::string& path, std::string& value, HKEY root) {
    if (!ri1100::IsPredefinedRoot(root)) return 0;
    const auto [key, name] = SplitValuePath(path);
    const auto stored = ri1100::Settings().GetValue(root, key, name);
    // Types are not converted, so a number stored under this name counts as not found.
    if (!stored || stored->type != REG_SZ) return 0;
    value = stored->text;
    return 1;
}

int WriteRegistryPath(const std::string& path, int value, HKEY root) {
    if (!ri1100::IsPredefinedRoot(root)) return 0;
    const auto [key, name] = SplitValuePath(path);
    return ri1100::Settings().SetDword(root, key, name, static_cast<DWORD>(value)) ? 1 : 0;
}

int WriteRegistryPath(const std::string& path, const std::string& value, HKEY root) {
    if (!ri1100::IsPredefinedRoot(root)) return 0;
    const auto [key, name] = SplitValuePath(path);
    return ri1100::Settings().SetString(root, key, name, value) ? 1 : 0;
}

int WriteRegistryPath(const std::string& path, const char* value, HKEY root) {
    // Null is stored as an empty text, since std::string must not be built from a null pointer.
    return WriteRegistryPath(path, std::string(value ? value : ""), root);
}

namespace {

// The closing backslash is needed: callers append the entry name directly.
constexpr const char* kInstruments = "Inlets\\InletKernel\\Instruments\\";

// Reads a configured (non-empty) string; leaves out unchanged otherwise.
int ReadConfigured(const std::string& path, std::string& out) {
    // Read into a local first, so that an empty stored text does not wipe the caller's default in
    // out.
    std::string value;
    if (!ReadRegistryPath(path, value) || value.empty()) return 0;
    out = value;
    return 1;
}

}  // namespace

int RegGetInstrumentAddress(const std::string& name, std::string& address) {
    return ReadConfigured(kInstruments + name + "\\Address", address);
}

int RegGetMuxInstrumentAddress(const std::string& name, std::string& address, int index) {
    // Name "Mux" with index 2 reads "Inlets\\InletKernel\\Instruments\\Mux2\\Address".
    return ReadConfigured(kInstruments + name + std::to_string(index) + "\\Address", address);
}

int RegGetInstrumentMake(const std::string& module, std::string& make) {
    return ReadConfigured(kInstruments + module + "\\Make", make);
}

int RegSetInstrumentMake(const std::string& module, const std::string& make) {
    // An empty make is stored and returns 1, but RegGetInstrumentMake then treats it as not
    // configured.
    return WriteRegistryPath(kInstruments + module + "\\Make", make);
}
