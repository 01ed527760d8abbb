// The data directory on Windows: LC1100_HOME, else %LOCALAPPDATA%\lc1100 (the user's local application
// data folder as the shell knows it when the variable is unset).
#include <windows.h>
// after <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <mutex>

#include "host/DataDirectory.h"
#include "host/WindowsText.h"

namespace ri1100 {

namespace {

using windows_text::Wide;

std::mutex directoryMutex;
std::string overridePath;  // SetDataDirectory
std::string createdFor;    // the directory whose subdirectories exist already

constexpr const char* kSubdirectories[] = {"racks", "plates", "methods", "data", "logbook"};

std::string Environment(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value ? windows_text::Utf8(value) : std::string();
}

std::string LocalAppData() {
    std::string folder = Environment(L"LOCALAPPDATA");
    if (!folder.empty()) return folder;
    wchar_t* known = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK) folder = windows_text::Utf8(known);
    ::CoTaskMemFree(known);
    return folder.empty() ? "." : folder;
}

std::string DefaultDirectory() {
    std::string home = Environment(L"LC1100_HOME");
    if (!home.empty()) return home;
    return LocalAppData() + "\\lc1100";
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string WithoutTrailingSlash(std::string path) {
    // "C:\" and "\" keep theirs.
    while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == ':')) path.pop_back();
    return path;
}

// Like mkdir -p; failures show up later when a file cannot be written.
void MakeDirectories(const std::string& path) {
    // Skip the root: "C:\", "\\server\share\" or a leading separator.
    std::size_t from = 1;
    if (path.size() >= 2 && path[1] == ':') from = 3;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        from = path.find_first_of("/\\", 2);
        if (from != std::string::npos) from = path.find_first_of("/\\", from + 1);
        if (from == std::string::npos) return;
        ++from;
    }
    for (std::size_t slash = path.find_first_of("/\\", from); slash != std::string::npos;
         slash = path.find_first_of("/\\", slash + 1))
        ::CreateDirectoryW(Wide(path.substr(0, slash)).c_str(), nullptr);
    ::CreateDirectoryW(Wide(path).c_str(), nullptr);
}

bool Exists(const std::string& path) { return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

std::string DataDirectory() {
    std::lock_guard lock(directoryMutex);
    const std::string path = WithoutTrailingSlash(overridePath.empty() ? DefaultDirectory() : overridePath);
    if (createdFor != path) {
        MakeDirectories(path);
        for (const char* sub : kSubdirectories) ::CreateDirectoryW(Wide(path + "/" + sub).c_str(), nullptr);
        createdFor = path;
    }
    return path;
}

void SetDataDirectory(const std::string& path) {
    std::lock_guard lock(directoryMutex);
    overridePath = path;
    createdFor.clear();
}

std::string DataDirectoryOverride() {
    std::lock_guard lock(directoryMutex);
    return overridePath;
}

std::string DataSubdirectory(const std::string& sub) {
    const std::string path = DataDirectory() + "/" + sub;
    if (!Exists(path)) MakeDirectories(path);
    return path;
}

}  // namespace ri1100
