// The bed record set: the stored bed layouts presented one at a time, the current one held as flat
// comma-separated lists (one per column and property), exchanged with its rack file.
//
// Files (through the rack file functions, machine type "HP1100"):
//   rack INI file, section "Current Bed Layouts": "Total", "1" ... "N" (layout names), "Current Bed"
//   one rack file per layout, section "Parameters": the fields below and the keys derived from them
//   ("Plate %c", "Plate %c Top Left Vial", "Number Of Plates", "Column%d Spacing", "Column Spacing")
//
// List items: item n of a list (n from 1) is found by taking, n times, the text before the first ","
// (the whole rest when there is none) and dropping the text up to and including that ",". So a list
// ending with "," yields empty items past its end, and one without yields its last item again.
//
// Names: the layout name becomes a file name. Operations that write or delete by it (Update,
// UpdateIfNotFound, Delete, a saving DoIniFileExchange and the built-in beds) refuse a name that could
// leave the rack directory by throwing ri1100::UnsafeNameError before anything is written; reads treat
// such a name as a layout without a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/Platform.h"
#include "tray/BedLayout.h"

namespace ri1100::tray {

class IniSectionText;

// One piece of the built-in tray that completing the defaults added (CHP1100RackControl::CompleteDefaults).
struct RI1100_EXPORT TrayAddition {
    enum class Kind {
        PlateFile,       // a built-in plate definition's file
        PlateListEntry,  // a plate's entry in the plate list
        Bed,             // a built-in bed: its rack file and its entry in the layout list
        RackFile,        // the rack file of a built-in bed that was listed without it
        BedListEntry,    // the layout list entry of a built-in bed whose rack file was there
        CurrentBed,      // "Current Bed", which was missing or empty
    };

    Kind kind = Kind::PlateFile;
    std::string name;

    bool operator==(const TrayAddition&) const = default;
    // What was added, e.g.  the rack file of the bed layout "240240240240"
    std::string Message() const;
};

}  // namespace ri1100::tray

class RI1100_EXPORT CBedRecordSet : public CObject {
public:
    CBedRecordSet();
    CBedRecordSet(const CBedRecordSet& other);
    ~CBedRecordSet() override = default;
    const char* GetRuntimeClassName() const override { return "CBedRecordSet"; }

    // Copies the bed description (columns, rows, plates, positions, orientations, spacing, template tray);
    // not the column starts, machine type, plate logins, bed layout, layout name or current index.
    CBedRecordSet& operator=(const CBedRecordSet& other);
    int operator==(const CBedRecordSet& other) const;
    int operator!=(const CBedRecordSet& other) const { return !(*this == other); }

    virtual void AddNew() {}
    virtual void Edit() {}
    virtual std::string GetDefaultDBName() { return dbNameFirst_ + dbNameSecond_; }
    virtual std::string GetDefaultSQL() { return sql_; }
    void SetFieldDirty(void*, int) {}
    void SetFieldNull(void*, int) {}

    // --- Fields ---------------------------------------------------------------------------------------
    // Per-column fields take a column number 1 to 3.
    int& Columns() { return columns_; }
    int Columns() const { return columns_; }
    std::string& RowsInColumns() { return rowsInColumns_; }
    std::string& Column(int column) { return columnPlates_[ColumnIndex(column)]; }
    std::string& ColumnXPositions(int column) { return xPositions_[ColumnIndex(column)]; }
    std::string& ColumnYPositions(int column) { return yPositions_[ColumnIndex(column)]; }
    std::string& Orientation(int column) { return orientations_[ColumnIndex(column)]; }
    std::string& PlateLogin(int column) { return plateLogins_[ColumnIndex(column)]; }
    std::string& ColumnSpacing() { return columnSpacing_; }
    std::string& ColumnStarts() { return columnStarts_; }
    std::string& MachineType() { return machineType_; }
    std::string& TemplateTray() { return templateTray_; }
    // The current layout's name; it names the layout's rack file.
    std::string& LayoutName() { return layoutName_; }
    const std::string& LayoutName() const { return layoutName_; }
    const std::string& LayoutListSection() const { return layoutListSection_; }
    int CurrentIndex() const { return currentIndex_; }

