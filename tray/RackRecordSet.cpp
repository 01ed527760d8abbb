/*
 * Steps through a numbered list of plates in the plate INI file and exchanges each one's geometry
 * with a plate file of its own. The list is read anew by each move and each change; the object
 * itself holds one record: a name, its values and a position counted from 1. The moves take a name
 * from the list and load that plate's values. Update and Delete change both list and plate file,
 * in an order chosen so that an interruption leaves no entry without its file.
 */
#include "tray/RackRecordSet.h"

#include <algorithm>
#include <vector>

#include "host/Profile.h"
#include "tray/IniText.h"
#include "tray/TrayNames.h"

using namespace ri1100::tray;

// Indexed by Field, so the order must follow the enum: entry 2 is "Columns" because Columns is 2.
// An entry out of place would store a value under another value's key.
const std::array<const char*, CRackRecordSet::FieldCount> kRackValueKeys = {
    "Column Offset Odd Even",
    "Column Offset",
    "Columns",
    "Vial Spacing Columns",
    "Horizontal Reference",
    "Origin",
    "Row Offset",
    "Row Offset Odd Even",
    "Rows",
    "Vial Spacing Rows",
    "Vertical Reference",
    "Vial Depth",
    "Vial Diameter",
    "Top Left Vial XOffset",
    "Top Left Vial YOffset",
    "XYPriority",
    "Grid Reference Sequential Discontinuous",
    "Grid Reference Sequential Continuous",
    "X Dimension",
    "Y Dimension",
    "Z Dimension",
};

namespace {

// The order in which the values are exchanged with the plate file.
constexpr CRackRecordSet::Field kExchangeOrder[] = {
    CRackRecordSet::Rows,
    CRackRecordSet::Columns,
    CRackRecordSet::XYPriority,
    CRackRecordSet::VialDepth,
    CRackRecordSet::VialDiameter,
    CRackRecordSet::VialSpacingRows,
    CRackRecordSet::VialSpacingColumns,
    CRackRecordSet::TopLeftVialXOffset,
    CRackRecordSet::TopLeftVialYOffset,
    CRackRecordSet::GridReferenceSequentialDiscontinuous,
    CRackRecordSet::GridReferenceSequentialContinuous,
    CRackRecordSet::HorizontalReference,
    CRackRecordSet::VerticalReference,
    CRackRecordSet::XDimension,
    CRackRecordSet::YDimension,
    CRackRecordSet::ZDimension,
    CRackRecordSet::ColumnOffsetOddEven,
    CRackRecordSet::ColumnOffset,
    CRackRecordSet::RowOffsetOddEven,
    CRackRecordSet::RowOffset,
    CRackRecordSet::Origin,
};
static_assert(std::size(kExchangeOrder) == CRackRecordSet::FieldCount, "every value is exchanged once");

// Joins the name in unchecked; DoIniFileExchange checks it before each call.
std::string PlateFilePath(const std::string& name) { return GetPlateDirectory() + name + GetPlateFileExtension(); }

}  // namespace

// Starts as a plate of 8 rows by 12 columns; values not set here stay 0 from the member
// initialiser.
CRackRecordSet::CRackRecordSet() {
    values_[Columns] = 12;
    values_[VialSpacingColumns] = 70;
    values_[Rows] = 8;
    values_[VialSpacingRows] = 80;
    values_[VialDepth] = 200;
    values_[VialDiameter] = 90;
    values_[XDimension] = 1265;
    values_[YDimension] = 845;
}

CRackRecordSet::CRackRecordSet(const CRackRecordSet& other) : CObject() { *this = other; }

CRackRecordSet& CRackRecordSet::operator=(const CRackRecordSet& other) {
    if (this == &other) return *this;
    rackName_ = other.rackName_;
    values_ = other.values_;
    position_ = other.position_;
    new_ = other.new_;
    dirty_ = other.dirty_;
    return *this;
}

int CRackRecordSet::operator==(const CRackRecordSet& other) const {
    return rackName_ == other.rackName_ && values_ == other.values_ && position_ == other.position_ ? 1 : 0;
}

// Sets only the strings that GetDefaultDBName and GetDefaultSQL hand back; the geometry values are
// not reset.
void CRackRecordSet::SetDefaults(const std::string& dbNameFirst, const std::string& dbNameSecond,
                                 const std::string& sql) {
    dbNameFirst_ = dbNameFirst;
    dbNameSecond_ = dbNameSecond;
    sql_ = sql;
}

// An unsafe name makes a read return quietly with the values unchanged, while a write throws
// before the file is touched.
void CRackRecordSet::DoIniFileExchange(int write) {
    if (!write) {
        if (!ri1100::IsSafeName(rackName_)) return;
        const IniSectionText file = IniSectionText::Load(PlateFilePath(rackName_), kParameters);
        for (Field field : kExchangeOrder) file.ReadDouble(kRackValueKeys[field], values_[field]);
        return;
    }
    ri1100::CheckSafeName(rackName_, "plate");
    IniSectionText file = IniSectionText::Load(PlateFilePath(rackName_), kParameters);
    for (Field field : kExchangeOrder) file.WriteDouble(kRackValueKeys[field], values_[field]);
    ReplaceIniSection(kParameters, file.Text(), PlateFilePath(rackName_));
}

