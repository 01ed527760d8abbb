// Profile files are parsed by a small line-keeping parser of our own rather than SimpleIni: SimpleIni
// lets the last duplicate key win and drops lines it does not understand when it saves, while these
// files must let the first occurrence win and keep every line a write does not touch.
//
// A file is a list of lines. A line is a section header ("[name]"), a key line ("key=value"), or
// anything else (comments, blank lines, garbage), which is kept byte for byte. Names are trimmed and
// compared with ASCII case folding. A value is trimmed; a value written with leading or trailing blanks,
// or that is itself enclosed in double quotes, is written enclosed in double quotes, and one pair of
// enclosing quotes is removed on reading, so every value reads back as written.
#include "host/Profile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "host/DataDirectory.h"
#include "host/FileFind.h"
#include "host/Log.h"
#include "host/ProfileStorage.h"
#include "host/Text.h"

namespace ri1100 {

namespace {

constexpr std::int64_t kMaxFileBytes = 32 * 1024 * 1024;
constexpr std::size_t kMaxCachedFiles = 256;

// ------------------------------------------------------------------------------------------------
// Parsed form

struct IniLine {
    enum class Kind { Other, Section, Key };
    Kind kind = Kind::Other;
    std::string raw;    // the line as it stands in the file, without '\n'
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed and unquoted
};

struct IniFile {
    std::vector<IniLine> lines;
    bool crlf = false;  // the file uses "\r\n"; new lines follow it
};

// Profile lines trim spaces and tabs only (not the wider blank rule of host/Text.h): a '\r' other than
// the one that ends a "\r\n" line stays part of the text, so a name holding one is refused and a value
// read from a file keeps it.
bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimmedView(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpaceOrTab(text[begin])) ++begin;
    while (end > begin && IsSpaceOrTab(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string TrimSpacesAndTabs(const std::string& text) { return std::string(TrimmedView(text)); }

// Works on views of the raw text: a file is parsed on every change another program makes to it, and a
// line then costs its own copy and, for a key, the copies of its name and value, nothing more.
IniLine ClassifyLine(std::string raw) {
    IniLine line;
    std::string_view text = raw;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const std::string_view trimmed = TrimmedView(text);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') {
        line.raw = std::move(raw);
        return line;
    }
    if (trimmed[0] == '[') {
        const auto close = trimmed.find(']');
        if (close != std::string_view::npos) {
            line.kind = IniLine::Kind::Section;
            line.name = TrimmedView(trimmed.substr(1, close - 1));
        }
        line.raw = std::move(raw);
        return line;
    }
    const auto equals = trimmed.find('=');
    const std::string_view key =
        equals == std::string_view::npos ? std::string_view() : TrimmedView(trimmed.substr(0, equals));
    if (!key.empty()) {
        line.kind = IniLine::Kind::Key;
        line.name = key;
        std::string_view value = TrimmedView(trimmed.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        line.value = value;
    }
    line.raw = std::move(raw);
    return line;
}

IniFile Parse(const std::string& text) {
    IniFile file;
    file.lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();  // a file cut short keeps its last piece
        file.lines.push_back(ClassifyLine(text.substr(start, end - start)));
        start = end + 1;
    }
    for (const auto& line : file.lines) {
        if (!line.raw.empty()) {
            file.crlf = line.raw.back() == '\r';
            break;
        }
    }
    return file;
}

std::string Serialize(const IniFile& file) {
    std::size_t size = 0;
    for (const auto& line : file.lines) size += line.raw.size() + 1;
    std::string out;
    out.reserve(size);
    for (const auto& line : file.lines) {
        out += line.raw;
        out += '\n';
    }
    return out;
}

IniLine MakeSection(const IniFile& file, const std::string& name) {
    return ClassifyLine("[" + name + "]" + (file.crlf ? "\r" : ""));
}

IniLine MakeKey(const IniFile& file, const std::string& key, const std::string& value) {
    IniLine line = ClassifyLine(key + "=" + QuoteIniValue(value) + (file.crlf ? "\r" : ""));
    line.value = value;
    return line;
}

// Index of the first header of the section, or nullopt.
std::optional<std::size_t> FindSection(const IniFile& file, std::string_view section) {
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
        const auto& line = file.lines[i];
        if (line.kind == IniLine::Kind::Section && EqualsIgnoreCase(line.name, section)) return i;
    }
    return std::nullopt;
}

// One past the last line of the section that starts at header.
std::size_t SectionEnd(const IniFile& file, std::size_t header) {
    std::size_t i = header + 1;
    while (i < file.lines.size() && file.lines[i].kind != IniLine::Kind::Section) ++i;
    return i;
}

// One past the last key line of the section (header + 1 when it has none).
std::size_t AfterLastKey(const IniFile& file, std::size_t header) {
    std::size_t after = header + 1;
    const std::size_t end = SectionEnd(file, header);
    for (std::size_t i = header + 1; i < end; ++i) {
        if (file.lines[i].kind == IniLine::Kind::Key) after = i + 1;
    }
    return after;
}

std::optional<std::size_t> FindKey(const IniFile& file, std::string_view section, std::string_view key) {
    const auto header = FindSection(file, section);
    if (!header) return std::nullopt;
    const std::size_t end = SectionEnd(file, *header);
    for (std::size_t i = *header + 1; i < end; ++i) {
        const auto& line = file.lines[i];
        if (line.kind == IniLine::Kind::Key && EqualsIgnoreCase(line.name, key)) return i;
    }
    return std::nullopt;
}

// Names hashed and compared with ASCII case folding, for sets and maps of views of the names of a parsed
// file: no folded copy of a name is made.
struct FoldedHash {
    std::size_t operator()(std::string_view name) const {
        std::size_t hash = 14695981039346656037ull;  // FNV-1a over the lower-case bytes
        for (const char c : name) hash = (hash ^ static_cast<unsigned char>(FoldLower(c))) * 1099511628211ull;
        return hash;
    }
};
struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const { return EqualsIgnoreCase(a, b); }
};

// The content of a section replaced whole: the replacement lines, with the lines of the old content
// that are not keys (the user's comments, blank lines, lines the parser does not understand) kept with
// the key they stood before. A key of the replacement gets the lines that preceded that key in the old
// content just before it; the lines of keys the replacement no longer has follow the new content, in
// their old order. A key line whose name and value are unchanged keeps its old bytes.
//
// The merge names its lines rather than copying them: the caller compares them with the old content and
// moves them into place only when they differ. Every line of old and replacement appears at most once;
// an old key line that the replacement keeps twice is copied into `copies` for its second place.
std::vector<IniLine*> MergeSectionContent(std::span<IniLine> old, std::span<IniLine> replacement,
                                          std::deque<IniLine>& copies) {
    struct OldKey {
        IniLine* line = nullptr;      // the first line of the key
        std::vector<IniLine*> notes;  // the lines before each of its occurrences
        bool placed = false;
        bool kept = false;  // line is in the content already
    };
    std::vector<OldKey> keys;
    std::unordered_map<std::string_view, std::size_t, FoldedHash, FoldedEqual> keyIndex;  // name -> keys
    std::vector<IniLine*> pending;
    for (IniLine& line : old) {
        if (line.kind != IniLine::Kind::Key) {
            pending.push_back(&line);
            continue;
        }
        const auto [found, added] = keyIndex.emplace(line.name, keys.size());
        if (added) keys.push_back(OldKey{&line, {}, false, false});
        OldKey& key = keys[found->second];
        key.notes.insert(key.notes.end(), pending.begin(), pending.end());
        pending.clear();
    }

    std::vector<IniLine*> content;
    content.reserve(old.size() + replacement.size());
    for (IniLine& line : replacement) {
        const auto found = line.kind == IniLine::Kind::Key ? keyIndex.find(line.name) : keyIndex.end();
        if (found == keyIndex.end()) {
            content.push_back(&line);
            continue;
        }
        OldKey& key = keys[found->second];
        if (!key.placed) {
            content.insert(content.end(), key.notes.begin(), key.notes.end());
            key.placed = true;
        }
        const bool unchanged = key.line->name == line.name && key.line->value == line.value;
        if (!unchanged) {
            content.push_back(&line);
        } else if (key.kept) {
            content.push_back(&copies.emplace_back(*key.line));
        } else {
            content.push_back(key.line);
            key.kept = true;
        }
    }
    for (const OldKey& key : keys) {
        if (!key.placed) content.insert(content.end(), key.notes.begin(), key.notes.end());
    }
    // Lines after the last old key (none when the old content ends with a key) stay last.
    content.insert(content.end(), pending.begin(), pending.end());
    return content;
}

// Names and values that a line cannot hold are refused rather than written as something else.
bool HasLineBreak(const std::string& text) {
    return text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
}

std::string BadSectionReason(const std::string& section) {
    const std::string name = TrimSpacesAndTabs(section);
    if (name.empty()) return "an empty section name";
    if (HasLineBreak(name) || name.find(']') != std::string::npos) return "a section name with ']' or a line break";
    return std::string();
}

std::string BadKeyReason(const std::string& key) {
    const std::string name = TrimSpacesAndTabs(key);
    if (name.empty()) return "an empty key name";
    if (HasLineBreak(name) || name.find('=') != std::string::npos) return "a key name with '=' or a line break";
    if (name[0] == '[' || name[0] == ';' || name[0] == '#') return "a key name starting with '[', ';' or '#'";
    return std::string();
}

// ------------------------------------------------------------------------------------------------
// Files, cache and lock

using profile_storage::FileIdentity;
using profile_storage::OpenStatus;

// A parsed file with the bytes it was parsed from. Readers trust the identity; a writer, which must not
// (two quick replacements of equal size may reuse an inode within one timestamp tick), reads the file
// under the lock and compares its bytes with these: when they are the same, it edits this parse instead
// of parsing the file again, which on a large file costs far more than the read.
struct CacheEntry {
    FileIdentity identity;
    std::shared_ptr<IniFile> file;  // readers get it as const; see TakeCached
    std::string text;
};

std::mutex cacheMutex;
std::unordered_map<std::string, CacheEntry>& Cache() {
    static std::unordered_map<std::string, CacheEntry> cache;
    return cache;
}

void Remember(const std::string& path, const FileIdentity& identity, std::shared_ptr<IniFile> file, std::string text) {
    std::lock_guard lock(cacheMutex);
    auto& cache = Cache();
    if (cache.size() >= kMaxCachedFiles && cache.count(path) == 0) cache.clear();
    cache[path] = CacheEntry{identity, std::move(file), std::move(text)};
}

void Forget(const std::string& path) {
    std::lock_guard lock(cacheMutex);
    Cache().erase(path);
}

// Takes the cached parse of path out of the cache when it was parsed from exactly `text`; null otherwise
// (the entry is dropped either way: the caller is about to change the file). Once out of the cache no one
// can get the parse any more, so when no reader still holds it the caller may change it in place;
// otherwise it gets a copy.
std::shared_ptr<IniFile> TakeCached(const std::string& path, const std::string& text) {
    std::shared_ptr<IniFile> file;
    {
        std::lock_guard lock(cacheMutex);
        const auto found = Cache().find(path);
        if (found == Cache().end()) return nullptr;
        if (found->second.text == text) file = std::move(found->second.file);
        Cache().erase(found);
    }
    if (!file) return nullptr;
    if (file.use_count() > 1) return std::make_shared<IniFile>(*file);
    // The last reader let go of it: what it read happened before this.
    std::atomic_thread_fence(std::memory_order_acquire);
    return file;
}

enum class LoadStatus { Ok, Missing, Failed };

struct Loaded {
    LoadStatus status = LoadStatus::Failed;
    std::shared_ptr<const IniFile> file;
};

// The parsed file, from the cache when the file is the one that was parsed: a cached file costs one
// status call.
Loaded Load(const std::string& path) {
    Loaded result;
    if (FileIdentity now; profile_storage::IdentityOf(path, now)) {
        std::lock_guard lock(cacheMutex);
        const auto found = Cache().find(path);
        if (found != Cache().end() && found->second.identity == now) {
            result.status = LoadStatus::Ok;
            result.file = found->second.file;
            return result;
        }
    }
    profile_storage::InputFile input(path);
    if (input.status() == OpenStatus::Missing) {
        result.status = LoadStatus::Missing;
        result.file = std::make_shared<IniFile>();
        return result;
    }
    if (input.status() != OpenStatus::Ok || input.identity().size > kMaxFileBytes) return result;
    const FileIdentity identity = input.identity();
    std::string text;
    if (!input.ReadAll(kMaxFileBytes, text)) return result;
    auto parsed = std::make_shared<IniFile>(Parse(text));
    // Grown or shrunk while being read: use it, but do not cache it under the old identity.
    if (static_cast<std::int64_t>(text.size()) == identity.size) Remember(path, identity, parsed, std::move(text));
    result.status = LoadStatus::Ok;
    result.file = std::move(parsed);
    return result;
}

// The file as it is on the disk now, for a writer that holds the lock: always read afresh, and parsed
// afresh unless the cache holds the parse of these very bytes.
struct LoadedForEdit {
    LoadStatus status = LoadStatus::Failed;
    std::shared_ptr<IniFile> file;
    FileIdentity identity;
    std::string text;  // the bytes read (empty for a missing file)
};

LoadedForEdit LoadForEdit(const std::string& path) {
    LoadedForEdit result;
    profile_storage::InputFile input(path);
    if (input.status() == OpenStatus::Missing) {
        Forget(path);
        result.status = LoadStatus::Missing;
        result.file = std::make_shared<IniFile>();
        return result;
    }
    if (input.status() != OpenStatus::Ok || input.identity().size > kMaxFileBytes) return result;
    if (!input.ReadAll(kMaxFileBytes, result.text)) return result;
    result.identity = input.identity();
    result.file = TakeCached(path, result.text);
    if (!result.file) result.file = std::make_shared<IniFile>(Parse(result.text));
    result.status = LoadStatus::Ok;
    return result;
}

// What an edit did to the parsed file.
enum class Edit {
    Changed,    // write the file
    Unchanged,  // the file already says it: success without a write
    Refused,    // nothing to do: failure
};

// Read-modify-write under the lock. An edit that does not answer Changed has left the file as it was.
template <typename EditFn>
bool Modify(const std::string& path, EditFn edit) {
    profile_storage::ExclusiveLock lock(path);
    if (!lock.held()) {
        LogWarning("cannot lock profile file " + path + ": " + profile_storage::LastFailure());
        return false;
    }
    LoadedForEdit loaded = LoadForEdit(path);
    if (loaded.status == LoadStatus::Failed) {
        LogWarning("profile file " + path + " cannot be read; it is left as it is");
        return false;
    }
    const Edit result = edit(*loaded.file);
    if (result != Edit::Changed) {
        // Under the lock a temporary file beside this one can only be left by a writer that was stopped
        // before its rename; a write replaces it, and a write that changes nothing removes it.
        profile_storage::RemoveFile(path + ".tmp");
        if (loaded.status == LoadStatus::Ok && static_cast<std::int64_t>(loaded.text.size()) == loaded.identity.size)
            Remember(path, loaded.identity, std::move(loaded.file), std::move(loaded.text));
        return result == Edit::Unchanged;
    }
    std::string text = Serialize(*loaded.file);
    if (!profile_storage::ReplaceWhole(path, text)) {
        LogWarning("cannot write profile file " + path + ": " + profile_storage::LastFailure());
        return false;
    }
    FileIdentity written;
    if (profile_storage::IdentityOf(path, written) && written.size == static_cast<std::int64_t>(text.size()))
        Remember(path, written, std::move(loaded.file), std::move(text));
    return true;
}

std::optional<std::string> ReadValue(const std::string& section, const std::string& key, const std::string& path) {
    const Loaded loaded = Load(path);
    if (loaded.status != LoadStatus::Ok) return std::nullopt;
    const auto index = FindKey(*loaded.file, TrimmedView(section), TrimmedView(key));
    if (!index) return std::nullopt;
    return loaded.file->lines[*index].value;
}

int WriteValue(const std::string& section, const std::string& key, const std::string& value, const std::string& path) {
    std::string reason = BadSectionReason(section);
    if (reason.empty()) reason = BadKeyReason(key);
    if (reason.empty() && HasLineBreak(value)) reason = "a value with a line break";
    if (!reason.empty()) {
        LogWarning("profile file " + path + ": refused to write " + reason + " (section \"" + EscapeBytes(section) +
                   "\", key \"" + EscapeBytes(key) + "\")");
        return 0;
    }
    const std::string sectionName = TrimSpacesAndTabs(section);
    const std::string keyName = TrimSpacesAndTabs(key);
    return Modify(path,
                  [&](IniFile& file) {
                      if (const auto index = FindKey(file, sectionName, keyName)) {
                          auto& line = file.lines[*index];
                          if (line.value == value) return Edit::Unchanged;
                          line = MakeKey(file, line.name, value);
                          return Edit::Changed;
                      }
                      if (const auto header = FindSection(file, sectionName)) {
                          file.lines.insert(
                              file.lines.begin() + static_cast<std::ptrdiff_t>(AfterLastKey(file, *header)),
                              MakeKey(file, keyName, value));
                          return Edit::Changed;
                      }
                      file.lines.push_back(MakeSection(file, sectionName));
                      file.lines.push_back(MakeKey(file, keyName, value));
                      return Edit::Changed;
                  })
               ? 1
               : 0;
}

// ------------------------------------------------------------------------------------------------
// Numbers

// atoi's rules (leading blanks, optional sign, digits, the rest ignored), but only for text that has
// digits and fits an int; anything else is not read.
std::optional<int> ParseInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (IsBlank(text[i]) || text[i] == '\v' || text[i] == '\f')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    long long number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + (text[i] - '0');
        if (number > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (negative) number = -number;
    if (number > INT_MAX || number < INT_MIN) return std::nullopt;
    return static_cast<int>(number);
}

// A decimal or exponent number at the start of the text (atof's rules without the locale).
template <typename Number>
std::optional<Number> ParseFloating(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpaceOrTab(text[i])) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    Number number{};
    const auto result = std::from_chars(text.data() + i, text.data() + text.size(), number);
    if (result.ec != std::errc() || result.ptr == text.data() + i) return std::nullopt;
    return number;
}

