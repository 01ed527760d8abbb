// lc1100 status against a gateway whose pump answers with garbled replies: what could not be read is shown
// as unknown, the error line is never blank, and the exit status is a communication failure.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/app/LcFixture.h"

namespace {

using ri1100::testing::LcResult;
using ri1100::testing::ReadTextFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TrustStatusTest : public ri1100::testing::LcFixture {
protected:
    void TearDown() override {
        if (server_ > 0) ::kill(server_, SIGTERM);
        LcFixture::TearDown();
    }

    // Serves the simulated stack with the faults on a free port; returns its tcp:// address.
    std::string Serve(const std::string& faults) {
        const std::string announced = home_ + "/simulate.out";
        const std::string serve = "LC1100_HOME='" + home_ + "/server' " LC1100_PATH " simulate --listen 127.0.0.1:0 " +
                                  faults + " >'" + announced + "' 2>&1 & echo $!";
        FILE* pipe = ::popen(serve.c_str(), "r");
        if (pipe == nullptr) return "";
        char pid[32] = {};
        if (std::fgets(pid, sizeof pid, pipe) != nullptr) server_ = std::atoi(pid);
        ::pclose(pipe);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server process starting up
            const std::string text = ReadTextFile(announced);
            const auto at = text.find("tcp://");
            if (at != std::string::npos && text.find(' ', at) != std::string::npos)
                return text.substr(at, text.find(' ', at) - at);
        }
        return "";
    }

    pid_t server_ = 0;
};

TEST_F(TrustStatusTest, GarbledPumpRepliesShowUnknownValuesAndExitWithACommunicationFailure) {
    const std::string address = Serve("--fault G1311=garble");
    ASSERT_FALSE(address.empty()) << "the server did not announce its address";
    const LcResult result = Run("--address " + address + " status");
    EXPECT_EQ(result.status, 3) << result.output;
    EXPECT_TRUE(Has(result.output, "Pump:   unknown\n")) << result.output;
    EXPECT_TRUE(Has(result.output, "flow unknown ml/min, pressure unknown bar")) << result.output;
    EXPECT_TRUE(Has(result.output, "Ready:  unknown\n")) << result.output;
    EXPECT_TRUE(Has(result.output, "Error:  unknown: the pump's status reply could not be read")) << result.output;
    EXPECT_FALSE(Has(result.output, "Error:  \n")) << "never a blank error";
    EXPECT_TRUE(Has(result.output, "Oven:   left 25.00 °C")) << "what the oven answered is shown\n" << result.output;

    const LcResult watch = Run("--address " + address + " status --watch --count 2 --interval 0.1");
    EXPECT_EQ(watch.status, 3) << watch.output;
    const std::regex stamped(R"((^|\n)\d\d:\d\d:\d\d  pump status unknown \(reply not read\))");
    EXPECT_TRUE(std::regex_search(watch.output, stamped)) << "live lines carry the time of day\n" << watch.output;
}

TEST_F(TrustStatusTest, AnInstrumentInErrorExitsWithAnInstrumentErrorAndSaysWhatItKnowsOfIt) {
    // The pump raises one error event with its first reply and stays in error; the run that read the event is
    // over before the status is asked again, so the error's text is not there to show.
    const std::string address = Serve("--fault G1311=error:1:1");
    ASSERT_FALSE(address.empty()) << "the server did not announce its address";
    Run("--address " + address + " status");
    const LcResult result = Run("--address " + address + " status");
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_TRUE(Has(result.output, "Pump:   off, idle")) << "the reply was read\n" << result.output;
    EXPECT_TRUE(Has(result.output, "Error:  reported by the instrument")) << result.output;
    EXPECT_FALSE(Has(result.output, "Error:  \n")) << "never a blank error";
    EXPECT_TRUE(Has(ReadTextFile(home_ + "/logbook/lc1100.log"), "error [")) << "the error is in the logbook";
}

TEST_F(TrustStatusTest, ADroppedConnectionIsACommunicationFailureToldOnce) {
    const std::string address = Serve("--fault G1311=drop:1:1");
    ASSERT_FALSE(address.empty()) << "the server did not announce its address";
    const LcResult result = Run("--address " + address + " status");
    EXPECT_EQ(result.status, 3) << result.output;
    std::size_t told = 0;
    for (std::size_t at = result.output.find("closed the connection"); at != std::string::npos;
         at = result.output.find("closed the connection", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << "the operator message is printed once, not again as the error\n" << result.output;
}

TEST_F(TrustStatusTest, StatusOfAHealthyStackExitsZeroAndAReaderThatLeavesEndsTheWatch) {
    const LcResult result = Run("--speed 1000 status");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(Has(result.output, "Error:  none\n")) << result.output;

    // head leaves after two lines; the watch without a count ends at its next line instead of polling on, and
    // each line reached head as it was written.
    const std::string exitFile = home_ + "/watch.exit";
    const std::string command = "{ LC1100_HOME='" + home_ +
                                "' " LC1100_PATH " --speed 1000 status --watch --interval 1000; echo $? >'" + exitFile +
                                "'; } | head -2 >/dev/null";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(ReadTextFile(exitFile), "141\n");
    const std::string log = ReadTextFile(home_ + "/logbook/lc1100.log");
    EXPECT_TRUE(Has(log, "end: exit 141 (standard output closed)")) << log;
}

TEST_F(TrustStatusTest, APumpRunTakesAGarbledReplyAsUnknownValuesAndFollowsTheRunToItsEnd) {
    // Which replies are garbled comes from the server's seeded generator: with this seed the method download
    // goes through, and about every second status reply of the pump is garbled.
    const std::string address = Serve("--speed 100 --seed 1 --fault G1311=garble:0.5");
    ASSERT_FALSE(address.empty()) << "the server did not announce its address";
    const LcResult result =
        Run("--address " + address + " pump run --interval 0.05 " EXAMPLES_DIR "/methods/isocratic.HP1100.toml");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(std::regex_search(result.output, std::regex("Run: the run ended after [0-9.]+ min, [0-9]+ samples, "
                                                            "[0-9]+ repl(y|ies) could not be read")))
        << result.output;
    EXPECT_TRUE(Has(result.output, "pump status unknown (reply not read)")) << result.output;
    EXPECT_FALSE(Has(result.output, "reported an error")) << result.output;
    const std::size_t trace = result.output.find("Trace: ");
    ASSERT_NE(trace, std::string::npos) << result.output;
    const std::string csv = ReadTextFile(result.output.substr(trace + 7, result.output.find('\n', trace) - trace - 7));
    EXPECT_FALSE(Has(csv, "nan")) << "an unread reply is no sample\n" << csv;
    EXPECT_TRUE(Has(csv, "\n# end: the run ended after ")) << csv;
}

}  // namespace
