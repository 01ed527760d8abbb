// Running this program again as a child process (lc1100 demo runs each step as a run of its own).
#pragma once

#include <string>
#include <vector>

namespace ri1100 {

// The id of the running process.
long OwnProcessId();
// The name of the program a running process runs, without its folder or ".exe" ("lc1100"), and the words of
// its command line (the program first); empty when no process has the id or the system does not say.
std::string ProcessProgramName(long pid);
std::vector<std::string> ProcessArguments(long pid);
// The path of the running program's executable, or an empty string when the system does not say.
std::string OwnExecutablePath();
// Runs the running program again with the arguments, with this process's environment and standard streams,
// waits for it and returns its exit status (-1 when it cannot be started or did not exit normally).
int RunOwnProgram(const std::vector<std::string>& arguments);

}  // namespace ri1100
