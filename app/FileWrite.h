// Files that lc1100 writes are written whole or not at all: into a temporary file beside the target, flushed
// to the disk, then renamed over it, so that a crash or a kill never leaves half a file.
#pragma once

#include <string>

namespace ri1100::app {

// True when the file now holds exactly `content`; false with the reason in `error` (the old file, if any,
// is then unchanged).
bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error);

}  // namespace ri1100::app
