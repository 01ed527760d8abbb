// Bed layouts: one plate position (BedPosDesc), a column of positions (BedColumn), a named bed of
// columns (BedLayout) and the database of beds (BedLayoutDB) that keeps itself in the settings store
// below a root key chosen by the caller:
//
//   R\Current Bed Layouts          "Total" (DWORD), "1" ... "N" (layout names, in order)
//   R\<name>                       "Columns" (DWORD)
//   R\<name>\Column<c>             "Rows" (DWORD)                      c = 0 .. Columns-1
//   R\<name>\Column<c>\Row<r>      "Type" (SZ), "Orientation", "PlateLogin",
//                                  "TopLeftX", "TopLeftY", "TopLeftZ" (DWORD, two's complement)
//
// Bed coordinates are tenths of a millimetre; orientation is in degrees (90 for a rotated plate).
#pragma once

#include <cassert>
#include <string>
#include <vector>

#include "host/Platform.h"
#include "host/Registry.h"

namespace ri1100 {

// The window library's growable array: an object with an ordered, resizable list of elements.
template <typename T>
class ObjectArray : public CObject {
public:
    int GetSize() const { return static_cast<int>(items_.size()); }
    bool IsEmpty() const { return items_.empty(); }
    // Grows with default elements or drops elements from the end.
    void SetSize(int size) { items_.resize(size < 0 ? 0 : static_cast<std::size_t>(size)); }
    T& operator[](int index) { return items_.at(Checked(index)); }
    const T& operator[](int index) const { return items_.at(Checked(index)); }
    T& ElementAt(int index) { return (*this)[index]; }
    const T& GetAt(int index) const { return (*this)[index]; }
    void SetAt(int index, const T& value) { (*this)[index] = value; }
    int Add(const T& value) {
        items_.push_back(value);
        return GetSize() - 1;
    }
    // Rebuilt by copy construction, not by shifting with assignment: an element's assignment may keep
    // part of the target (a layout keeps its stored name).
    void RemoveAt(int index) {
        const std::size_t removed = Checked(index);
        std::vector<T> kept;
        kept.reserve(items_.size() - 1);
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i != removed) kept.push_back(items_[i]);
        }
        items_.swap(kept);
    }
    void RemoveAll() { items_.clear(); }

    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::size_t Checked(int index) const {
        assert(index >= 0 && index < GetSize() && "array index out of range");
        return static_cast<std::size_t>(index);
    }

    std::vector<T> items_;
};

}  // namespace ri1100

// One plate position of a bed. A default position has no plate (empty type) and all numbers 0.
class RI1100_EXPORT BedPosDesc {
public:
    static constexpr const char* RVNTopLeftX = "TopLeftX";
    static constexpr const char* RVNTopLeftY = "TopLeftY";
    static constexpr const char* RVNTopLeftZ = "TopLeftZ";
    static constexpr const char* RVNOrientation = "Orientation";
    static constexpr const char* RVNPlateLogin = "PlateLogin";
    static constexpr const char* RVNPlateType = "Type";

    BedPosDesc() = default;
    BedPosDesc(const BedPosDesc&) = default;
    // Note the order: orientation and login come before the coordinates.
    BedPosDesc(const std::string& plateType, long orientation, int plateLogin, long topLeftX, long topLeftY,
               long topLeftZ);

    BedPosDesc& operator=(const BedPosDesc&) = default;
    BedPosDesc& operator()(const std::string& plateType, long orientation, int plateLogin, long topLeftX, long topLeftY,
                           long topLeftZ);
    // Plate types compare byte for byte (case matters).
    int operator==(const BedPosDesc& other) const;
    int operator!=(const BedPosDesc& other) const { return !(*this == other); }

    void PlateTypeGet(std::string& out) const { out = plateType_; }
    void PlateTypeSet(const std::string& plateType) { plateType_ = plateType; }
    const std::string& PlateType() const { return plateType_; }

    long Orientation() const { return orientation_; }
    long TopLeftX() const { return topLeftX_; }
    long TopLeftY() const { return topLeftY_; }
    long TopLeftZ() const { return topLeftZ_; }
    int PlateLogin() const { return plateLogin_; }
    long Orientation(long value);
    long TopLeftX(long value);
    long TopLeftY(long value);
    long TopLeftZ(long value);
    int PlateLogin(int value);