// Shortest text that reads back as the same number.
template <typename Number>
std::string FormatFloating(Number number) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, result.ptr);
}

// ------------------------------------------------------------------------------------------------
// Rack and plate files

// Path of a named file inside directory, or nullopt (with a warning) when the name is not safe.
std::optional<std::string> NamedFile(const std::string& directory, const std::string& name, const char* what,
                                     const std::string& extension) {
    const std::string reason = UnsafeNameReason(name);
    if (!reason.empty()) {
        LogWarning(std::string(what) + " name \"" + EscapeBytes(name) + "\" " + reason + "; refused");
        return std::nullopt;
    }
    return directory + name + extension;
}

std::optional<std::string> RackFile(const std::string& rackName, const std::string& machineType) {
    if (!NamedFile(std::string(), machineType, "machine type", std::string())) return std::nullopt;
    return NamedFile(GetRackDirectory(), rackName, "rack", GetRackFileExtension(machineType));
}

std::optional<std::string> PlateFile(const std::string& plateName) {
    return NamedFile(GetPlateDirectory(), plateName, "plate", GetPlateFileExtension());
}

int DeleteNamedFile(const std::string& path) {
    profile_storage::ExclusiveLock lock(path);
    const bool removed = profile_storage::RemoveFile(path);
    Forget(path);
    return removed ? 1 : 0;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Values

std::string QuoteIniValue(const std::string& value) {
    std::string text;
    AppendQuotedIniValue(text, value);
    return text;
}

void AppendQuotedIniValue(std::string& text, std::string_view value) {
    if (value.empty()) return;
    const bool blankEdge = IsSpaceOrTab(value.front()) || IsSpaceOrTab(value.back());
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!blankEdge && !quoted) {
        text += value;
        return;
    }
    text += '"';
    text += value;
    text += '"';
}

