// The rack base: the plate control (one plate definition, its name and geometry, kept in a plate file)
// and the generic rack control that rack controls of a particular autosampler derive from.
//
// Plate file: "<plate directory>/<name>.plate", section "Parameters", one key per geometry value (the
// key names are in kPlateValueKeys; the values shared with the rack record set use its key names).
// Lengths are tenths of a millimetre.
#pragma once

#include <array>
#include <string>

#include "host/Platform.h"

namespace ri1100::tray {
class IniSectionText;
}

class RI1100_EXPORT CPlateControl : public CObject {
public:
    static constexpr int kValueCount = 28;

    CPlateControl();
    ~CPlateControl() override = default;
    const char* GetRuntimeClassName() const override { return "CPlateControl"; }

    // Sets the name and loads the geometry from that plate's file; keys the file lacks keep their
    // values. 0 when the file does not exist (or the name cannot be a file name).
    virtual int OpenPlate(std::string name);
    // Stores the geometry in the plate file, in one write. Throws ri1100::UnsafeNameError for a name
    // that could leave the plate directory; 0 when the file could not be written.
    virtual int SavePlate();
    // Number of plates in the plate list ("Total" of "Current Plates" in the plate INI file).
    virtual int NumberOfPlates();

    int operator==(const CPlateControl& other) const;  // name and every value
    int operator!=(const CPlateControl& other) const { return !(*this == other); }

    std::string& PlateName() { return name_; }
    const std::string& PlateName() const { return name_; }

    // Value by its storage order, 1 to 28.
    double& Value(int order);
    double Value(int order) const;
    double& UnsetValues(int index) { return Value(1 + index); }  // index 0 to 3
    double& Rows() { return values_[8]; }
    double& Columns() { return values_[9]; }
    double& NumberingByColumns() { return values_[10]; }
    double& VialDepth() { return values_[11]; }
    double& VialDiameter() { return values_[12]; }
    double& VialSpacingRows() { return values_[13]; }
    double& VialSpacingColumns() { return values_[14]; }
    double& TopLeftVialXOffset() { return values_[15]; }
    double& TopLeftVialYOffset() { return values_[16]; }
    double& XDimension() { return values_[17]; }
    double& YDimension() { return values_[18]; }
    double& ZDimension() { return values_[19]; }
    double& GeometryFlagA() { return values_[20]; }
    double& GeometryFlagB() { return values_[21]; }
    double& SerpentineNumbering() { return values_[22]; }
    double& GeometryFlagC() { return values_[23]; }
    double& OffsetLength() { return values_[24]; }
    double Rows() const { return values_[8]; }
    double Columns() const { return values_[9]; }
    double NumberingByColumns() const { return values_[10]; }
    double VialDepth() const { return values_[11]; }
    double VialDiameter() const { return values_[12]; }
    double VialSpacingRows() const { return values_[13]; }
    double VialSpacingColumns() const { return values_[14]; }
    double TopLeftVialXOffset() const { return values_[15]; }
    double TopLeftVialYOffset() const { return values_[16]; }
    double XDimension() const { return values_[17]; }
    double YDimension() const { return values_[18]; }
    double ZDimension() const { return values_[19]; }
    double GeometryFlagA() const { return values_[20]; }
    double GeometryFlagB() const { return values_[21]; }
    double SerpentineNumbering() const { return values_[22]; }
    double GeometryFlagC() const { return values_[23]; }
    double OffsetLength() const { return values_[24]; }

protected:
    // The plate file's "Parameters" section, and writing it back whole.
    ri1100::tray::IniSectionText LoadPlateSection() const;
    int SavePlateSection(const ri1100::tray::IniSectionText& section) const;
    void ReadValues(const ri1100::tray::IniSectionText& section);
    // OpenPlate, handing over the section it read (empty when the file does not exist), so that a derived
    // control reads its own values without reading the file again.
    int OpenPlateSection(std::string name, ri1100::tray::IniSectionText& section);
    void WriteValues(ri1100::tray::IniSectionText& section) const;
    bool PlateFileExists() const;

private:
    std::string name_;
    std::array<double, kValueCount> values_{};
};

// Key of each geometry value in the plate file, by storage order - 1.
extern const std::array<const char*, CPlateControl::kValueCount> kPlateValueKeys;

// The generic rack control: beds, the plate list and the current plate. It holds only the value its
// constructor is given; the rack control of an autosampler provides the operations.
class RI1100_EXPORT CGenericRackControl : public CObject {
public:
    CGenericRackControl() = default;
    explicit CGenericRackControl(int flags) : flags_(flags) {}
    ~CGenericRackControl() override = default;
    const char* GetRuntimeClassName() const override { return "CGenericRackControl"; }

    virtual int OpenCurrentBed() = 0;
    virtual int GetCurrentBed(std::string& name) = 0;
    virtual int SetCurrentBed(std::string name) = 0;
    virtual int& NumberOfPlates() = 0;
    virtual int& CurrentPlate() = 0;
    virtual int NumberOfRacks() = 0;
    virtual int GetRack(int index) = 0;
    virtual int NextPlate() = 0;
    virtual int PrevPlate() = 0;
    virtual int FirstPlate() = 0;
    virtual int GetAllPlates(int index) = 0;
    virtual int OpenBedLayouts() = 0;
    virtual void LoadAllPlates() = 0;
    // The value the rack control was constructed with (0 by default).
    virtual int GetFlags() const { return flags_; }
    virtual void Trace() const {}

private:
    int flags_ = 0;
};
