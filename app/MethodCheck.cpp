/*
 * Checks a method file and finds the file that a name on the command line stands for. The check
 * resolves the name, collects the problems and stops with all of them, or else loads the method
 * and prints a summary of its contents. MethodFileOf only looks for files and never reads them, so
 * a name it returns may still be invalid or missing.
 */
#include "app/MethodCheck.h"

#include <filesystem>
#include <iostream>
#include <vector>

#include "app/AppContext.h"
#include "app/ExitCodes.h"
#include "host/DataDirectory.h"
#include "host/Profile.h"
#include "host/StringF.h"
#include "host/method/Method.h"

namespace ri1100::app {

namespace {

// False for a directory, and for a path that cannot be examined, instead of an exception.
bool IsFile(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

void MethodCheckCommand(const std::string& file) {
    StartHost();  // the data directory and settings only: no instrument is contacted
    const std::string path = MethodFileOf(file);
    const std::vector<std::string> problems = HP1100Method::ProblemsOf(path);
    if (!problems.empty()) {
        // The problems go to standard error one per line before FailWith throws, so the final
        // message needs only their number.
        for (const std::string& problem : problems) std::cerr << problem << "\n";
        FailWith(kExitFailure, path + ": not a valid method, " + std::to_string(problems.size()) + " problem" +
                                   (problems.size() == 1 ? "" : "s"));
    }
    HP1100Method method;
    method.GetMethodFromDiskFile(path);
    std::cout << path << ": valid method\n";
    // A null section is left out of the summary; the oven below is treated alike.
    if (const PumpInitialCons* pump = method.GetPumpInitialCons()) {
        std::cout << "  pump: flow " << CStringF::Format("%.3f", pump->flow) << " ml/min, stop time "
                  << CStringF::Format("%.2f", pump->stopTime) << " min, " << method.GetPumpGradient()->Count()
                  << " gradient entries\n";
    }
    if (const OvenParams* oven = method.GetOven())
        std::cout << "  oven: " << (oven->thermostat ? "thermostatted" : "not thermostatted") << ", left "
                  << CStringF::Format("%.2f", oven->leftTemperature) << " °C, right "
                  << CStringF::Format("%.2f", oven->rightTemperature) << " °C\n";
    std::cout << "  external events: " << method.GetExternalEvents()->Count() << " entries\n";
    std::cout << "  run length: " << CStringF::Format("%.2f", method.GetRunLength()) << " min\n";
}

}  // namespace

std::string MethodFileOf(const std::string& name) {
    std::string withExtension = name;
    AddMethodFileExtension("HP1100", withExtension);
    for (const std::string& candidate : {name, withExtension})
        if (IsFile(candidate)) return candidate;
    // A name with a directory in it, such as runs/a or ./a, is not looked for in the methods
    // folder. A bare "a" goes on to the two stored candidates.
    if (std::filesystem::path(name).has_parent_path()) return name;
    const std::string stored = DataSubdirectory("methods") + "/";
    for (const std::string& candidate : {stored + name, stored + withExtension})
        if (IsFile(candidate)) return candidate;
    // Hands back what the user typed, so that the caller's error message names it.
    return name;
}

void AddMethodCheckCommand(CLI::App& app) {
    // get_subcommand throws when there is no "method" command yet, so AddPumpCommands, which
    // creates it, has to run first.
    CLI::App* method = app.get_subcommand("method");
    static std::string file;
    auto* check = method->add_subcommand("check", "Check a method file without touching an instrument");
    check->add_option("FILE", file, "Method file (.HP1100.toml may be left out)")->required();
    check->callback([] { MethodCheckCommand(file); });
}

}  // namespace ri1100::app
