// The temporaries of whole-file writes: how they are named, and which of them earlier writers left behind.
// The names and the rules are the same on every system; what a process id means and whether its process
// still runs are the backend's (FileWrite.cpp, FileWriteWin32.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace ri1100::file_write {

// --- Per backend ------------------------------------------------------------------------------------------

// Where this process's ids mean something: hex digits and dots that differ between machines, boots and
// process-id spaces. "0" when the system does not say: a process id in a temporary's name is then never
// taken to say its writer is gone.
const std::string& Origin();
// True only when the system says that no process of this origin has the id, or that the one that had it
// has ended; a process that cannot be asked about counts as running.
bool ProcessEnded(std::uint64_t pid);
// Random bits for the temporaries' names, different in every process and every call.
std::uint64_t RandomBits();

// --- The same everywhere ----------------------------------------------------------------------------------

// "<path>.tmp-<origin>-<pid>-<suffix>", <suffix> 16 random hex digits.
std::string TemporaryName(const std::string& path, std::uint64_t pid);
// Whether `rest`, the part of a name after "<file name>.tmp-", is one that temporaries of that file are given:
// "<origin>-<pid>-<suffix>", or "<pid>" alone as earlier versions named them.
bool IsTemporaryName(const std::string& rest);
// Whether the temporary named "<file name>.tmp-<rest>", last written `ageSeconds` ago, was left by a writer
// that will never rename it: it is older than kStaleTemporarySeconds, or its writer was of this origin
// and has ended. Young temporaries of writers elsewhere may still be being written.
bool IsLeftBehind(const std::string& rest, long long ageSeconds);

}  // namespace ri1100::file_write
