// Conversion between the record's flat lists and its structured bed layout. For column number c and
// row number r, position r-1 of layout column c-1 corresponds to item r of:
//   Column<c> (plate type), Orientation<c> ("R" = 90, else a number of degrees), PlateLogin<c>
//   ("P" = logged in), Column<c> X Positions and Column<c> Y Positions. TopLeftZ is not kept in the lists.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "host/StringF.h"
#include "tray/BedRecordSet.h"
#include "tray/IniText.h"
#include "tray/TrayNames.h"

namespace {

// Text that is no number gives 0, and fractions are cut toward zero: "89.9" becomes 89. The item
// is copied into a string because strtod needs a terminating zero, which a view does not promise.
long OrientationOf(std::string_view item) {
    if (item == "R") return 90;
    const double degrees = std::trunc(std::strtod(std::string(item).c_str(), nullptr));
    // strtod accepts the text "nan", and converting that to an integer is undefined.
    if (std::isnan(degrees)) return 0;
    // Clamped before the cast, since a double outside the target's range has no defined
    // conversion. The limits are those of LONG, the type in which a position keeps its
    // orientation.
    if (degrees >= static_cast<double>(std::numeric_limits<LONG>::max())) return std::numeric_limits<LONG>::max();
    if (degrees <= static_cast<double>(std::numeric_limits<LONG>::min())) return std::numeric_limits<LONG>::min();
    return static_cast<long>(degrees);
}

}  // namespace

int CBedRecordSet::LoadToBedColumn(BedColumn& column, int columnNumber, const std::string& plates,
                                   const std::string& xPositions, const std::string& yPositions,
                                   const std::string& orientations, const std::string& plateLogins) {
    // A row count from a damaged file must not size the column beyond what a bed can hold.
    const int rows = std::min(GetRowsInColumn(columnNumber), ri1100::tray::kMaxLetteredPlates);
    // The column is left as it was when the record gives it no rows; this also covers the -1 of
    // GetRowsInColumn for a column number out of range.
    if (rows < 1) return 0;
    column.SetSize(rows);
    const ri1100::tray::ListItems plateItems(plates);
    const ri1100::tray::ListItems orientationItems(orientations);
    const ri1100::tray::ListItems loginItems(plateLogins);
    const ri1100::tray::ListItems xItems(xPositions);
    const ri1100::tray::ListItems yItems(yPositions);
    for (int r = 1; r <= rows; ++r) {
        // List items count from 1 and positions from 0. The last argument sets Z to 0, replacing
        // any Z the position held before.
        column[r - 1](std::string(plateItems.Item(r)), OrientationOf(orientationItems.Item(r)),
                      loginItems.Item(r) == "P" ? 1 : 0, xItems.Position(r), yItems.Position(r), 0);
    }
    return 1;
}

// Rebuilds the structured layout from the lists. Name, tray and size are already set when a column
// count outside 1 to 3 ends the call with 0.
int CBedRecordSet::LoadToBedLayout() {
    bedLayout_.SetName(layoutName_);
    bedLayout_.SetTemplateTray(templateTray_);
    bedLayout_.SetSize(std::min(columns_, ri1100::tray::kMaxLetteredPlates));
    if (columns_ < 1 || columns_ > 3) return 0;
    int result = 1;
    // Runs from the last column to the first and stops at the first failure. With three columns
    // and no rows in column 2, column 3 is filled and column 1 is not read.
    for (int c = columns_; c >= 1 && result; --c) {
        result = LoadToBedColumn(bedLayout_[c - 1], c, columnPlates_[c - 1], xPositions_[c - 1], yPositions_[c - 1],
                                 orientations_[c - 1], plateLogins_[c - 1]);
    }
    return result;
}

// The reverse of LoadToBedColumn. Each plate type is followed by a comma, the last one too, so
// types A and B give "A,B,".
int CBedRecordSet::LoadFromBedColumn(const BedColumn& column, int, std::string& plates, std::string& xPositions,
                                     std::string& yPositions, std::string& orientations, std::string& plateLogins) {
    plates.clear();
    xPositions.clear();
    yPositions.clear();
    orientations.clear();
    plateLogins.clear();
    for (const BedPosDesc& position : column) {
        plates += position.PlateType() + ",";
        ri1100::tray::AppendNumber(xPositions, static_cast<int>(position.TopLeftX()), true);
        ri1100::tray::AppendNumber(yPositions, static_cast<int>(position.TopLeftY()), true);
        // OrientationOf turns "R" back into 90, so the angle survives the round trip.
        if (position.Orientation() == 90)
            orientations += "R,";
        else
            ri1100::tray::AppendNumber(orientations, static_cast<int>(position.Orientation()), true);
        // Any value other than 0 is stored as "P" and comes back as 1.
        plateLogins += position.PlateLogin() ? "P," : "0,";
    }
    return 1;
}

