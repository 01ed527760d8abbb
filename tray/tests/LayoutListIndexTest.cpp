// The layout list held in memory follows the rack INI file: what another writer changes is seen on the
// next use, and every tray write of the list tells the other processes with a new stamp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "host/Profile.h"
#include "host/Registry.h"
#include "tray/IniText.h"
#include "tray/LayoutListIndex.h"
#include "tray/RackControl.h"
#include "tray/tests/TrayFixture.h"

namespace {

namespace fs = std::filesystem;
using ri1100::tray::LayoutListIndex;

class LayoutLists : public ri1100::tray::testing::TrayTest {
protected:
    void SetUp() override {
        TrayTest::SetUp();
        for (const char* name : {"Bed A", "Bed B", "Bed C"}) {
            CBedRecordSet bed;
            bed.LayoutName() = name;
            bed.Update();
        }
        CHP1100RackControl rack;
        ASSERT_EQ(rack.SetCurrentBed("Bed A"), 1);
    }

    static std::string Stamp() {
        const auto value =
            ri1100::Settings().GetValue(HKEY_LOCAL_MACHINE, LayoutListIndex::kStampKey, LayoutListIndex::kStampValue);
        return value ? value->text : "<none>";
    }

    // How another writer puts its version of the rack INI file in place.
    enum class Write {
        Resized,      // a new file renamed over the old one, of another size
        RenamedSame,  // a new file of the same size renamed over the old one, its time set to the old one's
        InPlaceSame,  // the same file (same inode) rewritten with the same size, its time restored
    };

    // Rewrites the rack INI file outside this process's profile functions, as another process does.
    static void Rewrite(const std::string& from, const std::string& to, Write how) {
        const std::string path = GetRackIniFilePath();
        const fs::file_time_type modified = fs::last_write_time(path);
        std::string text;
        {
            std::ifstream in(path, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        if (how != Write::Resized) {
            ASSERT_EQ(from.size(), to.size());
        }
        text.replace(at, from.size(), to);
        if (how == Write::InPlaceSame) {
            { std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << text; }
            fs::last_write_time(path, modified);
            return;
        }
        std::ofstream(path + ".other", std::ios::binary | std::ios::trunc) << text;
        if (how == Write::RenamedSame) fs::last_write_time(path + ".other", modified);
        fs::rename(path + ".other", path);
    }

    static void NewStampFromAnotherProcess(const char* stamp) {
        ri1100::Settings().SetString(HKEY_LOCAL_MACHINE, LayoutListIndex::kStampKey, LayoutListIndex::kStampValue,
                                     stamp);
    }
};

TEST_F(LayoutLists, ChangesByOtherWritersAreSeenOnTheNextUse) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a hand edit that changes the file's size",
         [] { Rewrite("Current Bed=Bed A", "Current Bed=Bed C\n; chosen by hand", Write::Resized); }},
        {"a tray write in another process that leaves size and time as they were (one timestamp tick)",
         [] {
             Rewrite("Current Bed=Bed A", "Current Bed=Bed C", Write::RenamedSame);
             NewStampFromAnotherProcess("from another process");
         }},
        {"a rewrite of the same file in place, size and time as they were, with a new stamp",
         [] {
             Rewrite("Current Bed=Bed A", "Current Bed=Bed C", Write::InPlaceSame);
             NewStampFromAnotherProcess("in place by another process");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHP1100RackControl rack;
        ASSERT_EQ(rack.SetCurrentBed("Bed A"), 1);
        ASSERT_EQ(rack.OpenCurrentBed(), 1);  // the list is held in memory now
        ASSERT_EQ(rack.GetBedRecordSet().CurrentIndex(), 1);

        c.change();
        ASSERT_EQ(rack.OpenCurrentBed(), 1);
        EXPECT_EQ(rack.GetLoadedBedName(), "Bed C");
        EXPECT_EQ(rack.GetBedRecordSet().CurrentIndex(), 3);
        EXPECT_EQ(rack.GetBedRecordSet().FindLayout("Bed C"), 3);
        // And the list now held under the new stamp is the new one.
        std::string current;
        ASSERT_TRUE(LayoutListIndex::Current()->ReadCurrentBed(current));
        EXPECT_EQ(current, "Bed C");
    }
}

TEST_F(LayoutLists, EveryTrayWriteOfTheListLeavesANewStamp) {
    struct Case {
        const char* what;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"current bed",
         [] {
             CHP1100RackControl rack;
             rack.SetCurrentBed("Bed B");
         }},
        {"new layout",
         [] {
             CBedRecordSet bed;
             bed.LayoutName() = "Bed D";
             bed.Update();
         }},
        {"listed without its file",
         [] {
             CBedRecordSet bed;
             bed.LayoutName() = "Bed E";
             bed.ListLayout();
         }},
        {"delete",
         [] {
             CBedRecordSet bed;
             bed.MoveLast();
             bed.Delete();
         }},
        {"rebuild", [] { CBedRecordSet().LoadAllBedLayouts(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = Stamp();
        const int totalBefore = CBedRecordSet().GetTotalLayouts();
        c.write();
        EXPECT_NE(Stamp(), before);
        // Seen at once in this process, whatever the file's time says.
        int total = 0;
        ReadIniFileFullPath("Current Bed Layouts", "Total", total, GetRackIniFilePath());
        EXPECT_EQ(CBedRecordSet().GetTotalLayouts(), total) << "before: " << totalBefore;
    }

    // Saving a listed layout changes no list and leaves the stamp.
    const std::string before = Stamp();
    CBedRecordSet bed;
    bed.MoveFirst();
    bed.Update();
    EXPECT_EQ(Stamp(), before);
}

TEST_F(LayoutLists, KeysReadAsTheProfileFunctionsReadThem) {
    // Odd spellings a hand edit leaves: a padded number, a later duplicate, other case, an entry past Total.
    ASSERT_EQ(ReplaceRackSection("Current Bed Layouts",
                                 "Total=3\n1=Bed A\n02=Bed B\n2=Bed C\nTOTAL=9\n2=Bed D\ncurrent bed=Bed C\n7=Stale",
                                 GetRackIniFileName()),
              1);
    const auto list = LayoutListIndex::Current();
    EXPECT_EQ(list->Total(), 3);
    EXPECT_EQ(list->Names(), (std::vector<std::string>{"Bed A", "Bed C", ""}));
    EXPECT_EQ(list->Find("Bed B"), 0);
    EXPECT_EQ(list->Find("Bed C"), 2);
    for (int index : {-1, 0, 1, 2, 3, 7}) {
        SCOPED_TRACE(index);
        std::string expected = "<missing>";
        std::string read = "<missing>";
        ReadIniFileFullPath("Current Bed Layouts", std::to_string(index), expected, GetRackIniFilePath());
        list->ReadEntry(index, read);
        EXPECT_EQ(read, expected);
    }
    std::string current;
    ASSERT_TRUE(list->ReadCurrentBed(current));
    EXPECT_EQ(current, "Bed C");
}

}  // namespace
