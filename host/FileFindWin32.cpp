// The file finder on Windows: FindFirstFileExW lists the directory and the pattern is matched here, so
// that '*' and '?' mean the same as on the other platforms (the system's own matching also tries the
// short 8.3 names). Names compare without regard to ASCII case, as file names on Windows do; either
// slash separates the directory.
#include <windows.h>

#include <algorithm>

#include "host/FileFind.h"
#include "host/WindowsText.h"

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// '*' matches any run of characters (also none), '?' one character; everything else itself.
bool Matches(const char* pattern, const char* name) {
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '?' || Fold(*pattern) == Fold(*name)) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

bool EndsWithFolded(const std::string& text, const std::string& ending) {
    if (text.size() <= ending.size()) return false;
    for (std::size_t i = 0; i < ending.size(); ++i)
        if (Fold(text[text.size() - ending.size() + i]) != Fold(ending[i])) return false;
    return true;
}

}  // namespace

BOOL CFileFindS::FindFile(const std::string& pattern, DWORD /*flags*/) {
    Close();
    const auto slash = pattern.find_last_of("/\\");
    directory_ = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);

    // The literal ending after the last wildcard ("*.HP1100.rack" -> ".HP1100.rack") is what the title drops.
    const auto wildcard = last.find_last_of("*?");
    suffix_ = wildcard == std::string::npos ? std::string() : last.substr(wildcard + 1);
    if (suffix_.empty() || suffix_.front() != '.') suffix_.clear();

    WIN32_FIND_DATAW entry{};
    const std::wstring search = ri1100::windows_text::Wide((directory_.empty() ? "./" : directory_) + "*");
    const HANDLE find = ::FindFirstFileExW(search.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return 0;
    do {
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) continue;
        const std::string name = ri1100::windows_text::Utf8(entry.cFileName);
        if (Matches(last.c_str(), name.c_str())) matches_.push_back(name);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    std::sort(matches_.begin(), matches_.end());
    return matches_.empty() ? 0 : 1;
}

BOOL CFileFindS::FindNextFile() {
    if (next_ >= matches_.size()) return 0;
    current_ = matches_[next_++];
    return next_ < matches_.size() ? 1 : 0;
}

std::string CFileFindS::GetFileName() const { return current_; }

std::string CFileFindS::GetFileTitle() const {
    if (!suffix_.empty() && EndsWithFolded(current_, suffix_))
        return current_.substr(0, current_.size() - suffix_.size());
    // Without an ending in the pattern the title drops the last extension, as the Windows finder does.
    const auto dot = current_.rfind('.');
    return dot == std::string::npos || dot == 0 ? current_ : current_.substr(0, dot);
}

std::string CFileFindS::GetFilePath() const { return current_.empty() ? std::string() : directory_ + current_; }

void CFileFindS::Close() {
    directory_.clear();
    suffix_.clear();
    matches_.clear();
    next_ = 0;
    current_.clear();
}