std::string UnquoteIniValue(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

// ------------------------------------------------------------------------------------------------
// Names

std::string UnsafeNameReason(const std::string& name) {
    if (name.empty()) return "is empty";
    if (name.find_first_of("/\\") != std::string::npos) return "contains a path separator";
    if (name.find("..") != std::string::npos) return "contains \"..\"";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "contains a control character";
    }
    return std::string();
}

bool IsSafeName(const std::string& name) { return UnsafeNameReason(name).empty(); }

void CheckSafeName(const std::string& name, const char* what) {
    const std::string reason = UnsafeNameReason(name);
    if (!reason.empty()) throw UnsafeNameError(std::string(what) + " name \"" + EscapeBytes(name) + "\" " + reason);
}

std::vector<std::string> IniSections(const std::string& path) {
    std::vector<std::string> names;
    const Loaded loaded = Load(path);
    if (loaded.status != LoadStatus::Ok) return names;
    for (const auto& line : loaded.file->lines) {
        if (line.kind != IniLine::Kind::Section) continue;
        bool seen = false;
        for (const auto& name : names) seen = seen || EqualsIgnoreCase(name, line.name);
        if (!seen) names.push_back(line.name);
    }
    return names;
}

std::vector<std::pair<std::string, std::string>> IniSection(const std::string& path, const std::string& section) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Views of the names of the parsed file, which outlives the walk.
    std::unordered_set<std::string_view, FoldedHash, FoldedEqual> seen;
    ForEachIniKey(path, section, [&](std::string_view name, std::string_view value) {
        // The first occurrence of a key wins.
        if (seen.insert(name).second) pairs.emplace_back(name, value);
    });
    return pairs;
}

