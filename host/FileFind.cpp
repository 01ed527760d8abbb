/*
 * Lists a directory once and then steps through the result. FindFile stores the sorted matching
 * names, FindNextFile makes one of them current, and the getters describe that one, so they return
 * empty strings until the first FindNextFile. Files created after FindFile are not seen.
 */
#include "host/FileFind.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

// '*' matches any run of characters (also none), '?' one character; everything else itself.
bool Matches(const char* pattern, const char* name) {
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            // On a mismatch the latest '*' swallows one more character and matching resumes behind
            // it. With "*.b" and "a.a.b" the first dot fails at the second 'a', and the retry
            // succeeds at the last dot.
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts as one.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

BOOL CFileFindS::FindFile(const std::string& pattern, DWORD /*flags*/) {
    Close();
    const auto slash = pattern.rfind('/');
    // Keeps the trailing slash, so a name can be appended directly.
    directory_ = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);

    // The literal ending after the last wildcard ("*.HP1100.rack" -> ".HP1100.rack") is what the title drops.
    const auto wildcard = last.find_last_of("*?");
    suffix_ = wildcard == std::string::npos ? std::string() : last.substr(wildcard + 1);
    // For "*rack" the ending has no leading dot, so it is dropped and GetFileTitle cuts at the
    // last dot instead.
    if (suffix_.empty() || suffix_.front() != '.') suffix_.clear();

    DIR* dir = ::opendir(directory_.empty() ? "." : directory_.c_str());
    // A directory that cannot be opened looks the same as one without matches.
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!Matches(last.c_str(), name.c_str())) continue;
        if (!IsRegularFile(directory_ + name)) continue;
        matches_.push_back(name);
    }
    ::closedir(dir);
    std::sort(matches_.begin(), matches_.end());
    return matches_.empty() ? 0 : 1;
}

BOOL CFileFindS::FindNextFile() {
    if (next_ >= matches_.size()) return 0;
    current_ = matches_[next_++];
    // Reports whether another match follows, not whether this one is valid: a single match returns
    // 0 and is still current.
    return next_ < matches_.size() ? 1 : 0;
}

std::string CFileFindS::GetFileName() const { return current_; }

std::string CFileFindS::GetFileTitle() const {
    // The strict comparison keeps a name that is nothing but the ending from becoming an empty
    // title.
    if (!suffix_.empty() && current_.size() > suffix_.size() &&
        current_.compare(current_.size() - suffix_.size(), suffix_.size(), suffix_) == 0)
        return current_.substr(0, current_.size() - suffix_.size());
    // Without an ending in the pattern the title drops the last extension, as the Windows finder does.
    const auto dot = current_.rfind('.');
    // A name whose only dot comes first, such as ".rack", stays whole.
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
