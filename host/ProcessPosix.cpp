/*
 * Answers questions about processes from Linux's /proc and runs this executable again as a child.
 * A process that is gone or unreadable gives an empty result, since the failed stream yields no
 * text.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/Process.h"

extern char** environ;

namespace ri1100 {

long OwnProcessId() { return static_cast<long>(::getpid()); }

// Both from /proc, where Linux shows every process.
std::string ProcessProgramName(long pid) {
    if (pid <= 0) return {};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::vector<std::string> ProcessArguments(long pid) {
    std::vector<std::string> words;
    if (pid <= 0) return words;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    // The arguments are separated by NUL bytes, so blanks and empty arguments survive.
    for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
    return words;
}

std::string OwnExecutablePath() {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored).string();
}

int RunOwnProgram(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"/proc/self/exe"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken once the vector is complete, because growing it could move the strings
    // they point into.
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) < 0) return -1;
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ri1100
