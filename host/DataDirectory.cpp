/*
 * Works out the data directory afresh on each request, from the override or else the environment,
 * and creates it with its subdirectories when the path differs from the last one prepared. The
 * override and that last path are shared by all threads under one mutex.
 */
#include "host/DataDirectory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace ri1100 {

namespace {

// Not recursive, so a function holding it must not call DataDirectory or another function here
// that locks it.
std::mutex directoryMutex;
std::string overridePath;  // SetDataDirectory
std::string createdFor;    // the directory whose subdirectories exist already

constexpr const char* kSubdirectories[] = {"racks", "plates", "methods", "data", "logbook"};

// Unset and empty variables look the same to callers, and a null pointer never reaches the string
// constructor.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string HomeDirectory() {
    std::string home = Environment("HOME");
    if (!home.empty()) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return ".";
}

std::string DefaultDirectory() {
    std::string home = Environment("LC1100_HOME");
    if (!home.empty()) return home;
    // XDG says a relative value is to be ignored.
    const std::string xdg = Environment("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg + "/lc1100";
    return HomeDirectory() + "/.local/share/lc1100";
}

// A lone "/" stays, while "/data//" becomes "/data", so different spellings of one path compare
// equal to createdFor.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// mkdir -p; failures show up later when a file cannot be written.
void MakeDirectories(const std::string& path) {
    // Starts at 1 to skip the leading slash. For "/a/b/c" the loop makes "/a" and "/a/b", and the
    // call after it makes the full path.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

}  // namespace

std::string DataDirectory() {
    std::lock_guard lock(directoryMutex);
    const std::string path = WithoutTrailingSlash(overridePath.empty() ? DefaultDirectory() : overridePath);
    if (createdFor != path) {
        MakeDirectories(path);
        for (const char* sub : kSubdirectories) ::mkdir((path + "/" + sub).c_str(), 0755);
        createdFor = path;
    }
    return path;
}

void SetDataDirectory(const std::string& path) {
    std::lock_guard lock(directoryMutex);
    overridePath = path;
    // Makes the next DataDirectory call create the directories again, even for an unchanged path.
    createdFor.clear();
}

std::string DataDirectoryOverride() {
    std::lock_guard lock(directoryMutex);
    return overridePath;
}

std::string DataSubdirectory(const std::string& sub) {
    const std::string path = DataDirectory() + "/" + sub;
    struct stat info {};
    // The lock is already released here; sub may hold several levels, as missing parents are
    // created too.
    if (::stat(path.c_str(), &info) != 0) MakeDirectories(path);
    return path;
}

}  // namespace ri1100