// --- Navigation -----------------------------------------------------------------------------------------

int CRackRecordSet::GetTotalRacks() const {
    int total = 0;
    ReadIniFileFullPath(listSection_, kTotalKey, total, GetPlateIniFilePath());
    return total;
}

// Leaves position_ to the callers. When the entry cannot be read, the name and values stay as they
// were.
void CRackRecordSet::MoveTo(int position) {
    std::string name;
    if (!ReadIniFileFullPath(listSection_, EntryKey(position), name, GetPlateIniFilePath())) return;
    rackName_ = name;
    DoIniFileExchange(0);
}

void CRackRecordSet::MoveFirst() {
    if (GetTotalRacks() < 1) return;
    std::string name;
    if (!ReadIniFileFullPath(listSection_, EntryKey(1), name, GetPlateIniFilePath())) return;
    rackName_ = name;
    DoIniFileExchange(0);
    // Set only after entry 1 was read, so a failed read leaves the position alone too.
    position_ = 1;
}

void CRackRecordSet::MoveNext() {
    const int total = GetTotalRacks();
    if (total < 1) return;
    // With 3 racks, position 3 gives 4, which is past the total, and wraps to 1; the initial
    // position 0 goes to 1.
    position_ = position_ + 1 > total ? 1 : position_ + 1;
    MoveTo(position_);
}

void CRackRecordSet::MoveLast() {
    const int total = GetTotalRacks();
    if (total < 1) return;
    position_ = total;
    MoveTo(position_);
}

void CRackRecordSet::MovePrev() {
    const int total = GetTotalRacks();
    if (total < 1) return;
    // The second test covers a position left beyond a list that has shrunk: with 3 racks, position
    // 7 goes to 3, as do 1 and 0.
    position_ = position_ - 1 < 1 || position_ - 1 > total ? total : position_ - 1;
    MoveTo(position_);
}

int CRackRecordSet::IsBOF() const {
    const int total = GetTotalRacks();
    // An empty list is both at its beginning and at its end.
    return total < 1 || position_ == 1 ? 1 : 0;
}

int CRackRecordSet::IsEOF() const {
    const int total = GetTotalRacks();
    return total < 1 || position_ == total ? 1 : 0;
}

// --- Update and delete ----------------------------------------------------------------------------------

void CRackRecordSet::Update() {
    ri1100::CheckSafeName(rackName_, "plate");
    const std::string path = GetPlateIniFilePath();
    // A negative total counts as 0, so the first rack appended gets entry 1.
    const int total = std::max(GetTotalRacks(), 0);
    const std::vector<std::string> names = ListEntries(IniSectionText::Load(path, listSection_), total);
    const bool listed = std::find(names.begin(), names.end(), rackName_) != names.end();
    // The plate file first, then the entry, then the total: an interruption never lists a rack whose
    // entry or file is missing.
    DoIniFileExchange(1);
    // A rack already listed only has its plate file rewritten; position_ does not move.
    if (listed) return;
    position_ = total + 1;
    WriteIniFileFullPath(listSection_, EntryKey(position_), rackName_, path);
    WriteIniFileFullPath(listSection_, kTotalKey, position_, path);
}

void CRackRecordSet::Delete() {
    int total = 0;
    const std::string path = GetPlateIniFilePath();
    if (!ReadIniFileFullPath(listSection_, kTotalKey, total, path)) return;
    ri1100::CheckSafeName(rackName_, "plate");
    std::vector<std::string> names = ListEntries(IniSectionText::Load(path, listSection_), total);
    // The entry removed is the one naming the rack whose file is deleted: the one at the position
    // when it does, else the first that does.
    int removed = position_;
    // The same name can be listed twice: with A, B, A and position 3, rack A loses entry 3, not
    // entry 1. If RackName was changed so that position 2 no longer matches, the search finds
    // entry 1.
    if (removed < 1 || removed > static_cast<int>(names.size()) ||
        names[static_cast<std::size_t>(removed - 1)] != rackName_) {
        const auto found = std::find(names.begin(), names.end(), rackName_);
        // 0 stands for a name that is not listed; the list is then left alone, but the plate file
        // is still deleted.
        removed = found == names.end() ? 0 : static_cast<int>(found - names.begin()) + 1;
    }
    if (removed >= 1) {
        names.erase(names.begin() + (removed - 1));
        ReplacePlateSection(listSection_, ListSectionText(names), GetPlateIniFileName());
    }
    // Comes after the list is rewritten, so an interruption in between leaves an unlisted file
    // rather than an entry without one.
    DeletePlateFile(rackName_);
}