    // Store or load the six values in an open key. Read leaves a field whose value is missing (or not a
    // four-byte number) as it was and returns 1. Write returns 0 when a value could not be stored.
    int Write(HKEY key) const;
    int Read(HKEY key);
    void Trace() const {}

private:
    std::string plateType_;
    LONG orientation_ = 0;
    LONG topLeftX_ = 0;
    LONG topLeftY_ = 0;
    LONG topLeftZ_ = 0;
    LONG plateLogin_ = 0;
};

// One column of a bed: positions, first row first.
class RI1100_EXPORT BedColumn : public ri1100::ObjectArray<BedPosDesc> {
public:
    int operator==(const BedColumn& other) const;
    int operator!=(const BedColumn& other) const { return !(*this == other); }
    // Removes the positions without a plate; returns the number left.
    int Tidy();
    int Write(HKEY columnKey) const;
    int Read(HKEY columnKey);
};

// One named bed: columns, first column first.
class RI1100_EXPORT BedLayout : public ri1100::ObjectArray<BedColumn> {
public:
    // Copies the columns, the name and the template tray; keeps this layout's stored name, so that
    // writing it afterwards still removes the key it was read from.
    BedLayout& operator=(const BedLayout& other);
    BedLayout() = default;
    BedLayout(const BedLayout& other) = default;
    // Same columns and name; stored name and template tray are not compared.
    int operator==(const BedLayout& other) const;
    int operator!=(const BedLayout& other) const { return !(*this == other); }

    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    // The key name under which the layout was last read; empty for a layout never read.
    const std::string& StoredName() const { return storedName_; }
    const std::string& TemplateTray() const { return templateTray_; }
    void SetTemplateTray(const std::string& code) { templateTray_ = code; }

    // Tidies every column and drops the empty ones; returns the number of columns left.
    int Tidy();
    // Reads R\<name>; on success the name and stored name become `name`. On failure the name is empty.
    int Read(HKEY root, const std::string& name);
    // Removes the key the layout was read from (or R\<name>), then writes R\<name>. A name that cannot
    // be a key of its own (empty, containing '\', or the layout list's key name) is refused with 0 and
    // nothing is changed.
    int Write(HKEY root) const;

private:
    friend class BedLayoutDB;
    int WriteKeys(HKEY root) const;

    std::string name_;
    std::string storedName_;
    std::string templateTray_;
};

// The database of bed layouts.
class RI1100_EXPORT BedLayoutDB : public ri1100::ObjectArray<BedLayout> {
public:
    static constexpr const char* RKNBedLayoutsList = "Current Bed Layouts";
    static constexpr const char* RVNTotal = "Total";
    static constexpr int RVNFirstLayout = 1;

    BedLayoutDB() = default;
    BedLayoutDB(const BedLayoutDB& other);
    explicit BedLayoutDB(HKEY root);
    ~BedLayoutDB() override = default;

    BedLayoutDB& operator=(const BedLayoutDB& other);
    int operator==(const BedLayoutDB& other) const;
    int operator!=(const BedLayoutDB& other) const { return !(*this == other); }

    // 1 when the list key exists (the layouts listed are read; a layout whose key is missing is left
    // with an empty name), 0 when it does not (the database is unchanged).
    int Read(HKEY root);
    // Replaces the stored database: the layouts listed before disappear, the layouts of this database
    // are written and listed. All of it happens in one settings-store transaction: on failure (0) the
    // store is left as it was. Refused with 0 when a name cannot be a key of its own or two layouts
    // would share one key (names equal ignoring case, as the store compares them).
    int Write(HKEY root);
    // Drops empty positions, empty columns, layouts without a name or columns, and later layouts with
    // the name of an earlier one; returns the number of layouts left.
    int Tidy(int ignoreCase);
    // First index at or after start whose name matches; a start out of range searches from 0.
    int LayoutIndex(const std::string& name, int ignoreCase, int start) const;
    void Copy(int from, int to);
    void Trace() const {}

private:
    int DeleteAllSavedLayouts(HKEY root);
};
