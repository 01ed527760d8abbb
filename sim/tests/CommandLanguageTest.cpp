/*
 * Feeds lines of the command language to ParseCommandLine and compares the groups it splits them
 * into, then checks the number readers ParseInt and ParseDouble. Errors sit at two levels: one on
 * the line refuses all of it, while one on a single group leaves its neighbours usable. The tests
 * therefore look at the line's error before they touch its groups.
 */
#include <gtest/gtest.h>

#include "sim/CommandLanguage.h"

namespace ri1100::sim {
namespace {

// The three vectors run in parallel, one element per group of the line. Their lengths must agree,
// because the test checks only the keyword count and then indexes all three with it.
struct GroupCase {
    const char* line;
    std::vector<std::string> keywords;  // per group; "" where the group is malformed
    std::vector<bool> queries;
    std::vector<std::vector<std::string>> values;
    bool terminated;
};

TEST(CommandLanguage, LinesSplitIntoKeywordGroupsWithQueriesAndValues) {
    const GroupCase cases[] = {
        {"PUMP 1", {"PUMP"}, {false}, {{"1"}}, false},
        {"STAT?;ACT:NRDY?!", {"STAT", "ACT:NRDY"}, {true, true}, {{}, {}}, true},
        {"AT:FLOW:DEL;AT:HIPR:DEL;AT:COMP:DEL",
         {"AT:FLOW:DEL", "AT:HIPR:DEL", "AT:COMP:DEL"},
         {false, false, false},
         {{}, {}, {}},
         false},
        {"USET; DELU!", {"USET", "DELU"}, {false, false}, {{}, {}}, true},
        {"TT:FLOW 0.50,2.00 ;COMP 10, 20,30,40!",
         {"TT:FLOW", "COMP"},
         {false, false},
         {{"0.50", "2.00"}, {"10", "20", "30", "40"}},
         true},
        {"SETU 1,1,\"Plate; A,B\",1,3,0,0", {"SETU"}, {false}, {{"1", "1", "Plate; A,B", "1", "3", "0", "0"}}, false},
        {"SETU 1,'Plate; A,B!',2;STAT?", {"SETU", "STAT"}, {false, true}, {{"1", "Plate; A,B!", "2"}, {}}, false},
        {"NAME 'say \"hi\"',\"it's\"", {"NAME"}, {false}, {{"say \"hi\"", "it's"}}, false},
        {"act:pump?  \r\n", {"ACT:PUMP"}, {true}, {{}}, false},
        {"TT:FLOW? 1", {"TT:FLOW"}, {true}, {{"1"}}, false},
        {"*IDN?", {"*IDN"}, {true}, {{}}, false},
        {"PUMP 1;;STAT?", {"PUMP", "", "STAT"}, {false, false, true}, {{"1"}, {}, {}}, false},
        {"A::B 1;:X;Y:;PUMP=1", {"", "", "", ""}, {false, false, false, false}, {{}, {}, {}, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CommandLine parsed = ParseCommandLine(c.line);
        ASSERT_TRUE(parsed.error.empty()) << parsed.error;
        EXPECT_EQ(parsed.terminated, c.terminated);
        ASSERT_EQ(parsed.commands.size(), c.keywords.size());
        for (std::size_t i = 0; i < c.keywords.size(); ++i) {
            const Command& command = parsed.commands[i];
            // For a malformed group only the presence of an error is checked; its entries in
            // queries and values just keep the later groups at their index.
            if (c.keywords[i].empty()) {
                EXPECT_FALSE(command.error.empty()) << "group " << i << " should be malformed";
                continue;
            }
            EXPECT_TRUE(command.error.empty()) << command.error;
            EXPECT_EQ(command.keyword, c.keywords[i]);
            EXPECT_EQ(command.query, c.queries[i]);
            EXPECT_EQ(command.values, c.values[i]);
        }
    }
}

TEST(CommandLanguage, MalformedLinesAreRefusedAsAWhole) {
    // An empty group between two others spoils only itself, but here no group is left at all, text
    // follows the closing "!", or a quote never meets its own kind: in 'it" the double quote does
    // not close the single one.
    for (const char* line :
         {"", "   ", "!", "PUMP 1! STAT?", "SETU 1,\"open quote", "SETU 1,'open quote", "NAME 'it\"", "STAT?!!"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ParseCommandLine(line).error.empty());
    }
}

TEST(CommandLanguage, ASplitCommandGivesTwoCompleteLines) {
    // A long line cut after a group: the first part closed with "!", the rest keeps the original "!".
    CommandLine first = ParseCommandLine("AT:FLOW:DEL;AT:HIPR:DEL!");
    CommandLine rest = ParseCommandLine("AT:COMP:DEL;TT:FLOW 0.00,1.00!");
    ASSERT_TRUE(first.error.empty() && rest.error.empty());
    EXPECT_EQ(first.commands.size(), 2u);
    ASSERT_EQ(rest.commands.size(), 2u);
    EXPECT_EQ(rest.commands[1].values, (std::vector<std::string>{"0.00", "1.00"}));
}

TEST(CommandLanguage, NumbersMustBeWholeValues) {
    long i = 0;
    double d = 0;
    EXPECT_TRUE(ParseInt("-12", i));
    EXPECT_EQ(i, -12);
    EXPECT_TRUE(ParseInt("+3", i));
    EXPECT_TRUE(ParseDouble("0.25", d));
    EXPECT_DOUBLE_EQ(d, 0.25);
    // A plain strtol would skip the blank in " 1" and stop quietly at the x in "1x", so a reader
    // built on it has to check both ends of the text.
    for (const char* bad : {"", "1x", " 1", "+-1", "1.5", "+"}) EXPECT_FALSE(ParseInt(bad, i)) << bad;
    for (const char* bad : {"", "abc", "1,5", "0.5 "}) EXPECT_FALSE(ParseDouble(bad, d)) << bad;
}

}  // namespace
}  // namespace ri1100::sim
