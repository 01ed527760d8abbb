// lc1100 commands of the tray store (beds, plates, the current bed):
//   tray init            the built-in plates and beds on a fresh data directory, or those of them that are missing
//                        (files and list entries that are there stay as they are); the first bed becomes current
//                        when none is
//   tray beds            the bed layouts, the current one marked
//   tray plates          the plate definitions
//   tray use BED         make BED the current bed
//   tray show [BED]      a bed's columns and plates, and an SVG drawing of it (data/ folder, or --svg PATH);
//                        with --vial REF the drawing marks the vessel that the vial reference names, checked
//                        as "tray vial" checks it
//   tray plate NAME      a plate definition's geometry
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

void AddTrayCommands(CLI::App& app);

namespace ri1100::app {

// A vessel of a plate: its row and column (from 1) counted from the top-left vessel, as the autosampler's
// tray position gives them.
struct PlateVessel {
    int row = 1;
    int column = 1;
};

// One plate standing on a bed, in bed coordinates (tenths of a millimetre).
struct BedDrawingPlate {
    char letter = 'A';
    int bedColumn = 1;  // its location on the bed, as a vial reference names it ("2,1:5")
    int bedRow = 1;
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
    // Where vessel 1 stands and the reference text that names it on this plate ("1", or "A,1" where vessels
    // are named by row and column); absent where the autosampler has no position for it.
    std::optional<PlateVessel> firstVessel;
    std::string firstVesselLabel;
};

// The vessel a vial reference names, to be marked in the drawing.
struct MarkedVessel {
    int bedColumn = 1;  // the location of its plate
    int bedRow = 1;
    PlateVessel vessel;
    std::string reference;  // as given
    std::string position;   // the autosampler's tray position, "1,2,2,3"
};

// The drawing of a bed: each plate's outline and vessel grid at its position and orientation, labelled with
// its letter, its bed location and the number of its vessel 1; the marked vessel filled in on its plate.
std::string BedSvg(const std::string& bedName, const std::vector<BedDrawingPlate>& plates,
                   const std::optional<MarkedVessel>& marked = std::nullopt);

}  // namespace ri1100::app
