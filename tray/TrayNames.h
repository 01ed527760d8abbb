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
// The keys are built often (a row of every column of a bed at every save), so without printf: the numbers
// come out as "%d" writes them.
inline std::string NumberedKey(const char* before, int number, const char* after = "") {
    return before + std::to_string(number) + after;
}
inline std::string ColumnKey(int column) { return NumberedKey("Column", column); }
inline std::string XPositionsKey(int column) { return NumberedKey("Column", column, " X Positions"); }
inline std::string YPositionsKey(int column) { return NumberedKey("Column", column, " Y Positions"); }
inline std::string ZOffsetKey(int column) { return NumberedKey("Column", column, " Z Offset"); }
inline std::string OrientationKey(int column) { return NumberedKey("Orientation", column); }
inline std::string PlateLoginKey(int column) { return NumberedKey("PlateLogin", column); }
inline std::string ColumnSpacingKey(int column) { return NumberedKey("Column", column, " Spacing"); }
inline std::string PlateKey(char letter) { return std::string("Plate ") + letter; }
inline std::string PlateTopLeftKey(char letter) { return std::string("Plate ") + letter + " Top Left Vial"; }
inline std::string EntryKey(int index) { return std::to_string(index); }

// Appends a number as "%d" writes it, and a comma after it when `comma` (the lists of a bed: "40,40,").
inline void AppendNumber(std::string& text, long long number, bool comma = false) {
    text += std::to_string(number);
    if (comma) text += ',';
}

// Plate n of a bed (from 1) is lettered with the character of code 64 + n: "A" for plate 1. Letters end
// with code 255, so a bed holds at most this many lettered plates.
constexpr int kMaxLetteredPlates = 255 - 64;
inline char PlateLetter(int plate) { return static_cast<char>(64 + plate); }

}  // namespace ri1100::tray
