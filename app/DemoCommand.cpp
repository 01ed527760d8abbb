#include "app/DemoCommand.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/AppContext.h"
#include "app/Examples.h"
#include "app/ExitCodes.h"
#include "host/DataDirectory.h"
#include "host/Process.h"

namespace ri1100::app {

namespace {

struct DemoStep {
    const char* title;
    std::vector<std::string> arguments;
};

// Runs this program again with the arguments; returns its exit status.
int RunSelf(const std::vector<std::string>& arguments) {
    std::cout << std::flush;
    return RunOwnProgram(arguments);
}

// How much faster than real time the demo's batch runs by default. The built-in simulator keeps real time
// at that pace, so the program must read the diode array's spectra as fast as they come (the gradient's five
// a second): a release build does at x500 with room to spare; a build with the address sanitizer runs the
// instrument code several times slower, and x150 leaves it the same room.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kDefaultBatchSpeed = 150;
#else
constexpr double kDefaultBatchSpeed = 500;
#endif

// The blank of the bundled sample list: a vial the simulator is told holds no compounds.
constexpr const char* kBlankVialsSetting = "Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Blank Vials";
constexpr const char* kBlankVial = "10";

// The report of the newest batch folder of the data directory, or "" when there is none.
std::string NewestBatchReport() {
    namespace fs = std::filesystem;
    std::error_code error;
    std::string newest;
    for (const auto& entry : fs::directory_iterator(fs::path(DataDirectory()) / "data", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("batch-", 0) == 0 && entry.path().string() > newest) newest = entry.path().string();
    }
    if (newest.empty() || !fs::is_regular_file(newest + "/report.html", error)) return "";
    return newest + "/report.html";
}

void Demo(double speed, double batchSpeed) {
    StartHost();
    const std::string examples = ExamplesDirectory();
    const std::string methods = examples + "/methods/";
    const std::string speedText = std::to_string(static_cast<int>(speed));
    const std::string batchSpeedText = std::to_string(static_cast<int>(batchSpeed));
    std::vector<std::string> simulator{"--address", "sim"};
    if (!GlobalOptions().home.empty()) {
        simulator.push_back("--home");
        simulator.push_back(GlobalOptions().home);
    }
    auto with = [&](std::vector<std::string> arguments, bool accelerated = false) {
        std::vector<std::string> all = simulator;
        if (accelerated) {
            all.push_back("--speed");
            all.push_back(speedText);
        }
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    };
    const std::vector<DemoStep> steps{
        {"Modules of the stack (the simulated instrument starts new)", with({"--fresh", "modules"})},
        {"Tray: built-in beds and plates", with({"tray", "init"})},
        {"Tray: the current bed", with({"tray", "show"})},
        {"Method check", with({"method", "check", methods + "gradient.HP1100.toml"})},
        {"Status of pump and oven", with({"status"}, true)},
        {"Gradient run of the pump", with({"pump", "run", methods + "gradient.HP1100.toml"}, true)},
        {"Status afterwards: the instrument kept its state", with({"status"}, true)},
        {"Logbook: what the steps recorded (lc1100 log)", with({"log", "-n", "12"})},
        {"Simulator: vial 10 holds mobile phase only, the blank of the sample list",
         with({"config", "set", kBlankVialsSetting, kBlankVial})},
        {"Batch: the standard mix at three volumes and a blank (lc1100 run, peaks at 254 nm)",
         with({"--speed", batchSpeedText, "run", examples + "/samples/standard-mix.csv"})},
    };
    std::cout
        << "Demo on the built-in simulator (no instrument is touched); data directory: " << DataDirectory()
        << "\nEach step is one run of lc1100; the simulated instrument keeps its state from one to the next, as a "
           "real one does.\nExamples: "
        << examples << "\n";
    int failures = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::cout << "\n== " << i + 1 << ". " << steps[i].title << " ==\n";
        const int status = RunSelf(steps[i].arguments);
        if (status != 0) {
            ++failures;
            std::cout << "(step ended with status " << status << ")\n";
        }
    }
    std::cout << "\nDemo finished" << (failures ? " with " + std::to_string(failures) + " failed step(s)" : "")
              << ". Files are in " << DataDirectory() << "/data and the logbook in " << DataDirectory()
              << "/logbook.\n";
    if (const std::string report = NewestBatchReport(); !report.empty())
        std::cout << "Batch report: " << report << "\n";
    if (failures) FailWith(kExitFailure, "demo: " + std::to_string(failures) + " step(s) failed");
}

}  // namespace

void AddDemoCommand(CLI::App& app) {
    auto* demo = app.add_subcommand("demo", "Run the main job on the built-in simulator, step by step");
    static double speed = 200;
    static double batchSpeed = kDefaultBatchSpeed;
    demo->add_option("--run-speed", speed, "Clock acceleration of the simulated run (default 200)")
        ->check(NumberWithin(1.0, 1000.0));
    demo->add_option("--batch-speed", batchSpeed,
                     "Clock acceleration of the sample list's batch (default " +
                         std::to_string(static_cast<int>(kDefaultBatchSpeed)) + ")")
        ->check(NumberWithin(1.0, 1000.0));
    demo->callback([] { Demo(speed, batchSpeed); });
}

}  // namespace ri1100::app
