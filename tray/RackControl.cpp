/*
 * Keeps track of the current bed, the plate list and one loaded plate, and creates, completes or
 * trims the lists and files behind them. Bed names come from the in-memory layout list, plate
 * names from the plate INI file, and a bed's plates from its rack file. The plate count is shared
 * state with two meanings: opening the current bed stores that bed's count, while OpenBedLayouts,
 * LoadAllPlates and DeletePlate store the length of the plate list. Stepping through the plate
 * list is bounded by that count, so OpenBedLayouts has to run first if a bed was opened in
 * between.
 */
#include "tray/RackControl.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <memory>

#include "host/FileFind.h"
#include "host/InletContext.h"
#include "host/Log.h"
#include "host/Profile.h"
#include "tray/IniText.h"
#include "tray/LayoutListIndex.h"
#include "tray/TrayNames.h"

using namespace ri1100::tray;

namespace {

std::string RackIni() { return GetRackIniFilePath(); }
std::string PlateIni() { return GetPlateIniFilePath(); }

// The items of a list of names; a "," that ends the list does not start another item.
std::vector<std::string> NameItems(const std::string& list) {
    std::vector<std::string> items;
    if (list.empty()) return items;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        // Only the last item has no comma after it. "A,,B," gives "A", an empty name and "B": an
        // empty item inside the list keeps its place, so later rows do not shift.
        if (comma == std::string::npos) {
            if (start < list.size()) items.push_back(list.substr(start));
            break;
        }
        items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// The separator depends on the text built so far, so the first name gets only its opening quote.
// An empty list gives an empty text.
std::string QuotedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "\"" : ", \"") + ri1100::EscapeBytes(name) + "\"";
    return text;
}

}  // namespace

