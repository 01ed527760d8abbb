/*
 * Finds the directory of example files, or makes one. FindExamplesDirectory tries the installed
 * place, worked out from the program's own path, and then the source tree; ExamplesDirectory falls
 * back on writing the built-in examples into the data directory. File system errors are swallowed,
 * so a path that cannot be looked at counts as holding no examples.
 */
#include "app/Examples.h"

#include <filesystem>
#include <fstream>

#include "app/BuiltInExamples.h"
#include "host/DataDirectory.h"
#include "host/Process.h"

namespace ri1100::app {

namespace fs = std::filesystem;

namespace {

bool HoldsExamples(const fs::path& directory) {
    std::error_code ignored;
    return fs::is_directory(directory / "methods", ignored);
}

// PREFIX for PREFIX/<bindir>/lc1100.
fs::path InstallPrefix(const fs::path& executable) {
    fs::path prefix = executable.parent_path();
    const fs::path bindir = RI1100_BINDIR;
    if (bindir.is_absolute()) return prefix.parent_path();
    // Climbs one level for each part of the relative bindir: "bin" takes /opt/x/bin to /opt/x, and
    // "lib/tools" takes /opt/x/lib/tools to /opt/x.
    for (auto part = bindir.begin(); part != bindir.end(); ++part) prefix = prefix.parent_path();
    return prefix;
}

}  // namespace

std::string FindExamplesDirectory(const std::string& executable) {
    std::error_code ignored;
    const fs::path program = fs::weakly_canonical(executable, ignored);
    const fs::path installed = InstallPrefix(program) / RI1100_INSTALLED_EXAMPLES;
    if (HoldsExamples(installed)) return installed.lexically_normal().string();
    if (HoldsExamples(RI1100_SOURCE_EXAMPLES)) return RI1100_SOURCE_EXAMPLES;
    return "";
}

std::string ExamplesDirectory() {
    std::error_code ignored;
    const std::string found = FindExamplesDirectory(OwnExecutablePath());
    if (!found.empty()) return found;
    const fs::path copy = fs::path(DataDirectory()) / "examples";
    for (const BuiltInExample& example : kBuiltInExamples) {
        const fs::path path = copy / example.path;
        // A file already there is kept, so a user's edits survive, and an example of the same path
        // is not refreshed by a later program.
        if (fs::exists(path, ignored)) continue;
        fs::create_directories(path.parent_path(), ignored);
        std::ofstream(path, std::ios::binary) << example.text;
    }
    return copy.string();
}

}  // namespace ri1100::app
