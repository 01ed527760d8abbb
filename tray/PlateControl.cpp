/*
 * Loads, saves and compares a plate whose geometry sits in the base class, adding three values of
 * its own, and fills such a plate from a fixed table of built-in definitions. Opening goes through
 * the base's OpenPlateSection, which hands over the section it read, so both classes take their
 * values from the same read. Saving loads the stored section, writes both sets of values into it
 * and puts it back in one piece. Define copies a table row into the plate and ends in that same
 * save, so choosing a built-in also writes its file.
 */
#include "tray/PlateControl.h"

#include "tray/IniText.h"

using Definition = CHP1100PlateControl::Definition;

namespace {

// Lengths in 0.1 mm. Columns of the table: rows, columns, numbering by columns, vial depth, vial
// diameter, spacing of rows, spacing of columns, top-left vial X and Y offset, X, Y and Z dimension,
// flags A and B, serpentine numbering, flag C, offset length; first vial position, volume (µl), vial tray.
constexpr Definition kDefinitions[] = {
    {"Agilent 96 Well Plate", 8, 12, 1, 112, 85, 90, 90, 144, 113, 1277, 856, 143, 1, 1, 0, 0, 0, 3, 500, 0},
    {"Agilent 384 Well Plate", 16, 24, 1, 102, 37, 45, 45, 121, 91, 1278, 856, 144, 1, 1, 0, 0, 0, 3, 500, 0},
    {"Agilent 96 Deep Well Plate", 8, 12, 1, 374, 60, 90, 90, 143, 113, 1275, 856, 410, 1, 1, 0, 0, 0, 3, 1000, 0},
    {"Agilent 96 Capped Well Plate", 8, 12, 1, 425, 40, 90, 90, 139, 109, 1268, 847, 470, 1, 1, 0, 0, 0, 3, 300, 0},
    {"10 Vials Plate", 10, 1, 1, 110, 130, 170, 0, 105, 110, 210, 1740, 300, 0, 0, 0, 1, 0, 1, 2000, 1},
    {"40 Vials Plate", 10, 4, 1, 130, 130, 170, 185, 85, 150, 755, 1840, 370, 0, 1, 0, 1, 80, 1, 2000, 1},
    {"15 Vials Plate", 5, 3, 1, 200, 240, 330, 225, 150, 215, 755, 1840, 350, 0, 1, 0, 1, 165, 1, 6000, 1},
    {"100 Vials Plate", 10, 10, 1, 200, 135, 170, 150, 90, 140, 1530, 1990, 350, 0, 1, 0, 1, 90, 1, 2000, 1},
    {"54 Vials Plate", 6, 9, 1, 290, 92, 130, 130, 118, 103, 1276, 856, 360, 1, 1, 0, 0, 0, 3, 1500, 0},
};

// These are indexes into kDefinitions, so their order must follow the rows of the table; a row
// inserted in one place only would make the methods below save the wrong plate.
enum Builtin { k96Well, k384Well, k96DeepWell, k96CappedWell, k10Vials, k40Vials, k15Vials, k100Vials, k54Vials };

}  // namespace

CHP1100PlateControl::CHP1100PlateControl()
    : definitionNames_{"100 Vials Plate",
                       "15 Vials Plate",
                       "40 Vials Plate",
                       "10 Vials Plate",
                       "Agilent 96 Capped Well Plate",
                       "Agilent 96 Deep Well Plate",
                       "Agilent 384 Well Plate",
                       "Agilent 96 Well Plate",
                       "54 Vials Plate"} {}

int CHP1100PlateControl::OpenPlate(std::string name) {
    ri1100::tray::IniSectionText section;
    const int opened = OpenPlateSection(std::move(name), section);
    // Set before the reads, so that nothing of the plate opened earlier remains where a key is
    // absent. If the file does not exist the section is empty and these defaults stand, while the
    // base keeps its old geometry.
    firstVialPosition_ = 1;
    volume_ = 1000.0f;
    isVialTray_ = 0;
    section.ReadInt(kFirstVialPositionKey, firstVialPosition_);
    section.ReadFloat(kVolumeKey, volume_);
    section.ReadInt(kIsVialTrayKey, isVialTray_);
    return opened;
}

