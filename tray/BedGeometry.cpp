// Position questions about the current bed, the plate keys derived from a layout's rack file, and the
// spacing between the plates' corners.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "host/Profile.h"
#include "tray/BedRecordSet.h"
#include "tray/IniText.h"
#include "tray/RackControl.h"
#include "tray/TrayNames.h"

using namespace ri1100::tray;

namespace {

// Returned for a position outside the bed, so that callers can tell it from an empty item.
const std::string kOutsideBed(1, static_cast<char>(255));

// Drops the found flag, for callers to whom a missing list and an empty one are the same.
std::string ReadOrEmpty(const IniSectionText& file, const std::string& key) {
    std::string value;
    file.ReadString(key, value);
    return value;
}

// Toward zero, and within int.
int Truncate(double value) {
    // Tested first because NaN fails both comparisons below and would reach the cast, where its
    // conversion is undefined. Otherwise 12.9 gives 12 and -12.9 gives -12.
    if (std::isnan(value)) return 0;
    value = std::trunc(value);
    if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// A bed cannot hold more lettered plates than there are letters; a count beyond that comes from a
// damaged file and must not turn into millions of keys.
int Bounded(int count) { return std::min(count, kMaxLetteredPlates); }

}  // namespace

// --- Field queries --------------------------------------------------------------------------------------

int CBedRecordSet::GetRowsInColumn(int column) const {
    // The -1 also makes the row checks of the queries below fail, since no row from 1 upward is
    // within it.
    if (column < 1 || column > columns_) return -1;
    return ReturnPosition(column, rowsInColumns_);
}

// Unlike GetRowsInColumn, this does not compare the column with columns_; the list alone decides
// the answer.
int CBedRecordSet::NumberOfRowsInCol(int column) const { return ReturnPosition(column, rowsInColumns_); }

// The number is the column's start as LoadFromBedLayout stores it, the X of its first position,
// not a distance between columns.
int CBedRecordSet::GetSpacingForColumn(int column) const {
    if (column < 1 || column > columns_) return -1;
    return ReturnPosition(column, columnStarts_);
}

int CBedRecordSet::GetXPosForColumnRow(int column, int row) const {
    // Both limits on the column are needed: columns_ comes from the record and may exceed 3, while
    // there are position lists for three columns only.
    if (column < 1 || column > columns_ || column > 3 || row < 1 || row > GetRowsInColumn(column)) return -1;
    return ReturnPosition(row, xPositions_[column - 1]);
}

int CBedRecordSet::GetYPosForColumnRow(int column, int row) const {
    if (column < 1 || column > columns_ || column > 3 || row < 1 || row > GetRowsInColumn(column)) return -1;
    return ReturnPosition(row, yPositions_[column - 1]);
}

// Checks only that a list exists for the column. Whether the row is on the bed is left to the
// caller, as IsRotated does.
std::string CBedRecordSet::GetRotatedString(int column, int row) const {
    if (column < 1 || column > 3) return kOutsideBed;
    return ReturnString(row, orientations_[column - 1]);
}

// Gives 1 or 0 for a position on the bed and -1 outside it. Only the item "R" counts as rotated,
// which is how LoadFromBedColumn writes 90 degrees.
int CBedRecordSet::IsRotated(int column, int row) const {
    if (column < 1 || column > columns_ || row < 1 || row > GetRowsInColumn(column)) return -1;
    return GetRotatedString(column, row) == "R" ? 1 : 0;
}

std::string CBedRecordSet::GetRackName(int column, int row) const {
    if (column < 1 || column > 3 || column > columns_ || row < 1 || row > GetRowsInColumn(column)) return kOutsideBed;
    return ReturnString(row, columnPlates_[column - 1]);
}

// --- Plate keys -----------------------------------------------------------------------------------------

void CBedRecordSet::CalculateAbsoluteIn(IniSectionText& file) {
    // Plates are numbered through the columns, rows first. With three rows in column 1 and two in
    // column 2, column 1 has plates 1 to 3 and the first row of column 2 is plate 4.
    int columns = 0;
    if (!file.ReadInt(kColumnsKey, columns)) return;
    int plate = 1;
    for (int c = 1; c <= Bounded(columns); ++c) {
        std::string rowsList;
        if (!file.ReadString(kRowsInColumnsKey, rowsList)) return;
        const int rows = ReturnPosition(c, rowsList);
        // A column without rows uses up no letter, so the next column continues the numbering
        // without a gap.
        if (rows < 1 || plate > kMaxLetteredPlates) continue;
        // The loop writes only plate keys, never these.
        const ListItems xs(ReadOrEmpty(file, XPositionsKey(c)));
        const ListItems ys(ReadOrEmpty(file, YPositionsKey(c)));
        const ListItems zs(ReadOrEmpty(file, ZOffsetKey(c)));
        const ListItems plates(ReadOrEmpty(file, ColumnKey(c)));
        // The plate number advances with the row and is not reset per column; running out of
        // letters ends the loop early.
        for (int r = 1; r <= rows && plate <= kMaxLetteredPlates; ++r, ++plate) {
            const char letter = PlateLetter(plate);
            // Becomes X, Y and Z in one value, with the separator left off after Z.
            std::string corner;
            AppendNumber(corner, xs.Position(r), true);
            AppendNumber(corner, ys.Position(r), true);
            AppendNumber(corner, zs.Position(r));
            file.WriteString(PlateTopLeftKey(letter), corner);
            file.WriteString(PlateKey(letter), std::string(plates.Item(r)));
        }
    }
    // The number is one past the last plate here, hence the subtraction: five plates leave it at
    // 6. A layout without plates stores 0.
    file.WriteInt(kNumberOfPlatesKey, plate - 1);
}

// The text is compared before saving, so a file whose plate keys were already right is not written
// again.
void CBedRecordSet::CalculateAbsolute() {
    IniSectionText file = LoadRackParameters(layoutName_);
    const std::string before = file.Text();
    CalculateAbsoluteIn(file);
    if (file.Text() != before) SaveRackParameters(layoutName_, file);
}

// Translates a reference "column,row" to the plate's letter: with three rows in column 1, "2,1" is
// plate 4. When nothing matches, plateLetter keeps the caller's value.
void CBedRecordSet::ConvertAbsoluteToRelativePlateRef(std::string reference, char& plateLetter) {
    const std::size_t comma = reference.find(',');
    const int column = ReturnPosition(1, reference.substr(0, comma));
    // Without a comma the row becomes 0, which matches nothing because rows count from 1.
    const int row = comma == std::string::npos ? 0 : ReturnPosition(1, reference.substr(comma + 1));
    const IniSectionText file = LoadRackParameters(layoutName_);
    int columns = 0;
    file.ReadInt(kColumnsKey, columns);
    if (columns < 1) return;
    int plate = 1;
    for (int c = 1; c <= Bounded(columns); ++c) {
        const int rows = ReturnPosition(c, ReadOrEmpty(file, kRowsInColumnsKey));
        // Must count exactly as CalculateAbsoluteIn does, because the letter found here names the
        // keys written there.
        for (int r = 1; r <= rows && plate <= kMaxLetteredPlates; ++r, ++plate) {
            if (c == column && r == row) {
                plateLetter = PlateLetter(plate);
                return;
            }
        }
    }
}

// Looks at the plate keys in the rack file, not at the lists in memory, so it reflects the last
// CalculateAbsolute that was saved. Names are compared with regard to case.
int CBedRecordSet::IsPlateInBedLayout(std::string plateName) {
    const IniSectionText file = LoadRackParameters(layoutName_);
    int plates = 0;
    file.ReadInt(kNumberOfPlatesKey, plates);
    for (int n = 1; n <= Bounded(plates); ++n) {
        std::string name;
        if (file.ReadString(PlateKey(PlateLetter(n)), name) && name == plateName) return 1;
    }
    return 0;
}

// IsPlateInBedLayout asks about the current record, so this search moves the record set. A hit
// leaves it on the layout that has the plate; callers must not count on their old position.
int CBedRecordSet::IsPlateInAnyBedLayout(std::string plateName) {
    const int total = GetTotalLayouts();
    if (total < 1) return 0;
    MoveFirst();
    for (int i = 1; i <= total; ++i) {
        if (IsPlateInBedLayout(plateName)) return 1;
        MoveNext();
    }
    return 0;
}

// --- Spacing --------------------------------------------------------------------------------------------

void CBedRecordSet::CalculateSpacingIn(IniSectionText& file) {
    int columns = 0;
    if (!file.ReadInt(kColumnsKey, columns)) return;
    CHP1100RackControl rack;
    rack.OpenBedLayouts();
    // Obtained from rack by reference, so rack has to live as long as the loops below use it.
    CHP1100PlateControl& plate = rack.Plate();

    std::string columnSpacing;
    // Corners and differences in a wider type: positions and offsets from a damaged file may lie anywhere
    // in int's range, and their differences beyond it.
    long long previousColumnX = 0;
    std::optional<std::string> opened;  // the plate whose values the plate control holds
    for (int c = 1; c <= Bounded(columns); ++c) {
        std::string rowsList;
        if (!file.ReadString(kRowsInColumnsKey, rowsList)) return;
        const int rows = std::min(ReturnPosition(c, rowsList), kMaxLetteredPlates);
        const ListItems plates(ReadOrEmpty(file, ColumnKey(c)));
        const ListItems xs(ReadOrEmpty(file, XPositionsKey(c)));
        const ListItems ys(ReadOrEmpty(file, YPositionsKey(c)));
        std::string rowSpacing;
        // Starting from 0 makes the first entry the distance from the origin: corners at 10 and 95
        // give 10 and 85.
        long long previousY = 0;
        long long x = previousColumnX;
        for (int r = 1; r <= rows; ++r) {
            // Opening the plate it already holds would read the same values again.
            const std::string_view name = plates.Item(r);
            if (!opened || *opened != name) {
                opened.emplace(name);
                plate.OpenPlate(*opened);
            }
            // The corner is the stored position less the plate's offset: 100 with an offset of
            // 12.7 gives 88. After the loop x holds the corner of the column's last plate, which
            // is what the column spacing uses.
            x = static_cast<long long>(xs.Position(r)) - Truncate(plate.TopLeftVialXOffset());
            const long long y = static_cast<long long>(ys.Position(r)) - Truncate(plate.TopLeftVialYOffset());
            AppendNumber(rowSpacing, y - previousY, true);
            previousY = y;
        }
        file.WriteString(ColumnSpacingKey(c), rowSpacing);
        // A column without plates has no corner of its own: it adds 0 and the next column is measured
        // from the column before it.
        AppendNumber(columnSpacing, x - previousColumnX, true);
        // With corners at 20 and 140 and a plateless column between them, the entries are 20, 0
        // and 120.
        previousColumnX = x;
    }
    file.WriteString(kColumnSpacingKey, columnSpacing);
}

// Like CalculateAbsolute, saves the rack file only if its text changed.
void CBedRecordSet::CalculateSpacing() {
    IniSectionText file = LoadRackParameters(layoutName_);
    const std::string before = file.Text();
    CalculateSpacingIn(file);
    if (file.Text() != before) SaveRackParameters(layoutName_, file);
}