void ForEachIniKey(const std::string& path, const std::string& section,
                   const std::function<void(std::string_view name, std::string_view value)>& f) {
    const Loaded loaded = Load(path);
    if (loaded.status != LoadStatus::Ok) return;
    const IniFile& file = *loaded.file;
    const auto header = FindSection(file, TrimmedView(section));
    if (!header) return;
    const std::size_t end = SectionEnd(file, *header);
    for (std::size_t i = *header + 1; i < end; ++i) {
        const auto& line = file.lines[i];
        if (line.kind == IniLine::Kind::Key) f(line.name, line.value);
    }
}

void ClearIniCache() {
    std::lock_guard lock(cacheMutex);
    Cache().clear();
}

void ForgetIniFile(const std::string& path) { Forget(path); }

}  // namespace ri1100

using namespace ri1100;

// ------------------------------------------------------------------------------------------------
// INI files by full path

int ReadIniFileFullPath(const std::string& section, const std::string& key, int& value, const std::string& path) {
    const auto text = ReadValue(section, key, path);
    if (!text) return 0;
    const auto number = ParseInt(*text);
    if (!number) return 0;
    value = *number;
    return 1;
}

int ReadIniFileFullPath(const std::string& section, const std::string& key, std::string& value,
                        const std::string& path) {
    const auto text = ReadValue(section, key, path);
    if (!text) return 0;
    value = *text;
    return 1;
}

