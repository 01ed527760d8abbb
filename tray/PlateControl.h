// The HP 1100 plate control: the rack base's plate geometry plus three values of its own (the corner of
// vessel 1, the vessel volume and whether the plate is a vial tray), all kept in the plate's file, and
// the nine built-in plate definitions.
#pragma once

#include <array>
#include <string>

#include "tray/RackBase.h"

class RI1100_EXPORT CHP1100PlateControl : public CPlateControl {
public:
    // Plate file keys of the own values (section "Parameters").
    static constexpr const char* kFirstVialPositionKey = "First Vial Position";
    static constexpr const char* kVolumeKey = "Volume of vessels";
    static constexpr const char* kIsVialTrayKey = "Is Vial Tray";

    CHP1100PlateControl();
    ~CHP1100PlateControl() override = default;
    const char* GetRuntimeClassName() const override { return "CHP1100PlateControl"; }

    // The base's open, then the own values; a key the file lacks gives first vial position 1, volume
    // 1000 and no vial tray. The result is the base's.
    int OpenPlate(std::string name) override;
    // The geometry and the own values, in one write of the plate file; 0 when it could not be written.
    int SavePlate() override;
    int NumberOfPlates() override { return CPlateControl::NumberOfPlates(); }

    CHP1100PlateControl& operator=(const CHP1100PlateControl& other) = default;
    CHP1100PlateControl(const CHP1100PlateControl& other) = default;
    int operator==(const CHP1100PlateControl& other) const;
    int operator!=(const CHP1100PlateControl& other) const { return !(*this == other); }

    // Corner of vessel 1: 1 to 4 (2 reverses the column numbers, 3 the row numbers, 4 both).
    int& FirstVialPos() { return firstVialPosition_; }
    float& Volume() { return volume_; }  // microlitres
    int& IsVialTray() { return isVialTray_; }
    int FirstVialPos() const { return firstVialPosition_; }
    float Volume() const { return volume_; }
    int IsVialTray() const { return isVialTray_; }

    void Delete() {}

    // The built-in definitions: each fills the plate and saves its file.
    void Agilent96WellPlate();
    void Agilent384WellPlate();
    void Agilent96DeepWellPlate();
    void Agilent96CappedWellPlate();
    void Agilent10VialsPlate();
    void Agilent40VialsPlate();
    void Agilent15VialsPlate();
    void Agilent100VialsPlate();
    void Agilent54VialsPlate();

    // Names of the built-in definitions, in the order of the definition names field.
    const std::array<std::string, 9>& DefinitionNames() const { return definitionNames_; }

    struct Definition;
    // The built-in definition of this name, or nullptr.
    static const Definition* FindDefinition(const std::string& name);
    // Fills the plate with a built-in definition and saves it; nonzero when the plate file was written.
    int Define(const Definition& definition);

private:
    int firstVialPosition_ = 1;
    float volume_ = 2000.0f;
    int isVialTray_ = 0;
    std::array<std::string, 9> definitionNames_;
};

// A built-in plate definition: lengths in tenths of a millimetre, volume in microlitres.
struct CHP1100PlateControl::Definition {
    const char* name;
    double rows;
    double columns;
    double numberingByColumns;
    double vialDepth;
    double vialDiameter;
    double vialSpacingRows;
    double vialSpacingColumns;
    double topLeftVialXOffset;
    double topLeftVialYOffset;
    double xDimension;
    double yDimension;
    double zDimension;
    double geometryFlagA;
    double geometryFlagB;
    double serpentineNumbering;
    double geometryFlagC;
    double offsetLength;
    int firstVialPosition;
    float volume;
    int isVialTray;
};