// An unsafe name yields an empty section from the load and is then refused by SavePlateSection,
// which throws, so nothing is written for it.
int CHP1100PlateControl::SavePlate() {
    ri1100::tray::IniSectionText section = LoadPlateSection();
    WriteValues(section);
    section.WriteInt(kFirstVialPositionKey, firstVialPosition_);
    section.WriteFloat(kVolumeKey, volume_);
    section.WriteInt(kIsVialTrayKey, isVialTray_);
    return SavePlateSection(section);
}

// The volume is compared exactly, without a tolerance. The definition names are left out, as they
// are the same in each plate.
int CHP1100PlateControl::operator==(const CHP1100PlateControl& other) const {
    return CPlateControl::operator==(other) && firstVialPosition_ == other.firstVialPosition_ &&
                   volume_ == other.volume_ && isVialTray_ == other.isVialTray_
               ? 1
               : 0;
}

// The match is exact, including case. The pointer leads into the static table, so it stays valid
// and the caller must not free it.
const Definition* CHP1100PlateControl::FindDefinition(const std::string& name) {
    for (const Definition& definition : kDefinitions) {
        if (name == definition.name) return &definition;
    }
    return nullptr;
}

int CHP1100PlateControl::Define(const Definition& d) {
    // The name must be set before the save at the end, because the plate file's path is built from
    // it.
    PlateName() = d.name;
    for (int i = 0; i < 4; ++i) UnsetValues(i) = -1;
    Rows() = d.rows;
    Columns() = d.columns;
    NumberingByColumns() = d.numberingByColumns;
    VialDepth() = d.vialDepth;
    VialDiameter() = d.vialDiameter;
    VialSpacingRows() = d.vialSpacingRows;
    VialSpacingColumns() = d.vialSpacingColumns;
    TopLeftVialXOffset() = d.topLeftVialXOffset;
    TopLeftVialYOffset() = d.topLeftVialYOffset;
    XDimension() = d.xDimension;
    YDimension() = d.yDimension;
    ZDimension() = d.zDimension;
    GeometryFlagA() = d.geometryFlagA;
    GeometryFlagB() = d.geometryFlagB;
    SerpentineNumbering() = d.serpentineNumbering;
    GeometryFlagC() = d.geometryFlagC;
    OffsetLength() = d.offsetLength;
    // The last three values have no accessor of their own and are reached by storage order.
    for (int order = 26; order <= 28; ++order) Value(order) = 0;
    firstVialPosition_ = d.firstVialPosition;
    volume_ = d.volume;
    isVialTray_ = d.isVialTray;
    return SavePlate();
}

void CHP1100PlateControl::Agilent96WellPlate() { Define(kDefinitions[k96Well]); }
void CHP1100PlateControl::Agilent384WellPlate() { Define(kDefinitions[k384Well]); }
void CHP1100PlateControl::Agilent96DeepWellPlate() { Define(kDefinitions[k96DeepWell]); }
void CHP1100PlateControl::Agilent96CappedWellPlate() { Define(kDefinitions[k96CappedWell]); }
void CHP1100PlateControl::Agilent10VialsPlate() { Define(kDefinitions[k10Vials]); }
void CHP1100PlateControl::Agilent40VialsPlate() { Define(kDefinitions[k40Vials]); }
void CHP1100PlateControl::Agilent15VialsPlate() { Define(kDefinitions[k15Vials]); }
void CHP1100PlateControl::Agilent100VialsPlate() { Define(kDefinitions[k100Vials]); }
void CHP1100PlateControl::Agilent54VialsPlate() { Define(kDefinitions[k54Vials]); }
