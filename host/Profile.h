// Windows-profile style INI files, and the rack and plate files built on them.
//
// Semantics: case-insensitive section and key names; the first occurrence of a section or key wins; a
// write keeps every other line, comment and the order; a section can be replaced whole. Every write goes
// to a temporary file in the same directory that is flushed and renamed over the old one, under an
// advisory lock (flock on "<file>.lock"), so a crash never leaves half a file and two processes never lose
// each other's writes. Parsed files are cached per process and re-read when their device, inode, size or modification
// time changes; a write reads the file under the lock and edits the cached parse only when the file holds exactly
// the bytes it was parsed from. A temporary file left by a writer that was stopped before its rename is replaced
// by the next write of the file, or removed by one that finds nothing to change.
//
// Reads return 0 and leave the value unchanged when the file or key is missing (or the value does not
// parse as the asked type); writes return nonzero when the file was written (or already held the value).
//
// Numbers: an int is read with atoi's rules (leading blanks, optional sign, digits, anything after them
// ignored: "12 mm" reads 12), but only when the text starts with a number that fits an int; "abc" or ""
// gives 0 and leaves the value. Doubles and floats are written as the shortest text that reads back as
// the same number ("0.1", "1277", "1e+300") and read with the C locale whatever the process locale.
// Values keep their exact text: one with leading or trailing blanks, or enclosed in double quotes, is
// written quoted and unquoted on reading (QuoteIniValue below). A name or value that a line cannot hold (a line break,
// '=' in a key, ']' in a section name) is refused with a warning rather than written as something else. Lines the
// parser does not understand (garbage, a file cut short) are kept byte for byte by writes; a file that cannot be read
// (unreadable, larger than 32 MiB) is never rewritten.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/Platform.h"

namespace ri1100 {

// A rack, plate or bed name that cannot become a file name: empty, containing '/', '\\', "..", or a
// control character. The message names the offending name and the rule it breaks.
class UnsafeNameError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Empty string when name is safe as a file name inside its directory, else the reason.
std::string UnsafeNameReason(const std::string& name);
bool IsSafeName(const std::string& name);
// Throws UnsafeNameError naming `what` ("rack", "plate", "bed") and the name.
void CheckSafeName(const std::string& name, const char* what);

// The one quoting rule of key=value lines. A value is written enclosed in double quotes when it has a
// space or tab at either end or is itself enclosed in double quotes; an empty value stays empty. Reading
// trims spaces and tabs and then removes one pair of enclosing quotes, so every value reads back exactly
// as written. QuoteIniValue gives the text after "key="; UnquoteIniValue takes that text, trimmed.
std::string QuoteIniValue(const std::string& value);
// QuoteIniValue appended to text.
void AppendQuotedIniValue(std::string& text, std::string_view value);
std::string UnquoteIniValue(const std::string& text);

// Whole-file access for tools and tests: section names in file order, and the key=value lines of one.
std::vector<std::string> IniSections(const std::string& path);
std::vector<std::pair<std::string, std::string>> IniSection(const std::string& path, const std::string& section);
// Every key line of one section, in file order and with every occurrence of a key (IniSection keeps the
// first): f(name, value) with the value as IniSection gives it. Nothing is called when the file or the
// section is missing.
void ForEachIniKey(const std::string& path, const std::string& section,
                   const std::function<void(std::string_view name, std::string_view value)>& f);
// Drops the per-process cache (tests).
void ClearIniCache();
// Drops the cached parse of one file, so that its next read parses it from disk whatever its size and
// modification time say (a writer that rewrote it in place within one timestamp tick).
void ForgetIniFile(const std::string& path);

}  // namespace ri1100

// One key of an INI file given by full path.
RI1100_EXPORT int ReadIniFileFullPath(const std::string& section, const std::string& key, int& value,
                                      const std::string& path);
RI1100_EXPORT int ReadIniFileFullPath(const std::string& section, const std::string& key, std::string& value,
                                      const std::string& path);
RI1100_EXPORT int ReadIniFileFullPath(const std::string& section, const std::string& key, double& value,
                                      const std::string& path);
RI1100_EXPORT int WriteIniFileFullPath(const std::string& section, const std::string& key, int value,
                                       const std::string& path);
RI1100_EXPORT int WriteIniFileFullPath(const std::string& section, const std::string& key, const std::string& value,
                                       const std::string& path);
RI1100_EXPORT int WriteIniFileFullPath(const std::string& section, const std::string& key, double value,
                                       const std::string& path);
