#include <gtest/gtest.h>

#include "host/Profile.h"
#include "tray/RackControl.h"
#include "tray/tests/TrayFixture.h"

namespace {

using Strings = std::vector<std::string>;

class RackControl : public ri1100::tray::testing::TrayTest {
protected:
    void SetUp() override {
        TrayTest::SetUp();
        CHP1100RackControl defaults;
        defaults.SetDefaults();
        defaults.LoadAllPlates();
    }
};

TEST_F(RackControl, DefaultsCreateTheBuiltinPlatesAndBedsOnlyOnAFreshSystem) {
    EXPECT_EQ(PlateList(), (Strings{"10 Vials Plate", "100 Vials Plate", "15 Vials Plate", "40 Vials Plate",
                                    "54 Vials Plate", "Agilent 384 Well Plate", "Agilent 96 Capped Well Plate",
                                    "Agilent 96 Deep Well Plate", "Agilent 96 Well Plate"}));
    EXPECT_EQ(LayoutList(), (Strings{"222222222222", "240240240240", "100100100100", "2 Well Plate Template",
                                     "2 Tray Template", "100 Tray Template"}));
    EXPECT_EQ(RackKey("2 Well Plate Template", "Column Spacing"), "-104,1319,");

    ASSERT_EQ(DeletePlateFile("54 Vials Plate"), 1);
    CHP1100RackControl again;
    again.SetDefaults();
    EXPECT_FALSE(PlateFileExists("54 Vials Plate"));
    EXPECT_EQ(again.NumberOfPlates(), 9);  // the plate list's total
}

TEST_F(RackControl, CurrentBedOpensWithItsPlates) {
    CHP1100RackControl rack;
    EXPECT_EQ(rack.OpenCurrentBed(), 0);  // no current bed yet

    ASSERT_EQ(rack.SetCurrentBed("100 Tray Template"), 1);
    EXPECT_EQ(CHP1100RackControl::GetLastSetBedName(), "100 Tray Template");
    ASSERT_EQ(rack.OpenCurrentBed(), 1);
    EXPECT_EQ(rack.GetBedRecordSet().LayoutName(), "100 Tray Template");
    EXPECT_EQ(rack.GetBedRecordSet().CurrentIndex(), 6);
    EXPECT_EQ(rack.NumberOfPlates(), 1);

    ASSERT_EQ(rack.SetCurrentBed("222222222222"), 1);
    std::string name;
    ASSERT_EQ(rack.OpenBed(name), 1);
    EXPECT_EQ(name, "222222222222");
    EXPECT_EQ(rack.NumberOfPlates(), 3);
    ASSERT_EQ(rack.GetPlateInBed(3), 1);
    EXPECT_EQ(rack.Plate().PlateName(), "10 Vials Plate");
    EXPECT_EQ(rack.GetPlateInBed(4), 0);
    EXPECT_EQ(rack.GetPlateNameAt(1, 1), "Agilent 96 Well Plate");
    EXPECT_EQ(rack.GetPlateNameAt(1, 3), "Agilent 96 Well Plate");  // past the end: the last name again
    EXPECT_EQ(rack.GetPlateNameAt(2, 1), "10 Vials Plate");
    EXPECT_EQ(rack.GetPlateNameAt(3, 1), "");

    // A current bed that is not listed leaves the record set on the last layout.
    WriteIniFileFullPath("Current Bed Layouts", "Current Bed", "Unlisted", GetRackIniFilePath());
    EXPECT_EQ(rack.OpenCurrentBed(), 0);
    EXPECT_EQ(rack.GetBedRecordSet().CurrentIndex(), 6);

    EXPECT_EQ(rack.NumberOfRacks(), 6);
    EXPECT_EQ(rack.GetRack(2), 1);
    EXPECT_EQ(rack.GetRack(7), 0);
}

TEST_F(RackControl, PlatesWrapAroundTheList) {
    CHP1100RackControl rack;
    rack.OpenBedLayouts();
    ASSERT_EQ(rack.NumberOfPlates(), 9);
    ASSERT_EQ(rack.FirstPlate(), 1);
    EXPECT_EQ(rack.Plate().PlateName(), "10 Vials Plate");
    ASSERT_EQ(rack.PrevPlate(), 1);
    EXPECT_EQ(rack.CurrentPlate(), 9);
    EXPECT_EQ(rack.Plate().PlateName(), "Agilent 96 Well Plate");
    EXPECT_EQ(rack.Plate().FirstVialPos(), 3);
    ASSERT_EQ(rack.NextPlate(), 1);
    EXPECT_EQ(rack.CurrentPlate(), 1);
    EXPECT_EQ(rack.GetAllPlates(10), 0);
}

TEST_F(RackControl, DeletePlateRefusesAPlateInUseAndRemovesOnlyItsOwnEntry) {
    CHP1100RackControl rack;
    rack.OpenBedLayouts();
    ASSERT_EQ(rack.GetAllPlates(9), 1);  // Agilent 96 Well Plate, used by the two-well-plate beds
    EXPECT_EQ(rack.DeletePlate(), 0);
    EXPECT_TRUE(PlateFileExists("Agilent 96 Well Plate"));
    EXPECT_EQ(PlateList().size(), 9u);

    ASSERT_EQ(rack.GetAllPlates(3), 1);  // 15 Vials Plate: in no bed
    EXPECT_EQ(rack.DeletePlate(), 1);
    EXPECT_FALSE(PlateFileExists("15 Vials Plate"));
    EXPECT_EQ(PlateIniKey("Total"), "8");
    EXPECT_EQ(PlateIniKey("3"), "40 Vials Plate");
    EXPECT_EQ(PlateIniKey("9"), "<missing>");
    EXPECT_EQ(rack.NumberOfPlates(), 8);

    // After opening a bed the number of plates is the bed's; the list keeps every other plate.
    ASSERT_EQ(rack.SetCurrentBed("222222222222"), 1);
    ASSERT_EQ(rack.OpenCurrentBed(), 1);
    ASSERT_EQ(rack.Plate().OpenPlate("54 Vials Plate"), 1);
    EXPECT_EQ(rack.DeletePlate(), 1);
    EXPECT_EQ(PlateList(),
              (Strings{"10 Vials Plate", "100 Vials Plate", "40 Vials Plate", "Agilent 384 Well Plate",
                       "Agilent 96 Capped Well Plate", "Agilent 96 Deep Well Plate", "Agilent 96 Well Plate"}));
}

TEST_F(RackControl, LoadAllPlatesOfAnEmptyDirectoryLeavesAnEmptyList) {
    std::filesystem::remove_all(GetPlateDirectory());
    std::filesystem::create_directories(GetPlateDirectory());
    CHP1100RackControl rack;
    rack.LoadAllPlates();
    EXPECT_EQ(rack.NumberOfPlates(), 0);
    EXPECT_EQ(PlateIniKey("Total"), "0");
    EXPECT_EQ(PlateIniKey("1"), "<missing>");
}

TEST_F(RackControl, UnsafeBedAndPlateNamesAreRefused) {
    CHP1100RackControl rack;
    EXPECT_THROW(rack.SetCurrentBed("../racks2/x"), ri1100::UnsafeNameError);
    EXPECT_EQ(RackIniKey("Current Bed"), "<missing>");
    rack.Plate().PlateName() = "../Racks";
    EXPECT_THROW(rack.DeletePlate(), ri1100::UnsafeNameError);
    EXPECT_TRUE(std::filesystem::exists(GetRackIniFilePath()));
}

TEST_F(RackControl, LayoutsPassInAndOutAsBedLayouts) {
    CHP1100RackControl rack;
    ASSERT_EQ(rack.SetCurrentBed("240240240240"), 1);
    ASSERT_EQ(rack.OpenCurrentBed(), 1);
    BedLayout layout;
    ASSERT_EQ(rack.BedLayoutGet(layout, 1), 1);
    ASSERT_EQ(layout.GetSize(), 2);
    layout[1][0].TopLeftX(800);
    layout.SetName("Moved trays");
    ASSERT_EQ(rack.BedLayoutSet(layout, 1), 1);
    EXPECT_EQ(RackKey("Moved trays", "Column2 X Positions"), "800,");
    EXPECT_EQ(RackKey("Moved trays", "Plate B Top Left Vial"), "800,0,0");
}

}  // namespace
