/*
 * Asks for the program name and arguments of the test process itself, where the right answers are
 * known, and then of process ids that name no process.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "host/Process.h"

namespace ri1100 {
namespace {

// What `lc1100 stop` reads of the process that holds the built-in instrument.
TEST(ProcessTest, ARunningProcessNamesItsProgramAndCommandLine) {
    const std::string stem = std::filesystem::path(OwnExecutablePath()).stem().string();
    ASSERT_FALSE(stem.empty());
    // Linux shows at most 15 characters of the name.
    const std::string name = ProcessProgramName(OwnProcessId());
    EXPECT_TRUE(name == stem || name == stem.substr(0, 15)) << name;
    const std::vector<std::string> words = ProcessArguments(OwnProcessId());
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(std::filesystem::path(words.front()).stem().string(), stem);
    // The filter may go on with the test's name, so each word is only tested for this beginning;
    // rfind from position 0 is a prefix test.
    const std::string filter =
        "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name());
    bool filtered = false;
    for (const std::string& word : words) filtered = filtered || word.rfind(filter, 0) == 0;
    EXPECT_TRUE(filtered || words.size() == 1) << "the test's own arguments are among the words";
}

TEST(ProcessTest, AProcessThatIsNotThereHasNoNameAndNoWords) {
    // The last number lies far above 4194304, the highest process id limit of Linux.
    for (const long pid : {0L, -1L, 999999998L}) {
        EXPECT_EQ(ProcessProgramName(pid), "") << pid;
        EXPECT_TRUE(ProcessArguments(pid).empty()) << pid;
    }
}

}  // namespace
}  // namespace ri1100
