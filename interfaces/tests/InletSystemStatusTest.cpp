/*
 * Checks the status record's initial values, text storage, copying, merging and comparison. The
 * accessors are held in tables of member pointers, one each for merged flags, floats and texts,
 * and the tests loop over them so that a rule is tried on each field of its kind. Error and
 * DadScan follow merge rules of their own, so they stand outside the tables and are named where
 * needed. A field added to the record is covered only once it is in the matching table or is
 * handled by hand like these two.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/InletSystemStatus.h"

namespace {

using IntField = int& (CInletSystemStatus::*)();
using FloatField = float& (CInletSystemStatus::*)();

// Pairs a getter with its setter, so a text field can be written and read back in a loop; the name
// labels failures and also feeds the contents made by FilledRecord.
struct TextField {
    const char* name;
    std::string (CInletSystemStatus::*get)() const;
    void (CInletSystemStatus::*set)(const std::string&);
};

// DadScan is left out because a merge does not touch it, and Error because it has a merge rule
// with more than two outcomes.
constexpr IntField kMergedFlags[] = {
    &CInletSystemStatus::GetRunning, &CInletSystemStatus::GetPostRunning, &CInletSystemStatus::GetNotReady,
    &CInletSystemStatus::GetWashOn,  &CInletSystemStatus::GetInjecting,   &CInletSystemStatus::GetPumpOn,
    &CInletSystemStatus::GetLamp,    &CInletSystemStatus::DADAcquiring,
};

// A merge leaves all of these as they were.
constexpr FloatField kFloats[] = {
    &CInletSystemStatus::GetTime,
    &CInletSystemStatus::SampleTemperature,
    &CInletSystemStatus::GetFlow,
    &CInletSystemStatus::GetPercentA,
    &CInletSystemStatus::GetPercentB,
    &CInletSystemStatus::GetPercentC,
    &CInletSystemStatus::GetPercentD,
    &CInletSystemStatus::GetHighPressure,
    &CInletSystemStatus::GetLowPressure,
    &CInletSystemStatus::GetTemperatureLeft,
    &CInletSystemStatus::GetTemperatureRight,
};

const TextField kTexts[] = {
    {"not-ready", &CInletSystemStatus::GetNotReadyInfo, &CInletSystemStatus::SetNotReadyInfo},
    {"error", &CInletSystemStatus::GetErrorInfo, &CInletSystemStatus::SetErrorInfo},
    {"status", &CInletSystemStatus::GetStatusInfo, &CInletSystemStatus::SetStatusInfo},
    {"stop", &CInletSystemStatus::GetStopText, &CInletSystemStatus::SetStopText},
};

// A record with a distinct value in every field.
CInletSystemStatus FilledRecord() {
    CInletSystemStatus record;
    int next = 1;
    // The flags get 1 to 8 and DadScan gets 9 below, so a copy that mixes up two of them is
    // noticed.
    for (IntField flag : kMergedFlags) (record.*flag)() = next++;
    record.GetError() = -1;
    record.GetDadScan() = 9;
    float value = 0.5f;
    // The value grows before it is stored, giving 1.75, 3.0, 4.25 and so on; these steps are exact
    // in a float, so no two fields end up equal.
    for (FloatField field : kFloats) (record.*field)() = value += 1.25f;
    for (const TextField& text : kTexts) (record.*text.set)(std::string(text.name) + " text");
    return record;
}

TEST(InletSystemStatusTest, NewRecordHasFullChannelAAndEverythingElseZero) {
    CInletSystemStatus record;
    for (IntField flag : kMergedFlags) EXPECT_EQ((record.*flag)(), 0);
    EXPECT_EQ(record.GetError(), 0);
    EXPECT_EQ(record.GetDadScan(), 0);
    for (FloatField field : kFloats) {
        // Member pointers can be compared, which singles out the one float that starts at 100.
        EXPECT_EQ((record.*field)(), field == &CInletSystemStatus::GetPercentA ? 100.0f : 0.0f);
    }
    for (const TextField& text : kTexts) EXPECT_EQ((record.*text.get)(), "") << text.name;
}

TEST(InletSystemStatusTest, TextsKeepAtMost511BytesAndNothingOfAnEarlierText) {
    const std::string long600(600, 'x');
    // The first text is stored, then the second over it. The lengths 511, 512 and 600 lie at and
    // beyond the limit, and the explicit length 5 keeps the zero byte inside the last string,
    // which the getter then cuts to "ab".
    const struct {
        std::string first;
        std::string second;
        std::string expected;
    } cases[] = {
        {"", long600, std::string(511, 'x')},
        {"", std::string(511, 'y'), std::string(511, 'y')},
        {"", std::string(512, 'z'), std::string(511, 'z')},
        {long600, "short", "short"},
        {"", std::string("ab\0cd", 5), "ab"},
    };
    for (const TextField& text : kTexts) {
        for (const auto& c : cases) {
            CInletSystemStatus record;
            (record.*text.set)(c.first);
            // A named copy is passed in, so that it can be compared with the original after the
            // call.
            std::string stored = c.second;
            (record.*text.set)(stored);
            EXPECT_EQ((record.*text.get)(), c.expected) << text.name << " after " << c.first.size();
            EXPECT_EQ(stored, c.second) << "the setter leaves its argument alone";
        }
    }
}

TEST(InletSystemStatusTest, CopyAndAssignmentTakeEveryField) {
    CInletSystemStatus source = FilledRecord();
    CInletSystemStatus copied(source);
    EXPECT_EQ(copied == source, 1);

    CInletSystemStatus assigned;
    // Filling the target first means the assignment has to replace long texts with shorter ones.
    for (const TextField& text : kTexts) (assigned.*text.set)(std::string(600, 'q'));
    assigned = source;
    EXPECT_EQ(assigned == source, 1);
    // Reads two fields back directly, so the check does not rest on operator== alone.
    EXPECT_EQ(assigned.GetStopText(), "stop text");
    EXPECT_EQ(assigned.GetTemperatureRight(), source.GetTemperatureRight());
}

TEST(InletSystemStatusTest, MergedErrorPrefersNoErrorThenErrorThenUndecided) {
    // Most pairs appear in both orders, since only the last group may depend on which side is
    // merged into which.
    const struct {
        int mine;
        int theirs;
        int merged;
    } cases[] = {
        {0, 1, 0},   {1, 0, 0},   {0, -1, 0},   {2, 0, 0},  // no error anywhere wins
        {-1, 1, 1},  {1, -1, 1},  {2, 1, 1},    {1, 1, 1},  // then a reported error
        {2, -1, -1}, {-1, 2, -1}, {-1, -1, -1},             // then the undecided value
        {2, 3, 2},   {3, 2, 3},   {-7, 4, -7},              // else this record's value stays
    };
    for (const auto& c : cases) {
        // The merge changes its left side, so each case starts with new records.
        CInletSystemStatus mine;
        CInletSystemStatus theirs;
        mine.GetError() = c.mine;
        theirs.GetError() = c.theirs;
        mine |= theirs;
        EXPECT_EQ(mine.GetError(), c.merged) << c.mine << " |= " << c.theirs;
    }
}

TEST(InletSystemStatusTest, MergedFlagsAreSetWhenEitherIsNonzero) {
    const struct {
        int mine;
        int theirs;
        // Any nonzero input must come out as exactly 1, including 5 and -2, and 3 with 4 must not
        // become 7 as a bitwise or would make it.
        int merged;
    } cases[] = {{0, 0, 0}, {0, 5, 1}, {5, 0, 1}, {-2, 0, 1}, {3, 4, 1}};
    for (IntField flag : kMergedFlags) {
        for (const auto& c : cases) {
            CInletSystemStatus mine;
            CInletSystemStatus theirs;
            (mine.*flag)() = c.mine;
            (theirs.*flag)() = c.theirs;
            mine |= theirs;
            EXPECT_EQ((mine.*flag)(), c.merged) << c.mine << " |= " << c.theirs;
        }
    }
}

TEST(InletSystemStatusTest, MergeKeepsThisRecordsTextsFloatsAndScanFlag) {
    CInletSystemStatus mine;  // texts empty, DadScan 0, floats at their initial values
    CInletSystemStatus expected = mine;
    CInletSystemStatus theirs = FilledRecord();
    // With 0 on both sides the merged Error is 0 as well, so the expected record needs no change
    // there.
    theirs.GetError() = 0;
    mine |= theirs;
    for (IntField flag : kMergedFlags) (expected.*flag)() = 1;  // only these merge
    EXPECT_EQ(mine == expected, 1);

    CInletSystemStatus filled = FilledRecord();
    CInletSystemStatus before = filled;
    // An empty record on the right still changes the left: the flags 1 to 8 all become 1 and Error
    // goes from -1 to 0. The fields that must stay are therefore checked one by one and not by
    // comparing whole records.
    filled |= CInletSystemStatus();
    for (FloatField field : kFloats) EXPECT_EQ((filled.*field)(), (before.*field)());
    for (const TextField& text : kTexts) EXPECT_EQ((filled.*text.get)(), (before.*text.get)()) << text.name;
    EXPECT_EQ(filled.GetDadScan(), 9);
}

TEST(InletSystemStatusTest, RecordsDifferingInAnyOneFieldAreNotEqual) {
    // Each entry alters a single field; the name is printed when that change goes unnoticed.
    std::vector<std::pair<std::string, std::function<void(CInletSystemStatus&)>>> changes;
    for (IntField flag : kMergedFlags) changes.emplace_back("flag", [flag](CInletSystemStatus& r) { (r.*flag)() = 1; });
    changes.emplace_back("Error", [](CInletSystemStatus& r) { r.GetError() = 1; });
    changes.emplace_back("DadScan", [](CInletSystemStatus& r) { r.GetDadScan() = 1; });
    for (FloatField field : kFloats)
        changes.emplace_back("float", [field](CInletSystemStatus& r) { (r.*field)() += 0.001f; });
    for (const TextField& text : kTexts) {
        changes.emplace_back(text.name, [text](CInletSystemStatus& r) { (r.*text.set)("changed"); });
    }
    // Turns the "Ready" set below into "ready", so a comparison that ignored case would fail here.
    changes.emplace_back("status case", [](CInletSystemStatus& r) { r.SetStatusInfo("ready"); });

    for (const auto& [name, change] : changes) {
        CInletSystemStatus a;
        a.SetStatusInfo("Ready");
        CInletSystemStatus b = a;
        // Stops the test at once if the two start out unequal, because the checks after the change
        // would then prove nothing.
        ASSERT_EQ(a == b, 1);
        change(b);
        EXPECT_EQ(a == b, 0) << name;
        // Compared from both sides, since the result must not depend on which record is on the
        // left.
        EXPECT_EQ(b == a, 0) << name;
    }
}

TEST(InletSystemStatusTest, TextsBeyondTheCutDoNotMakeRecordsDiffer) {
    CInletSystemStatus a;
    CInletSystemStatus b;
    // The two texts first differ at byte 512, which is cut off on storing, so both records keep
    // the same 511 letters.
    a.SetErrorInfo(std::string(511, 'e') + "first");
    b.SetErrorInfo(std::string(511, 'e') + "second");
    EXPECT_EQ(a == b, 1);
}

}  // namespace
