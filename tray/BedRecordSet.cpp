#include "tray/BedRecordSet.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "host/FileFind.h"
#include "host/Log.h"
#include "host/Profile.h"
#include "host/StringF.h"
#include "host/Text.h"
#include "tray/IniText.h"
#include "tray/LayoutListIndex.h"
#include "tray/TrayNames.h"

using ri1100::tray::IniSectionText;
using ri1100::tray::LayoutListIndex;

namespace {

constexpr const char* kTotal = "Total";
constexpr const char* kCurrentBed = "Current Bed";

bool IsEntryKey(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool IsTotalKey(const std::string& key) { return ri1100::EqualsIgnoreCase(key, kTotal); }

}  // namespace

CBedRecordSet::CBedRecordSet() = default;
CBedRecordSet::CBedRecordSet(const CBedRecordSet& other) = default;

std::size_t CBedRecordSet::ColumnIndex(int column) {
    if (column < 1 || column > 3) throw std::out_of_range(CStringF::Format("bed column %d is not 1, 2 or 3", column));
    return static_cast<std::size_t>(column - 1);
}

CBedRecordSet& CBedRecordSet::operator=(const CBedRecordSet& other) {
    if (this == &other) return *this;
    columns_ = other.columns_;
    rowsInColumns_ = other.rowsInColumns_;
    for (int i = 0; i < 3; ++i) {
        columnPlates_[i] = other.columnPlates_[i];
        xPositions_[i] = other.xPositions_[i];
        yPositions_[i] = other.yPositions_[i];
        orientations_[i] = other.orientations_[i];
    }
    templateTray_ = other.templateTray_;
    columnSpacing_ = other.columnSpacing_;
    return *this;
}

int CBedRecordSet::operator==(const CBedRecordSet& other) const {
    if (columns_ != other.columns_ || rowsInColumns_ != other.rowsInColumns_) return 0;
    for (int i = 0; i < 3; ++i) {
        if (columnPlates_[i] != other.columnPlates_[i]) return 0;
    }
    if (templateTray_ != other.templateTray_) return 0;
    for (int i = 0; i < 3; ++i) {
        if (xPositions_[i] != other.xPositions_[i] || yPositions_[i] != other.yPositions_[i]) return 0;
    }
    for (int i = 0; i < 3; ++i) {
        if (orientations_[i] != other.orientations_[i]) return 0;
    }
    return columnSpacing_ == other.columnSpacing_ ? 1 : 0;
}

// --- Lists ----------------------------------------------------------------------------------------------

std::string CBedRecordSet::ReturnString(int n, const std::string& list) {
    // One pass over the list whatever n is: a damaged file can hold lists of thousands of items.
    std::size_t start = 0;
    for (int i = 1; i <= n; ++i) {
        const std::size_t comma = list.find(',', start);
        // Without a comma the rest stays as it is: every further item is the same.
        if (comma == std::string::npos) return list.substr(start);
        if (i == n) return list.substr(start, comma - start);
        start = comma + 1;
    }
    return std::string();
}

int CBedRecordSet::ReturnPosition(int n, const std::string& list) { return ItemPosition(ReturnString(n, list)); }

int CBedRecordSet::ItemPosition(std::string_view item) {
    // As strtoll reads it in base 10 (blanks, a sign, the digits up to the first other byte), held to int.
    std::size_t i = 0;
    while (i < item.size() && std::isspace(static_cast<unsigned char>(item[i]))) ++i;
    bool negative = false;
    if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
    const std::size_t digits = i;
    long long value = 0;
    constexpr long long kBeyondInt = 1LL << 40;  // growing stops here, far outside int, far inside long long
    for (; i < item.size() && item[i] >= '0' && item[i] <= '9'; ++i) {
        if (value < kBeyondInt) value = value * 10 + (item[i] - '0');
    }
    if (i == digits) return 0;
    if (negative) value = -value;
    return static_cast<int>(
        std::clamp<long long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// --- Rack file exchange ---------------------------------------------------------------------------------

void CBedRecordSet::ClearBed() {
    columns_ = 0;
    rowsInColumns_.clear();
    for (int i = 0; i < 3; ++i) {
        columnPlates_[i] = ",,";
        xPositions_[i] = "0,,";
        yPositions_[i] = "0,,";
        orientations_[i] = ",,";
    }
    columnSpacing_ = "0,,";
}

void CBedRecordSet::DoIniFileExchange(int save) {
    using namespace ri1100::tray;
    if (!save) {
        ClearBed();
        const IniSectionText file = LoadRackParameters(layoutName_);
        file.ReadInt(kColumnsKey, columns_);
        file.ReadString(kRowsInColumnsKey, rowsInColumns_);
        for (int c = 1; c <= 3; ++c) file.ReadString(ColumnKey(c), columnPlates_[c - 1]);
        for (int c = 1; c <= 3; ++c) file.ReadString(XPositionsKey(c), xPositions_[c - 1]);
        for (int c = 1; c <= 3; ++c) file.ReadString(YPositionsKey(c), yPositions_[c - 1]);
        file.ReadString(kMachineTypeKey, machineType_);
        for (int c = 1; c <= 3; ++c) file.ReadString(OrientationKey(c), orientations_[c - 1]);
        file.ReadString(kTemplateTrayKey, templateTray_);
        file.ReadString(kColumnSpacingKey, columnSpacing_);
        for (int c = 1; c <= columns_ && c <= 3; ++c) file.ReadString(PlateLoginKey(c), plateLogins_[c - 1]);
        return;
    }
    SaveFields();
}

int CBedRecordSet::SaveFields() {
    using namespace ri1100::tray;
    ri1100::CheckSafeName(layoutName_, "bed");
    IniSectionText file = LoadRackParameters(layoutName_);
    file.WriteInt(kColumnsKey, columns_);
    file.WriteString(kRowsInColumnsKey, rowsInColumns_);
    for (int c = 1; c <= 3; ++c) file.WriteString(ColumnKey(c), columnPlates_[c - 1]);
    for (int c = 1; c <= 3; ++c) file.WriteString(XPositionsKey(c), xPositions_[c - 1]);
    for (int c = 1; c <= 3; ++c) file.WriteString(YPositionsKey(c), yPositions_[c - 1]);
    file.WriteString(kTemplateTrayKey, templateTray_);
    for (int c = 1; c <= 3; ++c) file.WriteString(OrientationKey(c), orientations_[c - 1]);
    // The derived keys are computed from the keys as they now stand in the file.
    CalculateAbsoluteIn(file);
    CalculateSpacingIn(file);
    for (int c = 1; c <= columns_ && c <= 3; ++c) file.WriteString(PlateLoginKey(c), plateLogins_[c - 1]);
    return SaveRackParameters(layoutName_, file);
}

// --- Navigation -----------------------------------------------------------------------------------------

int CBedRecordSet::GetTotalLayouts() const { return LayoutListIndex::Current()->Total(); }

void CBedRecordSet::MoveTo(int index) {
    const std::shared_ptr<const LayoutListIndex> list = LayoutListIndex::Current();
    const int total = list->Total();
    if (total < 1 || index < 1 || index > total) return;
    list->ReadEntry(index, layoutName_);
    DoIniFileExchange(0);
    currentIndex_ = index;
}

void CBedRecordSet::OpenLayout(int index) {
    const int total = GetTotalLayouts();
    if (total < 1 || index < 1 || index > total) return;
    machineType_ = kDefaultMachineType;
    templateTray_.clear();
    for (std::string& logins : plateLogins_) logins.clear();
    MoveTo(index);
}

void CBedRecordSet::MoveFirst() { MoveTo(1); }
void CBedRecordSet::MoveLast() { MoveTo(GetTotalLayouts()); }

void CBedRecordSet::MoveNext() {
    const int total = GetTotalLayouts();
    if (total < 1) return;
    const int next = currentIndex_ + 1;
    MoveTo(next > total ? 1 : next);
}

void CBedRecordSet::MovePrev() {
    const int total = GetTotalLayouts();
    if (total < 1) return;
    const int previous = currentIndex_ - 1;
    MoveTo(previous < 1 || previous > total ? total : previous);
}

int CBedRecordSet::IsBOF() const {
    const int total = GetTotalLayouts();
    return total < 1 || currentIndex_ == 1 ? 1 : 0;
}

int CBedRecordSet::IsEOF() const {
    const int total = GetTotalLayouts();
    return total < 1 || currentIndex_ == total ? 1 : 0;
}

std::vector<std::string> CBedRecordSet::LayoutNames() const { return LayoutListIndex::Current()->Names(); }

int CBedRecordSet::FindLayout(const std::string& name) const { return LayoutListIndex::Current()->Find(name); }

// --- Update, delete, rebuild ----------------------------------------------------------------------------

bool CBedRecordSet::Save(bool onlyWhenNew) {
    ri1100::CheckSafeName(layoutName_, "bed");
    const std::shared_ptr<const LayoutListIndex> list = LayoutListIndex::Current();
    const int total = std::max(list->Total(), 0);
    const bool listed = list->Find(layoutName_) != 0;
    if (listed && onlyWhenNew) return true;
    // The rack file first, then the entry, then the new total: an interruption (or a failed write of the
    // rack file) leaves at worst a file that is not listed yet (LoadAllBedLayouts finds it), never a
    // listed layout without its file.
    if (!SaveFields()) return false;
    if (listed) return true;
    return AppendEntry(total);
}

bool CBedRecordSet::AppendEntry(int total) {
    const std::string path = GetRackIniFilePath();
    // The entry before the total: cut short, the list keeps its old total and reads as before.
    const bool written =
        WriteIniFileFullPath(layoutListSection_, CStringF::Format("%d", total + 1), layoutName_, path) != 0 &&
        WriteIniFileFullPath(layoutListSection_, kTotal, total + 1, path) != 0;
    LayoutListIndex::Changed();
    if (!written) return false;
    currentIndex_ = total + 1;
    return true;
}

int CBedRecordSet::ListLayout() {
    ri1100::CheckSafeName(layoutName_, "bed");
    const std::shared_ptr<const LayoutListIndex> list = LayoutListIndex::Current();
    if (list->Find(layoutName_) != 0) return 0;
    return AppendEntry(std::max(list->Total(), 0)) ? 1 : 0;
}

void CBedRecordSet::Update() { Save(false); }
void CBedRecordSet::UpdateIfNotFound() { Save(true); }

void CBedRecordSet::Delete() {
    const std::shared_ptr<const LayoutListIndex> listed = LayoutListIndex::Current();
    if (listed->Total() < 1) return;
    ri1100::CheckSafeName(layoutName_, "bed");
    std::vector<std::string> names = listed->Names();
    // The entry removed is the one naming the layout whose file is deleted: the current one when it
    // does, else the first that does (a record set that was not moved has no current entry).
    int removed = currentIndex_;
    if (removed < 1 || removed > static_cast<int>(names.size()) ||
        names[static_cast<std::size_t>(removed - 1)] != layoutName_) {
        removed = listed->Find(layoutName_);
    }
    if (removed >= 1) {
        names.erase(names.begin() + (removed - 1));
        std::vector<std::pair<std::string, std::string>> keep;
        for (const auto& line : listed->Lines()) {
            if (!IsEntryKey(line.first) && !IsTotalKey(line.first)) keep.push_back(line);
        }
        const int written =
            ReplaceRackSection(layoutListSection_, ri1100::tray::ListSectionText(names, keep), GetRackIniFileName());
        LayoutListIndex::Changed();
        if (!written) {
            // Still listed: its file stays, so that no listed layout is left without one.
            ri1100::LogWarning("bed layout \"" + ri1100::EscapeBytes(layoutName_) +
                               "\" not deleted: the layout list in " + GetRackIniFilePath() + " could not be written");
            return;
        }
    }
    DeleteRackFile(layoutName_, ri1100::tray::kMachineType);
}

void CBedRecordSet::LoadAllBedLayouts() {
    std::string currentBed;
    LayoutListIndex::Current()->ReadCurrentBed(currentBed);

    std::vector<std::string> titles;
    CFileFindS finder;
    BOOL more = finder.FindFile(GetRackDirectory() + "*" + GetRackFileExtension(ri1100::tray::kMachineType), 0);
    while (more) {
        more = finder.FindNextFile();
        titles.push_back(finder.GetFileTitle());
    }
    finder.Close();

    bool currentFound = false;
    for (const std::string& title : titles) currentFound = currentFound || title == currentBed;
    if (!currentFound && !titles.empty()) currentBed = titles.front();

    // A current bed that was never set (and no rack file to take one from) stays unset: an empty
    // "Current Bed" line would read back as a current bed without a name.
    std::vector<std::pair<std::string, std::string>> keep;
    if (!currentBed.empty()) keep.emplace_back(kCurrentBed, currentBed);
    ReplaceRackSection(layoutListSection_, ri1100::tray::ListSectionText(titles, keep), GetRackIniFileName());
    LayoutListIndex::Changed();
}
