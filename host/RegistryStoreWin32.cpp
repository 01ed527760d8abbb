// The settings store on Windows: the Windows registry, through the system's registry calls, which the
// rest of the code calls directly as well. Key paths are taken apart and joined again by the same rule as
// on the other platforms (empty components between backslashes are ignored).
//
// The registry has no transactions that the plain calls take part in, so a transaction of this store
// keeps an undo list of the store's own writes and plays it back when the transaction fails; writes made
// with the registry calls directly inside a transaction are not undone.
//
// A scratch store (SettingsStore::InMemory) lives below HKEY_CURRENT_USER\Software\ri1100\Scratch under
// a name of its own, with one subkey per root key; while it is the process-wide store, RegOverridePredefKey
// points HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER of this process at its subkeys, so that code calling the
// registry directly sees the same keys. The scratch key is deleted with the store.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "host/Log.h"
#include "host/Registry.h"
#include "host/RegistryKeys.h"
#include "host/Text.h"
#include "host/WindowsText.h"

namespace ri1100 {

namespace {

constexpr const char* kScratchParent = "Software\\ri1100\\Scratch";
// Not constexpr, since the system defines these handles with pointer casts. Base answers null for
// a root that is not listed here, and the store's operations then report failure or an empty
// result.
const HKEY kRoots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
// The roots that a current scratch store takes the place of for the system's calls.
const HKEY kOverriddenRoots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
// Longest value data and name this store reads (the registry's own limits are larger; settings are short).
constexpr DWORD kMaxNameChars = 16384;

// Brings a path to the one form the rest of the class counts on: no leading, trailing or doubled
// backslash. "\A\\B\" becomes "A\B", and a path with no components becomes the empty string, which
// stands for the root itself.
std::string Joined(const std::string& path) {
    std::string joined;
    for (const auto& part : SplitKeyPath(path)) {
        if (!joined.empty()) joined += '\\';
        joined += part;
    }
    return joined;
}

// An open key, closed at the end.
class Key {
public:
    Key() = default;
    ~Key() { Close(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    LSTATUS Open(HKEY parent, const std::string& path, REGSAM access) {
        Close();
        // An empty path is passed as null, which asks the system for parent itself rather than for
        // a key below it.
        return ::RegOpenKeyExA(parent, path.empty() ? nullptr : path.c_str(), 0, access, &key_);
    }
    // Makes the key with all missing keys above it, or opens it if it is there. *created is only
    // ever set to true, so the caller must set it to false beforehand; null is accepted when the
    // answer is not wanted.
    LSTATUS Create(HKEY parent, const std::string& path, REGSAM access, bool* created) {
        Close();
        DWORD disposition = 0;
        const LSTATUS status = ::RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                                 nullptr, &key_, &disposition);
        if (status == ERROR_SUCCESS && created && disposition == REG_CREATED_NEW_KEY) *created = true;
        return status;
    }
    HKEY get() const { return key_; }
    // Hands the handle to the caller, who must close it from then on; the destructor then finds
    // null and does nothing.
    HKEY release() {
        HKEY key = key_;
        key_ = nullptr;
        return key;
    }

private:
    void Close() {
        if (key_ != nullptr) ::RegCloseKey(key_);
        key_ = nullptr;
    }
    HKEY key_ = nullptr;
};

// One key's content, for undoing a delete.
struct KeySnapshot {
    std::string name;
    std::vector<RegistryValue> values;
    std::vector<KeySnapshot> children;
};

// The scratch parent key, opened once before any root is pointed elsewhere.
HKEY ScratchParent() {
    // A static local is set up once even when several threads arrive together. If the lambda
    // throws, it stays unset and the next call tries again. The handle is kept open for the life
    // of the process, so it goes on meaning the real key while HKEY_CURRENT_USER is overridden.
    static HKEY parent = [] {
        Key key;
        if (key.Create(HKEY_CURRENT_USER, kScratchParent, KEY_ALL_ACCESS, nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot create the scratch settings key HKEY_CURRENT_USER\\" +
                                     std::string(kScratchParent));
        return key.release();
    }();
    return parent;
}

// Both kinds of store share this code: bases_ maps the root a caller names to the key where the
// work is really done. A write normalises its path, notes the old state, makes the change and then
// hands Undo a step that brings the old state back. Transaction decides whether those steps are
// played or dropped.
class RegistryStore : public SettingsStore {
public:
    // The registry itself.
    RegistryStore() : description_("Windows registry") {
        // Root and key are the same predefined handle here. The store does not own these handles,
        // which is why the destructor returns early when there is no scratch name.
        for (HKEY root : kRoots) bases_.push_back({root, root});
    }

    // A scratch store below the scratch parent.
    explicit RegistryStore(const std::string& scratchName) : scratchName_(scratchName) {
        HKEY parent = ScratchParent();
        description_ = "scratch registry key HKEY_CURRENT_USER\\" + std::string(kScratchParent) + "\\" + scratchName;
        for (HKEY root : kRoots) {
            Key base;
            if (base.Create(parent, scratchName + "\\" + RootKeyName(root), KEY_ALL_ACCESS, nullptr) != ERROR_SUCCESS)
                throw std::runtime_error("cannot create " + description_);
            bases_.push_back({root, base.release()});
        }
    }

    ~RegistryStore() override {
        if (scratchName_.empty()) return;
        // The override has to go first: otherwise the process's HKEY_CURRENT_USER and
        // HKEY_LOCAL_MACHINE would still point at keys that are about to be closed and deleted.
        if (current_) MadeCurrent(false);
        for (const auto& base : bases_) ::RegCloseKey(base.key);
        ::RegDeleteTreeA(ScratchParent(), scratchName_.c_str());
        ::RegDeleteKeyA(ScratchParent(), scratchName_.c_str());
    }

    std::string Description() const override { return description_; }

    void MadeCurrent(bool current) override {
        // Does nothing for the real registry, or when the state asked for is already in place, so
        // repeated calls do no harm.
        if (scratchName_.empty() || current == current_) return;
        current_ = current;
        // Passing null gives the predefined key its normal meaning back.
        for (HKEY root : kOverriddenRoots) ::RegOverridePredefKey(root, current ? Base(root) : nullptr);
    }

    bool KeyExists(HKEY root, const std::string& path) override {
        HKEY base = Base(root);
        if (base == nullptr) return false;
        Key key;
        // Any failure to open the key reads as "does not exist", not just a missing key.
        return key.Open(base, Joined(path), KEY_QUERY_VALUE) == ERROR_SUCCESS;
    }

    bool CreateKey(HKEY root, const std::string& path, bool* created) override {
        std::lock_guard lock(mutex_);
        HKEY base = Base(root);
        if (base == nullptr) return false;
        const std::string joined = Joined(path);
        // A root exists already, so this is success with nothing to undo, and *created is left as
        // it was.
        if (joined.empty()) return true;
        // This must be asked before the create call, which makes all missing levels at once. With
        // only "A" present, creating "A\B\C" yields "A\B" here; undoing deletes that tree and so
        // removes both new keys while "A" stays.
        const std::optional<std::string> firstMissing = FirstMissing(base, joined);
        Key key;
        bool made = false;
        const LSTATUS status = key.Create(base, joined, KEY_QUERY_VALUE, &made);
        if (status != ERROR_SUCCESS) return Refused(root, joined, status);
        if (made && firstMissing) Undo([this, base, first = *firstMissing] { DeleteTreeAt(base, first); });
        if (created && made) *created = true;
        return true;
    }

    std::vector<std::string> SubKeys(HKEY root, const std::string& path) override {
        std::vector<std::string> names;
        HKEY base = Base(root);
        Key key;
        if (base == nullptr || key.Open(base, Joined(path), KEY_ENUMERATE_SUB_KEYS) != ERROR_SUCCESS) return names;
        std::vector<char> name(256);
        for (DWORD index = 0;; ++index) {
            // The call overwrites size with the length of the name it found, so the full buffer
            // size has to be set again on each round.
            DWORD size = static_cast<DWORD>(name.size());
            const LSTATUS status =
                ::RegEnumKeyExA(key.get(), index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) break;
            names.emplace_back(name.data(), size);
        }
        return names;
    }

    bool DeleteKey(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        HKEY base = Base(root);
        const std::string joined = Joined(path);
        // Roots and keys that still have subkeys are refused. SubKeys also returns an empty list
        // for a key that cannot be opened; the snapshot below turns that case into false.
        if (base == nullptr || joined.empty() || !SubKeys(root, joined).empty()) return false;
        std::optional<KeySnapshot> before = Snapshot(base, joined);
        if (!before) return false;
        const LSTATUS status = ::RegDeleteKeyA(base, joined.c_str());
        if (status != ERROR_SUCCESS) return Refused(root, joined, status);
        Undo([this, base, joined, snapshot = std::move(*before)] { Restore(base, ParentOf(joined), snapshot); });
        return true;
    }

    // Unlike DeleteKey, this accepts subkeys and also an empty path, which empties the root. The
    // snapshot has to be complete before the delete starts, as nothing could be read back
    // afterwards.
    bool DeleteTree(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        HKEY base = Base(root);
        if (base == nullptr) return false;
        const std::string joined = Joined(path);
        std::optional<KeySnapshot> before = Snapshot(base, joined);
        if (!before) return false;
        const LSTATUS status = DeleteTreeAt(base, joined);
        if (status != ERROR_SUCCESS) return Refused(root, joined, status);
        Undo([this, base, joined, snapshot = std::move(*before)] { Restore(base, ParentOf(joined), snapshot); });
        return true;
    }

    std::optional<RegistryValue> GetValue(HKEY root, const std::string& path, const std::string& name) override {
        HKEY base = Base(root);
        Key key;
        if (base == nullptr || key.Open(base, Joined(path), KEY_QUERY_VALUE) != ERROR_SUCCESS) return std::nullopt;
        return Read(key.get(), name);
    }

    bool SetString(HKEY root, const std::string& path, const std::string& name, const std::string& value) override {
        if (value.find('\0') != std::string::npos) return false;  // a REG_SZ ends at its first zero
        // The terminating zero is part of the stored data, hence the one extra byte: "abc" is
        // written as 4 bytes.
        return Store(root, path, name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(value.size() + 1));
    }

    bool SetDword(HKEY root, const std::string& path, const std::string& name, DWORD value) override {
        // The address of the parameter is good enough, because Store has finished with the data
        // before it returns.
        return Store(root, path, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }

    bool DeleteValue(HKEY root, const std::string& path, const std::string& name) override {
        std::lock_guard lock(mutex_);
        HKEY base = Base(root);
        const std::string joined = Joined(path);
        Key key;
        if (base == nullptr || key.Open(base, joined, KEY_QUERY_VALUE | KEY_SET_VALUE) != ERROR_SUCCESS) return false;
        // The old value is needed for the undo step, so a value that Read cannot return is left in
        // place and the answer is false.
        std::optional<RegistryValue> before = Read(key.get(), name);
        if (!before) return false;
        const LSTATUS status = ::RegDeleteValueA(key.get(), name.c_str());
        if (status != ERROR_SUCCESS) return Refused(root, joined, status);
        Undo([this, base, joined, value = std::move(*before)] { Write(base, joined, value); });
        return true;
    }

    std::vector<RegistryValue> Values(HKEY root, const std::string& path) override {
        HKEY base = Base(root);
        Key key;
        if (base == nullptr || key.Open(base, Joined(path), KEY_QUERY_VALUE) != ERROR_SUCCESS) return {};
        return ValuesOf(key.get());
    }

    // The store's lock is held for the whole transaction, so that no other thread's write lands in its undo
    // list.
    bool Transaction(const std::function<bool()>& fn) override {
        std::lock_guard lock(mutex_);
        // Marks where this transaction's steps begin, so that a nested one undoes just its own. If
        // the outer transaction has recorded 2 steps and the inner one adds 3, a failing inner one
        // plays back 3 and leaves 2.
        const std::size_t mark = undo_.size();
        ++depth_;
        bool ok = false;
        try {
            ok = fn();
        } catch (...) {
            --depth_;
            RollBack(mark);
            // Runs only for the outermost transaction. Steps of a successful nested transaction
            // stay on the list until then, since the outer one may still fail and must undo them
            // too.
            if (depth_ == 0) undo_.clear();
            throw;
        }
        --depth_;
        if (!ok) RollBack(mark);
        if (depth_ == 0) undo_.clear();
        return ok;
    }

private:
    // Pairs the root a caller names with the key used in its place; the two are equal for the real
    // registry.
    struct Base_ {
        HKEY root;
        HKEY key;
    };

    // Needs no lock: bases_ is filled in the constructors and not changed while the store is in
    // use.
    HKEY Base(HKEY root) const {
        for (const auto& base : bases_)
            if (base.root == root) return base.key;
        return nullptr;
    }

    // "A\B\C" gives "A\B", and "A" gives the empty string, meaning the root. Relies on the form
    // Joined produces.
    static std::string ParentOf(const std::string& joined) {
        const auto slash = joined.rfind('\\');
        return slash == std::string::npos ? std::string() : joined.substr(0, slash);
    }

    // A failed write: access denied is said plainly, since it means the process may not write there.
    bool Refused(HKEY root, const std::string& path, LSTATUS status) {
        const std::string where = RootKeyName(root) + (path.empty() ? "" : "\\" + path);
        if (status == ERROR_ACCESS_DENIED)
            LogWarning("cannot write the registry key " + where +
                       ": this process may not write there (access is denied); run it with the rights to write "
                       "that key");
        else
            LogWarning("cannot write the registry key " + where + ": " + windows_text::ErrorText(status));
        return false;
    }

    // The first component of path (joined) that does not exist yet, as a path; nullopt when all exist.
    static std::optional<std::string> FirstMissing(HKEY base, const std::string& joined) {
        std::string prefix;
        // Grows the prefix one component at a time, "A", then "A\B", then "A\B\C", and stops at
        // the first that does not open.
        for (const auto& part : SplitKeyPath(joined)) {
            prefix += (prefix.empty() ? "" : "\\") + part;
            Key key;
            if (key.Open(base, prefix, KEY_QUERY_VALUE) != ERROR_SUCCESS) return prefix;
        }
        return std::nullopt;
    }

    static LSTATUS DeleteTreeAt(HKEY base, const std::string& joined) {
        // With null the system removes the values and subkeys of base but leaves base itself, so
        // the root's handle stays usable.
        if (joined.empty()) return ::RegDeleteTreeA(base, nullptr);
        return ::RegDeleteTreeA(base, joined.c_str());
    }

    static std::optional<RegistryValue> Read(HKEY key, const std::string& name) {
        DWORD type = 0;
        DWORD size = 0;
        // The first call only asks for the size; the second fetches the data. If the value grows
        // in between, the second call fails and the value is reported as missing.
        if (::RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        // The extra byte keeps the buffer non-empty for a value of zero length: with a null data
        // pointer the call would report a size instead of reading. It is not counted in size.
        std::vector<BYTE> data(size + 1);
        if (::RegQueryValueExA(key, name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            return std::nullopt;
        return Decode(name, type, data, size);
    }

    static std::optional<RegistryValue> Decode(const std::string& name, DWORD type, const std::vector<BYTE>& data,
                                               DWORD size) {
        RegistryValue value;
        value.name = name;
        value.type = type;
        if (type == REG_SZ) {
            // The registry does not guarantee a terminating zero, so the text is built from the
            // byte count and then cut at the first zero. Both the 3 bytes "on\0" and the 2 bytes
            // "on" become "on".
            std::string text(reinterpret_cast<const char*>(data.data()), size);
            const auto zero = text.find('\0');
            if (zero != std::string::npos) text.resize(zero);
            value.text = std::move(text);
            return value;
        }
        // A REG_DWORD with any other length is turned away, so the copy of 4 bytes stays within
        // the data.
        if (type == REG_DWORD && size == 4) {
            std::memcpy(&value.number, data.data(), 4);
            return value;
        }
        return std::nullopt;  // types this store does not hold
    }

    static std::vector<RegistryValue> ValuesOf(HKEY key) {
        std::vector<RegistryValue> values;
        std::vector<char> name(kMaxNameChars);
        // The enumeration supplies the names; Read then fetches type and data by name. A value
        // that Read turns down is skipped and the loop goes on with the next index.
        for (DWORD index = 0;; ++index) {
            DWORD nameSize = static_cast<DWORD>(name.size());
            DWORD type = 0;
            DWORD size = 0;
            if (::RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
                break;
            const std::string valueName(name.data(), nameSize);
            if (auto value = Read(key, valueName)) values.push_back(std::move(*value));
        }
        return values;
    }

    // Calls itself for each subkey, so the depth of recursion is that of the key tree. The result
    // is nullopt when the key at joined cannot be opened.
    std::optional<KeySnapshot> Snapshot(HKEY base, const std::string& joined) {
        Key key;
        if (key.Open(base, joined, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
        KeySnapshot snapshot;
        const auto slash = joined.rfind('\\');
        snapshot.name = slash == std::string::npos ? joined : joined.substr(slash + 1);
        snapshot.values = ValuesOf(key.get());
        std::vector<char> name(256);
        for (DWORD index = 0;; ++index) {
            DWORD size = static_cast<DWORD>(name.size());
            if (::RegEnumKeyExA(key.get(), index, name.data(), &size, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            const std::string child(name.data(), size);
            // The test for an empty path keeps a child of the root from getting a leading
            // backslash.
            if (auto below = Snapshot(base, joined.empty() ? child : joined + "\\" + child))
                snapshot.children.push_back(std::move(*below));
        }
        return snapshot;
    }

    void Restore(HKEY base, const std::string& parent, const KeySnapshot& snapshot) {
        // With parent "A" and a snapshot named "B" this is "A\B", and a child "C" then gets
        // "A\B\C". For a snapshot of a root, both parts are empty and so is the path.
        const std::string path = snapshot.name.empty() ? parent
                                 : parent.empty()      ? snapshot.name
                                                       : parent + "\\" + snapshot.name;
        Key key;
        // The key is created even if it held no values, so that empty keys come back as well. A
        // root needs no creating, and its values go straight into base.
        if (!path.empty() && key.Create(base, path, KEY_QUERY_VALUE, nullptr) != ERROR_SUCCESS) return;
        for (const auto& value : snapshot.values) Write(base, path, value);
        for (const auto& child : snapshot.children) Restore(base, path, child);
    }

    // Used by the undo steps, so it neither records an undo of its own nor logs a failure. It
    // creates the key if needed, since the key may be gone by the time the step runs.
    static LSTATUS Write(HKEY base, const std::string& joined, const RegistryValue& value) {
        Key key;
        LSTATUS status = joined.empty() ? key.Open(base, std::string(), KEY_SET_VALUE)
                                        : key.Create(base, joined, KEY_SET_VALUE, nullptr);
        if (status != ERROR_SUCCESS) return status;
        if (value.type == REG_SZ)
            return ::RegSetValueExA(key.get(), value.name.c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(value.text.c_str()),
                                    static_cast<DWORD>(value.text.size() + 1));
        // Decode yields just REG_SZ and REG_DWORD, so what is left here is a number.
        return ::RegSetValueExA(key.get(), value.name.c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&value.number), sizeof value.number);
    }

    // An existing value keeps its spelling (the registry keeps the first spelling of a name).
    bool Store(HKEY root, const std::string& path, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
        std::lock_guard lock(mutex_);
        HKEY base = Base(root);
        if (base == nullptr) return false;
        const std::string joined = Joined(path);
        // Looked up before the key is created, for the same reason as in CreateKey.
        const std::optional<std::string> firstMissing = joined.empty() ? std::nullopt : FirstMissing(base, joined);
        Key key;
        LSTATUS status = joined.empty() ? key.Open(base, std::string(), KEY_QUERY_VALUE | KEY_SET_VALUE)
                                        : key.Create(base, joined, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr);
        if (status != ERROR_SUCCESS) return Refused(root, joined, status);
        std::optional<RegistryValue> before = Read(key.get(), name);
        status = ::RegSetValueExA(key.get(), name.c_str(), 0, type, data, size);
        if (status != ERROR_SUCCESS) return Refused(root, joined, status);
        // The order of the cases matters: when the write had to create keys, deleting the topmost
        // new one takes the value with it. Otherwise the old value is written back, or, if there
        // was none, the new one is deleted.
        if (firstMissing) {
            Undo([base, first = *firstMissing] { DeleteTreeAt(base, first); });
        } else if (before) {
            Undo([base, joined, value = std::move(*before)] { Write(base, joined, value); });
        } else {
            Undo([base, joined, name] {
                Key undo;
                if (undo.Open(base, joined, KEY_SET_VALUE) == ERROR_SUCCESS)
                    ::RegDeleteValueA(undo.get(), name.c_str());
            });
        }
        return true;
    }

    // Remembers how to undo a write while a transaction is open.
    void Undo(std::function<void()> step) {
        // Outside a transaction the step is dropped and the write is final. Callers hold mutex_,
        // which guards both the depth and the list.
        if (depth_ > 0) undo_.push_back(std::move(step));
    }

    void RollBack(std::size_t mark) {
        // The newest step runs first, as each one restores the state just before its own write. A
        // value changed from 1 to 2 and then to 3 goes back to 2 and then to 1.
        while (undo_.size() > mark) {
            auto step = std::move(undo_.back());
            undo_.pop_back();
            step();
        }
    }

    std::string scratchName_;
    std::string description_;
    std::vector<Base_> bases_;
    bool current_ = false;
    // Recursive because Transaction holds it while fn calls the write methods, or another
    // Transaction, on the same thread. The reading methods do not take it.
    std::recursive_mutex mutex_;
    int depth_ = 0;
    std::vector<std::function<void()>> undo_;
};

}  // namespace

std::shared_ptr<SettingsStore> SettingsStore::OpenDefault(const std::string& /*dataDirectory*/) {
    // The directory is not needed, as the registry has its own place. Each call makes a separate
    // store with its own lock and undo list.
    return std::make_shared<RegistryStore>();
}

std::shared_ptr<SettingsStore> SettingsStore::InMemory() {
    static std::atomic<unsigned> counter{0};
    // The process id keeps processes running at the same time apart, and the counter keeps stores
    // within one process apart: process 4120 gets "4120-1", then "4120-2". The name must not be
    // empty, because that marks the real registry.
    const std::string name = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    return std::make_shared<RegistryStore>(name);
}

}  // namespace ri1100
