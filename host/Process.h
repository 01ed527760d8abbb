// Running this program again as a child process (lc1100 demo runs each step as a run of its own).
#pragma once

#include <string>
#include <vector>

namespace ri1100 {

// The id of the running process.
long OwnProcessId();
// The path of the running program's executable, or an empty string when the system does not say.
std::string OwnExecutablePath();
// Runs the running program again with the arguments, with this process's environment and standard streams,
// waits for it and returns its exit status (-1 when it cannot be started or did not exit normally).
int RunOwnProgram(const std::vector<std::string>& arguments);

}  // namespace ri1100
