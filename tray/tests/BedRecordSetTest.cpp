/*
 * Checks CBedRecordSet against real INI files: the rack INI file with the numbered list of
 * layouts, and one rack file per layout. The record set holds a bed as comma-separated lists, one
 * set per column, with columns and rows counted from 1. Most tests fill these fields, save, and
 * compare raw keys through the fixture's helpers; others damage or edit the files and load them
 * again. The last tests convert the lists to a BedLayout, whose indices count from 0. Tests that
 * check spacing keys define the plates first, since spacing depends on the plates' geometry.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "host/Profile.h"
#include "tray/BedRecordSet.h"
#include "tray/IniText.h"
#include "tray/PlateControl.h"
#include "tray/tests/TrayFixture.h"

namespace {

using Strings = std::vector<std::string>;

class BedRecords : public ri1100::tray::testing::TrayTest {
protected:
    // The plate definitions that the built-in beds use, for the spacing keys.
    static void DefineBuiltinPlates() {
        CHP1100PlateControl plate;
        plate.Agilent96WellPlate();
        plate.Agilent10VialsPlate();
        plate.Agilent40VialsPlate();
        plate.Agilent100VialsPlate();
    }
    // A layout saved under `name` with one plate.
    static void SaveLayout(const std::string& name) {
        // A record set of its own, so saving does not move the one a test is working with. Update
        // both writes the rack file and appends the name to the list.
        CBedRecordSet bed;
        bed.LayoutName() = name;
        bed.Columns() = 1;
        bed.RowsInColumns() = "1,";
        bed.Column(1) = "Plate of " + name + ",";
        bed.Update();
    }
};

// Items count from 1, and an empty item keeps its place: item 2 of "1,,3" is 0. An index past the
// end gives whatever follows the last comma, so item 3 of "2,1" is 1 but item 3 of "40,40," is 0.
// Text gives 0, trailing characters are dropped, and a number too large for an int is held at its
// maximum.
TEST(BedLists, ItemRule) {
    struct Case {
        int n;
        const char* list;
        int expected;
    } cases[] = {
        {2, "40,40,", 40},   {3, "40,40,", 0},    {3, "2,1", 1},  {0, "5,", 0},  {-1, "5,", 0},
        {1, " -12,", -12},   {1, "abc,", 0},      {2, "1,,3", 0}, {1, "7x,", 7}, {1, "99999999999,", 2147483647},
        {4, "1,2,3,4,5", 4}, {6, "1,2,3,4,5", 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CBedRecordSet::ReturnPosition(c.n, c.list), c.expected) << c.n << " " << c.list;
}

// Positions at the ends of int's range (a damaged or hand-edited file) give their true spacing: the
// differences to the plate's corner and to the row before do not fit an int.
TEST_F(BedRecords, SpacingOfPositionsAtTheEndsOfTheRangeIsExact) {
    DefineBuiltinPlates();
    CBedRecordSet bed;
    bed.LayoutName() = "Extremes";
    bed.Columns() = 1;
    bed.RowsInColumns() = "2,";
    bed.Column(1) = "Agilent 96 Well Plate,";
    bed.ColumnXPositions(1) = "-2147483648,2147483647,";
    bed.ColumnYPositions(1) = "2147483647,-2147483648,";
    bed.Update();
    // The plate's top-left vial lies 144 right and 113 down of its corner.
    EXPECT_EQ(RackKey("Extremes", "Column1 Spacing"), "2147483534,-4294967295,");
    // The first spacing above is 2147483647 - 113, and the second is -2147483648 - 2147483647 =
    // -4294967295. The column spacing here is the second row's X less the vial offset: 2147483647
    // - 144.
    EXPECT_EQ(RackKey("Extremes", "Column Spacing"), "2147483503,");
}

TEST_F(BedRecords, TwoWellPlateBedWritesThePlateAndSpacingKeys) {
    DefineBuiltinPlates();
    CBedRecordSet bed;
    bed.TwoWellPlates();
    // Letters run down the first column and then on to the next, so A and B are the rows of column
    // 1 and C is column 2. In Column1 Spacing, -103 is 10 - 113 for the first plate's corner, and
    // 870 is 880 - 10, the step to the next row. Machine Type is absent because a save does not
    // write that key.
    const std::pair<const char*, const char*> expected[] = {
        {"Plate A Top Left Vial", "40,10,0"},
        {"Plate B Top Left Vial", "40,880,0"},
        {"Plate C Top Left Vial", "1320,0,0"},
        {"Plate A", "Agilent 96 Well Plate"},
        {"Plate B", "Agilent 96 Well Plate"},
        {"Plate C", "10 Vials Plate"},
        {"Number Of Plates", "3"},
        {"Column1 Spacing", "-103,870,"},
        {"Column2 Spacing", "-110,"},
        {"Column Spacing", "-104,1319,"},
        {"Columns", "2"},
        {"Template Tray", "222222222222"},
        {"PlateLogin1", "0,0,"},
        {"Machine Type", "<missing>"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(RackKey("222222222222", key), value) << key;

    char letter = '?';
    // The reference is "column,row", so "2,1" is the first plate of column 2, letter C after A and
    // B. For a column that does not exist the letter is left as it was, which the '?' set before
    // the call makes visible.
    bed.ConvertAbsoluteToRelativePlateRef("2,1", letter);
    EXPECT_EQ(letter, 'C');
    letter = '?';
    bed.ConvertAbsoluteToRelativePlateRef("3,1", letter);
    EXPECT_EQ(letter, '?');
    bed.ConvertAbsoluteToRelativePlateRef("1,2", letter);
    EXPECT_EQ(letter, 'B');
    EXPECT_EQ(bed.IsPlateInBedLayout("10 Vials Plate"), 1);
    // Plate names are compared with case.
    EXPECT_EQ(bed.IsPlateInBedLayout("10 vials plate"), 0);
}

TEST_F(BedRecords, GeometryQueriesOfTheFields) {
    CBedRecordSet bed;
    bed.Columns() = 2;
    // A last item without its comma still counts, so column 2 has one row.
    bed.RowsInColumns() = "2,1";
    bed.Column(1) = "Agilent 96 Well Plate,Agilent 96 Well Plate";
    bed.Column(2) = "10 Vials Plate";
    bed.ColumnXPositions(1) = "40,40,";
    bed.ColumnYPositions(1) = "10,880,";
    bed.ColumnXPositions(2) = "1320,";
    bed.Orientation(1) = "R,0,";
    bed.Orientation(2) = "0,R,";
    // Column 1 has two rows, so row 3 gives -1 rather than the 0 that the bare item rule would
    // return, which could pass for a real position.
    EXPECT_EQ(bed.GetXPosForColumnRow(1, 3), -1);
    EXPECT_EQ(bed.GetXPosForColumnRow(2, 1), 1320);
    EXPECT_EQ(bed.GetYPosForColumnRow(1, 2), 880);
    EXPECT_EQ(bed.GetXPosForColumnRow(3, 1), -1);
    EXPECT_EQ(bed.IsRotated(1, 1), 1);
    EXPECT_EQ(bed.IsRotated(2, 1), 0);
    EXPECT_EQ(bed.IsRotated(1, 3), -1);
    EXPECT_EQ(bed.GetRackName(1, 2), "Agilent 96 Well Plate");
    // A name cannot use -1 for "no such plate", so a string of the single character 255 stands for
    // it, for a missing column as for a missing row.
    EXPECT_EQ(bed.GetRackName(4, 1), std::string(1, static_cast<char>(255)));
    EXPECT_EQ(bed.GetRackName(2, 2), std::string(1, static_cast<char>(255)));

    bed.Columns() = 3;
    bed.RowsInColumns() = "1,1,1,1,1";
    // The two row counts differ in what they check: this one goes by the list alone and finds the
    // fifth item, while GetRowsInColumn first checks the column against Columns, which is 3, and
    // gives -1.
    EXPECT_EQ(bed.NumberOfRowsInCol(5), 1);
    EXPECT_EQ(bed.GetRowsInColumn(5), -1);
    EXPECT_EQ(bed.GetSpacingForColumn(0), -1);
}

TEST_F(BedRecords, DefaultBedsAreListedOnceAndRewrittenOnTheSecondCall) {
    DefineBuiltinPlates();
    CBedRecordSet bed;
    bed.SetBedDefaults();
    const Strings defaults{"222222222222", "240240240240", "100100100100"};
    EXPECT_EQ(LayoutList(), defaults);
    // The beds are saved one after the other through this record set, so it ends up on the last of
    // them.
    EXPECT_EQ(bed.LayoutName(), "100100100100");
    EXPECT_EQ(bed.CurrentIndex(), 3);

    // The name stays in the list while its file is gone: the second call must write the file again
    // without appending the name a second time.
    std::filesystem::remove(ri1100::tray::RackFilePath("240240240240"));
    bed.SetBedDefaults();
    EXPECT_EQ(LayoutList(), defaults);
    EXPECT_TRUE(RackFileExists("240240240240"));
    EXPECT_EQ(RackKey("240240240240", "Column2 X Positions"), "770,");
    EXPECT_EQ(RackKey("100100100100", "Number Of Plates"), "1");
}

TEST_F(BedRecords, TemplateSetsTheBedLayoutAndKeepsWhatTheTableLeavesAlone) {
    CBedRecordSet bed;
    // The template fills two columns. This value in the third is left in the field and goes into
    // the saved file, but not into the BedLayout, which stops at the column count.
    bed.ColumnXPositions(3) = "5,6,";
    bed.TwoTraysTemplate();
    const BedLayout& layout = bed.GetBedLayout();
    EXPECT_EQ(layout.Name(), "2 Tray Template");
    EXPECT_EQ(layout.TemplateTray(), "240240240240");
    ASSERT_EQ(layout.GetSize(), 2);
    EXPECT_EQ(layout[0].GetSize(), 1);
    EXPECT_EQ(layout[0][0].PlateType(), "40 Vials Plate");
    EXPECT_EQ(layout[1][0].TopLeftX(), 770);
    EXPECT_EQ(layout[0][0].TopLeftX(), 0);
    EXPECT_EQ(RackKey("2 Tray Template", "Column3 X Positions"), "5,6,");
}

TEST_F(BedRecords, NavigationWrapsAroundAndReportsBeginAndEnd) {
    CBedRecordSet bed;
    // With no layouts the position is 0, which counts as both begin and end, and a move stays
    // there instead of wrapping.
    EXPECT_EQ(bed.IsBOF(), 1);
    EXPECT_EQ(bed.IsEOF(), 1);
    bed.MoveNext();
    EXPECT_EQ(bed.CurrentIndex(), 0);

    SaveLayout("One");
    bed.MoveFirst();
    EXPECT_EQ(bed.IsBOF(), 1);
    EXPECT_EQ(bed.IsEOF(), 1);

    SaveLayout("Two");
    SaveLayout("Three");
    // The layouts were added through other record sets, so the move has to consult the list as it
    // is now, not as it was when bed last moved.
    bed.MoveLast();
    EXPECT_EQ(bed.LayoutName(), "Three");
    EXPECT_EQ(bed.Column(1), "Plate of Three,");
    bed.MoveNext();
    EXPECT_EQ(bed.LayoutName(), "One");
    EXPECT_EQ(bed.IsBOF(), 1);
    EXPECT_EQ(bed.IsEOF(), 0);
    // Moving back from index 1 wraps to the total, 3, as moving on from 3 wrapped to 1.
    bed.MovePrev();
    EXPECT_EQ(bed.LayoutName(), "Three");
    EXPECT_EQ(bed.CurrentIndex(), 3);
}

TEST_F(BedRecords, UpdateAppendsNewNamesAndRewritesListedOnes) {
    SaveLayout("One");
    CBedRecordSet bed;
    bed.MoveFirst();
    bed.Column(1) = "Changed,";
    bed.Update();
    EXPECT_EQ(LayoutList(), Strings{"One"});
    EXPECT_EQ(RackKey("One", "Column1"), "Changed,");
    EXPECT_EQ(bed.CurrentIndex(), 1);

    bed.Column(1) = "Not saved,";
    // The name is listed, so nothing is written, but the changed field stays in memory; the save
    // under "Two" below takes it along.
    bed.UpdateIfNotFound();
    EXPECT_EQ(RackKey("One", "Column1"), "Changed,");

    bed.LayoutName() = "Two";
    bed.UpdateIfNotFound();
    EXPECT_EQ(LayoutList(), (Strings{"One", "Two"}));
    EXPECT_EQ(bed.CurrentIndex(), 2);
    EXPECT_EQ(RackKey("Two", "Column1"), "Not saved,");
}

TEST_F(BedRecords, DeleteRenumbersTheListKeepsTheCurrentBedAndRemovesTheFile) {
    SaveLayout("One");
    SaveLayout("Two");
    SaveLayout("Three");
    WriteIniFileFullPath("Current Bed Layouts", "Current Bed", "One", GetRackIniFilePath());
    CBedRecordSet bed;
    bed.MoveFirst();
    bed.MoveNext();
    bed.Delete();
    // "Three" moves up from entry 3 to entry 2 and the old entry 3 is removed, so the numbers run
    // without a gap up to Total.
    EXPECT_EQ(LayoutList(), (Strings{"One", "Three"}));
    EXPECT_EQ(RackIniKey("3"), "<missing>");
    EXPECT_EQ(RackIniKey("Current Bed"), "One");
    EXPECT_FALSE(RackFileExists("Two"));
    // Delete changes the files but not the fields, which still show the deleted layout until the
    // next move.
    EXPECT_EQ(bed.LayoutName(), "Two");

    // The next move positions again: from index 2 of now 2 layouts to 1.
    bed.MoveNext();
    EXPECT_EQ(bed.LayoutName(), "One");

    // A record set that was not moved deletes the entry that names its layout, not the last one.
    CBedRecordSet unmoved;
    unmoved.LayoutName() = "One";
    unmoved.Delete();
    EXPECT_EQ(LayoutList(), Strings{"Three"});
}

TEST_F(BedRecords, ADeleteWhoseListCannotBeWrittenKeepsTheLayoutListedWithItsFile) {
    SaveLayout("One");
    SaveLayout("Two");
    // A directory where the list's write puts its temporary file makes that write fail.
    const std::string blocked = GetRackIniFilePath() + ".tmp";
    ASSERT_TRUE(std::filesystem::create_directories(blocked));
    CBedRecordSet bed;
    bed.MoveLast();
    ASSERT_EQ(bed.LayoutName(), "Two");
    // The list has to be written before the file is removed. In the other order this failure would
    // leave a listed layout without its file.
    bed.Delete();
    EXPECT_EQ(LayoutList(), (Strings{"One", "Two"}));
    EXPECT_TRUE(RackFileExists("Two")) << "a listed layout keeps its file";
    EXPECT_EQ(bed.FindLayout("Two"), 2);

    std::filesystem::remove(blocked);
    // The failed call left the record set on "Two", so the same delete can be repeated once the
    // list can be written.
    bed.Delete();
    EXPECT_EQ(LayoutList(), Strings{"One"});
    EXPECT_FALSE(RackFileExists("Two"));
}

TEST_F(BedRecords, LoadAllBedLayoutsRebuildsTheListFromTheRackFiles) {
    CBedRecordSet bed;
    WriteIniFileFullPath("Current Bed Layouts", "Current Bed", "Gone", GetRackIniFilePath());
    bed.LoadAllBedLayouts();
    EXPECT_EQ(LayoutList(), Strings{});
    EXPECT_EQ(RackIniKey("Total"), "0");
    // With no layouts there is nothing to choose instead, so the unknown current bed is kept; once
    // layouts exist, an unknown one is replaced by the first in the list.
    EXPECT_EQ(RackIniKey("Current Bed"), "Gone");

    SaveLayout("Beta");
    SaveLayout("Alpha");
    ReplaceRackSection("Current Bed Layouts", "Total=7\n5=Stale\nCurrent Bed=Beta", GetRackIniFileName());
    bed.LoadAllBedLayouts();
    // "Beta" was saved first, yet "Alpha" leads: the rebuilt list is ordered by name and does not
    // keep the order of saving.
    EXPECT_EQ(LayoutList(), (Strings{"Alpha", "Beta"}));
    EXPECT_EQ(RackIniKey("5"), "<missing>");
    EXPECT_EQ(RackIniKey("Current Bed"), "Beta");

    WriteIniFileFullPath("Current Bed Layouts", "Current Bed", "Gone", GetRackIniFilePath());
    bed.LoadAllBedLayouts();
    EXPECT_EQ(RackIniKey("Current Bed"), "Alpha");
}

TEST_F(BedRecords, LoadingAFileWithMissingOrDamagedKeysGivesTheClearedValuesAndASaveKeepsForeignKeys) {
    const std::string path = ri1100::tray::RackFilePath("Damaged");
    {
        std::ofstream out(path);
        // The text breaks off inside the last key's name, so Column1 X Positions counts as missing
        // and its field gets the cleared value.
        out << "[Parameters]\nColumns=1\nthis is not a key\nRows In Columns=1,\nOwner Note=keep me\n"
               "Column1=Plate X,\nMachine Type=HP 1100 Special\nPlateLogin1=P,\nColumn1 X Positi";
    }
    CBedRecordSet bed;
    bed.PlateLogin(2) = "left alone";
    bed.LayoutName() = "Damaged";
    // An argument of 0 loads the file into the fields, and 1 saves the fields into the file.
    bed.DoIniFileExchange(0);
    EXPECT_EQ(bed.Columns(), 1);
    EXPECT_EQ(bed.Column(1), "Plate X,");
    EXPECT_EQ(bed.Column(2), ",,");
    EXPECT_EQ(bed.ColumnXPositions(1), "0,,");
    EXPECT_EQ(bed.Orientation(1), ",,");
    EXPECT_EQ(bed.MachineType(), "HP 1100 Special");
    EXPECT_EQ(bed.PlateLogin(1), "P,");
    // PlateLogin is the exception among the fields checked here: a missing key leaves its old
    // value instead of clearing it.
    EXPECT_EQ(bed.PlateLogin(2), "left alone");

    bed.MachineType() = "Other";
    bed.DoIniFileExchange(1);
    EXPECT_EQ(RackKey("Damaged", "Owner Note"), "keep me");
    // The save leaves the file's machine type alone even though the field was changed, so this
    // value travels one way, from file to field.
    EXPECT_EQ(RackKey("Damaged", "Machine Type"), "HP 1100 Special");
    EXPECT_EQ(RackKey("Damaged", "Plate A"), "Plate X");
    EXPECT_EQ(RackKey("Damaged", "Number Of Plates"), "1");
}

TEST_F(BedRecords, UsersNotesInARackFileSurviveAnUpdateByteForByte) {
    DefineBuiltinPlates();
    CBedRecordSet bed;
    bed.TwoWellPlates();
    const std::string path = ri1100::tray::RackFilePath("222222222222");
    // A note before every key, a blank line and hand spacing on one line, and notes at the end.
    std::string annotated;
    {
        std::ifstream in(path);
        int note = 0;
        for (std::string line; std::getline(in, line);) {
            // The update does not change this value, so its line must come back with the odd
            // spacing intact.
            if (line.rfind("Column1 Y Positions=", 0) == 0) line = "Column1 Y Positions =  10,880,";
            if (line[0] != '[') {
                ++note;
                annotated += "; note " + std::to_string(note) + "\n" + (note == 3 ? "\n" : "");
            }
            annotated += line + "\n";
        }
        annotated += "; closing note\n\n";
    }
    ASSERT_NE(annotated.find("Plate C=10 Vials Plate\n"), std::string::npos) << annotated;
    // Binary mode keeps the line ends as they are for the byte comparison. The temporary stream
    // closes at the end of the statement, so the text is on disk before the cache is cleared.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << annotated;
    // The file was written around the profile functions, so a cached copy would hide the notes
    // from the next load and save.
    ri1100::ClearIniCache();

    bed.MoveTo(bed.FindLayout("222222222222"));
    ASSERT_EQ(bed.Column(2), "10 Vials Plate");
    bed.Column(2) = "40 Vials Plate";
    bed.Update();

    std::string expected = annotated;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"Column2=10 Vials Plate", "Column2=40 Vials Plate"},
          {"Plate C=10 Vials Plate", "Plate C=40 Vials Plate"},
          {"Column2 Spacing=-110,", "Column2 Spacing=-150,"},  // the wider plate's corners
          {"Column Spacing=-104,1319,", "Column Spacing=-104,1339,"}}) {
        // Searching with the line end makes the old value match in full, so the replacement cannot
        // hit a longer value that merely starts the same.
        const std::size_t at = expected.find(from + "\n");
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, expected);
}

TEST_F(BedRecords, AbsurdCountsInAFileAreBoundedByTheLetters) {
    ReplaceIniSection("Parameters", "Columns=2000000000\nRows In Columns=2000000000,",
                      ri1100::tray::RackFilePath("Huge"));
    CBedRecordSet bed;
    bed.LayoutName() = "Huge";
    bed.CalculateAbsolute();
    // The count stops at 191, the number of character codes from 'A' (65) up to 255, instead of
    // following the two billion in the file.
    EXPECT_EQ(RackKey("Huge", "Number Of Plates"), "191");
    bed.DoIniFileExchange(0);
    // A conversion with such counts is refused as a whole, not cut down to a smaller layout.
    EXPECT_EQ(bed.LoadToBedLayout(), 0);
}

TEST_F(BedRecords, UnsafeLayoutNamesAreRefusedBeforeAnythingIsWritten) {
    SaveLayout("Kept");
    // The directory exists so that a write under the first name would have a place to land;
    // finding it empty at the end shows that no such write happened.
    std::filesystem::create_directories(dir_ + "/outside");
    // The names climb out of the directory, contain a separator, are empty, or hold a control
    // character.
    for (const char* name : {"../outside/evil", "a/b", "", "tab\there"}) {
        CBedRecordSet bed;
        bed.LayoutName() = name;
        EXPECT_THROW(bed.Update(), ri1100::UnsafeNameError) << name;
        EXPECT_THROW(bed.UpdateIfNotFound(), ri1100::UnsafeNameError) << name;
        EXPECT_THROW(bed.DoIniFileExchange(1), ri1100::UnsafeNameError) << name;
        EXPECT_THROW(bed.Delete(), ri1100::UnsafeNameError) << name;
        bed.DoIniFileExchange(0);  // a read finds nothing
        EXPECT_EQ(bed.Columns(), 0);
    }
    EXPECT_EQ(LayoutList(), Strings{"Kept"});
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/outside"));
}

// --- Conversion between the lists and the bed layout -------------------------------------------------------

TEST_F(BedRecords, ListsConvertToTheBedLayoutAndBack) {
    CBedRecordSet bed;
    bed.Columns() = 2;
    bed.RowsInColumns() = "2,1";
    bed.Column(1) = "Agilent 96 Well Plate,Agilent 96 Well Plate";
    bed.ColumnXPositions(1) = "40,40,";
    bed.ColumnYPositions(1) = "10,880,";
    bed.Orientation(1) = "0,0,";
    // A capital P alone sets the login flag: the lower-case one reads as 0 and is written back as
    // "0".
    bed.PlateLogin(1) = "P,p,";
    bed.Column(2) = "Tray,";
    // The fraction is cut off, not rounded, so 45.9 becomes 45.
    bed.Orientation(2) = "45.9,";
    bed.ColumnXPositions(2) = "1320,";
    bed.Column(3) = "Left over,";
    bed.PlateLogin(3) = "P,";
    ASSERT_EQ(bed.LoadToBedLayout(), 1);

    const BedLayout& layout = bed.GetBedLayout();
    ASSERT_EQ(layout.GetSize(), 2);
    EXPECT_TRUE(layout[0][0] == BedPosDesc("Agilent 96 Well Plate", 0, 1, 40, 10, 0));
    EXPECT_TRUE(layout[0][1] == BedPosDesc("Agilent 96 Well Plate", 0, 0, 40, 880, 0));
    EXPECT_EQ(layout[1][0].Orientation(), 45);

    BedPosDesc rotated;
    // Column and row count from 0 here, so this is column 2, row 1 of the lists. The last argument
    // says whether to refresh the layout from the lists first; 0 takes it as it stands.
    ASSERT_EQ(bed.BedPosDescGet(1, 0, rotated, 0), 1);
    rotated.Orientation(90);
    rotated.TopLeftZ(7);
    ASSERT_EQ(bed.BedPosDescSet(1, 0, rotated, 0, 0), 1);
    ASSERT_EQ(bed.LoadFromBedLayout(), 1);
    // An orientation of 90 is written as "R". The lists are rebuilt with a comma after each item,
    // which is why RowsInColumns gains one.
    EXPECT_EQ(bed.Orientation(2), "R,");
    EXPECT_EQ(bed.RowsInColumns(), "2,1,");
    EXPECT_EQ(bed.ColumnStarts(), "40,1320,");
    EXPECT_EQ(bed.PlateLogin(1), "P,0,");
    // Column 3 lies beyond the layout's two columns, so its plates and positions are emptied,
    // while its PlateLogin is left alone.
    EXPECT_EQ(bed.Column(3), "");
    EXPECT_EQ(bed.ColumnXPositions(3), "");
    EXPECT_EQ(bed.PlateLogin(3), "P,");
    // TopLeftZ is not kept in the lists: the next refresh sets it back to 0.
    ASSERT_EQ(bed.BedPosDescGet(1, 0, rotated, 1), 1);
    EXPECT_EQ(rotated.TopLeftZ(), 0);
    EXPECT_EQ(rotated.Orientation(), 90);
}

TEST_F(BedRecords, GetAndSetOfColumnsAndPositionsCheckTheirIndices) {
    CBedRecordSet bed;
    bed.BedLayoutClear();
    // The fourth argument lets the layout grow. Setting row 2 of an empty layout creates column 0
    // and fills rows 0 and 1 with default positions.
    ASSERT_EQ(bed.BedPosDescSet(0, 2, BedPosDesc("P", 0, 0, 1, 1, 0), 1, 0), 1);
    const BedLayout& layout = bed.GetBedLayout();
    ASSERT_EQ(layout.GetSize(), 1);
    ASSERT_EQ(layout[0].GetSize(), 3);
    EXPECT_TRUE(layout[0][0] == BedPosDesc());
    EXPECT_EQ(bed.BedPosDescSet(1, 0, BedPosDesc(), 0, 0), 0);
    // Growing does not help a negative index, which is refused in either mode.
    EXPECT_EQ(bed.BedPosDescSet(-1, 0, BedPosDesc(), 1, 0), 0);

    BedColumn column;
    EXPECT_EQ(bed.BedColumnGet(-1, column, 0), 0);
    EXPECT_EQ(bed.BedColumnGet(1, column, 0), 0);
    EXPECT_EQ(bed.BedColumnGet(0, column, 0), 1);
    EXPECT_EQ(column.GetSize(), 3);
    EXPECT_EQ(bed.BedColumnSet(2, column, 0, 0), 0);
    EXPECT_EQ(bed.BedColumnSet(2, column, 1, 0), 1);
    // Setting column 2 of a layout with one column also creates column 1 between them, so the
    // count goes from 1 to 3.
    EXPECT_EQ(layout.GetSize(), 3);
}

}  // namespace
