// Where the library keeps its files: LC1100_HOME, else $XDG_DATA_HOME/lc1100, else ~/.local/share/lc1100
// (on Windows: LC1100_HOME, else %LOCALAPPDATA%\lc1100).
//   settings.db  racks/  plates/  methods/  data/  logbook/
#pragma once

#include <string>

namespace ri1100 {

// The data directory (created on first use, with its subdirectories).
std::string DataDirectory();
// Overrides the data directory for this process (tests, --home). An empty string returns to the default.
void SetDataDirectory(const std::string& path);
// The path SetDataDirectory gave, or an empty string when the default applies.
std::string DataDirectoryOverride();
// DataDirectory() + "/" + sub, created when missing.
std::string DataSubdirectory(const std::string& sub);

}  // namespace ri1100
