// The HP 1100 rack control: which bed is current, the plates of that bed, the list of known plates and
// the current plate. It owns a bed record set and a plate control; its state lives in the files:
//   rack INI file "Current Bed Layouts": "Current Bed", "Total", "1" ... (bed names)
//   rack file of a bed "Parameters": "Number Of Plates", "Plate A" ..., "Plate A Top Left Vial" ..., "Column1" ...
//   plate INI file "Current Plates": "Total", "1" ... (plate names)
#pragma once

#include <string>
#include <vector>

#include "tray/BedRecordSet.h"
#include "tray/PlateControl.h"
#include "tray/RackBase.h"

namespace ri1100::tray {

// What opening the current bed found. A bed exists when the layout list names it and its rack file is
// there; "Current Bed" is read as it is written and never rewritten here.
struct RI1100_EXPORT CurrentBedOpening {
    enum class Outcome {
        Opened,        // the record set stands on the bed and its number of plates was read
        NoPlateCount,  // the record set stands on the bed, but its rack file has no "Number Of Plates"
        NotSet,        // the layout list has no (or an empty) "Current Bed"
        Gone,          // "Current Bed" names a bed that no longer exists; the record set was not moved
    };

    Outcome outcome = Outcome::NotSet;
    std::string bedName;                    // the name "Current Bed" holds
    std::vector<std::string> existingBeds;  // with Gone: the beds that exist, in list order

    explicit operator bool() const { return outcome == Outcome::Opened; }
    // The record set stands on the current bed (Opened or NoPlateCount).
    bool Positioned() const { return outcome == Outcome::Opened || outcome == Outcome::NoPlateCount; }
    // Empty when opened; else the operator's text, e.g.
    //   the current bed "Old bed" no longer exists; the beds that exist are "A", "B"
    std::string Message() const;
};

}  // namespace ri1100::tray

class RI1100_EXPORT CHP1100RackControl : public CGenericRackControl {
public:
    CHP1100RackControl();
    explicit CHP1100RackControl(int flags);
    ~CHP1100RackControl() override = default;
    const char* GetRuntimeClassName() const override { return "CHP1100RackControl"; }

    // Copies the current plate, the number of plates, the loaded bed name and the plate control.
    CHP1100RackControl& operator=(const CHP1100RackControl& other);
    int operator==(const CHP1100RackControl& other) const;
    int operator!=(const CHP1100RackControl& other) const { return !(*this == other); }

    // --- Beds -----------------------------------------------------------------------------------------
    // Opens the bed named by "Current Bed": positions the bed record set on it (loaded on its own, see
    // CBedRecordSet::OpenLayout) and reads its number of plates. Callers that report why a bed did not
    // open use this; OpenCurrentBed and OpenBed answer 1 exactly when it opened.
    ri1100::tray::CurrentBedOpening TryOpenCurrentBed();
    // 0 when there is no current bed, when it no longer exists (the record set stays where it was rather
    // than on another bed), or when its rack file has no "Number Of Plates".
    int OpenCurrentBed() override;
    // As OpenCurrentBed; `name` receives the current bed's name.
    int OpenBed(std::string& name);
    int GetCurrentBed(std::string& name) override;
    // Records `name` as "Current Bed". Throws ri1100::UnsafeNameError for a name that cannot be a rack
    // file name; nothing is written then.
    int SetCurrentBed(std::string name) override;
    int OpenNextBed();
    int OpenPreviousBed();
    // Reads the plate list's total into the number of plates; 1.
    int OpenBedLayouts() override;
    int NumberOfRacks() override;
    int GetRack(int index) override;
    int BedLayoutGet(BedLayout& layout, int refresh);
    int BedLayoutSet(const BedLayout& layout, int save);

    // --- Plates ---------------------------------------------------------------------------------------
    // Opens plate n of the plate list; 0 when n is beyond the number of plates or the plate has no file.
    int GetAllPlates(int index) override;
    int FirstPlate() override;
    int NextPlate() override;  // wraps to plate 1
    int PrevPlate() override;  // wraps to the last plate
    void NewPlate() { ++numberOfPlates_; }
    void CancelNewPlate() { --numberOfPlates_; }
    // Opens plate n of the loaded bed (letter 64 + n) / the plate of that letter.
    int GetPlateInBed(int index);
    int GetPlateInBed(std::string letter);
    // Plate name at a column and row of the bed record set's bed; an empty name for an empty column.
    std::string GetPlateNameAt(int column, int row);
    // Deletes the plate control's plate: its entry in the plate list and its file. 0, and nothing
    // changed, when a bed layout uses the plate. Throws ri1100::UnsafeNameError for an unsafe name.
    int DeletePlate();
    // Rebuilds the plate list from the plate files present.
    void LoadAllPlates() override;
    // On a system without rack files: the nine built-in plates and the six built-in beds.
    void SetDefaults();
    // Completes the built-in tray on a fresh system or one whose setup was cut short, and returns what it
    // added, in the order added: the built-in plate files; the built-in beds (rack file, list entry or
    // both, see CBedRecordSet::CompleteBedDefaults); the plate list (built from the plate files when it
    // has no total yet, else the built-in plates whose file is there but not listed are appended); and
    // "Current Bed" (the first listed bed) when it is missing or empty. Files and entries that are there
    // are never rewritten. Once a setup has run to its end (a current bed is set and the plate list has
    // its total), a built-in plate or bed of which neither file nor entry is left counts as deleted by
    // the user and is not brought back; only pieces left half-written are completed. Empty when nothing
    // was missing. Each piece is written whole, so a run that is cut short is completed by the next one.
    // Only pieces that were written are returned; a piece whose file could not be written goes to
    // `notWritten` (the first form drops them), and a tray without "Current Bed" is then left without one,
    // so that the next run completes it as a setup cut short.
    std::vector<ri1100::tray::TrayAddition> CompleteDefaults();
    std::vector<ri1100::tray::TrayAddition> CompleteDefaults(std::vector<ri1100::tray::TrayAddition>& notWritten);

    // --- State ----------------------------------------------------------------------------------------
    int& NumberOfPlates() override { return numberOfPlates_; }
    int& CurrentPlate() override { return currentPlate_; }
    CBedRecordSet& GetBedRecordSet() { return bedRecordSet_; }
    CHP1100PlateControl& Plate() { return plate_; }
    std::string& GetLoadedBedName() { return loadedBedName_; }
    // The name given to the last successful SetCurrentBed of the process.
    static std::string& GetLastSetBedName();
    void SetBedName(std::string& name);

protected:
    void AddTwoWellPlates() { bedRecordSet_.TwoWellPlates(); }
    void AddTwoTrays() { bedRecordSet_.TwoTrays(); }
    void AddOneHundredVialsTray() { bedRecordSet_.OneHundredVialsTray(); }
    void AddTwoWellPlatesTemplate() { bedRecordSet_.TwoWellPlatesTemplate(); }
    void AddTwoTraysTemplate() { bedRecordSet_.TwoTraysTemplate(); }
    void AddOneHundredVialsTrayTemplate() { bedRecordSet_.OneHundredVialsTrayTemplate(); }

private:
    std::string loadedBedName_;
    CBedRecordSet bedRecordSet_;
    int numberOfPlates_ = 0;
    int currentPlate_ = 0;
    CHP1100PlateControl plate_;
};
