// The three built-in beds: two 96-well plates beside a 10-vial tray, two 40-vial trays, one 100-vial
// tray. Each is saved as a layout under its tray code, or as a template under a readable name.
#include <utility>

#include "tray/BedRecordSet.h"
#include "tray/IniText.h"

// One built-in bed as plain string literals, in the text form the record's own fields take. Only
// xPositions and yPositions may hold nullptr, because SetFromTemplate tests no other field for it.
// An empty string is not nullptr there: it overwrites the field with nothing.
struct CBedRecordSet::BedTemplate {
    const char* layoutName;
    const char* templateName;
    const char* trayCode;
    int columns;
    // One item per column: "2,1" gives the first column two rows and the second column one.
    const char* rowsInColumns;
    // One list per column with an item per row, so the column with two rows names its plate twice.
    // Columns beyond the count hold "".
    const char* plates[3];
    const char* orientations[3];
    const char* columnStarts;
    const char* xPositions[3];  // nullptr: the field keeps what the record held
    const char* yPositions[3];  // nullptr: kept
    const char* plateLogins[2];
};

namespace {

using Bed = CBedRecordSet::BedTemplate;

// Positions in tenths of a millimetre: the bed position of each plate's top-left vessel.
constexpr Bed kTwoWellPlates{"222222222222",
                             "2 Well Plate Template",
                             "222222222222",
                             2,
                             "2,1",
                             {"Agilent 96 Well Plate,Agilent 96 Well Plate", "10 Vials Plate", ""},
                             {"0,0,", "0,", ""},
                             "0,0,",
                             {"40,40,", "1320,", nullptr},
                             {"10,880,", "0,,", ""},
                             {"0,0,", "0,0,"}};

constexpr Bed kTwoTrays{"240240240240",
                        "2 Tray Template",
                        "240240240240",
                        2,
                        "1,1",
                        {"40 Vials Plate", "40 Vials Plate", ""},
                        {"0,", "0,", ""},
                        "0,0,",
                        {"0,,", "770,", nullptr},
                        {"0,,", "0,,", nullptr},
                        {"0,0,", "0,0,"}};

constexpr Bed kOneHundredVialsTray{"100100100100",
                                   "100 Tray Template",
                                   "100100100100",
                                   1,
                                   "1",
                                   {"100 Vials Plate", "", ""},
                                   {"0,", "", ""},
                                   "0,0,",
                                   {"0,,", nullptr, nullptr},
                                   {"0,,", nullptr, nullptr},
                                   {"0,0,", "0,0,"}};

}  // namespace

// Fills the record without calling Update or Save, so that CompleteBedDefaults can look at the bed
// by name before deciding whether to write it.
void CBedRecordSet::SetFromTemplate(const BedTemplate& bed, bool asTemplate) {
    layoutName_ = asTemplate ? bed.templateName : bed.layoutName;
    templateTray_ = bed.trayCode;
    columns_ = bed.columns;
    rowsInColumns_ = bed.rowsInColumns;
    for (int i = 0; i < 3; ++i) {
        columnPlates_[i] = bed.plates[i];
        orientations_[i] = bed.orientations[i];
        // A skipped position keeps its earlier value: filling kOneHundredVialsTray over kTwoTrays
        // leaves "770," in xPositions_[1], while columns_ is already 1.
        if (bed.xPositions[i] != nullptr) xPositions_[i] = bed.xPositions[i];
        if (bed.yPositions[i] != nullptr) yPositions_[i] = bed.yPositions[i];
    }
    columnStarts_ = bed.columnStarts;
    plateLogins_[0] = bed.plateLogins[0];
    plateLogins_[1] = bed.plateLogins[1];
    // Comes last, so that whatever it reads from the record belongs to the new bed and not to a
    // mix of two.
    LoadToBedLayout();
}

void CBedRecordSet::ApplyTemplate(const BedTemplate& bed, bool asTemplate) {
    SetFromTemplate(bed, asTemplate);
    Update();
}

void CBedRecordSet::TwoWellPlates() { ApplyTemplate(kTwoWellPlates, false); }
void CBedRecordSet::TwoTrays() { ApplyTemplate(kTwoTrays, false); }
void CBedRecordSet::OneHundredVialsTray() { ApplyTemplate(kOneHundredVialsTray, false); }
void CBedRecordSet::TwoWellPlatesTemplate() { ApplyTemplate(kTwoWellPlates, true); }
void CBedRecordSet::TwoTraysTemplate() { ApplyTemplate(kTwoTrays, true); }
void CBedRecordSet::OneHundredVialsTrayTemplate() { ApplyTemplate(kOneHundredVialsTray, true); }

// Adds what is missing of the six beds, judging each by two facts: its rack file and its entry in
// the layout list. Results are appended to the two vectors, which are not cleared first. The
// record is used as working space and ends up holding the last bed of the table.
void CBedRecordSet::CompleteBedDefaults(std::vector<ri1100::tray::TrayAddition>& added, bool keepDeleted,
                                        std::vector<ri1100::tray::TrayAddition>& notWritten) {
    using Kind = ri1100::tray::TrayAddition::Kind;
    // The order in which the rack control's defaults save them.
    const std::pair<const BedTemplate*, bool> beds[] = {
        {&kTwoWellPlates, false}, {&kTwoTrays, false}, {&kOneHundredVialsTray, false},
        {&kTwoWellPlates, true},  {&kTwoTrays, true},  {&kOneHundredVialsTray, true},
    };
    for (const auto& [bed, asTemplate] : beds) {
        SetFromTemplate(*bed, asTemplate);
        const bool hasFile = ri1100::tray::HasRackFile(layoutName_);
        const bool listed = FindLayout(layoutName_) != 0;
        if (hasFile && listed) continue;
        // With neither file nor entry, the bed counts as deleted by the user. If just one of them
        // is missing, it is restored whatever keepDeleted says.
        if (!hasFile && !listed && keepDeleted) continue;
        // Save is not called for a bed that has its file, so the built-in values do not replace
        // what the file holds.
        if (hasFile) {
            (ListLayout() ? added : notWritten).push_back({Kind::BedListEntry, layoutName_});
            continue;
        }
        (Save(false) ? added : notWritten).push_back({listed ? Kind::RackFile : Kind::Bed, layoutName_});
    }
}

// Applies the three layouts without the checks of CompleteBedDefaults and leaves out the
// templates. The record is left on the 100-vial tray, the last one applied.
void CBedRecordSet::SetBedDefaults() {
    TwoWellPlates();
    TwoTrays();
    OneHundredVialsTray();
}