int ReadIniFileFullPath(const std::string& section, const std::string& key, double& value, const std::string& path) {
    const auto text = ReadValue(section, key, path);
    if (!text) return 0;
    const auto number = ParseFloating<double>(*text);
    if (!number) return 0;
    value = *number;
    return 1;
}

int WriteIniFileFullPath(const std::string& section, const std::string& key, int value, const std::string& path) {
    return WriteValue(section, key, std::to_string(value), path);
}

int WriteIniFileFullPath(const std::string& section, const std::string& key, const std::string& value,
                         const std::string& path) {
    return WriteValue(section, key, value, path);
}

int WriteIniFileFullPath(const std::string& section, const std::string& key, double value, const std::string& path) {
    return WriteValue(section, key, FormatFloating(value), path);
}

int ReplaceIniSection(const std::string& section, const std::string& text, const std::string& path) {
    if (const std::string reason = BadSectionReason(section); !reason.empty()) {
        LogWarning("profile file " + path + ": refused to replace " + reason);
        return 0;
    }
    // The new content: one line per non-blank line of text. A section header in it would split the
    // section, so such text is refused.
    std::vector<std::string> newLines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = TrimmedView(line);
        if (!trimmed.empty() && trimmed.front() == '[') {
            LogWarning("profile file " + path + ": refused to put a section header into section \"" +
                       EscapeBytes(section) + "\"");
            return 0;
        }
        if (!trimmed.empty()) newLines.emplace_back(line);
        start = end + 1;
    }
    const std::string sectionName = TrimSpacesAndTabs(section);
    return Modify(path,
                  [&](IniFile& file) {
                      std::vector<IniLine> replacement;
                      replacement.reserve(newLines.size());
                      for (auto& line : newLines) {
                          if (file.crlf) line += '\r';
                          replacement.push_back(ClassifyLine(std::move(line)));
                      }
                      auto header = FindSection(file, sectionName);
                      const bool created = !header;
                      if (created) {
                          file.lines.push_back(MakeSection(file, sectionName));
                          header = file.lines.size() - 1;
                      }
                      // The old content runs to its last key line; comments and blank lines after it stay where
                      // they are, they usually introduce the next section.
                      const std::size_t first = *header + 1;
                      const std::size_t last = AfterLastKey(file, *header);
                      const std::span<IniLine> old(file.lines.data() + first, last - first);
                      std::deque<IniLine> copies;
                      const std::vector<IniLine*> content = MergeSectionContent(old, replacement, copies);
                      const bool same = std::equal(old.begin(), old.end(), content.begin(), content.end(),
                                                   [](const IniLine& a, const IniLine* b) { return a.raw == b->raw; });
                      if (same && !created) return Edit::Unchanged;
                      std::vector<IniLine> lines;
                      lines.reserve(file.lines.size() - old.size() + content.size());
                      std::move(file.lines.begin(), file.lines.begin() + static_cast<std::ptrdiff_t>(first),
                                std::back_inserter(lines));
                      for (IniLine* line : content) lines.push_back(std::move(*line));
                      std::move(file.lines.begin() + static_cast<std::ptrdiff_t>(last), file.lines.end(),
                                std::back_inserter(lines));
                      file.lines = std::move(lines);
                      return Edit::Changed;
                  })
               ? 1
               : 0;
}

