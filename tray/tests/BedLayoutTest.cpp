/*
 * Checks that bed layouts survive a trip through the registry, and that the in-memory operations
 * on a layout database follow their rules. Small helpers build a database from nested lists:
 * layouts, their columns, and the positions in each column. The store tests write it under root_,
 * then read it back through a new BedLayoutDB or look at raw values by path through Settings(), so
 * the stored format is checked apart from the reader. The in-memory tests use no fixture and open
 * no key.
 */
#include <gtest/gtest.h>

#include "tray/BedLayout.h"
#include "tray/tests/TrayFixture.h"

namespace {

using ri1100::Settings;

constexpr const char* kRootPath = "Inlets\\InletKernel\\RI1100Videvuv\\Bed Layouts";

// The outer list gives the columns and the inner lists their rows, in index order, so the second
// plate of the first column becomes layout[0][1].
BedLayout Layout(const std::string& name, std::vector<std::vector<BedPosDesc>> columns) {
    BedLayout layout;
    layout.SetName(name);
    for (const auto& positions : columns) {
        BedColumn column;
        for (const BedPosDesc& position : positions) column.Add(position);
        layout.Add(column);
    }
    return layout;
}

BedLayout OnePlate(const std::string& name, const std::string& plate = "Agilent 96 Well Plate") {
    // After the plate type come orientation, login flag and the top-left X, Y and Z, so this plate
    // sits at X 40, Y 10.
    return Layout(name, {{BedPosDesc(plate, 0, 0, 40, 10, 0)}});
}

BedLayoutDB Database(std::vector<BedLayout> layouts) {
    BedLayoutDB db;
    for (const BedLayout& layout : layouts) db.Add(layout);
    return db;
}

std::vector<std::string> Names(const BedLayoutDB& db) {
    std::vector<std::string> names;
    for (const BedLayout& layout : db) names.push_back(layout.Name());
    return names;
}

class BedLayoutStore : public ri1100::tray::testing::TrayTest {
protected:
    void SetUp() override {
        TrayTest::SetUp();
        // An existing key is opened, not replaced. Full access is needed because the tests write
        // and delete below this handle; if the assertion fails, the framework skips the test body.
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kRootPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, &root_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(root_);
        TrayTest::TearDown();
    }
    bool KeyExists(const std::string& sub) { return Settings().KeyExists(HKEY_LOCAL_MACHINE, Path(sub)); }
    static std::string Path(const std::string& sub) { return std::string(kRootPath) + "\\" + sub; }

