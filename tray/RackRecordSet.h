// The rack record set: the list of known plate (rack) definitions - "Current Plates" of the plate INI
// file - browsed one record at a time, each record the geometry of one plate file.
#pragma once

#include <array>
#include <string>

#include "host/Platform.h"

class RI1100_EXPORT CRackRecordSet : public CObject {
public:
    // The record's values, in field order; kRackValueKeys gives each one's key in the plate file.
    enum Field {
        ColumnOffsetOddEven,
        ColumnOffset,
        Columns,
        VialSpacingColumns,
        HorizontalReference,
        Origin,
        RowOffset,
        RowOffsetOddEven,
        Rows,
        VialSpacingRows,
        VerticalReference,
        VialDepth,
        VialDiameter,
        TopLeftVialXOffset,
        TopLeftVialYOffset,
        XYPriority,
        GridReferenceSequentialDiscontinuous,
        GridReferenceSequentialContinuous,
        XDimension,
        YDimension,
        ZDimension,
        FieldCount
    };

    CRackRecordSet();
    CRackRecordSet(const CRackRecordSet& other);
    ~CRackRecordSet() override = default;
    const char* GetRuntimeClassName() const override { return "CRackRecordSet"; }

    // Copies the rack name, the values, the position and the new and dirty flags.
    CRackRecordSet& operator=(const CRackRecordSet& other);
    // Rack name, values and position.
    int operator==(const CRackRecordSet& other) const;
    int operator!=(const CRackRecordSet& other) const { return !(*this == other); }

    double& Value(Field field) { return values_[field]; }
    double Value(Field field) const { return values_[field]; }
    std::string& RackName() { return rackName_; }
    int Position() const { return position_; }
    // A value kept for the host; the record set itself does not use it.
    int HostValue() const { return reserved_; }

    void SetDefaults(const std::string& dbNameFirst, const std::string& dbNameSecond, const std::string& sql);

    // write nonzero: the values into the rack's plate file (one write); 0: from it (missing keys keep
    // their values). Writing throws ri1100::UnsafeNameError for a name that cannot be a plate file name.
    void DoIniFileExchange(int write);
    void MoveFirst();
    void MoveNext();  // wraps to 1 after the last record
    void MoveLast();
    void MovePrev();  // wraps to the last record before the first
    int IsBOF() const;
    int IsEOF() const;
    int GetTotalRacks() const;

    // Saves the record; a rack name not yet listed is appended and becomes the position.
    virtual void Update();
    virtual void AddNew() {}
    virtual void CancelUpdate() {}
    // Removes the record's entry from the list and deletes its plate file.
    virtual void Delete();
    virtual void SetNew(int isNew) { new_ = isNew; }
    virtual std::string GetDefaultDBName() { return dbNameFirst_ + dbNameSecond_; }
    virtual std::string GetDefaultSQL() { return sql_; }
    int GetNew() const { return new_; }
    int CanUpdate() const { return 1; }
    void SetFieldDirty(void*, int flag) { dirty_ = flag; }
    int GetDirtyName() const { return dirty_; }
    void SetFieldNull(void*, int) {}

private:
    void MoveTo(int position);

    std::array<double, FieldCount> values_{};
    std::string listSection_ = "Current Plates";
    int reserved_ = 17;
    int position_ = 0;
    int dirty_ = 0;
    int new_ = 0;
    std::string sql_;
    std::string dbNameFirst_;
    std::string dbNameSecond_;
    std::string rackName_;
};

extern const std::array<const char*, CRackRecordSet::FieldCount> kRackValueKeys;
