// The process-wide settings store and the key path rules that every part of the store shares.
#include "host/Registry.h"

#include <mutex>

#include "host/RegistryKeys.h"

namespace ri1100 {

std::vector<std::string> SplitKeyPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (c == '\\') {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

namespace {

// Guards both the current store and the default factory.
std::mutex settingsMutex;
// A function-local static is built on first use, so code running during static initialisation can
// already reach it.
std::shared_ptr<SettingsStore>& SettingsSlot() {
    static std::shared_ptr<SettingsStore> slot;
    return slot;
}

std::function<std::shared_ptr<SettingsStore>()>& DefaultStoreFactory() {
    static std::function<std::shared_ptr<SettingsStore>()> factory;
    return factory;
}

}  // namespace

// The reference doesn't keep the store alive; code that may overlap a SetSettingsStore should hold
// SettingsPointer instead.
SettingsStore& Settings() { return *SettingsPointer(); }

void SetDefaultSettingsFactory(std::function<std::shared_ptr<SettingsStore>()> factory) {
    std::lock_guard lock(settingsMutex);
    DefaultStoreFactory() = std::move(factory);
}

std::shared_ptr<SettingsStore> SettingsPointer() {
    std::lock_guard lock(settingsMutex);
    auto& slot = SettingsSlot();
    // The factory runs with settingsMutex held, so it must not call back into these functions. It
    // is asked only while no store is set; a null result falls through to the in-memory store.
    if (!slot && DefaultStoreFactory()) slot = DefaultStoreFactory()();
    if (!slot) slot = SettingsStore::InMemory();
    if (slot) slot->MadeCurrent(true);
    return slot;
}

std::shared_ptr<SettingsStore> SetSettingsStore(std::shared_ptr<SettingsStore> store) {
    std::lock_guard lock(settingsMutex);
    auto previous = std::move(SettingsSlot());
    // Setting the same store again skips the false notice. A null store empties the slot, and the
    // next SettingsPointer fills it afresh.
    if (previous && previous != store) previous->MadeCurrent(false);
    SettingsSlot() = std::move(store);
    if (SettingsSlot()) SettingsSlot()->MadeCurrent(true);
    return previous;
}

std::string RootKeyName(HKEY root) {
    if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    if (root == HKEY_USERS) return "HKEY_USERS";
    return std::string();
}

}  // namespace ri1100