int DeleteIniKey(const std::string& section, const std::string& key, const std::string& path) {
    const std::string sectionName = TrimSpacesAndTabs(section);
    const std::string keyName = TrimSpacesAndTabs(key);
    return Modify(path,
                  [&](IniFile& file) {
                      bool removed = false;
                      // Every occurrence goes, so that a later duplicate does not take its place.
                      while (const auto index = FindKey(file, sectionName, keyName)) {
                          file.lines.erase(file.lines.begin() + static_cast<std::ptrdiff_t>(*index));
                          removed = true;
                      }
                      return removed ? Edit::Changed : Edit::Refused;
                  })
               ? 1
               : 0;
}

// ------------------------------------------------------------------------------------------------
// Rack files

std::string GetRackDirectory() { return DataSubdirectory("racks") + "/"; }
std::string GetRackFileExtension(const std::string& machineType) { return "." + machineType + ".rack"; }
std::string GetRackIniFileName() { return "Racks.ini"; }
std::string GetRackIniFilePath() { return GetRackDirectory() + GetRackIniFileName(); }

int ReadRackFile(const std::string& section, const std::string& key, int& value, const std::string& rackName,
                 const std::string& machineType) {
    const auto path = RackFile(rackName, machineType);
    return path ? ReadIniFileFullPath(section, key, value, *path) : 0;
}