namespace ri1100::tray {

// Names are escaped before they enter the message, here and in QuotedNames. An opened bed has an
// empty message, so callers can use the text only after a failure.
std::string CurrentBedOpening::Message() const {
    const std::string bed = "\"" + EscapeBytes(bedName) + "\"";
    switch (outcome) {
    case Outcome::Opened:
        return std::string();
    case Outcome::NoPlateCount:
        return "the rack file of the current bed " + bed + " has no \"Number Of Plates\"";
    case Outcome::NotSet:
        return "no current bed is set";
    case Outcome::Gone:
        return "the current bed " + bed + " no longer exists; " +
               (existingBeds.empty() ? std::string("no bed exists")
                                     : "the beds that exist are " + QuotedNames(existingBeds));
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return std::string();
}

std::string TrayAddition::Message() const {
    const std::string quoted = "\"" + EscapeBytes(name) + "\"";
    switch (kind) {
    case Kind::PlateFile:
        return "the plate definition " + quoted;
    case Kind::PlateListEntry:
        return quoted + " to the plate list";
    case Kind::Bed:
        return "the bed layout " + quoted;
    case Kind::RackFile:
        return "the rack file of the bed layout " + quoted;
    case Kind::BedListEntry:
        return quoted + " to the bed layout list";
    case Kind::CurrentBed:
        return quoted + " as the current bed";
    }
    return std::string();
}

}  // namespace ri1100::tray

CHP1100RackControl::CHP1100RackControl() = default;
CHP1100RackControl::CHP1100RackControl(int flags) : CGenericRackControl(flags) {}

// The bed record set is not copied, so it stays on its own layout; the comparison below looks at
// the same four members and leaves it out as well.
CHP1100RackControl& CHP1100RackControl::operator=(const CHP1100RackControl& other) {
    if (this == &other) return *this;
    currentPlate_ = other.currentPlate_;
    numberOfPlates_ = other.numberOfPlates_;
    loadedBedName_ = other.loadedBedName_;
    plate_ = other.plate_;
    return *this;
}

int CHP1100RackControl::operator==(const CHP1100RackControl& other) const {
    return currentPlate_ == other.currentPlate_ && numberOfPlates_ == other.numberOfPlates_ &&
                   loadedBedName_ == other.loadedBedName_ && plate_ == other.plate_
               ? 1
               : 0;
}

// One string for the whole process, shared by all rack controls and created on first use.
// SetCurrentBed changes it only after the name has been written.
std::string& CHP1100RackControl::GetLastSetBedName() {
    static std::string lastSetBedName;
    return lastSetBedName;
}

// Points both the control and the record set at the bed by name only; neither the layout nor the
// plate count is read here.
void CHP1100RackControl::SetBedName(std::string& name) {
    loadedBedName_ = name;
    bedRecordSet_.LayoutName() = name;
}

// --- Beds -----------------------------------------------------------------------------------------------

int CHP1100RackControl::GetCurrentBed(std::string& name) {
    // Without a "Current Bed" key both the caller's name and the loaded bed name stay as they
    // were. A key with an empty value still counts as found, so callers that need a real bed must
    // test for an empty name.
    if (!LayoutListIndex::Current()->ReadCurrentBed(name)) return 0;
    loadedBedName_ = name;
    return 1;
}

int CHP1100RackControl::SetCurrentBed(std::string name) {
    ri1100::CheckSafeName(name, "bed");
    // Written before anything in memory changes, so a failed write leaves the control on its old
    // bed.
    if (!WriteIniFileFullPath(kLayoutListSection, kCurrentBedKey, name, RackIni())) return 0;
    // Must follow the write: the stamp tells other processes to read the list again, and they have
    // to find the new name when they do.
    LayoutListIndex::Changed();
    loadedBedName_ = name;
    GetLastSetBedName() = name;
    SetVialRange();
    return 1;
}

ri1100::tray::CurrentBedOpening CHP1100RackControl::TryOpenCurrentBed() {
    using Outcome = CurrentBedOpening::Outcome;
    CurrentBedOpening opening;
    // The same list object serves the whole call, so the name, its index and the remaining beds
    // belong to one state of the file even if another process changes it meanwhile.
    const std::shared_ptr<const LayoutListIndex> list = LayoutListIndex::Current();
    if (!list->ReadCurrentBed(opening.bedName)) return opening;
    loadedBedName_ = opening.bedName;
    if (opening.bedName.empty()) return opening;
    const int index = list->Find(opening.bedName);
    // A bed needs both a list entry and a rack file. If the current bed is "B", the list holds "A"
    // and "C", and only "A" has a rack file, the outcome is Gone and "A" is the one bed offered.
    if (index == 0 || !HasRackFile(opening.bedName)) {
        opening.outcome = Outcome::Gone;
        for (const std::string& name : list->Names()) {
            if (HasRackFile(name)) opening.existingBeds.push_back(name);
        }
        return opening;
    }
    bedRecordSet_.OpenLayout(index);
    // Read into a local, so that a rack file without the count leaves the previous number of
    // plates in place. The record set has already moved to the bed by then.
    int plates = 0;
    if (!ReadRackFile(kParameters, kNumberOfPlatesKey, plates, loadedBedName_, kMachineType)) {
        opening.outcome = Outcome::NoPlateCount;
        return opening;
    }
    numberOfPlates_ = plates;
    opening.outcome = Outcome::Opened;
    return opening;
}

int CHP1100RackControl::OpenCurrentBed() { return TryOpenCurrentBed() ? 1 : 0; }

int CHP1100RackControl::OpenBed(std::string& name) {
    const CurrentBedOpening opening = TryOpenCurrentBed();
    // The name is handed over for a failed opening too, so the caller can say which bed is gone;
    // only when no bed is set does it keep its own text.
    if (opening.outcome != CurrentBedOpening::Outcome::NotSet) name = opening.bedName;
    return opening ? 1 : 0;
}

// Moves within the record set and takes the name from there. "Current Bed" in the file is not
// changed, and the plate count becomes that of the plate list, not of the bed reached.
int CHP1100RackControl::OpenNextBed() {
    bedRecordSet_.MoveNext();
    loadedBedName_ = bedRecordSet_.LayoutName();
    OpenBedLayouts();
    return 1;
}

int CHP1100RackControl::OpenPreviousBed() {
    bedRecordSet_.MovePrev();
    loadedBedName_ = bedRecordSet_.LayoutName();
    OpenBedLayouts();
    return 1;
}

int CHP1100RackControl::OpenBedLayouts() {
    // The number of beds is not needed here: only the plate list is read.
    int plates = 0;
    ReadIniFileFullPath(kPlateListSection, kTotalKey, plates, PlateIni());
    // A negative total in the file would otherwise upset the index checks of the plate methods.
    numberOfPlates_ = std::max(plates, 0);
    return 1;
}

int CHP1100RackControl::NumberOfRacks() { return LayoutListIndex::Current()->Total(); }

int CHP1100RackControl::GetRack(int index) {
    std::string name;
    if (!LayoutListIndex::Current()->ReadEntry(index, name)) return 0;
    return GetCurrentBed(name);
}

int CHP1100RackControl::BedLayoutGet(BedLayout& layout, int refresh) {
    const int result = bedRecordSet_.BedLayoutGet(layout, refresh);
    bedRecordSet_.Update();
    return result;
}

int CHP1100RackControl::BedLayoutSet(const BedLayout& layout, int save) {
    // The fields follow the layout, so that a save writes the layout that was set.
    const int result = bedRecordSet_.BedLayoutSet(layout, 1);
    if (save) bedRecordSet_.DoIniFileExchange(1);
    return result;
}

// --- Plates ---------------------------------------------------------------------------------------------

int CHP1100RackControl::GetAllPlates(int index) {
    if (index > numberOfPlates_) return 0;
    std::string name;
    ReadIniFileFullPath(kPlateListSection, EntryKey(index), name, PlateIni());
    if (!plate_.OpenPlate(name)) return 0;
    currentPlate_ = index;
    return 1;
}

int CHP1100RackControl::FirstPlate() { return GetAllPlates(1); }

// Wraps at the end: with three plates, 3 is followed by 1, and PrevPlate goes from 1 to 3. If the
// plate cannot be opened the index stays, so calling again tries the same entry.
int CHP1100RackControl::NextPlate() {
    const int next = currentPlate_ + 1;
    return GetAllPlates(next > numberOfPlates_ ? 1 : next);
}

int CHP1100RackControl::PrevPlate() {
    const int previous = currentPlate_ - 1;
    return GetAllPlates(previous < 1 ? numberOfPlates_ : previous);
}

int CHP1100RackControl::GetPlateInBed(int index) {
    if (index > numberOfPlates_) return 0;
    return GetPlateInBed(std::string(1, PlateLetter(index)));
}

// Loads a plate of the loaded bed by its letter and leaves the current index of the plate list
// alone. The top left vial is read only to see that the key exists; without it the result is 0
// although the plate is already loaded.
int CHP1100RackControl::GetPlateInBed(std::string letter) {
    std::string name;
    if (!ReadRackFile(kParameters, "Plate " + letter, name, loadedBedName_, kMachineType)) return 0;
    if (!plate_.OpenPlate(name)) return 0;
    std::string topLeft;
    if (!ReadRackFile(kParameters, "Plate " + letter + " Top Left Vial", topLeft, loadedBedName_, kMachineType)) {
        return 0;
    }
    return 1;
}

std::string CHP1100RackControl::GetPlateNameAt(int column, int row) {
    std::string list;
    ReadRackFile(kParameters, ColumnKey(column), list, bedRecordSet_.LayoutName(), kMachineType);
    const std::vector<std::string> items = NameItems(list);
    // The row is checked here because a row of 0 would turn into a huge index in the cast below.
    // For the list "A,B", row 1 gives "A" and row 2 or any higher row gives "B".
    if (items.empty() || row < 1) return {};
    // Past the end of the list its last name is taken again.
    return items[static_cast<std::size_t>(std::min<int>(row, static_cast<int>(items.size())) - 1)];
}

int CHP1100RackControl::DeletePlate() {
    const std::string name = plate_.PlateName();
    ri1100::CheckSafeName(name, "plate");
    // A plate that a bed layout uses is kept, and nothing has been changed at this point.
    if (bedRecordSet_.IsPlateInAnyBedLayout(name)) return 0;

    // The list is read as it stands in the file: the number of plates may hold the current bed's count.
    int total = 0;
    ReadIniFileFullPath(kPlateListSection, kTotalKey, total, PlateIni());
    std::vector<std::string> names = ListEntries(IniSectionText::Load(PlateIni(), kPlateListSection), total);
    // The entry removed is the one naming the plate whose file is deleted.
    int removed = currentPlate_;
    // With entries "A", "B", "C", the plate "C" loaded and the current index at 2, the name at 2
    // is "B", so the search finds "C" and entry 3 is removed. A plate missing from the list gives
    // 0: the list stays as it is and only the file is deleted.
    if (removed < 1 || removed > static_cast<int>(names.size()) ||
        names[static_cast<std::size_t>(removed - 1)] != name) {
        const auto found = std::find(names.begin(), names.end(), name);
        removed = found == names.end() ? 0 : static_cast<int>(found - names.begin()) + 1;
    }
    if (removed >= 1) {
        names.erase(names.begin() + (removed - 1));
        ReplacePlateSection(kPlateListSection, ListSectionText(names), GetPlateIniFileName());
    }
    numberOfPlates_ = static_cast<int>(names.size());
    DeletePlateFile(name);
    return 1;
}

void CHP1100RackControl::LoadAllPlates() {
    std::vector<std::string> titles;
    CFileFindS finder;
    BOOL more = finder.FindFile(GetPlateDirectory() + "*" + GetPlateFileExtension(), 0);
    while (more) {
        // As with MFC's CFileFind, the step to a file comes before its title is read, and the
        // result tells whether another follows; the last file is therefore still added before the
        // loop ends.
        more = finder.FindNextFile();
        titles.push_back(finder.GetFileTitle());
    }
    finder.Close();
    // The section is replaced whole, so entries whose plate file has gone disappear and the
    // numbering runs from 1 without gaps.
    ReplacePlateSection(kPlateListSection, ListSectionText(titles), GetPlateIniFileName());
    numberOfPlates_ = static_cast<int>(titles.size());
}

void CHP1100RackControl::SetDefaults() {
    OpenBedLayouts();
    // The global function, not the member of the same name. On a tray that already has racks only
    // the plate count has been refreshed.
    if (::NumberOfRacks(kMachineType) != 0) return;
    // The plate files are written before the beds are added, because bed spacing is measured from
    // the plate definitions.
    plate_.Agilent96WellPlate();
    plate_.Agilent384WellPlate();
    plate_.Agilent96DeepWellPlate();
    plate_.Agilent96CappedWellPlate();
    plate_.Agilent54VialsPlate();
    plate_.Agilent10VialsPlate();
    plate_.Agilent40VialsPlate();
    plate_.Agilent15VialsPlate();
    plate_.Agilent100VialsPlate();
    AddTwoWellPlates();
    AddTwoTrays();
    AddOneHundredVialsTray();
    AddTwoWellPlatesTemplate();
    AddTwoTraysTemplate();
    AddOneHundredVialsTrayTemplate();
}

std::vector<TrayAddition> CHP1100RackControl::CompleteDefaults() {
    std::vector<TrayAddition> notWritten;
    return CompleteDefaults(notWritten);
}

// Puts back missing built-in pieces and reports what was added and what failed. On a tray not
// fully set up, each missing piece is restored; on one that was, a piece still partly present is
// completed and one wholly gone is left out.
std::vector<TrayAddition> CHP1100RackControl::CompleteDefaults(std::vector<TrayAddition>& notWritten) {
    using Kind = TrayAddition::Kind;
    std::vector<TrayAddition> added;
    // The caller's vector may already hold failures, so only its growth during this run counts at
    // the end.
    const std::size_t failedBefore = notWritten.size();

    // A setup that ran to its end set the current bed after writing the plate list. On such a tray a
    // built-in plate or bed of which nothing is left was deleted by its user and stays deleted.
    std::string current;
    const bool currentSet = GetCurrentBed(current) && !current.empty();
    int total = 0;
    const bool plateListWritten = ReadIniFileFullPath(kPlateListSection, kTotalKey, total, PlateIni()) != 0;
    const bool setUp = currentSet && plateListWritten;
    const std::vector<std::string> listedPlates =
        plateListWritten ? ListEntries(IniSectionText::Load(PlateIni(), kPlateListSection), std::max(total, 0))
                         : std::vector<std::string>();
    const auto isListed = [&](const std::string& name) {
        return std::find(listedPlates.begin(), listedPlates.end(), name) != listedPlates.end();
    };

    // The plates first: the beds' spacing is measured from their definitions.
    static constexpr const char* kBuiltinPlates[] = {
        "Agilent 96 Well Plate",
        "Agilent 384 Well Plate",
        "Agilent 96 Deep Well Plate",
        "Agilent 96 Capped Well Plate",
        "54 Vials Plate",
        "10 Vials Plate",
        "40 Vials Plate",
        "15 Vials Plate",
        "100 Vials Plate",
    };
    for (const char* name : kBuiltinPlates) {
        // On a tray that was set up, "15 Vials Plate" without a file is written again if the plate
        // list still names it, and skipped if the list does not.
        if (HasPlateFile(name) || (setUp && !isListed(name))) continue;
        const CHP1100PlateControl::Definition* definition = CHP1100PlateControl::FindDefinition(name);
        assert(definition != nullptr && "every built-in plate name has its definition");
        // A fresh control for each definition leaves the plate loaded in this rack control
        // untouched and carries no values from one built-in to the next.
        CHP1100PlateControl plate;
        (plate.Define(*definition) ? added : notWritten).push_back({Kind::PlateFile, name});
    }

    CBedRecordSet beds;
    beds.CompleteBedDefaults(added, setUp, notWritten);

    if (!plateListWritten) {
        LoadAllPlates();
        // Read back from the file, so that the report names the entries the list really holds.
        for (const std::string& name :
             ListEntries(IniSectionText::Load(PlateIni(), kPlateListSection), numberOfPlates_))
            added.push_back({Kind::PlateListEntry, name});
    } else {
        total = std::max(total, 0);
        std::vector<std::string> names(std::begin(kBuiltinPlates), std::end(kBuiltinPlates));
        std::sort(names.begin(), names.end());  // the order the plate list is built in
        for (const std::string& name : names) {
            // A plate whose file could not be written above gets no entry, so the list does not
            // gain a name that cannot be opened.
            if (!HasPlateFile(name) || isListed(name)) continue;
            // The entry before the total: cut short, the list keeps its old total and reads as before.
            if (!WriteIniFileFullPath(kPlateListSection, EntryKey(total + 1), name, PlateIni()) ||
                !WriteIniFileFullPath(kPlateListSection, kTotalKey, total + 1, PlateIni())) {
                notWritten.push_back({Kind::PlateListEntry, name});
                continue;
            }
            // Advances only after both writes. With a total of 9 the new name goes to entry 10; if
            // either write fails the total stays 9, and the next name uses entry 10 again.
            ++total;
            added.push_back({Kind::PlateListEntry, name});
        }
    }

    // A setup with a piece that could not be written has not run to its end: without "Current Bed" the
    // next run puts back every missing piece rather than taking it for deleted by the user.
    if (!currentSet && notWritten.size() == failedBefore) {
        // Fetched only now, since the beds may have been added to the list above. The local
        // pointer also keeps this list alive while SetCurrentBed marks it as changed, so its first
        // name can still be read for the report.
        const std::shared_ptr<const LayoutListIndex> list = LayoutListIndex::Current();
        if (!list->Names().empty())
            (SetCurrentBed(list->Names().front()) ? added : notWritten)
                .push_back({Kind::CurrentBed, list->Names().front()});
    }
    return added;
}
