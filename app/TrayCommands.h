// lc1100 commands of the tray store (beds, plates, the current bed):
//   tray init            the built-in plates and beds on a fresh data directory, or those of them that are missing
//                        (files and list entries that are there stay as they are); the first bed becomes current
//                        when none is
//   tray beds            the bed layouts, the current one marked
//   tray plates          the plate definitions
//   tray use BED         make BED the current bed
//   tray show [BED]      a bed's columns and plates, and an SVG drawing of it (data/ folder, or --svg PATH)
//   tray plate NAME      a plate definition's geometry
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

void AddTrayCommands(CLI::App& app);

namespace ri1100::app {

// One plate standing on a bed, in bed coordinates (tenths of a millimetre).
struct BedDrawingPlate {
    char letter = 'A';
    std::string name;
    int topLeftX = 0;  // the plate's top-left vessel
    int topLeftY = 0;
    int orientation = 0;   // degrees
    bool defined = false;  // false: no definition found, drawn as a marker only
    double xDimension = 0;
    double yDimension = 0;
    double topLeftVialXOffset = 0;
    double topLeftVialYOffset = 0;
    int rows = 0;
    int columns = 0;
    double vialSpacingRows = 0;
    double vialSpacingColumns = 0;
    double vialDiameter = 0;
};

// The drawing of a bed: each plate's outline and vessel grid at its position and orientation.
std::string BedSvg(const std::string& bedName, const std::vector<BedDrawingPlate>& plates);

}  // namespace ri1100::app
