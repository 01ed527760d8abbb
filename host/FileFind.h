// The secure file access library's file finder: lists the files of one directory that match a pattern
// with '*' and '?' in its last component. Only regular files match; names compare as the platform's file
// names do (case-sensitively on POSIX systems, without regard to case on Windows). Matches come in byte
// order of their names.
#pragma once

#include <string>
#include <vector>

#include "host/Platform.h"

class RI1100_EXPORT CFileFindS {
public:
    // Starts a search; nonzero when at least one file matches. flags is unused (0).
    BOOL FindFile(const std::string& pattern, DWORD flags = 0);
    // Moves to the next match; nonzero while one remains after the current one (Windows semantics:
    // call it once before reading the first match, and keep reading until it returns 0, taking that
    // last match too).
    BOOL FindNextFile();
    std::string GetFileName() const;   // "name.ext"
    std::string GetFileTitle() const;  // name without the directory and without the final extension
                                       // given in the pattern (pattern "dir/*.HP1100.rack" -> "name")
    std::string GetFilePath() const;
    void Close();

private:
    std::string directory_;
    std::string suffix_;
    std::vector<std::string> matches_;
    std::size_t next_ = 0;
    std::string current_;
};