    // --- Lists ----------------------------------------------------------------------------------------
    // Item n of a list as a decimal integer (leading blanks, optional sign, digits; none gives 0).
    static int ReturnPosition(int n, const std::string& list);
    // One item of a list read as a position, as ReturnPosition reads it.
    static int ItemPosition(std::string_view item);

    // --- Rack file exchange and navigation ------------------------------------------------------------
    // save 0: ClearBed, then load the fields from the current layout's rack file (missing keys keep the
    // cleared values). save nonzero: write the fields and the derived plate and spacing keys, in one
    // write of the file.
    void DoIniFileExchange(int save);
    void MoveFirst();
    void MoveNext();  // wraps to 1 after the last layout
    void MoveLast();
    void MovePrev();  // wraps to the last layout before the first
    // Loads layout `index` (1 to Total) and makes it current; does nothing outside that range. Like every
    // move, it keeps the machine type, template tray and plate logins that the layout's file lacks from
    // the layout loaded before.
    void MoveTo(int index);
    // As MoveTo, but the layout is loaded on its own: what its file lacks of the machine type, template
    // tray and plate logins takes the values of a new record set, so that no other bed's values show
    // (or are saved) as this bed's.
    void OpenLayout(int index);
    int IsBOF() const;
    int IsEOF() const;
    int GetTotalLayouts() const;
    // Index (1 to Total) of the listed layout with this exact name, or 0.
    int FindLayout(const std::string& name) const;
    // The listed layout names, entries 1 to Total in order.
    std::vector<std::string> LayoutNames() const;

    // Saves the fields under the layout name; a name not yet listed is appended and becomes current.
    void Update();
    // As Update, but does nothing at all when the name is already listed.
    void UpdateIfNotFound();
    // Appends the layout name to the list, making it current, without writing its rack file; 0 (and
    // nothing written) when the name is listed already, 0 also when the list could not be written.
    int ListLayout();
    // Removes the current layout from the list and deletes its rack file; the other keys of the list
    // section ("Current Bed") stay. The fields and the current index are left as they were. When the list
    // cannot be written, nothing is deleted (the layout stays listed with its file) and a warning is logged.
    void Delete();
    // Rebuilds the list from the rack files present, keeping "Current Bed" (or taking the first
    // listed layout when the current bed has no file).
    void LoadAllBedLayouts();
    void ClearBed();

    // --- Geometry of the current fields ---------------------------------------------------------------
    int GetRowsInColumn(int column) const;    // -1 outside 1 .. Columns
    int NumberOfRowsInCol(int column) const;  // no range check
    int GetSpacingForColumn(int column) const;
    int GetXPosForColumnRow(int column, int row) const;  // -1 for a position outside the bed
    int GetYPosForColumnRow(int column, int row) const;
    int IsRotated(int column, int row) const;  // 1 for "R", 0 otherwise, -1 outside the bed
    // The plate definition name at a position; outside the bed a one-character string of code 255.
    std::string GetRackName(int column, int row) const;

    // --- Keys derived from the rack file ----------------------------------------------------------------
    // Writes "Plate %c Top Left Vial", "Plate %c" and "Number Of Plates" from the stored layout.
    void CalculateAbsolute();
    // Writes "Column%d Spacing" and "Column Spacing": distances between the plates' corners.
    void CalculateSpacing();
    // "column,row" of the stored layout to the plate's letter; plateLetter is unchanged when no plate
    // stands there.
    void ConvertAbsoluteToRelativePlateRef(std::string reference, char& plateLetter);
    int IsPlateInBedLayout(std::string plateName);
    // Moves through all layouts; stops on the first that holds the plate (1), else ends on layout 1 (0).
    int IsPlateInAnyBedLayout(std::string plateName);

