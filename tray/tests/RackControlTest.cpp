/*
 * Exercises the rack control from creating the built-in plates and beds, through choosing and
 * opening the current bed, to browsing and deleting plates and passing bed layouts in and out.
 * SetUp fills the data directory through one control and the tests then use controls of their own,
 * so what passes between them goes through the files. Two lists number the plates and the beds
 * from 1, and a plate or bed also has a file of its own; several tests damage one side and check
 * what the control then reports. A current bed has to be set before it can be opened.
 */
#include <gtest/gtest.h>

#include "host/Profile.h"
#include "tray/IniText.h"
#include "tray/RackControl.h"
#include "tray/tests/TrayFixture.h"

namespace {

using Strings = std::vector<std::string>;

class RackControl : public ri1100::tray::testing::TrayTest {
protected:
    void SetUp() override {
        TrayTest::SetUp();
        // The order matters: LoadAllPlates builds the list from the plate files, which SetDefaults
        // has to create first. No current bed is chosen here, so a test that opens one must set
        // it.
        CHP1100RackControl defaults;
        defaults.SetDefaults();
        defaults.LoadAllPlates();
    }
};

TEST_F(RackControl, DefaultsCreateTheBuiltinPlatesAndBedsOnlyOnAFreshSystem) {
    // The names stand in byte order, not in order of creation: a blank sorts before a zero, so "10
    // Vials Plate" precedes "100 Vials Plate", and both precede "15 Vials Plate". Later tests
    // address plates by these positions.
    EXPECT_EQ(PlateList(), (Strings{"10 Vials Plate", "100 Vials Plate", "15 Vials Plate", "40 Vials Plate",
                                    "54 Vials Plate", "Agilent 384 Well Plate", "Agilent 96 Capped Well Plate",
                                    "Agilent 96 Deep Well Plate", "Agilent 96 Well Plate"}));
    // Beds keep their order of creation, which later tests rely on: 240240240240 is number 2 and
    // the last template number 6.
    EXPECT_EQ(LayoutList(), (Strings{"222222222222", "240240240240", "100100100100", "2 Well Plate Template",
                                     "2 Tray Template", "100 Tray Template"}));
    EXPECT_EQ(RackKey("2 Well Plate Template", "Column Spacing"), "-104,1319,");

    // DeletePlateFile removes the file without touching the list, which is why the total still
    // says 9. With the beds already present, a second SetDefaults does not bring the plate back.
    ASSERT_EQ(DeletePlateFile("54 Vials Plate"), 1);
    CHP1100RackControl again;
    again.SetDefaults();
    EXPECT_FALSE(PlateFileExists("54 Vials Plate"));
    EXPECT_EQ(again.NumberOfPlates(), 9);  // the plate list's total
}

TEST_F(RackControl, CurrentBedOpensWithItsPlates) {
    CHP1100RackControl rack;
    EXPECT_EQ(rack.OpenCurrentBed(), 0);  // no current bed yet
    // The two calls report the same failure differently: OpenCurrentBed gives a bare 0,
    // TryOpenCurrentBed a result that carries the reason.
    EXPECT_EQ(rack.TryOpenCurrentBed().Message(), "no current bed is set");

    ASSERT_EQ(rack.SetCurrentBed("100 Tray Template"), 1);
    EXPECT_EQ(CHP1100RackControl::GetLastSetBedName(), "100 Tray Template");
    ASSERT_EQ(rack.OpenCurrentBed(), 1);
    EXPECT_EQ(rack.GetBedRecordSet().LayoutName(), "100 Tray Template");
    // The bed is the sixth list entry, so opening it by name has moved the record set there.
    EXPECT_EQ(rack.GetBedRecordSet().CurrentIndex(), 6);
    EXPECT_EQ(rack.NumberOfPlates(), 1);

    ASSERT_EQ(rack.SetCurrentBed("222222222222"), 1);
    std::string name;
    ASSERT_EQ(rack.OpenBed(name), 1);
    EXPECT_EQ(name, "222222222222");
    EXPECT_EQ(rack.NumberOfPlates(), 3);
    // Plates are numbered across the bed's columns: two well plates in column 1, then the vial
    // plate in column 2, which makes it number 3.
    ASSERT_EQ(rack.GetPlateInBed(3), 1);
    EXPECT_EQ(rack.Plate().PlateName(), "10 Vials Plate");
    EXPECT_EQ(rack.GetPlateInBed(4), 0);
    EXPECT_EQ(rack.GetPlateNameAt(1, 1), "Agilent 96 Well Plate");
    EXPECT_EQ(rack.GetPlateNameAt(1, 3), "Agilent 96 Well Plate");  // past the end: the last name again
    EXPECT_EQ(rack.GetPlateNameAt(2, 1), "10 Vials Plate");
    // A column the bed lacks gives an empty name, unlike a place past the end of an existing
    // column.
    EXPECT_EQ(rack.GetPlateNameAt(3, 1), "");

    // A bed whose rack file lacks its number of plates is opened, but not reported as open.
    ASSERT_EQ(DeleteIniKey("Parameters", "Number Of Plates", ri1100::tray::RackFilePath("222222222222")), 1);
    const ri1100::tray::CurrentBedOpening opening = rack.TryOpenCurrentBed();
    // The result is false, yet Positioned is true because the record set did move to the bed. That
    // separates this case from a bed that no longer exists, where the record set stays put.
    EXPECT_FALSE(opening);
    EXPECT_TRUE(opening.Positioned());
    EXPECT_EQ(opening.Message(), "the rack file of the current bed \"222222222222\" has no \"Number Of Plates\"");
    EXPECT_EQ(rack.OpenCurrentBed(), 0);

    EXPECT_EQ(rack.NumberOfRacks(), 6);
    EXPECT_EQ(rack.GetRack(2), 1);
    // Racks are counted over the whole bed list, so 7 is one past the end.
    EXPECT_EQ(rack.GetRack(7), 0);
}

TEST_F(RackControl, ACurrentBedThatNoLongerExistsIsReportedWithTheBedsThatDoAndNoOtherBedIsOpened) {
    // The built-in beds without 240240240240, in list order, which the reported names have to
    // keep.
    const Strings others{"222222222222", "100100100100", "2 Well Plate Template", "2 Tray Template",
                         "100 Tray Template"};
    struct Case {
        const char* what;
        std::string current;
        void (*remove)();
        Strings existing;
    };
    const Case cases[] = {
        {"deleted through the record set", "240240240240",
         [] {
             CBedRecordSet beds;
             beds.MoveTo(2);
             beds.Delete();
         },
         others},
        {"listed, but its rack file is gone", "240240240240", [] { DeleteRackFile("240240240240", "HP1100"); }, others},
        {"its rack file is there, but the list no longer names it", "240240240240",
         [] {
             // Writes the section by hand with five names and a total of 5 but keeps the current
             // bed entry. A rack file alone is thus not enough for a bed to exist.
             ReplaceRackSection("Current Bed Layouts",
                                "Total=5\n1=222222222222\n2=100100100100\n3=2 Well Plate Template\n4=2 Tray "
                                "Template\n5=100 Tray Template\nCurrent Bed=240240240240",
                                GetRackIniFileName());
         },
         others},
        {"every rack file is gone",
         "240240240240",
         [] {
             // The list still names six beds here, yet the expected result is empty: a listed name
             // counts as existing when its rack file is there too.
             for (const std::string& name : CBedRecordSet().LayoutNames()) DeleteRackFile(name, "HP1100");
         },
         {}},
        {"a name that cannot be a rack file's",
         "../240240240240",
         [] { WriteIniFileFullPath("Current Bed Layouts", "Current Bed", "../240240240240", GetRackIniFilePath()); },
         {"222222222222", "240240240240", "100100100100", "2 Well Plate Template", "2 Tray Template",
          "100 Tray Template"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ri1100::testing::ScopedDataDirectory data("ri1100-tray-gone");
        CHP1100RackControl defaults;
        defaults.SetDefaults();
        // The last case replaces this entry by writing the key directly, because SetCurrentBed
        // throws for a name with path parts in it.
        ASSERT_EQ(defaults.SetCurrentBed("240240240240"), 1);
        c.remove();

        CHP1100RackControl rack;
        // Stands on a known bed first, so the checks at the end can tell whether the failed open
        // moved the record set.
        rack.GetBedRecordSet().MoveTo(1);
        const ri1100::tray::CurrentBedOpening opening = rack.TryOpenCurrentBed();
        EXPECT_EQ(opening.outcome, ri1100::tray::CurrentBedOpening::Outcome::Gone);
        EXPECT_EQ(opening.bedName, c.current);
        EXPECT_EQ(opening.existingBeds, c.existing);
        std::string listed;
        // The first name gets an opening quote alone, later ones a comma, a blank and a quote,
        // which gives "A", "B" for two beds.
        for (const std::string& name : c.existing) listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
        EXPECT_EQ(opening.Message(), "the current bed \"" + c.current + "\" no longer exists; " +
                                         (listed.empty() ? "no bed exists" : "the beds that exist are " + listed));

        EXPECT_EQ(rack.OpenCurrentBed(), 0);
        std::string name;
        // The stored name comes back although nothing was opened, so a filled name is no sign of
        // success; the return value decides.
        EXPECT_EQ(rack.OpenBed(name), 0);
        EXPECT_EQ(name, c.current);
        // The record set stays where it was, and the stored entry stays as it is written.
        EXPECT_EQ(rack.GetBedRecordSet().CurrentIndex(), 1);
        EXPECT_EQ(rack.GetBedRecordSet().LayoutName(), "222222222222");
        EXPECT_EQ(RackIniKey("Current Bed"), c.current);
    }
}

// Each layout's rack file in list order; "Current" is the current bed. Moving through the list keeps the
// machine type, template tray and plate logins that a layout's file lacks from the layout before; opening
// the current bed does not let an earlier (or a previously opened) bed's values show as its own.
TEST_F(RackControl, OpeningTheCurrentBedShowsOnlyItsOwnMachineTypeTemplateTrayAndPlateLogins) {
    // Lacks the machine type, the template tray and the plate logins, so whatever shows up for
    // them is a default or a leftover.
    const std::string current = "Columns=1\nRows In Columns=1,\nColumn1=Plate X,\nNumber Of Plates=1\n";
    // Has all three fields, with logins for three columns, two more than the bed under test has.
    const std::string carriesAll =
        "Columns=3\nMachine Type=Other Type\nTemplate Tray=240240240240\nPlateLogin1=P,\nPlateLogin2=P,\n"
        "PlateLogin3=P,\n";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> beds;  // name, "Parameters" content
        const char* machineType;
        const char* templateTray;
        const char* login1;
        const char* login3;
    };
    const Case cases[] = {
        {"an earlier machine type",
         {{"Early", "Columns=1\nMachine Type=Early Type\n"}, {"Current", current}},
         "HP 1100",
         "",
         "",
         ""},
        {"an earlier template tray",
         {{"Early", "Columns=1\nTemplate Tray=222222222222\n"}, {"Current", current}},
         "HP 1100",
         "",
         "",
         ""},
        {"an earlier login of a column the bed has",
         {{"Early", "Columns=1\nPlateLogin1=P,\n"}, {"Current", current}},
         "HP 1100",
         "",
         "",
         ""},
        {"an earlier login of a column the bed lacks",
         {{"Early", "Columns=3\nPlateLogin3=P,\n"}, {"Current", current}},
         "HP 1100",
         "",
         "",
         ""},
        {"every field, from two earlier layouts and one after",
         {{"First", carriesAll}, {"Second", carriesAll}, {"Current", current}, {"After", carriesAll}},
         "HP 1100",
         "",
         "",
         ""},
        {"the bed's own values",
         {{"Early", carriesAll},
          {"Current", current + "Machine Type=Own Type\nTemplate Tray=Own tray\nPlateLogin1=0,\n"},
          {"After", carriesAll}},
         "Own Type",
         "Own tray",
         "0,",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ri1100::testing::ScopedDataDirectory data("ri1100-tray-own");
        Strings names;
        for (const auto& [name, text] : c.beds) {
            // The rack files and the list are written directly, so each file holds exactly the
            // given keys and nothing that a save would add.
            ASSERT_EQ(ReplaceIniSection("Parameters", text, ri1100::tray::RackFilePath(name)), 1);
            names.push_back(name);
        }
        ASSERT_EQ(ReplaceRackSection("Current Bed Layouts",
                                     ri1100::tray::ListSectionText(names, {{"Current Bed", "Current"}}),
                                     GetRackIniFileName()),
                  1);

        CHP1100RackControl rack;
        CBedRecordSet& bed = rack.GetBedRecordSet();
        // Opened first, and again after the record set stood on another layout.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "fresh" : "after another layout");
            ASSERT_EQ(rack.OpenCurrentBed(), 1);
            EXPECT_EQ(bed.LayoutName(), "Current");
            // Without a machine type in its file the bed shows "HP 1100", not the type of the
            // layout before it.
            EXPECT_EQ(bed.MachineType(), c.machineType);
            EXPECT_EQ(bed.TemplateTray(), c.templateTray);
            EXPECT_EQ(bed.PlateLogin(1), c.login1);
            // Column 3 lies outside the one-column bed, so a login left there by a three-column
            // layout would not be overwritten by reading this bed's own columns.
            EXPECT_EQ(bed.PlateLogin(3), c.login3);
            // Moves to the layout before the current bed, the one whose values could be carried
            // along when the second pass opens the current bed again.
            rack.OpenPreviousBed();
        }
        // A save of the opened bed writes its own template tray, not another bed's.
        ASSERT_EQ(rack.OpenCurrentBed(), 1);
        BedLayout layout;
        rack.BedLayoutGet(layout, 1);
        EXPECT_EQ(layout.TemplateTray(), c.templateTray);
        EXPECT_EQ(RackKey("Current", "Template Tray"), c.templateTray);
    }
}

TEST_F(RackControl, PlatesWrapAroundTheList) {
    CHP1100RackControl rack;
    // No bed is opened here, so the number of plates is that of the whole list.
    rack.OpenBedLayouts();
    ASSERT_EQ(rack.NumberOfPlates(), 9);
    ASSERT_EQ(rack.FirstPlate(), 1);
    EXPECT_EQ(rack.Plate().PlateName(), "10 Vials Plate");
    ASSERT_EQ(rack.PrevPlate(), 1);
    // Going back from plate 1 lands on 9, and going on from 9 lands on 1. Asking for a number
    // directly does not wrap: 10 gives 0.
    EXPECT_EQ(rack.CurrentPlate(), 9);
    EXPECT_EQ(rack.Plate().PlateName(), "Agilent 96 Well Plate");
    // This value comes from the plate's file, so stepping loads the plate and does not just look
    // up its name.
    EXPECT_EQ(rack.Plate().FirstVialPos(), 3);
    ASSERT_EQ(rack.NextPlate(), 1);
    EXPECT_EQ(rack.CurrentPlate(), 1);
    EXPECT_EQ(rack.GetAllPlates(10), 0);
}

TEST_F(RackControl, DeletePlateRefusesAPlateInUseAndRemovesOnlyItsOwnEntry) {
    CHP1100RackControl rack;
    rack.OpenBedLayouts();
    ASSERT_EQ(rack.GetAllPlates(9), 1);  // Agilent 96 Well Plate, used by the two-well-plate beds
    // A refused delete has to leave both the file and the list entry in place.
    EXPECT_EQ(rack.DeletePlate(), 0);
    EXPECT_TRUE(PlateFileExists("Agilent 96 Well Plate"));
    EXPECT_EQ(PlateList().size(), 9u);

    ASSERT_EQ(rack.GetAllPlates(3), 1);  // 15 Vials Plate: in no bed
    EXPECT_EQ(rack.DeletePlate(), 1);
    EXPECT_FALSE(PlateFileExists("15 Vials Plate"));
    EXPECT_EQ(PlateIniKey("Total"), "8");
    // The entries behind the removed one move down, "40 Vials Plate" from 4 to 3, and the old last
    // key goes, so no name is listed twice.
    EXPECT_EQ(PlateIniKey("3"), "40 Vials Plate");
    EXPECT_EQ(PlateIniKey("9"), "<missing>");
    EXPECT_EQ(rack.NumberOfPlates(), 8);

    // After opening a bed the number of plates is the bed's; the list keeps every other plate.
    ASSERT_EQ(rack.SetCurrentBed("222222222222"), 1);
    ASSERT_EQ(rack.OpenCurrentBed(), 1);
    // Loads the plate without selecting it through the list, so the delete has to find the entry
    // by name and not by the current position.
    ASSERT_EQ(rack.Plate().OpenPlate("54 Vials Plate"), 1);
    EXPECT_EQ(rack.DeletePlate(), 1);
    // The bed has three plates while the list had eight, and seven names must remain. A rewrite
    // that stopped at the bed's count would cut the list short.
    EXPECT_EQ(PlateList(),
              (Strings{"10 Vials Plate", "100 Vials Plate", "40 Vials Plate", "Agilent 384 Well Plate",
                       "Agilent 96 Capped Well Plate", "Agilent 96 Deep Well Plate", "Agilent 96 Well Plate"}));
}

TEST_F(RackControl, LoadAllPlatesOfAnEmptyDirectoryLeavesAnEmptyList) {
    std::filesystem::remove_all(GetPlateDirectory());
    // The directory is there but empty, so the scan finds nothing instead of meeting a missing
    // path.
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
    // The refusal comes before the write, so the entry is still absent.
    EXPECT_EQ(RackIniKey("Current Bed"), "<missing>");
    // The name leads out of the plate directory; the rack list that SetUp created has to survive
    // the attempt.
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
    // The layout counts from 0, the file from 1 or by letter: element 1 is Column2, and the plate
    // in it is Plate B.
    layout[1][0].TopLeftX(800);
    layout.SetName("Moved trays");
    ASSERT_EQ(rack.BedLayoutSet(layout, 1), 1);
    EXPECT_EQ(RackKey("Moved trays", "Column2 X Positions"), "800,");
    EXPECT_EQ(RackKey("Moved trays", "Plate B Top Left Vial"), "800,0,0");
}

}  // namespace