int ReadRackFile(const std::string& section, const std::string& key, std::string& value, const std::string& rackName,
                 const std::string& machineType) {
    const auto path = RackFile(rackName, machineType);
    return path ? ReadIniFileFullPath(section, key, value, *path) : 0;
}

int WriteRackFile(const std::string& section, const std::string& key, int value, const std::string& rackName,
                  const std::string& machineType) {
    const auto path = RackFile(rackName, machineType);
    return path ? WriteIniFileFullPath(section, key, value, *path) : 0;
}

int WriteRackFile(const std::string& section, const std::string& key, const std::string& value,
                  const std::string& rackName, const std::string& machineType) {
    const auto path = RackFile(rackName, machineType);
    return path ? WriteIniFileFullPath(section, key, value, *path) : 0;
}

int DeleteRackFile(const std::string& rackName, const std::string& machineType) {
    const auto path = RackFile(rackName, machineType);
    return path ? DeleteNamedFile(*path) : 0;
}

int ReplaceRackSection(const std::string& section, const std::string& text, const std::string& fileName) {
    const auto path = NamedFile(GetRackDirectory(), fileName, "rack INI file", std::string());
    return path ? ReplaceIniSection(section, text, *path) : 0;
}

int NumberOfRacks(const std::string& machineType) {
    if (!NamedFile(std::string(), machineType, "machine type", std::string())) return 0;
    CFileFindS finder;
    if (!finder.FindFile(GetRackDirectory() + "*" + GetRackFileExtension(machineType))) return 0;
    int count = 0;
    for (bool more = true; more;) {
        more = finder.FindNextFile() != 0;
        if (!finder.GetFileTitle().empty()) ++count;
    }
    return count;
}

