#include "tray/LayoutListIndex.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>

#include "host/Log.h"
#include "host/Profile.h"
#include "host/Registry.h"
#include "host/StringF.h"
#include "host/Text.h"
#include "tray/IniText.h"
#include "tray/TrayNames.h"

namespace ri1100::tray {

namespace {

namespace fs = std::filesystem;

// What the rack INI file looked like when a list was read from it.
struct FileState {
    bool exists = false;
    std::uintmax_t size = 0;
    fs::file_time_type modified{};
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
    FileState state;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return state;
    const fs::file_time_type modified = fs::last_write_time(path, error);
    if (error) return state;
    state.exists = true;
    state.size = size;
    state.modified = modified;
    return state;
}

std::string ReadStamp() {
    const auto value =
        Settings().GetValue(HKEY_LOCAL_MACHINE, LayoutListIndex::kStampKey, LayoutListIndex::kStampValue);
    return value && value->type == REG_SZ ? value->text : std::string();
}

// A stamp no other write is expected to have given: random per process, then counted.
std::string NewStamp() {
    static std::mutex stampMutex;
    static std::mt19937_64 random{
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    static std::uint64_t count = 0;
    std::lock_guard lock(stampMutex);
    return CStringF::Format("%016llx-%llu", static_cast<unsigned long long>(random()),
                            static_cast<unsigned long long>(++count));
}

// The number of an entry key: the text "%d" gives for it ("7", "-2"; not "07" or "+7").
bool EntryNumber(const std::string& key, int& number) {
    if (key.empty()) return false;
    const std::size_t digits = key[0] == '-' ? 1 : 0;
    if (key.size() <= digits || key.size() - digits > 9) return false;
    if (key[digits] == '0' && (key.size() > digits + 1 || digits == 1)) return false;
    int value = 0;
    for (std::size_t i = digits; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return false;
        value = value * 10 + (key[i] - '0');
    }
    number = digits == 1 ? -value : value;
    return true;
}

struct HeldList {
    std::string path;
    std::string stamp;
    FileState state;
    std::shared_ptr<const LayoutListIndex> list;
};

std::mutex heldMutex;
HeldList held;

}  // namespace

std::shared_ptr<const LayoutListIndex> LayoutListIndex::Current() {
    const std::string path = GetRackIniFilePath();
    // The stamp before the file: a tray write in between shows in the file's size or time.
    const std::string stamp = ReadStamp();
    const FileState state = StateOf(path);
    {
        std::lock_guard lock(heldMutex);
        if (held.list && held.path == path && held.stamp == stamp && held.state == state) return held.list;
    }
    // Read from the file itself: the profile cache knows the file by its size and time only, and a new
    // stamp with both unchanged is exactly the write it cannot see.
    ForgetIniFile(path);
    auto list = std::make_shared<LayoutListIndex>();
    list->lines_ = IniSection(path, kLayoutListSection);
    list->Build();
    std::lock_guard lock(heldMutex);
    held = HeldList{path, stamp, state, list};
    return list;
}

bool LayoutListIndex::Changed() {
    Forget();
    if (Settings().SetString(HKEY_LOCAL_MACHINE, kStampKey, kStampValue, NewStamp())) return true;
    LogWarning(std::string("cannot write the layout list stamp (HKEY_LOCAL_MACHINE\\") + kStampKey + "\\" +
               kStampValue + "); other processes may not see the change of the bed layout list at once");
    return false;
}

void LayoutListIndex::Forget() {
    std::lock_guard lock(heldMutex);
    held = HeldList{};
}

void LayoutListIndex::Build() {
    // One pass over the lines; keys compare as the profile functions compare them (ASCII case folded,
    // an entry key is the number written with "%d").
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const auto& [key, value] = lines_[i];
        if (int number = 0; EntryNumber(key, number)) {
            entries_.emplace(number, i);
        } else if (EqualsIgnoreCase(key, kTotalKey)) {
            ParseIniInt(value, total_);
        } else if (EqualsIgnoreCase(key, kCurrentBedKey)) {
            currentBedLine_ = i;
        }
    }
    // Entries 1 to Total; a Total beyond the section's lines comes from a damaged file.
    const int listed = std::min(total_, static_cast<int>(lines_.size()));
    names_.reserve(static_cast<std::size_t>(std::max(listed, 0)));
    for (int i = 1; i <= listed; ++i) {
        const auto found = entries_.find(i);
        names_.push_back(found == entries_.end() ? std::string() : lines_[found->second].second);
    }
    firstIndex_.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) firstIndex_.emplace(names_[i], static_cast<int>(i + 1));
}

bool LayoutListIndex::ReadEntry(int index, std::string& name) const {
    const auto found = entries_.find(index);
    if (found == entries_.end()) return false;
    name = lines_[found->second].second;
    return true;
}

bool LayoutListIndex::ReadCurrentBed(std::string& name) const {
    if (!currentBedLine_) return false;
    name = lines_[*currentBedLine_].second;
    return true;
}

int LayoutListIndex::Find(const std::string& name) const {
    const auto found = firstIndex_.find(name);
    return found == firstIndex_.end() ? 0 : found->second;
}

}  // namespace ri1100::tray