    HKEY root_ = nullptr;
};

TEST_F(BedLayoutStore, DatabaseReadsBackAsWrittenWithTheKeysAndTypesOfTheLayout) {
    BedLayoutDB db = Database({
        Layout("Two plates", {{BedPosDesc("Agilent 96 Well Plate", 90, 1, -40, 10, -3),
                               BedPosDesc("Agilent 96 Well Plate", 0, 0, 40, 880, 0)},
                              {BedPosDesc("10 Vials Plate", 0, 0, 1320, 0, 0)}}),
        OnePlate("One plate", "100 Vials Plate"),
    });
    ASSERT_EQ(db.Write(root_), 1);

    BedLayoutDB back(root_);
    EXPECT_TRUE(back == db);
    EXPECT_EQ(back[0][0][0].TopLeftX(), -40);
    EXPECT_EQ(back[0][0][0].TopLeftZ(), -3);
    EXPECT_EQ(back[0].StoredName(), "Two plates");

    auto& store = Settings();
    const auto total = store.GetValue(HKEY_LOCAL_MACHINE, Path("Current Bed Layouts"), "Total");
    ASSERT_TRUE(total);
    EXPECT_EQ(total->type, REG_DWORD);
    EXPECT_EQ(total->number, 2u);
    // List entries count from 1, while the Column and Row keys count from 0: the second layout is
    // entry "2", but the first column is "Column0".
    EXPECT_EQ(store.GetValue(HKEY_LOCAL_MACHINE, Path("Current Bed Layouts"), "2")->text, "One plate");
    EXPECT_EQ(store.GetValue(HKEY_LOCAL_MACHINE, Path("Two plates"), "Columns")->number, 2u);
    EXPECT_EQ(store.GetValue(HKEY_LOCAL_MACHINE, Path("Two plates\\Column0"), "Rows")->number, 2u);
    const auto x = store.GetValue(HKEY_LOCAL_MACHINE, Path("Two plates\\Column0\\Row0"), "TopLeftX");
    EXPECT_EQ(x->type, REG_DWORD);
    // A DWORD has no sign, so -40 is stored as 4294967256 (2^32 - 40) and turns back into -40 when
    // read as an int.
    EXPECT_EQ(x->number, static_cast<DWORD>(-40));

    // The stored size of the plate type counts its terminating zero.
    HKEY row = nullptr;
    ASSERT_EQ(RegOpenKeyEx(root_, "Two plates\\Column1\\Row0", 0, KEY_READ, &row), ERROR_SUCCESS);
    DWORD size = 0;
    DWORD type = 0;
    // With no data buffer the call reports just the type and the size in bytes, here 14 characters
    // plus the zero, 15.
    EXPECT_EQ(RegQueryValueEx(row, "Type", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, std::string("10 Vials Plate").size() + 1);
    RegCloseKey(row);
}

TEST_F(BedLayoutStore, EmptyDatabaseWritesTotalZeroAndAMissingListLeavesTheDatabaseAsItWas) {
    BedLayoutDB db;
    BedLayoutDB unread = Database({OnePlate("Kept")});
    // No list has been written yet, so the read reports 0 and must not clear what the database
    // already holds.
    EXPECT_EQ(unread.Read(root_), 0);
    EXPECT_EQ(Names(unread), std::vector<std::string>{"Kept"});

    ASSERT_EQ(db.Write(root_), 1);
    EXPECT_EQ(Settings().GetValue(HKEY_LOCAL_MACHINE, Path("Current Bed Layouts"), "Total")->number, 0u);
    // A list with Total 0 is a valid, empty database: this read succeeds and drops "Kept", unlike
    // the read of a missing list above.
    EXPECT_EQ(unread.Read(root_), 1);
    EXPECT_EQ(unread.GetSize(), 0);
}

TEST_F(BedLayoutStore, RenamedLayoutsLeaveNoOldKeyAndSwappedNamesKeepBothLayouts) {
    ASSERT_EQ(Database({OnePlate("A", "Plate of A"), OnePlate("B", "Plate of B"), OnePlate("C")}).Write(root_), 1);

    // Reading gives each layout its stored name, which is how the later write knows the keys that
    // a rename leaves behind.
    BedLayoutDB db(root_);
    db[2].SetName("Renamed");
    // After the swap the layout with "Plate of A" is named "B" and the other way round. Each new
    // key is then the other layout's old key, so a write that removed old keys after writing new
    // ones would lose a layout.
    std::string swap = db[0].Name();
    db[0].SetName(db[1].Name());
    db[1].SetName(swap);
    ASSERT_EQ(db.Write(root_), 1);

    EXPECT_FALSE(KeyExists("C"));
    EXPECT_TRUE(KeyExists("Renamed"));
    BedLayoutDB back(root_);
    ASSERT_EQ(Names(back), (std::vector<std::string>{"B", "A", "Renamed"}));
    EXPECT_EQ(back[0][0][0].PlateType(), "Plate of A");
    EXPECT_EQ(back[1][0][0].PlateType(), "Plate of B");

    // A single layout written on its own also removes the key it was read from.
    BedLayout single = back[2];
    // The copy constructor carries the stored name "Renamed" along, so the write of the copy can
    // find and remove that key.
    single.SetName("Single");
    ASSERT_EQ(single.Write(root_), 1);
    EXPECT_FALSE(KeyExists("Renamed"));
    EXPECT_TRUE(KeyExists("Single"));
}

TEST_F(BedLayoutStore, RefusedNamesChangeNothing) {
    ASSERT_EQ(Database({OnePlate("Stored")}).Write(root_), 1);
    // An empty name has no key of its own, a backslash would nest keys, the third name is the
    // list's own key in other case, and the last two names are one key because registry key names
    // ignore case.
    const std::vector<std::vector<std::string>> refused = {
        {""},
        {"Column\\Inside"},
        {"current bed layouts"},
        {"Same", "SAME"},
    };
    for (const auto& names : refused) {
        BedLayoutDB db;
        for (const auto& name : names) db.Add(OnePlate(name));
        EXPECT_EQ(db.Write(root_), 0) << names.front();
        // The constructor reads the store afresh, so this shows that the refusal came before the
        // old layout was touched.
        EXPECT_EQ(Names(BedLayoutDB(root_)), std::vector<std::string>{"Stored"}) << names.front();
    }
    EXPECT_EQ(OnePlate("").Write(root_), 0);
    EXPECT_TRUE(KeyExists("Stored"));
}

TEST_F(BedLayoutStore, WriteThatFailsLeavesTheStoredLayoutsAsTheyWere) {
    if (!ri1100::testing::TransactionsCoverRegistryCalls())
        GTEST_SKIP() << "the deletions go through the system's registry functions, which no transaction takes back";
    ASSERT_EQ(Database({OnePlate("Stored")}).Write(root_), 1);
    // Through a handle without the right to create keys, the deletions succeed but the writes fail:
    // the transaction takes the deletions back.
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRootPath, 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    EXPECT_EQ(Database({OnePlate("New")}).Write(readOnly), 0);
    RegCloseKey(readOnly);

    BedLayoutDB back(root_);
    EXPECT_EQ(Names(back), std::vector<std::string>{"Stored"});
    // The list alone could survive while the layout's keys were gone; the column count shows that
    // the keys came back too.
    EXPECT_EQ(back[0].GetSize(), 1);
}

TEST_F(BedLayoutStore, ListedLayoutWithoutKeyReadsWithAnEmptyNameAndIsTidiedAway) {
    ASSERT_EQ(Database({OnePlate("A"), OnePlate("B")}).Write(root_), 1);
    ASSERT_TRUE(Settings().DeleteTree(HKEY_LOCAL_MACHINE, Path("A")));
    BedLayoutDB db(root_);
    // The entry without a key keeps its place, so "B" stays at index 1 until Tidy removes the
    // empty layout and returns the count that is left.
    EXPECT_EQ(Names(db), (std::vector<std::string>{"", "B"}));
    EXPECT_EQ(db.Tidy(0), 1);
    EXPECT_EQ(Names(db), std::vector<std::string>{"B"});
}

// --- In memory --------------------------------------------------------------------------------------------

TEST(BedLayoutDatabase, TidyDropsEmptyLayoutsAndLaterDuplicatesByTheCaseRule) {
    struct Case {
        int ignoreCase;
        std::vector<std::string> expected;
    };
    // With case ignored "a" is a duplicate of "A" and three layouts stay; with case respected it
    // is a name of its own and four stay. The layout without plates and the one without a name go
    // in both cases.
    for (const Case& c : {Case{1, {"A", "B", "C"}}, Case{0, {"A", "B", "a", "C"}}}) {
        BedLayoutDB db = Database({OnePlate("A"), OnePlate("B"), OnePlate("a"), OnePlate("C"),
                                   Layout("No plates", {{BedPosDesc(), BedPosDesc()}}), OnePlate("")});
        EXPECT_EQ(db.Tidy(c.ignoreCase), static_cast<int>(c.expected.size()));
        EXPECT_EQ(Names(db), c.expected) << "ignoreCase " << c.ignoreCase;
    }
}

TEST(BedLayoutDatabase, TidyKeepsPlatesAndDropsOnlyEmptyPositionsAndColumns) {
    BedLayoutDB db = Database({Layout("L", {{BedPosDesc(), BedPosDesc("P", 0, 0, 1, 2, 0)}, {BedPosDesc()}})});
    db.Tidy(0);
    // The second column held just an empty position, so it goes as a whole; in the first column
    // "P" moves from row 1 to row 0.
    ASSERT_EQ(db[0].GetSize(), 1);
    ASSERT_EQ(db[0][0].GetSize(), 1);
    EXPECT_EQ(db[0][0][0].TopLeftY(), 2);
}

TEST(BedLayoutDatabase, LayoutIndexAndCopyWithIndicesOutOfRange) {
    BedLayoutDB db = Database({OnePlate("A"), OnePlate("B"), OnePlate("C")});
    // The third argument is the index where the search starts. Out of range, as -1 and 3 are for
    // three layouts, it means a search from 0; within range the search does not wrap, so "A" is
    // not found from 1.
    EXPECT_EQ(db.LayoutIndex("A", 0, -1), 0);
    EXPECT_EQ(db.LayoutIndex("A", 0, 3), 0);
    EXPECT_EQ(db.LayoutIndex("c", 1, 1), 2);
    EXPECT_EQ(db.LayoutIndex("c", 0, 0), -1);
    EXPECT_EQ(db.LayoutIndex("A", 0, 1), -1);

    const BedLayoutDB before = db;
    // Copy overwrites the layout at the second index with the one at the first. If either index is
    // out of range, nothing changes.
    db.Copy(0, 5);
    db.Copy(-1, 0);
    EXPECT_TRUE(db == before);
    db.Copy(0, 2);
    EXPECT_EQ(Names(db), (std::vector<std::string>{"A", "B", "A"}));
}

TEST(BedLayoutDatabase, EqualityOfPositionsAndLayouts) {
    const BedPosDesc position("Agilent 96 Well Plate", 0, 0, 40, 10, 0);
    EXPECT_TRUE(position != BedPosDesc("agilent 96 well plate", 0, 0, 40, 10, 0));
    EXPECT_TRUE(position != BedPosDesc("Agilent 96 Well Plate", 0, 0, 40, 10, 1));
    EXPECT_TRUE(position == BedPosDesc(position));

    // Assignment keeps the target's stored name; equality ignores it and the template tray.
    BedLayout a = OnePlate("A");
    a.SetTemplateTray("222222222222");
    BedLayout b = OnePlate("B");
    // Unlike the copy constructor used for the single layout above, assignment leaves b with its
    // own stored name, yet the template tray is taken over.
    b = a;
    EXPECT_TRUE(b == a);
    EXPECT_EQ(b.TemplateTray(), "222222222222");
    EXPECT_TRUE(a != OnePlate("a"));
}

}  // namespace
