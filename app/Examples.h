// Where lc1100 finds the example files (methods/ ...) that the demo and the docs use.
#pragma once

#include <string>

namespace ri1100::app {

// The examples directory for a program at `executable`: first the installed one relative to the program's
// install prefix (PREFIX/share/ri1100/examples for PREFIX/bin/lc1100), then the source tree it was built
// from; "" when neither holds examples/methods.
std::string FindExamplesDirectory(const std::string& executable);

// The examples directory of this program; when none is found, the examples built into the program are
// written into the data directory's examples/ folder and that is returned.
std::string ExamplesDirectory();

}  // namespace ri1100::app
