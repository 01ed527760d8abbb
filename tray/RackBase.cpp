/*
 * Keeps one plate's name and its 28 numbers, and moves them between memory and the "Parameters"
 * section of the file named after the plate. Opening and saving are built from small steps (load
 * section, read or write values, save section) that a derived control combines with its own keys.
 * The name decides the path, so it is checked before a path is built from it.
 */
#include "tray/RackBase.h"

#include <cassert>
#include <filesystem>

#include "host/Profile.h"
#include "tray/IniText.h"
#include "tray/TrayNames.h"

using ri1100::tray::IniSectionText;

// The position in this array ties a key to its value: "Rows" at index 8 belongs to values_[8],
// which Rows() returns. Moving or renaming a key makes existing plate files load wrongly.
const std::array<const char*, CPlateControl::kValueCount> kPlateValueKeys = {
    "Unset Value 1",
    "Unset Value 2",
    "Unset Value 3",
    "Unset Value 4",
    "Value 5",
    "Value 6",
    "Value 7",
    "Value 8",
    "Rows",
    "Columns",
    "Numbering By Columns",
    "Vial Depth",
    "Vial Diameter",
    "Vial Spacing Rows",
    "Vial Spacing Columns",
    "Top Left Vial XOffset",
    "Top Left Vial YOffset",
    "X Dimension",
    "Y Dimension",
    "Z Dimension",
    "Geometry Flag A",
    "Geometry Flag B",
    "Serpentine Numbering",
    "Geometry Flag C",
    "Offset Length",
    "Value 26",
    "Value 27",
    "Value 28",
};

CPlateControl::CPlateControl() = default;

// Orders start at 1, so order 9 is values_[8], the rows. Where asserts are compiled out, at()
// still throws for a bad order; 0 wraps to a huge index.
double& CPlateControl::Value(int order) {
    assert(order >= 1 && order <= kValueCount && "plate value order is 1 to 28");
    return values_.at(static_cast<std::size_t>(order - 1));
}

double CPlateControl::Value(int order) const {
    assert(order >= 1 && order <= kValueCount && "plate value order is 1 to 28");
    return values_.at(static_cast<std::size_t>(order - 1));
}

int CPlateControl::operator==(const CPlateControl& other) const {
    return name_ == other.name_ && values_ == other.values_ ? 1 : 0;
}

// The error_code overload does not throw, so a path that cannot be examined counts as no file.
bool CPlateControl::PlateFileExists() const {
    if (!ri1100::IsSafeName(name_)) return false;
    std::error_code error;
    return std::filesystem::is_regular_file(GetPlateDirectory() + name_ + GetPlateFileExtension(), error);
}

IniSectionText CPlateControl::LoadPlateSection() const {
    if (!ri1100::IsSafeName(name_)) return {};
    return IniSectionText::Load(GetPlateDirectory() + name_ + GetPlateFileExtension(), ri1100::tray::kParameters);
}

int CPlateControl::SavePlateSection(const IniSectionText& section) const {
    // LoadPlateSection only returns an empty section for an unsafe name; the refusal happens here,
    // for derived controls too.
    ri1100::CheckSafeName(name_, "plate");
    return ReplaceIniSection(ri1100::tray::kParameters, section.Text(),
                             GetPlateDirectory() + name_ + GetPlateFileExtension())
               ? 1
               : 0;
}

void CPlateControl::ReadValues(const IniSectionText& section) {
    for (int i = 0; i < kValueCount; ++i) section.ReadDouble(kPlateValueKeys[i], values_[i]);
}

void CPlateControl::WriteValues(IniSectionText& section) const {
    for (int i = 0; i < kValueCount; ++i) section.WriteDouble(kPlateValueKeys[i], values_[i]);
}

int CPlateControl::OpenPlate(std::string name) {
    IniSectionText section;
    return OpenPlateSection(std::move(name), section);
}

int CPlateControl::OpenPlateSection(std::string name, IniSectionText& section) {
    // The name changes even when the open fails, so the control then holds the new name with the
    // previous geometry.
    name_ = std::move(name);
    if (!PlateFileExists()) return 0;
    section = LoadPlateSection();
    ReadValues(section);
    return 1;
}

int CPlateControl::SavePlate() {
    ri1100::CheckSafeName(name_, "plate");
    IniSectionText section = LoadPlateSection();
    WriteValues(section);
    return SavePlateSection(section);
}

int CPlateControl::NumberOfPlates() {
    int total = 0;
    ReadIniFileFullPath(ri1100::tray::kPlateListSection, ri1100::tray::kTotalKey, total, GetPlateIniFilePath());
    return total;
}