    // --- Built-in beds ----------------------------------------------------------------------------------
    void TwoWellPlates();
    void TwoTrays();
    void OneHundredVialsTray();
    void TwoWellPlatesTemplate();
    void TwoTraysTemplate();
    void OneHundredVialsTrayTemplate();
    void SetBedDefaults();
    // Completes the six built-in beds: a bed with neither rack file nor list entry is saved (unless
    // keepDeleted), a listed bed without its rack file gets the file, and a bed whose rack file is there
    // but not listed is listed without touching the file. A bed that has both is left as it is. Each bed
    // gets the fields the built-in beds saved one after another give it, so what is written equals a
    // first setup's files. What was written goes to `added`; a piece whose file could not be written goes
    // to `notWritten` instead (a bed whose rack file failed is not listed either).
    void CompleteBedDefaults(std::vector<ri1100::tray::TrayAddition>& added, bool keepDeleted,
                             std::vector<ri1100::tray::TrayAddition>& notWritten);
    // One built-in bed: its names and the fields it sets.
    struct BedTemplate;

    // --- Conversion between the flat fields and the bed layout ------------------------------------------
    int LoadToBedLayout();
    int LoadFromBedLayout();
    int LoadToBedColumn(BedColumn& column, int columnNumber, const std::string& plates, const std::string& xPositions,
                        const std::string& yPositions, const std::string& orientations, const std::string& plateLogins);
    int LoadFromBedColumn(const BedColumn& column, int columnNumber, std::string& plates, std::string& xPositions,
                          std::string& yPositions, std::string& orientations, std::string& plateLogins);
    int BedLayoutGet(BedLayout& out, int refresh);
    int BedLayoutSet(const BedLayout& in, int apply);
    int BedColumnGet(int index, BedColumn& out, int refresh);
    int BedColumnSet(int index, const BedColumn& in, int grow, int sync);
    int BedPosDescGet(int columnIndex, int rowIndex, BedPosDesc& out, int refresh);
    int BedPosDescSet(int columnIndex, int rowIndex, const BedPosDesc& in, int grow, int sync);
    void BedLayoutClear();
    const BedLayout& GetBedLayout() const { return bedLayout_; }

private:
    static constexpr const char* kDefaultMachineType = "HP 1100";
    static std::size_t ColumnIndex(int column);
    static std::string ReturnString(int n, const std::string& list);
    std::string GetRotatedString(int column, int row) const;
    // The derived keys, computed from and written into a rack file's section held in memory.
    static void CalculateAbsoluteIn(ri1100::tray::IniSectionText& file);
    static void CalculateSpacingIn(ri1100::tray::IniSectionText& file);
    // Fills the fields from a built-in bed (fields the bed leaves alone keep their values); ApplyTemplate
    // then saves them.
    void SetFromTemplate(const BedTemplate& bed, bool asTemplate);
    void ApplyTemplate(const BedTemplate& bed, bool asTemplate);
    // Saves the fields, then appends the layout name when it is not listed (making it current). False
    // when the rack file or the list could not be written; a layout whose rack file failed is not listed.
    bool Save(bool onlyWhenNew);
    // Writes the fields and the derived keys to the rack file in one write; nonzero on success.
    int SaveFields();
    // Appends the layout name as entry total + 1 and makes it current; false when the list was not written.
    bool AppendEntry(int total);

    int columns_ = 3;
    std::string rowsInColumns_ = "1,1,1,1,1";
    std::string columnPlates_[3] = {"Corvantis Default Rack,,", "Corvantis Default Rack,,", "Corvantis Default Rack,,"};
    std::string columnSpacing_ = "0,,";
    std::string columnStarts_ = "0,,";
    std::string xPositions_[3];
    std::string yPositions_[3] = {"0,,", "0,,", "0,,"};
    std::string machineType_ = kDefaultMachineType;
    std::string orientations_[3] = {",,", ",,", ",,"};
    std::string plateLogins_[3];
    std::string layoutListSection_ = "Current Bed Layouts";
    BedLayout bedLayout_;
    std::string sql_;
    std::string dbNameFirst_;
    std::string dbNameSecond_;
    std::string layoutName_ = "Corvantis Default Layout";
    std::string templateTray_;
    int currentIndex_ = 0;
};
