/*
 * Keeps the instrument settings in the registry under HKEY_LOCAL_MACHINE, and also loads method
 * files and reports communication errors. Driver settings sit below the configuration root held in
 * the library state; the PC connection holder and the module addresses have fixed paths. The
 * module search stores what it finds through the setters, and the getters read it back. Several
 * reads also write, since a missing value is stored as its default.
 */
#include "comms/Configuration.h"

#include <cstring>

#include "comms/LibraryState.h"
#include "comms/ModuleKinds.h"
#include "host/Operator.h"
#include "host/Profile.h"
#include "host/Registry.h"
#include "host/method/Method.h"

namespace {

const std::string kPCConnectionPath = "Inlets\\InletKernel\\Instruments\\PC Connection";
const std::string kAddressesPath = "Inlets\\InletKernel\\Addresses\\";

std::string ConfigurationValue(const char* name) { return ConfigurationRoot() + "\\Configuration\\" + name; }

// Reads an integer; a missing value is stored with its default and used.
int ReadWithDefault(const char* name, int fallback) {
    int value = 0;
    if (ReadRegistryPath(ConfigurationValue(name), value, HKEY_LOCAL_MACHINE)) return value;
    WriteRegistryPath(ConfigurationValue(name), fallback, HKEY_LOCAL_MACHINE);
    return fallback;
}

char commsErrorBuffer[512];

}  // namespace

const std::string& ConfigurationRoot() { return ri1100::Library().configurationRoot; }

void SetAutosamplerType(int type) {
    WriteRegistryPath(ConfigurationValue("AutosamplerType"), type, HKEY_LOCAL_MACHINE);
}

// "CapilliaryLC" is spelled with a double l in stored configurations.
int GetCapillaryLC() { return ReadWithDefault("CapilliaryLC", 0) == 1 ? 1 : 0; }

void SetCapillaryLC(int on) { WriteRegistryPath(ConfigurationValue("CapilliaryLC"), on ? 1 : 0, HKEY_LOCAL_MACHINE); }

int GetCapFlowMode() { return ReadWithDefault("CapFlowMode", 0); }

// With nothing stored this gives 4, quaternary, until CHP1100Comms::IdentifyModule stores the type
// of the pump it finds.
int GetGradient() { return ReadWithDefault("Gradient", 4); }

void SetGradient(int value) { WriteRegistryPath(ConfigurationValue("Gradient"), value, HKEY_LOCAL_MACHINE); }

int IsPCConnectionModule(const std::string& moduleName) {
    std::string holder;
    // An empty holder counts as missing, so the pump becomes the holder even when another module
    // asks first: "OVEN" then gets 0.
    if (!ReadRegistryPath(kPCConnectionPath, holder, HKEY_LOCAL_MACHINE) || holder.empty()) {
        holder = "PUMP";
        WriteRegistryPath(kPCConnectionPath, holder, HKEY_LOCAL_MACHINE);
    }
    return moduleName == holder ? 1 : 0;
}

// The address passed in is the default: on 0 it is unchanged and has been written to the registry,
// on 1 the stored one has replaced it.
int GetModuleAddress(const std::string& moduleName, std::string& address) {
    const std::string path = kAddressesPath + moduleName;
    std::string stored = address;
    if (ReadRegistryPath(path, stored, HKEY_LOCAL_MACHINE) && !stored.empty()) {
        address = stored;
        return 1;
    }
    WriteRegistryPath(path, address, HKEY_LOCAL_MACHINE);
    return 0;
}

int LoadMethodFile(HP1100Method& method, std::string name) {
    AddMethodFileExtension("HP1100", name);
    return method.GetMethodFromDiskFile(name) ? 1 : 0;
}

const char* CommsErrorText(const std::string& moduleName, const std::string& message) {
    const ri1100::comms::ModuleType* type = ri1100::comms::FindModuleType(moduleName);
    const std::string text = (type != nullptr ? type->commsHeading : "") + message;
    SendMessageBox(text, MB_ICONEXCLAMATION);
    std::memset(commsErrorBuffer, 0, sizeof commsErrorBuffer);
    // At most 511 bytes are copied, so the last zero from the clearing ends the text. The next
    // call overwrites the returned buffer.
    std::memcpy(commsErrorBuffer, text.data(), std::min(text.size(), sizeof commsErrorBuffer - 1));
    return commsErrorBuffer;
}