// ------------------------------------------------------------------------------------------------
// Plate files

std::string GetPlateDirectory() { return DataSubdirectory("plates") + "/"; }
std::string GetPlateFileExtension() { return ".plate"; }
std::string GetPlateIniFileName() { return "Plates.ini"; }
std::string GetPlateIniFilePath() { return GetPlateDirectory() + GetPlateIniFileName(); }

int ReadPlateFile(const std::string& section, const std::string& key, int& value, const std::string& plateName) {
    const auto path = PlateFile(plateName);
    return path ? ReadIniFileFullPath(section, key, value, *path) : 0;
}

int ReadPlateFile(const std::string& section, const std::string& key, float& value, const std::string& plateName) {
    const auto path = PlateFile(plateName);
    if (!path) return 0;
    std::string text;
    if (!ReadIniFileFullPath(section, key, text, *path)) return 0;
    const auto number = ParseFloating<float>(text);
    if (!number) return 0;
    value = *number;
    return 1;
}

int ReadPlateFile(const std::string& section, const std::string& key, double& value, const std::string& plateName) {
    const auto path = PlateFile(plateName);
    return path ? ReadIniFileFullPath(section, key, value, *path) : 0;
}

int ReadPlateFile(const std::string& section, const std::string& key, std::string& value,
                  const std::string& plateName) {
    const auto path = PlateFile(plateName);
    return path ? ReadIniFileFullPath(section, key, value, *path) : 0;
}

int WritePlateFile(const std::string& section, const std::string& key, int value, const std::string& plateName) {
    const auto path = PlateFile(plateName);
    return path ? WriteIniFileFullPath(section, key, value, *path) : 0;
}

int WritePlateFile(const std::string& section, const std::string& key, float value, const std::string& plateName) {
    const auto path = PlateFile(plateName);
    return path ? WriteIniFileFullPath(section, key, FormatFloating(value), *path) : 0;
}

int WritePlateFile(const std::string& section, const std::string& key, double value, const std::string& plateName) {
    const auto path = PlateFile(plateName);
    return path ? WriteIniFileFullPath(section, key, value, *path) : 0;
}

int WritePlateFile(const std::string& section, const std::string& key, const std::string& value,
                   const std::string& plateName) {
    const auto path = PlateFile(plateName);
    return path ? WriteIniFileFullPath(section, key, value, *path) : 0;
}

int DeletePlateFile(const std::string& plateName) {
    const auto path = PlateFile(plateName);
    return path ? DeleteNamedFile(*path) : 0;
}

int ReplacePlateSection(const std::string& section, const std::string& text, const std::string& fileName) {
    const auto path = NamedFile(GetPlateDirectory(), fileName, "plate INI file", std::string());
    return path ? ReplaceIniSection(section, text, *path) : 0;
}

// ------------------------------------------------------------------------------------------------
// Method files

void AddMethodFileExtension(const std::string& machineType, std::string& name) {
    const std::string extension = "." + machineType + ".toml";
    if (name.size() >= extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
        return;
    name += extension;
}
