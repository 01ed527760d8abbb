/*
 * Keeps bed layouts in the registry: each layout is a key below a root, with numbered subkeys for
 * its columns and, below those, for its rows. Reading starts at the list key, which gives the
 * layout names in order, and then goes down from layout to column to position; writing takes the
 * same path. Old trees are deleted before new ones are written, so a layout that shrank leaves no
 * columns or rows behind. A layout also remembers the name it was read under, which lets a renamed
 * one remove its former key. Column and row keys count from 0, list entries from 1.
 */
#include "tray/BedLayout.h"

#include <cstring>
#include <set>
#include <vector>

#include "host/StringF.h"
#include "host/Text.h"

namespace {

constexpr const char* kColumns = "Columns";
constexpr const char* kColumn = "Column";
constexpr const char* kRows = "Rows";
constexpr const char* kRow = "Row";

constexpr REGSAM kListAccess = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;

// An open key, closed when it goes out of scope.
class Key {
public:
    Key() = default;
    // Two copies would close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    // Use an object for one key only: a second Open or Create would replace the handle without
    // closing the first.
    bool Open(HKEY parent, const std::string& sub, REGSAM access) {
        return RegOpenKeyEx(parent, sub.c_str(), 0, access, &key_) == ERROR_SUCCESS;
    }
    // Opens the key if it already exists, with its content intact; callers who want an empty one
    // delete it first.
    bool Create(HKEY parent, const std::string& sub, REGSAM access) {
        return RegCreateKeyEx(parent, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_,
                              nullptr) == ERROR_SUCCESS;
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

bool SetDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
}

bool SetString(HKEY key, const char* name, const std::string& value) {
    // The stored size counts the terminating zero byte.
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

// A four-byte number; false (and `value` untouched) when the value is missing or of another kind.
bool QueryDword(HKEY key, const char* name, DWORD& value) {
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS) {
        return false;
    }
    if (type != REG_DWORD || size != sizeof data) return false;
    value = data;
    return true;
}

// Negative numbers survive the unsigned storage: -5 is written as 0xFFFFFFFB and read back as -5.
bool QueryLong(HKEY key, const char* name, LONG& value) {
    DWORD data = 0;
    if (!QueryDword(key, name, data)) return false;
    value = static_cast<LONG>(data);
    return true;
}

// A string value read into a buffer one byte larger than its size; the text runs to the first zero.
bool QueryString(HKEY key, const char* name, std::size_t bufferSize, std::string& value) {
    // The registry may hold a string without a terminating zero. The extra byte is not offered to
    // the query and stays zero, so the text always has an end.
    std::vector<char> buffer(bufferSize + 1, '\0');
    DWORD size = static_cast<DWORD>(bufferSize);
    DWORD type = REG_NONE;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS) {
        return false;
    }
    if (type != REG_SZ) return false;
    value.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return true;
}

// A layout name becomes a key directly below the root. Refused: an empty name (the root itself), a
// name with a backslash (a key somewhere else in the tree) and the list key's own name.
bool IsLayoutKeyName(const std::string& name) {
    if (name.empty() || name.find('\\') != std::string::npos) return false;
    // Registry key names ignore case, so the list key must be recognised in any spelling.
    return !ri1100::EqualsIgnoreCase(name, BedLayoutDB::RKNBedLayoutsList);
}

// Deletes parent\name and everything below it, children first (last subkey first). 1 on success.
int DeleteKeyTree(HKEY parent, const std::string& name) {
    {
        Key key;
        if (!key.Open(parent, name, kListAccess)) return 0;
        DWORD subKeys = 0;
        DWORD longest = 0;
        if (RegQueryInfoKey(key.get(), nullptr, nullptr, nullptr, &subKeys, &longest, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            return 0;
        }
        // Counting down keeps the indexes of the remaining subkeys valid while children disappear.
        // With three subkeys the order is 2, 1, 0, and with none the body is not entered.
        for (DWORD i = subKeys; i-- > 0;) {
            std::vector<char> child(longest + 1, '\0');
            // The longest name is reported without its terminating zero, so the buffer has room
            // for one more.
            DWORD size = longest + 1;
            if (RegEnumKeyEx(key.get(), i, child.data(), &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                continue;
            }
            DeleteKeyTree(key.get(), std::string(child.data(), size));
        }
    }
    // The block above has closed the key by now. Deleting a key that is still open only marks it,
    // and creating the same name again would then fail. A child that could not be removed shows up
    // here, since RegDeleteKey refuses a key with subkeys.
    return RegDeleteKey(parent, name.c_str()) == ERROR_SUCCESS ? 1 : 0;
}

// The names of the list key, entries 1 .. Total. Nothing when the list key is missing.
bool ReadLayoutList(HKEY root, std::vector<std::string>& names) {
    Key list;
    if (!list.Open(root, BedLayoutDB::RKNBedLayoutsList, kListAccess)) return false;
    DWORD total = 0;
    // Without a Total the count stays 0: the list then reads as empty, not as missing.
    QueryDword(list.get(), BedLayoutDB::RVNTotal, total);
    DWORD values = 0;
    DWORD longestValue = 0;
    RegQueryInfoKey(list.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, &longestValue,
                    nullptr, nullptr);
    // A Total beyond the values the key holds names nothing more; it must not size the database.
    if (total > values) total = values;
    // An entry that cannot be read keeps an empty name in its place, so the others keep their
    // order. With Total 3 and no entry 2, the second name is empty.
    names.assign(total, std::string());
    for (DWORD i = 1; i <= total; ++i) {
        QueryString(list.get(), CStringF::Format("%d", static_cast<int>(i)).c_str(), longestValue, names[i - 1]);
    }
    return true;
}

}  // namespace

// --- BedPosDesc -----------------------------------------------------------------------------------------

BedPosDesc::BedPosDesc(const std::string& plateType, long orientation, int plateLogin, long topLeftX, long topLeftY,
                       long topLeftZ) {
    (*this)(plateType, orientation, plateLogin, topLeftX, topLeftY, topLeftZ);
}

// Sets all six fields at once and returns the object. The constructor and the loading of a column
// from the lists both go through here.
BedPosDesc& BedPosDesc::operator()(const std::string& plateType, long orientation, int plateLogin, long topLeftX,
                                   long topLeftY, long topLeftZ) {
    plateType_ = plateType;
    Orientation(orientation);
    PlateLogin(plateLogin);
    TopLeftX(topLeftX);
    TopLeftY(topLeftY);
    TopLeftZ(topLeftZ);
    return *this;
}

int BedPosDesc::operator==(const BedPosDesc& other) const {
    return plateType_ == other.plateType_ && orientation_ == other.orientation_ && plateLogin_ == other.plateLogin_ &&
           topLeftX_ == other.topLeftX_ && topLeftY_ == other.topLeftY_ && topLeftZ_ == other.topLeftZ_;
}

// The setters return the value as stored. It is narrowed to LONG, the 32 bits that the registry
// value holds, because long is wider on some platforms.
long BedPosDesc::Orientation(long value) { return orientation_ = static_cast<LONG>(value); }
long BedPosDesc::TopLeftX(long value) { return topLeftX_ = static_cast<LONG>(value); }
long BedPosDesc::TopLeftY(long value) { return topLeftY_ = static_cast<LONG>(value); }
long BedPosDesc::TopLeftZ(long value) { return topLeftZ_ = static_cast<LONG>(value); }
int BedPosDesc::PlateLogin(int value) { return plateLogin_ = value; }

int BedPosDesc::Write(HKEY key) const {
    bool ok = SetString(key, RVNPlateType, plateType_);
    // The call stands before "&& ok" so that the remaining values are still written after one has
    // failed.
    ok = SetDword(key, RVNOrientation, static_cast<DWORD>(orientation_)) && ok;
    ok = SetDword(key, RVNPlateLogin, static_cast<DWORD>(plateLogin_)) && ok;
    ok = SetDword(key, RVNTopLeftX, static_cast<DWORD>(topLeftX_)) && ok;
    ok = SetDword(key, RVNTopLeftY, static_cast<DWORD>(topLeftY_)) && ok;
    ok = SetDword(key, RVNTopLeftZ, static_cast<DWORD>(topLeftZ_)) && ok;
    return ok ? 1 : 0;
}

int BedPosDesc::Read(HKEY key) {
    DWORD size = 0;
    // The first query asks only for the size, which then sets the buffer for the text. Here and
    // below, a value that is missing or of another type leaves the field as it was, and the result
    // is still 1.
    if (RegQueryValueEx(key, RVNPlateType, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        QueryString(key, RVNPlateType, size, plateType_);
    }
    QueryLong(key, RVNOrientation, orientation_);
    QueryLong(key, RVNPlateLogin, plateLogin_);
    QueryLong(key, RVNTopLeftX, topLeftX_);
    QueryLong(key, RVNTopLeftY, topLeftY_);
    QueryLong(key, RVNTopLeftZ, topLeftZ_);
    return 1;
}

// --- BedColumn ------------------------------------------------------------------------------------------

int BedColumn::operator==(const BedColumn& other) const {
    if (GetSize() != other.GetSize()) return 0;
    for (int i = 0; i < GetSize(); ++i) {
        if ((*this)[i] != other[i]) return 0;
    }
    return 1;
}

// Removes positions without a plate type, from the end so that RemoveAt does not shift entries
// still to be visited. The size returned tells BedLayout::Tidy whether the column is now empty.
int BedColumn::Tidy() {
    for (int i = GetSize() - 1; i >= 0; --i) {
        if ((*this)[i].PlateType().empty()) RemoveAt(i);
    }
    return GetSize();
}

// Two positions give Rows = 2 with the keys Row0 and Row1. The first failure ends the call with 0,
// and what was written until then stays.
int BedColumn::Write(HKEY columnKey) const {
    if (!SetDword(columnKey, kRows, static_cast<DWORD>(GetSize()))) return 0;
    for (int r = 0; r < GetSize(); ++r) {
        Key row;
        if (!row.Create(columnKey, CStringF::Format("%s%d", kRow, r), KEY_WRITE)) return 0;
        if (!(*this)[r].Write(row.get())) return 0;
    }
    return 1;
}

int BedColumn::Read(HKEY columnKey) {
    DWORD rows = 0;
    if (!QueryDword(columnKey, kRows, rows)) {
        RemoveAll();
        return 0;
    }
    // A row count beyond the subkeys present cannot be read anyway; it must not size the column.
    DWORD subKeys = 0;
    RegQueryInfoKey(columnKey, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr);
    // With Rows = 1000 and three subkeys the size becomes 4: Row0 to Row2 are read, Row3 cannot be
    // opened, and the call ends with 0 while the rows read so far remain.
    SetSize(static_cast<int>(std::min(rows, subKeys + 1)));
    for (int r = 0; r < static_cast<int>(rows); ++r) {
        Key row;
        if (r >= GetSize() || !row.Open(columnKey, CStringF::Format("%s%d", kRow, r), KEY_READ)) return 0;
        (*this)[r].Read(row.get());
    }
    return 1;
}

// --- BedLayout ------------------------------------------------------------------------------------------

BedLayout& BedLayout::operator=(const BedLayout& other) {
    if (this == &other) return *this;
    SetSize(other.GetSize());
    for (int c = 0; c < other.GetSize(); ++c) (*this)[c] = other[c];
    // storedName_ is not copied. The target still knows the key it was read from, so a later Write
    // removes that key even though the layout now has another name.
    name_ = other.name_;
    templateTray_ = other.templateTray_;
    return *this;
}

// Neither the template tray nor the stored name takes part, so two layouts that differ only there
// are equal.
int BedLayout::operator==(const BedLayout& other) const {
    if (GetSize() != other.GetSize() || name_ != other.name_) return 0;
    for (int c = 0; c < GetSize(); ++c) {
        if ((*this)[c] != other[c]) return 0;
    }
    return 1;
}

// Tidies each column first and drops those left without positions, going backwards for the same
// reason as BedColumn::Tidy.
int BedLayout::Tidy() {
    for (int c = GetSize() - 1; c >= 0; --c) {
        if ((*this)[c].Tidy() == 0) RemoveAt(c);
    }
    return GetSize();
}

int BedLayout::Read(HKEY root, const std::string& name) {
    // The name is set again only when all columns were read, so a layout that failed halfway has
    // no name and BedLayoutDB::Tidy removes it.
    name_.clear();
    if (!IsLayoutKeyName(name)) return 0;
    Key layout;
    if (!layout.Open(root, name, KEY_READ)) return 0;
    DWORD columns = 0;
    if (!QueryDword(layout.get(), kColumns, columns)) {
        RemoveAll();
        return 0;
    }
    DWORD subKeys = 0;
    RegQueryInfoKey(layout.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr);
    SetSize(static_cast<int>(std::min(columns, subKeys + 1)));
    for (int c = 0; c < static_cast<int>(columns); ++c) {
        Key column;
        if (c >= GetSize() || !column.Open(layout.get(), CStringF::Format("%s%d", kColumn, c), KEY_READ)) return 0;
        if (!(*this)[c].Read(column.get())) return 0;
    }
    name_ = name;
    storedName_ = name;
    return 1;
}

int BedLayout::Write(HKEY root) const {
    if (!IsLayoutKeyName(name_)) return 0;
    // A layout whose name changed since it was read leaves no key under the old name.
    const std::string& previous = storedName_.empty() ? name_ : storedName_;
    // This also runs when the name is unchanged, to clear out columns and rows the layout no
    // longer has. The result is ignored, because a new layout has no key to delete.
    if (IsLayoutKeyName(previous)) DeleteKeyTree(root, previous);
    return WriteKeys(root);
}

// Deletes nothing itself: the old tree must be gone before the call, which both Write methods see
// to.
int BedLayout::WriteKeys(HKEY root) const {
    Key layout;
    if (!layout.Create(root, name_, KEY_ALL_ACCESS)) return 0;
    if (!SetDword(layout.get(), kColumns, static_cast<DWORD>(GetSize()))) return 0;
    for (int c = 0; c < GetSize(); ++c) {
        Key column;
        if (!column.Create(layout.get(), CStringF::Format("%s%d", kColumn, c), KEY_WRITE)) return 0;
        if (!(*this)[c].Write(column.get())) return 0;
    }
    return 1;
}

// --- BedLayoutDB ----------------------------------------------------------------------------------------

BedLayoutDB::BedLayoutDB(const BedLayoutDB& other) : ri1100::ObjectArray<BedLayout>() { *this = other; }

// The result of Read is dropped here; a missing list key leaves the database empty.
BedLayoutDB::BedLayoutDB(HKEY root) { Read(root); }

BedLayoutDB& BedLayoutDB::operator=(const BedLayoutDB& other) {
    if (this == &other) return *this;
    SetSize(other.GetSize());
    for (int i = 0; i < other.GetSize(); ++i) (*this)[i] = other[i];
    return *this;
}

int BedLayoutDB::operator==(const BedLayoutDB& other) const {
    if (GetSize() != other.GetSize()) return 0;
    for (int i = 0; i < GetSize(); ++i) {
        if ((*this)[i] != other[i]) return 0;
    }
    return 1;
}

int BedLayoutDB::Read(HKEY root) {
    std::vector<std::string> names;
    if (!ReadLayoutList(root, names)) return 0;
    SetSize(static_cast<int>(names.size()));
    for (int i = 0; i < GetSize(); ++i) {
        BedLayout& layout = (*this)[i];
        layout.SetName(names[static_cast<std::size_t>(i)]);
        // A layout that cannot be read does not fail the whole call. It keeps its place in the
        // array, without a name.
        layout.Read(root, names[static_cast<std::size_t>(i)]);
    }
    return 1;
}

// Deletes the layouts named in the list and leaves the list key itself. The result is the number
// of names listed, not of keys deleted.
int BedLayoutDB::DeleteAllSavedLayouts(HKEY root) {
    std::vector<std::string> names;
    if (!ReadLayoutList(root, names)) return 0;
    for (const std::string& name : names) {
        if (IsLayoutKeyName(name)) DeleteKeyTree(root, name);
    }
    return static_cast<int>(names.size());
}

int BedLayoutDB::Write(HKEY root) {
    // All names are checked before the first deletion, so a refused database leaves the registry
    // as it was. Upper case is compared because "Tray" and "TRAY" would be the same key.
    std::set<std::string> keys;
    for (const BedLayout& layout : *this) {
        if (!IsLayoutKeyName(layout.Name())) return 0;
        if (!keys.insert(ri1100::ToUpperAscii(layout.Name())).second) return 0;
    }
    // Everything that goes away is deleted before anything is written, so that a layout renamed to the
    // name another layout had is not deleted again after it was written.
    const bool written = ri1100::Settings().Transaction([&] {
        DeleteAllSavedLayouts(root);
        // Covers layouts the list does not name. If A was renamed to B and the former B to C, both
        // old keys go here, before B and C are written below.
        for (const BedLayout& layout : *this) {
            const std::string& previous = layout.StoredName().empty() ? layout.Name() : layout.StoredName();
            if (IsLayoutKeyName(previous)) DeleteKeyTree(root, previous);
        }
        // Removing the whole list key takes along the numbered entries beyond the new count.
        DeleteKeyTree(root, RKNBedLayoutsList);
        Key list;
        if (!list.Create(root, RKNBedLayoutsList, KEY_ALL_ACCESS)) return false;
        for (int i = 0; i < GetSize(); ++i) {
            if (!SetString(list.get(), CStringF::Format("%d", i + 1).c_str(), (*this)[i].Name())) return false;
            if (!(*this)[i].WriteKeys(root)) return false;
        }
        // Total comes last, after each layout and its entry have been written; if it fails, the
        // result is 0 like any earlier failure.
        return SetDword(list.get(), RVNTotal, static_cast<DWORD>(GetSize()));
    });
    return written ? 1 : 0;
}

int BedLayoutDB::Tidy(int ignoreCase) {
    for (int i = GetSize() - 1; i >= 0; --i) {
        BedLayout& layout = (*this)[i];
        layout.Tidy();
        if (layout.Name().empty() || layout.GetSize() == 0) RemoveAt(i);
    }
    // Of several layouts with the same name the first one stays.
    for (int i = 0; i < GetSize(); ++i) {
        const std::string name = (*this)[i].Name();
        // LayoutIndex starts over at 0 when the start is past the end, so for the last entry it
        // can return i itself or an earlier index; "later > i" ends the loop then, and also on -1.
        // After a removal the search goes on at the same index, where the next layout has moved
        // up.
        for (int later = LayoutIndex(name, ignoreCase, i + 1); later > i;
             later = LayoutIndex(name, ignoreCase, later)) {
            RemoveAt(later);
        }
    }
    return GetSize();
}

int BedLayoutDB::LayoutIndex(const std::string& name, int ignoreCase, int start) const {
    // A start out of range means the whole array. A valid start is not wrapped: entries before it
    // are not searched.
    if (start < 0 || start >= GetSize()) start = 0;
    const std::string wanted = ignoreCase ? ri1100::ToUpperAscii(name) : name;
    for (int i = start; i < GetSize(); ++i) {
        const std::string& candidate = (*this)[i].Name();
        if ((ignoreCase ? ri1100::ToUpperAscii(candidate) : candidate) == wanted) return i;
    }
    return -1;
}

// Overwrites an existing entry and never adds one; an index out of range does nothing. Both
// entries then have the same name, and Write returns 0 until one is renamed or removed.
void BedLayoutDB::Copy(int from, int to) {
    if (from < 0 || from >= GetSize() || to < 0 || to >= GetSize()) return;
    (*this)[to] = (*this)[from];
}