// Replaces the whole content of a section with `text`, lines of key=value separated by "\n" (the section
// is created when missing; an empty text leaves it without keys). Nonzero on success.
// The user's own lines in the section are kept: every comment, blank or unreadable line that stood
// before a key moves with that key, and stays just before it when `text` has the key again; the lines
// of a key that `text` no longer has go to the end of the section's new content rather than being
// lost. Lines after the section's last key stay where they are. A key line whose name and value are
// unchanged keeps its bytes (spacing, quoting, case of the name).
RI1100_EXPORT int ReplaceIniSection(const std::string& section, const std::string& text, const std::string& path);
// Removes a key; nonzero when the file was written.
RI1100_EXPORT int DeleteIniKey(const std::string& section, const std::string& key, const std::string& path);

// Rack files: one per bed layout, "<rack directory>/<rackName><GetRackFileExtension(machineType)>".
// The rack INI file ("racks/Racks.ini") lists the layouts. Names are checked with CheckSafeName: an
// unsafe name makes reads and writes return 0 without touching any file.
RI1100_EXPORT std::string GetRackDirectory();                                    // ends with '/'
RI1100_EXPORT std::string GetRackFileExtension(const std::string& machineType);  // ".HP1100.rack"
RI1100_EXPORT std::string GetRackIniFileName();                                  // "Racks.ini"
RI1100_EXPORT std::string GetRackIniFilePath();                                  // directory + name
RI1100_EXPORT int ReadRackFile(const std::string& section, const std::string& key, int& value,
                               const std::string& rackName, const std::string& machineType);
RI1100_EXPORT int ReadRackFile(const std::string& section, const std::string& key, std::string& value,
                               const std::string& rackName, const std::string& machineType);
RI1100_EXPORT int WriteRackFile(const std::string& section, const std::string& key, int value,
                                const std::string& rackName, const std::string& machineType);
RI1100_EXPORT int WriteRackFile(const std::string& section, const std::string& key, const std::string& value,
                                const std::string& rackName, const std::string& machineType);
// Nonzero when the file existed and was removed.
RI1100_EXPORT int DeleteRackFile(const std::string& rackName, const std::string& machineType);
// Replaces a section of the rack INI file; fileName is GetRackIniFileName() (a bare name inside the rack
// directory; anything else is refused).
RI1100_EXPORT int ReplaceRackSection(const std::string& section, const std::string& text, const std::string& fileName);
// Number of rack files of the machine type in the rack directory.
RI1100_EXPORT int NumberOfRacks(const std::string& machineType);

// Plate files: one per plate definition, "<plate directory>/<plateName><GetPlateFileExtension()>"; the
// plate INI file ("plates/Plates.ini") lists the plates.
RI1100_EXPORT std::string GetPlateDirectory();      // ends with '/'
RI1100_EXPORT std::string GetPlateFileExtension();  // ".plate"
RI1100_EXPORT std::string GetPlateIniFileName();    // "Plates.ini"
RI1100_EXPORT std::string GetPlateIniFilePath();
RI1100_EXPORT int ReadPlateFile(const std::string& section, const std::string& key, int& value,
                                const std::string& plateName);
RI1100_EXPORT int ReadPlateFile(const std::string& section, const std::string& key, float& value,
                                const std::string& plateName);
RI1100_EXPORT int ReadPlateFile(const std::string& section, const std::string& key, double& value,
                                const std::string& plateName);
RI1100_EXPORT int ReadPlateFile(const std::string& section, const std::string& key, std::string& value,
                                const std::string& plateName);
RI1100_EXPORT int WritePlateFile(const std::string& section, const std::string& key, int value,
                                 const std::string& plateName);
RI1100_EXPORT int WritePlateFile(const std::string& section, const std::string& key, float value,
                                 const std::string& plateName);
RI1100_EXPORT int WritePlateFile(const std::string& section, const std::string& key, double value,
                                 const std::string& plateName);
RI1100_EXPORT int WritePlateFile(const std::string& section, const std::string& key, const std::string& value,
                                 const std::string& plateName);
RI1100_EXPORT int DeletePlateFile(const std::string& plateName);
// Replaces a section of the plate INI file; fileName is GetPlateIniFileName().
RI1100_EXPORT int ReplacePlateSection(const std::string& section, const std::string& text, const std::string& fileName);

// Method files: appends the method file extension of the machine type (".HP1100.toml" for "HP1100")
// unless the name already ends with it.
RI1100_EXPORT void AddMethodFileExtension(const std::string& machineType, std::string& name);
