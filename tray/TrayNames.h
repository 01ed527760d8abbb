// Section and key names of the rack files and of the rack and plate INI files.
#pragma once

#include <string>

#include "host/StringF.h"

namespace ri1100::tray {

constexpr const char* kMachineType = "HP1100";
constexpr const char* kParameters = "Parameters";
constexpr const char* kLayoutListSection = "Current Bed Layouts";
constexpr const char* kPlateListSection = "Current Plates";
constexpr const char* kTotalKey = "Total";
constexpr const char* kCurrentBedKey = "Current Bed";

// Rack file of a layout, section "Parameters".
constexpr const char* kColumnsKey = "Columns";
constexpr const char* kRowsInColumnsKey = "Rows In Columns";
constexpr const char* kMachineTypeKey = "Machine Type";
constexpr const char* kTemplateTrayKey = "Template Tray";
constexpr const char* kColumnSpacingKey = "Column Spacing";
constexpr const char* kNumberOfPlatesKey = "Number Of Plates";
inline std::string ColumnKey(int column) { return CStringF::Format("Column%d", column); }
inline std::string XPositionsKey(int column) { return CStringF::Format("Column%d X Positions", column); }
inline std::string YPositionsKey(int column) { return CStringF::Format("Column%d Y Positions", column); }
inline std::string ZOffsetKey(int column) { return CStringF::Format("Column%d Z Offset", column); }
inline std::string OrientationKey(int column) { return CStringF::Format("Orientation%d", column); }
inline std::string PlateLoginKey(int column) { return CStringF::Format("PlateLogin%d", column); }
inline std::string ColumnSpacingKey(int column) { return CStringF::Format("Column%d Spacing", column); }
inline std::string PlateKey(char letter) { return CStringF::Format("Plate %c", letter); }
inline std::string PlateTopLeftKey(char letter) { return CStringF::Format("Plate %c Top Left Vial", letter); }
inline std::string EntryKey(int index) { return CStringF::Format("%d", index); }

// Plate n of a bed (from 1) is lettered with the character of code 64 + n: "A" for plate 1. Letters end
// with code 255, so a bed holds at most this many lettered plates.
constexpr int kMaxLetteredPlates = 255 - 64;
inline char PlateLetter(int plate) { return static_cast<char>(64 + plate); }

}  // namespace ri1100::tray
