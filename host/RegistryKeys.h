// Key path rules shared by the settings store and the handle API. Internal to the platform layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/Registry.h"

namespace ri1100 {

// Key path components; empty components (doubled or edge backslashes) are ignored.
std::vector<std::string> SplitKeyPath(const std::string& path);

// One of the predefined root keys (HKEY_LOCAL_MACHINE, ...).
inline bool IsPredefinedRoot(HKEY key) { return !RootKeyName(key).empty(); }

// How a file store notices that another connection (another store object, another process) committed:
// by the header of the file's WAL index, which every commit rewrites (the default), or by asking SQLite
// with PRAGMA data_version before each operation, which is what a store does when its file has no WAL
// index.
enum class ChangeCheck { WalIndex, DataVersion };

// SettingsStore::OpenFile with the change check chosen (tests of the fallback).
std::shared_ptr<SettingsStore> OpenSettingsFile(const std::string& path, ChangeCheck check);

}  // namespace ri1100
