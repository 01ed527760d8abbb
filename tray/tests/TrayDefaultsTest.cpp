// Completing the built-in tray: a setup cut short is finished with the files a first setup writes, a
// piece missing from a set-up tray is put back and named, and nothing that is there is rewritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/Profile.h"
#include "tray/IniText.h"
#include "tray/RackControl.h"
#include "tray/tests/TrayFixture.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Kind = ri1100::tray::TrayAddition::Kind;
using Additions = std::vector<ri1100::tray::TrayAddition>;

// Every rack and plate file and both INI files, by name, with their bytes.
using TrayFiles = std::map<std::string, std::string>;

// Compares whole trays as maps from file name to content, so an unintended change to any file
// shows up as a difference. Unlist damages a list in a controlled way, leaving the file of the
// dropped name in place.
class TrayDefaults : public ri1100::tray::testing::TrayTest {
protected:
    // Keys are bare file names, so the rack and plate directories must not hold different files of
    // the same name, or the second would replace the first. Both directories must exist, because
    // directory_iterator throws on a missing path.
    static TrayFiles Files() {
        TrayFiles files;
        for (const std::string& directory : {GetRackDirectory(), GetPlateDirectory()}) {
            for (const auto& entry : fs::directory_iterator(directory)) {
                const std::string name = entry.path().filename().string();
                // Lock files say nothing about the tray's content, and including them could make
                // equal trays compare as different.
                if (entry.path().extension() == ".lock") continue;
                std::ifstream in(entry.path(), std::ios::binary);
                files[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
        return files;
    }
    static Strings Sorted(Strings names) {
        std::sort(names.begin(), names.end());
        return names;
    }
    // Removes entry `name` from a list section and renumbers the rest; the other lines keep their order.
    static void Unlist(const std::string& path, const std::string& section, const std::string& name) {
        // For six beds without the fourth, entries 1 to 3 stay, 5 and 6 become 4 and 5, and Total
        // becomes 5.
        ri1100::tray::IniSectionText text;
        int total = 0;
        ReadIniFileFullPath(section, "Total", total, path);
        int next = 1;
        for (const auto& [key, value] : ri1100::IniSection(path, section)) {
            // Numbered entries are recognised by a leading digit; the cast keeps isdigit defined
            // for characters that are negative as plain char. Other keys, such as "Current Bed",
            // pass through unchanged.
            if (key == "Total") {
                text.WriteInt(key, total - 1);
            } else if (std::isdigit(static_cast<unsigned char>(key[0]))) {
                if (value != name) text.WriteString(std::to_string(next++), value);
            } else {
                text.WriteString(key, value);
            }
        }
        // The counter starts at 1 and grows by one for each kept entry, so dropping one of six
        // ends at 6, the old total. A name that is not listed would give 7, one listed twice 5. A
        // failed ASSERT leaves this helper, not the calling test.
        ASSERT_EQ(next, total) << name << " is not listed once";
        ASSERT_EQ(ReplaceIniSection(section, text.Text(), path), 1);
    }
};

TEST_F(TrayDefaults, AFreshTrayGetsEveryPieceAndASecondRunAddsNothing) {
    CHP1100RackControl rack;
    const Additions added = rack.CompleteDefaults();
    const auto count = [&](Kind kind) {
        return std::count_if(added.begin(), added.end(), [&](const auto& piece) { return piece.kind == kind; });
    };
    EXPECT_EQ(count(Kind::PlateFile), 9);
    EXPECT_EQ(count(Kind::Bed), 6);
    EXPECT_EQ(count(Kind::PlateListEntry), 9);
    EXPECT_EQ(added.back(), (ri1100::tray::TrayAddition{Kind::CurrentBed, "222222222222"}));
    // 9 plate files, 6 beds, 9 plate list entries and the current bed make 25. A bed counts once
    // for its rack file and its list entry together.
    EXPECT_EQ(added.size(), 25u) << "no rack file or list entry on its own";

    // The same files as the rack control's defaults followed by the plate list and the current bed.
    const TrayFiles completed = Files();
    {
        // Builds a second tray step by step in a directory of its own. The first tray's content
        // was captured before this block, because Files reads whichever directory is in use.
        ri1100::testing::ScopedDataDirectory other("ri1100-tray-defaults");
        CHP1100RackControl defaults;
        defaults.SetDefaults();
        defaults.LoadAllPlates();
        defaults.SetCurrentBed("222222222222");
        EXPECT_EQ(Files(), completed);
    }

    // A new control, so the second run has to decide from the files and not from what the first
    // object holds.
    EXPECT_EQ(CHP1100RackControl().CompleteDefaults(), Additions{});
    EXPECT_EQ(Files(), completed);
}

TEST_F(TrayDefaults, ASetupCutShortIsFinishedWithTheFilesOfAFirstSetup) {
    TrayFiles complete;
    {
        ri1100::testing::ScopedDataDirectory reference("ri1100-tray-reference");
        CHP1100RackControl().CompleteDefaults();
        // Captured inside the block, while the reference directory is still the one in use.
        complete = Files();
    }
    // The first setup writes the nine plates, then the six beds (rack file, entry, total), then the
    // plate list, then the current bed. Each case replays it up to where it was cut.
    struct Case {
        const char* cut;
        int plates;
        int beds;
        bool bedFileOnly;  // the last bed's rack file is written, its entry not yet
        bool plateList;
    };
    const Case cases[] = {
        {"after four plates", 4, 0, false, false},
        {"after two beds", 9, 2, false, false},
        {"between a bed's rack file and its entry", 9, 3, true, false},
        {"after the plate list", 9, 6, false, true},
    };
    using Plate = void (*)(CHP1100PlateControl&);
    // The order is that of the first setup, not that of the sorted plate list: a cut after four
    // plates leaves the three 96 well plates and the 384 well plate.
    const Plate plates[] = {
        [](CHP1100PlateControl& p) { p.Agilent96WellPlate(); },
        [](CHP1100PlateControl& p) { p.Agilent384WellPlate(); },
        [](CHP1100PlateControl& p) { p.Agilent96DeepWellPlate(); },
        [](CHP1100PlateControl& p) { p.Agilent96CappedWellPlate(); },
        [](CHP1100PlateControl& p) { p.Agilent54VialsPlate(); },
        [](CHP1100PlateControl& p) { p.Agilent10VialsPlate(); },
        [](CHP1100PlateControl& p) { p.Agilent40VialsPlate(); },
        [](CHP1100PlateControl& p) { p.Agilent15VialsPlate(); },
        [](CHP1100PlateControl& p) { p.Agilent100VialsPlate(); },
    };
    using Bed = void (*)(CBedRecordSet&);
    const Bed beds[] = {
        [](CBedRecordSet& b) { b.TwoWellPlates(); },       [](CBedRecordSet& b) { b.TwoTrays(); },
        [](CBedRecordSet& b) { b.OneHundredVialsTray(); }, [](CBedRecordSet& b) { b.TwoWellPlatesTemplate(); },
        [](CBedRecordSet& b) { b.TwoTraysTemplate(); },    [](CBedRecordSet& b) { b.OneHundredVialsTrayTemplate(); },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        ri1100::testing::ScopedDataDirectory cut("ri1100-tray-cut");
        CHP1100RackControl setup;
        // Each call writes its plate file, so stopping the loop early leaves the files of a setup
        // that was cut at that point.
        for (int i = 0; i < c.plates; ++i) plates[i](setup.Plate());
        CBedRecordSet& bedRecords = setup.GetBedRecordSet();
        for (int i = 0; i < c.beds; ++i) beds[i](bedRecords);
        // A bed method writes the rack file and the list entry in one go, so the state between the
        // two is made by taking the entry out again. The record set still stands on the bed
        // written last, here the third, 100100100100.
        if (c.bedFileOnly) Unlist(GetRackIniFilePath(), "Current Bed Layouts", bedRecords.LayoutName());
        if (c.plateList) setup.LoadAllPlates();

        const Additions added = CHP1100RackControl().CompleteDefaults();
        // Equal content includes the order of the bed list: the bed whose entry was missing has to
        // return to third place, ahead of the beds that follow it.
        EXPECT_EQ(Files(), complete);
        const bool bedListed = std::any_of(added.begin(), added.end(), [](const auto& piece) {
            return piece.kind == Kind::BedListEntry && piece.name == "100100100100";
        });
        EXPECT_EQ(bedListed, c.bedFileOnly) << "the bed whose file was there is listed, its file kept";
        // The cuts all lie before the current bed is set, so setting it ends the run in each case.
        EXPECT_EQ(added.back().kind, Kind::CurrentBed);
    }
}

TEST_F(TrayDefaults, APieceMissingFromASetUpTrayIsPutBackAndNamedAndNothingElseChanges) {
    CHP1100RackControl().CompleteDefaults();
    // A user's own changes: a built-in bed and plate edited, a bed and a plate of their own.
    ASSERT_EQ(WriteRackFile("Parameters", "Column1 X Positions", "45,45,", "222222222222", "HP1100"), 1);
    ASSERT_EQ(WritePlateFile("Parameters", "Volume of vessels", 450.0f, "Agilent 96 Well Plate"), 1);
    {
        CBedRecordSet own;
        own.LayoutName() = "My Bed";
        own.Update();
        CHP1100PlateControl plate;
        plate.PlateName() = "My Plate";
        plate.SavePlate();
        // Rebuilds the plate list from the files, so that "My Plate" is listed before the snapshot
        // is taken.
        CHP1100RackControl().LoadAllPlates();
    }
    const TrayFiles before = Files();
    const Strings beds = LayoutList();
    const Strings platesBefore = PlateList();

    struct Case {
        const char* what;
        // An ASSERT returns from the enclosing function without a value, so it fits in these
        // lambdas, which return nothing. A failure there ends the lambda, and the case goes on.
        std::function<void()> remove;
        Additions expected;
    };
    // The kind tells which half was missing: a listed bed without its file is a RackFile, a bed
    // file without its entry a BedListEntry. Neither is reported as a Bed.
    const Case cases[] = {
        {"a rack file",
         [] { ASSERT_EQ(DeleteRackFile("240240240240", "HP1100"), 1); },
         {{Kind::RackFile, "240240240240"}}},
        {"a bed's list entry",
         [] { Unlist(GetRackIniFilePath(), "Current Bed Layouts", "2 Well Plate Template"); },
         {{Kind::BedListEntry, "2 Well Plate Template"}}},
        {"a plate file",
         [] { ASSERT_EQ(DeletePlateFile("40 Vials Plate"), 1); },
         {{Kind::PlateFile, "40 Vials Plate"}}},
        {"the plate list entry",
         [] { Unlist(GetPlateIniFilePath(), "Current Plates", "15 Vials Plate"); },
         {{Kind::PlateListEntry, "15 Vials Plate"}}},
        {"\"Current Bed\"",
         [] { ASSERT_EQ(DeleteIniKey("Current Bed Layouts", "Current Bed", GetRackIniFilePath()), 1); },
         {{Kind::CurrentBed, "222222222222"}}},
        {"nothing", [] {}, {}},
    };
    // The cases share one tray and build on each other. Each run must put its piece back, or the
    // next case would find that piece missing as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.remove();
        EXPECT_EQ(CHP1100RackControl().CompleteDefaults(), c.expected);
        // A put-back entry comes last in its list; every file other than the two lists is as it was.
        TrayFiles after = Files();
        // Sorting hides the change of place: "2 Well Plate Template" goes from fourth to last,
        // behind "My Bed".
        EXPECT_EQ(Sorted(LayoutList()), Sorted(beds));
        EXPECT_EQ(Sorted(PlateList()), Sorted(platesBefore));
        EXPECT_EQ(RackIniKey("Current Bed"), "222222222222");
        TrayFiles expected = before;
        // The two list files are left out because their order may differ; the names in them were
        // compared above.
        for (TrayFiles* files : {&after, &expected}) {
            files->erase("Racks.ini");
            files->erase("Plates.ini");
        }
        // The edited volume of 450 and the edited X positions have to survive here, along with the
        // files of "My Bed" and "My Plate".
        EXPECT_EQ(after, expected);
        for (const auto& piece : c.expected) EXPECT_NE(piece.Message().find(piece.name), std::string::npos);
    }
    EXPECT_EQ(ri1100::tray::TrayAddition({Kind::RackFile, "240240240240"}).Message(),
              "the rack file of the bed layout \"240240240240\"");
}

TEST_F(TrayDefaults, APieceThatCannotBeWrittenIsNamedAsNotWrittenAndTheNextRunAddsIt) {
    // A directory where a write puts its temporary file makes that one write fail.
    const auto blockWrite = [](const std::string& path) { ASSERT_TRUE(fs::create_directories(path + ".tmp")); };
    const std::string plateFile = GetPlateDirectory() + "15 Vials Plate" + GetPlateFileExtension();
    const std::string rackFile = GetRackDirectory() + "2 Tray Template" + GetRackFileExtension("HP1100");
    const auto count = [](const Strings& names, const char* name) {
        return std::count(names.begin(), names.end(), name);
    };

    struct Case {
        const char* what;
        bool setUpFirst;  // a complete tray from which the two files were removed, or a fresh one
        Additions notWritten;
        Additions addedOnceClear;  // by the next run, once the writes can succeed
    };
    // On the set-up tray the missing bed file is a RackFile because its entry is still listed; on
    // the fresh tray file and entry are both absent, which makes it a Bed. The fresh tray also
    // leaves a plate list entry and the current bed for the second run.
    const Case cases[] = {
        {"a set-up tray missing the two files",
         true,
         {{Kind::PlateFile, "15 Vials Plate"}, {Kind::RackFile, "2 Tray Template"}},
         {{Kind::PlateFile, "15 Vials Plate"}, {Kind::RackFile, "2 Tray Template"}}},
        {"a fresh tray",
         false,
         {{Kind::PlateFile, "15 Vials Plate"}, {Kind::Bed, "2 Tray Template"}},
         {{Kind::PlateFile, "15 Vials Plate"},
          {Kind::Bed, "2 Tray Template"},
          {Kind::PlateListEntry, "15 Vials Plate"},
          {Kind::CurrentBed, "222222222222"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& directory : {GetRackDirectory(), GetPlateDirectory()}) fs::remove_all(directory);
        // The files were deleted directly, so what is held in memory about them is dropped too;
        // otherwise the second case could still see the lists of the first.
        ri1100::ClearIniCache();
        ri1100::tray::LayoutListIndex::Forget();
        if (c.setUpFirst) {
            CHP1100RackControl().CompleteDefaults();
            // remove returns true when the file was there, which also confirms that the paths
            // built above match the names the setup uses.
            ASSERT_TRUE(fs::remove(plateFile));
            ASSERT_TRUE(fs::remove(rackFile));
        }
        fs::create_directories(GetRackDirectory());
        fs::create_directories(GetPlateDirectory());
        // create_directories returns true when it makes a new directory, so the assertion in the
        // helper also catches one left over from the case before.
        blockWrite(plateFile);
        blockWrite(rackFile);
        // Taken before the run because the cases start differently: the set-up tray lists the bed
        // once, the fresh one not at all.
        const Strings listedBefore = LayoutList();

        Additions notWritten;
        const Additions added = CHP1100RackControl().CompleteDefaults(notWritten);
        EXPECT_EQ(notWritten, c.notWritten);
        // A piece that failed may appear in notWritten but not among the added ones.
        for (const auto& piece : added) {
            EXPECT_NE(piece.name, "15 Vials Plate") << piece.Message();
            EXPECT_NE(piece.name, "2 Tray Template") << piece.Message();
        }
        EXPECT_FALSE(fs::exists(plateFile));
        EXPECT_FALSE(fs::exists(rackFile));
        // A bed whose rack file failed is not listed by the run (one listed before stays listed).
        EXPECT_EQ(count(LayoutList(), "2 Tray Template"), count(listedBefore, "2 Tray Template"));
        // The set-up tray keeps its plate entry although the file is missing; on the fresh tray a
        // plate without a file gets no entry.
        EXPECT_EQ(count(PlateList(), "15 Vials Plate"), c.setUpFirst ? 1 : 0);
        if (!c.setUpFirst) {
            // One failed bed does not stop the others: five of the six are listed.
            EXPECT_EQ(LayoutList().size(), 5u);
            EXPECT_EQ(RackIniKey("Current Bed"), "<missing>") << "a setup that failed has not run to its end";
        }

        // The blocking directories are empty, so a plain remove clears them.
        fs::remove(plateFile + ".tmp");
        fs::remove(rackFile + ".tmp");
        Additions none;
        // The pieces that the first run did write must not be reported again; on the fresh tray
        // that leaves four.
        EXPECT_EQ(CHP1100RackControl().CompleteDefaults(none), c.addedOnceClear);
        EXPECT_TRUE(none.empty());
        EXPECT_TRUE(fs::exists(plateFile));
        EXPECT_TRUE(fs::exists(rackFile));
        // Exactly one entry each: supplying the file afterwards must not list a name a second
        // time.
        EXPECT_EQ(count(LayoutList(), "2 Tray Template"), 1);
        EXPECT_EQ(count(PlateList(), "15 Vials Plate"), 1);
    }
}

TEST_F(TrayDefaults, ABuiltinBedOrPlateTheUserDeletedStaysDeleted) {
    CHP1100RackControl rack;
    rack.CompleteDefaults();
    CBedRecordSet& beds = rack.GetBedRecordSet();
    // FindLayout gives the position that MoveTo expects, so this step does not depend on where the
    // bed stands in the list.
    beds.MoveTo(beds.FindLayout("2 Tray Template"));
    beds.Delete();
    rack.OpenBedLayouts();
    // Position 5 in the sorted list, behind the 10, 100, 15 and 40 Vials plates. The name is
    // checked next because the delete acts on the loaded plate.
    ASSERT_EQ(rack.GetAllPlates(5), 1);
    ASSERT_EQ(rack.Plate().PlateName(), "54 Vials Plate");
    ASSERT_EQ(rack.DeletePlate(), 1);

    // For both pieces the file and the list entry are gone, and the current bed is set, so nothing
    // is added. A piece with one half left is put back instead, as is a wholly missing bed on a
    // tray that has no current bed yet.
    EXPECT_EQ(CHP1100RackControl().CompleteDefaults(), Additions{});
    EXPECT_FALSE(RackFileExists("2 Tray Template"));
    EXPECT_FALSE(PlateFileExists("54 Vials Plate"));
}

}  // namespace
