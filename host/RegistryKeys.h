// Key path rules shared by the settings store and the handle API. Internal to the platform layer.
#pragma once

#include <string>
#include <vector>

#include "host/Registry.h"

namespace ri1100 {

// Key path components; empty components (doubled or edge backslashes) are ignored.
std::vector<std::string> SplitKeyPath(const std::string& path);

// One of the predefined root keys (HKEY_LOCAL_MACHINE, ...).
inline bool IsPredefinedRoot(HKEY key) { return !RootKeyName(key).empty(); }

}  // namespace ri1100
