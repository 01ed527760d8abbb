/*
 * Checks plate controls and the rack record set against the plate files behind them. In the round
 * trips a plate is stored through one object and read back through a second one or through the raw
 * key reader, so a value that lives just in memory cannot pass. The plate tests cover built-in
 * definitions, defaults for absent keys, copying and comparison, and refused names. The record set
 * tests share the helper Save, which appends plates to the common list, and walk that list by
 * position, counted from 1, with 0 standing for an empty list.
 */
#include <gtest/gtest.h>

#include <array>

#include "host/Profile.h"
#include "tray/PlateControl.h"
#include "tray/RackRecordSet.h"
#include "tray/tests/TrayFixture.h"

namespace {

using Strings = std::vector<std::string>;
using Define = void (CHP1100PlateControl::*)();

class Plates : public ri1100::tray::testing::TrayTest {};

// A definition function both fills the control and writes its plate file: no SavePlate follows,
// yet a second control can open the plate by name.
TEST_F(Plates, BuiltinDefinitionsReadBackWithTheirGeometryAndOwnValues) {
    // Geometry in storage order 9 to 25: rows, columns, numbering by columns, vial depth, vial diameter,
    // row spacing, column spacing, top-left vial X and Y offset, X, Y and Z dimension, flag A, flag B,
    // serpentine numbering, flag C, offset length (lengths in 0.1 mm).
    struct Case {
        Define define;
        const char* name;
        std::array<double, 17> geometry;
        int firstVial;
        float volume;
        int vialTray;
    } cases[] = {
        {&CHP1100PlateControl::Agilent96WellPlate,
         "Agilent 96 Well Plate",
         {8, 12, 1, 112, 85, 90, 90, 144, 113, 1277, 856, 143, 1, 1, 0, 0, 0},
         3,
         500,
         0},
        {&CHP1100PlateControl::Agilent384WellPlate,
         "Agilent 384 Well Plate",
         {16, 24, 1, 102, 37, 45, 45, 121, 91, 1278, 856, 144, 1, 1, 0, 0, 0},
         3,
         500,
         0},
        {&CHP1100PlateControl::Agilent96DeepWellPlate,
         "Agilent 96 Deep Well Plate",
         {8, 12, 1, 374, 60, 90, 90, 143, 113, 1275, 856, 410, 1, 1, 0, 0, 0},
         3,
         1000,
         0},
        {&CHP1100PlateControl::Agilent96CappedWellPlate,
         "Agilent 96 Capped Well Plate",
         {8, 12, 1, 425, 40, 90, 90, 139, 109, 1268, 847, 470, 1, 1, 0, 0, 0},
         3,
         300,
         0},
        {&CHP1100PlateControl::Agilent10VialsPlate,
         "10 Vials Plate",
         {10, 1, 1, 110, 130, 170, 0, 105, 110, 210, 1740, 300, 0, 0, 0, 1, 0},
         1,
         2000,
         1},
        {&CHP1100PlateControl::Agilent40VialsPlate,
         "40 Vials Plate",
         {10, 4, 1, 130, 130, 170, 185, 85, 150, 755, 1840, 370, 0, 1, 0, 1, 80},
         1,
         2000,
         1},
        {&CHP1100PlateControl::Agilent15VialsPlate,
         "15 Vials Plate",
         {5, 3, 1, 200, 240, 330, 225, 150, 215, 755, 1840, 350, 0, 1, 0, 1, 165},
         1,
         6000,
         1},
        {&CHP1100PlateControl::Agilent100VialsPlate,
         "100 Vials Plate",
         {10, 10, 1, 200, 135, 170, 150, 90, 140, 1530, 1990, 350, 0, 1, 0, 1, 90},
         1,
         2000,
         1},
        {&CHP1100PlateControl::Agilent54VialsPlate,
         "54 Vials Plate",
         {6, 9, 1, 290, 92, 130, 130, 118, 103, 1276, 856, 360, 1, 1, 0, 0, 0},
         3,
         1500,
         0},
    };
    for (const Case& c : cases) {
        CHP1100PlateControl written;
        // Seeding both ranges shows what a definition touches: 12.5 must survive the call and the
        // round trip, while a 0 in place of the 7 proves an overwrite.
        for (int order = 5; order <= 8; ++order) written.Value(order) = 12.5;  // left as they were
        for (int order = 26; order <= 28; ++order) written.Value(order) = 7;   // set to 0
        (written.*c.define)();
        EXPECT_EQ(written.PlateName(), c.name);

        CHP1100PlateControl read;
        // ASSERT rather than EXPECT, because after a failed open the comparisons below would run
        // on values that were not loaded.
        ASSERT_EQ(read.OpenPlate(c.name), 1) << c.name;
        EXPECT_TRUE(read == written) << c.name;
        for (int order = 1; order <= 4; ++order) EXPECT_EQ(read.Value(order), -1) << c.name << " value " << order;
        for (int order = 5; order <= 8; ++order) EXPECT_EQ(read.Value(order), 12.5) << c.name << " value " << order;
        for (int order = 9; order <= 25; ++order) {
            // Value 9 is element 0 and value 25 is element 16. For the 10 Vials Plate, value 9 is
            // its 10 rows and value 15 its column spacing of 0, as it has a single column.
            EXPECT_EQ(read.Value(order), c.geometry[static_cast<std::size_t>(order - 9)])
                << c.name << " value " << order;
        }
        for (int order = 26; order <= 28; ++order) EXPECT_EQ(read.Value(order), 0) << c.name << " value " << order;
        // The named accessors address the same storage order.
        EXPECT_EQ(read.TopLeftVialXOffset(), c.geometry[7]) << c.name;
        // Element 7 is value 16 and element 16 is value 25; for the 40 Vials Plate the two
        // accessors must give 85 and 80.
        EXPECT_EQ(read.OffsetLength(), c.geometry[16]) << c.name;
        EXPECT_EQ(read.FirstVialPos(), c.firstVial) << c.name;
        EXPECT_EQ(read.Volume(), c.volume) << c.name;
        EXPECT_EQ(read.IsVialTray(), c.vialTray) << c.name;
    }
    // Other readers of the plate file find the same volume.
    float volume = 0;
    // This plate was not the last one written, so the definitions that ran after it must have left
    // its file alone.
    ASSERT_EQ(ReadPlateFile("Parameters", "Volume of vessels", volume, "15 Vials Plate"), 1);
    EXPECT_EQ(volume, 6000.0f);
}

TEST_F(Plates, PlateFileWithoutTheOwnKeysOpensWithTheirDefaults) {
    WritePlateFile("Parameters", "Rows", 4.0, "Bare");
    CHP1100PlateControl plate;
    // Loads values that differ from the defaults first: a volume of 6000 and a vial tray flag of
    // 1. After the open they are 1000 and 0, so these two are reset when their keys are absent,
    // unlike the geometry.
    plate.Agilent15VialsPlate();
    ASSERT_EQ(plate.OpenPlate("Bare"), 1);
    EXPECT_EQ(plate.FirstVialPos(), 1);
    EXPECT_EQ(plate.Volume(), 1000.0f);
    EXPECT_EQ(plate.IsVialTray(), 0);
    EXPECT_EQ(plate.Rows(), 4);
    EXPECT_EQ(plate.Columns(), 3);  // a key the file lacks keeps its value

    CHP1100PlateControl fresh;
    // A new control starts at 2000, and an open that returns 0 still replaces this with 1000.
    // Callers cannot count on a failed open leaving the control as it was.
    EXPECT_EQ(fresh.Volume(), 2000.0f);
    EXPECT_EQ(fresh.OpenPlate("Missing"), 0);
    EXPECT_EQ(fresh.Volume(), 1000.0f);
}

TEST_F(Plates, EqualityAndAssignmentCoverTheOwnValues) {
    CHP1100PlateControl a;
    a.Agilent96WellPlate();
    CHP1100PlateControl b = a;
    EXPECT_TRUE(a == b);
    // Changes the volume alone. 500.5 has an exact binary form, so the equality check below needs
    // no tolerance.
    b.Volume() = 500.5f;
    EXPECT_TRUE(a != b);

    CHP1100PlateControl c;
    c = b;
    EXPECT_EQ(c.Volume(), 500.5f);
    EXPECT_EQ(c.FirstVialPos(), 3);
    EXPECT_EQ(c.Rows(), 8);
    // Delete leaves the control's values in memory as they were, so it still compares equal to b.
    c.Delete();
    EXPECT_TRUE(c == b);
}

TEST_F(Plates, UnsafePlateNamesAreRefused) {
    // The directory exists beforehand so that a write following the first name below has somewhere
    // to land and would show up in the check for emptiness.
    std::filesystem::create_directories(dir_ + "/outside");
    CHP1100PlateControl plate;
    plate.Agilent96WellPlate();
    // One name climbs out of the directory, one adds a subdirectory, one is empty and one holds a
    // control character. Saving throws for each of them, while opening just returns 0.
    for (const char* name : {"../outside/evil", "sub/plate", "", "bell\a"}) {
        plate.PlateName() = name;
        EXPECT_THROW(plate.SavePlate(), ri1100::UnsafeNameError) << name;
        EXPECT_EQ(plate.OpenPlate(name), 0) << name;

        CRackRecordSet record;
        record.RackName() = name;
        EXPECT_THROW(record.Update(), ri1100::UnsafeNameError) << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/outside"));
    EXPECT_EQ(PlateList(), Strings{});
}

// --- Rack record set ----------------------------------------------------------------------------------------

class RackRecords : public ri1100::tray::testing::TrayTest {
protected:
    static void Save(const std::string& name, double rows) {
        // A new record for each call, so the fields other than name and rows keep their initial
        // values.
        CRackRecordSet record;
        record.RackName() = name;
        record.Value(CRackRecordSet::Rows) = rows;
        record.Update();
    }
};

TEST_F(RackRecords, FreshRecordWritesItsInitialGeometry) {
    Save("Fresh", 8);
    const std::pair<const char*, double> expected[] = {
        {"Columns", 12},     {"Rows", 8},           {"Vial Spacing Columns", 70}, {"Vial Spacing Rows", 80},
        {"Vial Depth", 200}, {"Vial Diameter", 90}, {"X Dimension", 1265},        {"Y Dimension", 845},
        {"Z Dimension", 0},  {"Origin", 0},
    };
    for (const auto& [key, value] : expected) {
        // -99 is none of the expected values, so a read that stores nothing fails even for the
        // keys whose value is 0.
        double read = -99;
        EXPECT_EQ(ReadPlateFile("Parameters", key, read, "Fresh"), 1) << key;
        EXPECT_EQ(read, value) << key;
    }
    EXPECT_EQ(PlateList(), Strings{"Fresh"});
}

TEST_F(RackRecords, NavigationUpdateAndDelete) {
    CRackRecordSet record;
    // On an empty list both ends hold at once, and moving on leaves the position at 0.
    EXPECT_EQ(record.IsBOF(), 1);
    EXPECT_EQ(record.IsEOF(), 1);
    record.MoveNext();
    EXPECT_EQ(record.Position(), 0);

    Save("One", 1);
    Save("Two", 2);
    Save("Three", 3);
    // The record was created before these plates existed, so the move has to take up entries added
    // by other objects.
    record.MoveFirst();
    EXPECT_EQ(record.RackName(), "One");
    record.MovePrev();
    // Stepping back from position 1 wraps to the last plate and loads its file. IsEOF is 1 while
    // standing on the last entry, not after it.
    EXPECT_EQ(record.RackName(), "Three");
    EXPECT_EQ(record.Value(CRackRecordSet::Rows), 3);
    EXPECT_EQ(record.IsEOF(), 1);
    record.MoveNext();
    EXPECT_EQ(record.Position(), 1);
    EXPECT_EQ(record.Value(CRackRecordSet::Rows), 1);

    // A listed name rewrites its file only; a new one is appended and becomes the position.
    record.Value(CRackRecordSet::Rows) = 11;
    record.Update();
    EXPECT_EQ(PlateList(), (Strings{"One", "Two", "Three"}));
    record.RackName() = "Four";
    record.Update();
    EXPECT_EQ(record.Position(), 4);
    EXPECT_EQ(PlateList(), (Strings{"One", "Two", "Three", "Four"}));

    record.MoveFirst();
    record.MoveNext();
    // Position 2 is "Two". Its file goes along with its entry, and the later names close up.
    record.Delete();
    EXPECT_EQ(PlateList(), (Strings{"One", "Three", "Four"}));
    EXPECT_FALSE(PlateFileExists("Two"));
    double rows = 0;
    ReadPlateFile("Parameters", "Rows", rows, "One");
    // The 11 comes from the first Update above; deleting a neighbour must not disturb it.
    EXPECT_EQ(rows, 11);
}

}  // namespace