// Rewrites the lists from the structured layout. The lists have room for three columns, so a
// fourth ends the call with 0 after the first three were converted.
int CBedRecordSet::LoadFromBedLayout() {
    layoutName_ = bedLayout_.Name();
    templateTray_ = bedLayout_.TemplateTray();
    columns_ = bedLayout_.GetSize();
    // Both lists are built by appending in the loop and would otherwise grow with each call.
    rowsInColumns_.clear();
    columnStarts_.clear();
    for (int i = 0; i < bedLayout_.GetSize(); ++i) {
        if (i >= 3) return 0;
        const BedColumn& column = bedLayout_[i];
        ri1100::tray::AppendNumber(rowsInColumns_, column.GetSize(), true);
        // A column without positions has no first X; it starts at 0.
        ri1100::tray::AppendNumber(columnStarts_, column.IsEmpty() ? 0 : static_cast<int>(column[0].TopLeftX()), true);
        if (!LoadFromBedColumn(column, i + 1, columnPlates_[i], xPositions_[i], yPositions_[i], orientations_[i],
                               plateLogins_[i])) {
            return 0;
        }
    }
    for (int n = columns_ + 1; n <= 3; ++n) {
        columnPlates_[n - 1].clear();
        xPositions_[n - 1].clear();
        yPositions_[n - 1].clear();
        orientations_[n - 1].clear();
    }
    return 1;
}

// With refresh, the layout is rebuilt from the lists first, which discards structured changes that
// were never applied to them. The result is 1 even if the rebuild fails.
int CBedRecordSet::BedLayoutGet(BedLayout& out, int refresh) {
    if (refresh) LoadToBedLayout();
    out = bedLayout_;
    return 1;
}

// Without apply the lists keep their old content, and the next call with refresh or sync
// overwrites what was set here.
int CBedRecordSet::BedLayoutSet(const BedLayout& in, int apply) {
    bedLayout_ = in;
    if (apply) LoadFromBedLayout();
    return 1;
}

// The index counts from 0, unlike the column numbers of GetRowsInColumn and its neighbours.
int CBedRecordSet::BedColumnGet(int index, BedColumn& out, int refresh) {
    if (refresh) LoadToBedLayout();
    if (index < 0 || index >= bedLayout_.GetSize()) return 0;
    out = bedLayout_[index];
    return 1;
}

// With sync, the lists are loaded first so that the other columns are current, and written back
// after the change. With grow, index 2 in a layout of one column extends it to three.
int CBedRecordSet::BedColumnSet(int index, const BedColumn& in, int grow, int sync) {
    if (sync) LoadToBedLayout();
    if (index < 0) return 0;
    if (index >= bedLayout_.GetSize()) {
        if (!grow) return 0;
        bedLayout_.SetSize(index + 1);
    }
    bedLayout_[index] = in;
    if (sync) LoadFromBedLayout();
    return 1;
}

int CBedRecordSet::BedPosDescGet(int columnIndex, int rowIndex, BedPosDesc& out, int refresh) {
    if (refresh) LoadToBedLayout();
    if (columnIndex < 0 || columnIndex >= bedLayout_.GetSize()) return 0;
    const BedColumn& column = bedLayout_[columnIndex];
    if (rowIndex < 0 || rowIndex >= column.GetSize()) return 0;
    out = column[rowIndex];
    return 1;
}

// Works like BedColumnSet one level down: grow applies to the column and to the row, and sync
// loads before the change and stores after it.
int CBedRecordSet::BedPosDescSet(int columnIndex, int rowIndex, const BedPosDesc& in, int grow, int sync) {
    if (sync) LoadToBedLayout();
    if (columnIndex < 0 || rowIndex < 0) return 0;
    if (columnIndex >= bedLayout_.GetSize()) {
        if (!grow) return 0;
        bedLayout_.SetSize(columnIndex + 1);
    }
    // Taken only after the layout has grown, because resizing may move the columns and leave an
    // earlier reference dangling.
    BedColumn& column = bedLayout_[columnIndex];
    if (rowIndex >= column.GetSize()) {
        if (!grow) return 0;
        column.SetSize(rowIndex + 1);
    }
    column[rowIndex] = in;
    if (sync) LoadFromBedLayout();
    return 1;
}

// Clears the structured layout only. The lists stay, so the next refresh brings the layout back.
void CBedRecordSet::BedLayoutClear() { bedLayout_.RemoveAll(); }
