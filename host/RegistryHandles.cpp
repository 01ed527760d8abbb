// The Win32-style handle API over the process-wide settings store.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "host/Registry.h"
#include "host/RegistryKeys.h"

// Turns registry-style calls on handles into calls on a SettingsStore. An open handle is a heap
// object listed in LiveHandles, and handleMutex guards both the list and the lifetime of the
// objects. Calls other than RegCloseKey start in Lookup, which copies the handle into a KeyRef
// under the lock, then checks rights and deletion with the lock released. The operation works on
// that copy, and ReturnData and ReturnName apply the buffer size rules to what it hands back.
// Handles from RegOpenKeyEx and RegCreateKeyEx last until RegCloseKey; predefined roots are plain
// constants with no object behind them.
struct HKEY__ {
    // Shared ownership lets the handle go on using its store after SetSettingsStore has installed
    // another one.
    std::shared_ptr<ri1100::SettingsStore> store;
    HKEY root;
    std::string path;
    REGSAM access;
    std::int64_t id;  // ri1100::SettingsStore::KeyId when opened
};

namespace {

using ri1100::SettingsStore;
using ri1100::SplitKeyPath;

// Held while LiveHandles is read or changed, while a listed handle is copied and while one is
// deleted.
std::mutex handleMutex;
std::unordered_set<HKEY__*>& LiveHandles() {
    static std::unordered_set<HKEY__*> handles;
    return handles;
}

// A snapshot of what a handle names, taken under the handle lock so that a concurrent close is harmless.
struct KeyRef {
    // Keeps the store alive for the rest of the call even if the handle is closed meanwhile.
    std::shared_ptr<SettingsStore> store;
    HKEY root = nullptr;
    std::string path;
    REGSAM access = 0;
    std::int64_t id = 0;
};

// "A" and "B\\C" give "A\\B\\C"; a null or empty subKey gives path itself. Stray backslashes are
// kept here, since SplitKeyPath ignores empty components later.
std::string Join(const std::string& path, const char* subKey) {
    const std::string sub = subKey ? subKey : "";
    if (sub.empty()) return path;
    if (path.empty()) return sub;
    return path + "\\" + sub;
}

// Validates key; on success fills ref. Checks the rights and that the key still exists.
LSTATUS Lookup(HKEY key, REGSAM needed, KeyRef& ref) {
    // Must come first: a predefined root is a number cast to a pointer and cannot be dereferenced.
    // ref.path stays empty and ref.id stays 0, which means the root itself.
    if (ri1100::IsPredefinedRoot(key)) {
        ref.store = ri1100::SettingsPointer();
        ref.root = key;
        ref.access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    {
        std::lock_guard lock(handleMutex);
        // Membership is tested before key is dereferenced, because a closed handle points to freed
        // memory.
        if (key == nullptr || LiveHandles().count(key) == 0) return ERROR_INVALID_HANDLE;
        ref.store = key->store;
        ref.root = key->root;
        ref.path = key->path;
        ref.access = key->access;
        ref.id = key->id;
    }
    // Every needed bit must be present. A handle opened with KEY_QUERY_VALUE (1) fails a call
    // needing KEY_SET_VALUE (2), as 1 & 2 is 0; needed 0 passes with any rights.
    if ((ref.access & needed) != needed) return ERROR_ACCESS_DENIED;
    // Comparing ids rather than asking KeyExists also catches a key that was deleted and created
    // again under the same path. Id 0 skips the check.
    if (ref.id != 0 && ref.store->KeyId(ref.root, ref.path) != ref.id) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const KeyRef& parent, const std::string& path, REGSAM access) {
    auto* handle = new HKEY__{parent.store, parent.root, path, access, 0};
    // A path without components names the root, which cannot be deleted, so it gets 0. The id is
    // filled in before the handle is listed, so that Lookup cannot copy an unfinished one.
    handle->id = SplitKeyPath(path).empty() ? 0 : parent.store->KeyId(parent.root, path);
    std::lock_guard lock(handleMutex);
    LiveHandles().insert(handle);
    return handle;
}

DWORD DataSize(const ri1100::RegistryValue& value) {
    return value.type == REG_SZ ? static_cast<DWORD>(value.text.size() + 1) : 4;
}

// Writes exactly DataSize(value) bytes and checks nothing; the caller must have compared the
// buffer size first.
void CopyData(const ri1100::RegistryValue& value, BYTE* data) {
    if (value.type == REG_SZ) {
        std::memcpy(data, value.text.data(), value.text.size());
        data[value.text.size()] = 0;
        return;
    }
    std::memcpy(data, &value.number, 4);
}

// Copies data into a caller's buffer with the Windows size rules.
LSTATUS ReturnData(const ri1100::RegistryValue& value, DWORD* type, BYTE* data, DWORD* size) {
    if (type) *type = value.type;
    const DWORD needed = DataSize(value);
    // A size query succeeds without copying. With size null as well, the caller learns just the
    // type.
    if (data == nullptr) {
        if (size) *size = needed;
        return ERROR_SUCCESS;
    }
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    // "abc" needs 4 bytes: a 3-byte buffer is left untouched, *size becomes 4 and the caller can
    // retry with that much.
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    CopyData(value, data);
    *size = needed;
    return ERROR_SUCCESS;
}

// Copies a name into a buffer of *size chars; *size becomes its length without the zero.
LSTATUS ReturnName(const std::string& name, char* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    // The zero needs room too: "Make" has 4 characters, so *size must be at least 5. Unlike
    // ReturnData, a failure leaves *size as it was and does not tell the needed length.
    if (*size <= name.size()) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

void NoClass(char* className, DWORD* classSize) {
    // Keys have no class here, so an empty one is reported. The capacity in *classSize must be
    // read before the next line overwrites it with 0.
    if (className && classSize && *classSize > 0) className[0] = 0;
    if (classSize) *classSize = 0;
}

}  // namespace

LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, DWORD /*options*/, REGSAM access, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef parent;
    // No right is needed of the parent, and the new handle gets access as asked, even rights the
    // parent lacks.
    if (const LSTATUS status = Lookup(key, 0, parent); status != ERROR_SUCCESS) return status;
    const std::string path = Join(parent.path, subKey);
    if (!parent.store->KeyExists(parent.root, path)) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(parent, path, access);
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, DWORD /*reserved*/, char* /*className*/, DWORD /*options*/,
                       REGSAM access, void* /*security*/, HKEY* result, DWORD* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef parent;
    if (const LSTATUS status = Lookup(key, KEY_CREATE_SUB_KEY, parent); status != ERROR_SUCCESS) return status;
    const std::string path = Join(parent.path, subKey);
    bool created = false;
    // An empty subKey, or a path that already exists, creates nothing and ends as
    // REG_OPENED_EXISTING_KEY.
    if (!parent.store->CreateKey(parent.root, path, &created)) return ERROR_CANTWRITE;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(parent, path, access);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (ri1100::IsPredefinedRoot(key)) return ERROR_SUCCESS;
    std::lock_guard lock(handleMutex);
    // Erasing and deleting happen under one lock, so Lookup is never copying from a handle that is
    // being freed. A second close finds nothing to erase and gets ERROR_INVALID_HANDLE.
    if (key == nullptr || LiveHandles().erase(key) == 0) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueEx(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* size) {
    KeyRef ref;
    if (const LSTATUS status = Lookup(key, KEY_QUERY_VALUE, ref); status != ERROR_SUCCESS) return status;
    const auto value = ref.store->GetValue(ref.root, ref.path, valueName ? valueName : "");
    if (!value) return ERROR_FILE_NOT_FOUND;
    return ReturnData(*value, type, data, size);
}

LSTATUS RegSetValueEx(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
    KeyRef ref;
    if (const LSTATUS status = Lookup(key, KEY_SET_VALUE, ref); status != ERROR_SUCCESS) return status;
    // Null data is accepted only with size 0: REG_SZ then stores an empty text, and REG_DWORD is
    // refused by its own size check before data is read.
    if (data == nullptr && size > 0) return ERROR_INVALID_PARAMETER;
    const std::string name = valueName ? valueName : "";
    bool stored = false;
    if (type == REG_SZ) {
        // The text ends at the first zero byte or at the end of the data, whichever comes first.
        const auto* text = reinterpret_cast<const char*>(data);
        // The bytes 'a', 'b', 0, 'c' with size 4 store "ab"; 'a', 'b' with size 2 store "ab" too,
        // without reading past the data.
        const std::size_t length = data ? strnlen(text, size) : 0;
        stored = ref.store->SetString(ref.root, ref.path, name, std::string(text ? text : "", length));
    } else if (type == REG_DWORD) {
        if (size != 4) return ERROR_INVALID_PARAMETER;
        DWORD number = 0;
        std::memcpy(&number, data, 4);
        stored = ref.store->SetDword(ref.root, ref.path, name, number);
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    return stored ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteValue(HKEY key, const char* valueName) {
    KeyRef ref;
    if (const LSTATUS status = Lookup(key, KEY_SET_VALUE, ref); status != ERROR_SUCCESS) return status;
    const std::string name = valueName ? valueName : "";
    // The store's DeleteValue returns false for a missing value as well as for a failed write;
    // looking first keeps the two return codes apart.
    if (!ref.store->GetValue(ref.root, ref.path, name)) return ERROR_FILE_NOT_FOUND;
    return ref.store->DeleteValue(ref.root, ref.path, name) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteKey(HKEY key, const char* subKey) {
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (const LSTATUS status = Lookup(key, 0, ref); status != ERROR_SUCCESS) return status;
    const std::string path = Join(ref.path, subKey);
    // Splitting catches paths such as "\\" that are not empty but still name the root. An empty
    // subKey on an opened handle names that handle's own key.
    if (SplitKeyPath(path).empty()) return ERROR_ACCESS_DENIED;  // a root cannot be deleted
    if (!ref.store->KeyExists(ref.root, path)) return ERROR_FILE_NOT_FOUND;
    // The store refuses a key with subkeys by returning false; asking here turns that case into
    // ERROR_ACCESS_DENIED instead of ERROR_CANTWRITE.
    if (!ref.store->SubKeys(ref.root, path).empty()) return ERROR_ACCESS_DENIED;
    return ref.store->DeleteKey(ref.root, path) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteTree(HKEY key, const char* subKey) {
    KeyRef ref;
    const REGSAM needed = DELETE_ACCESS | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
    if (const LSTATUS status = Lookup(key, needed, ref); status != ERROR_SUCCESS) return status;
    const std::string sub = subKey ? subKey : "";
    const std::string path = Join(ref.path, subKey);
    if (!ref.store->KeyExists(ref.root, path)) return ERROR_FILE_NOT_FOUND;
    if (!sub.empty()) return ref.store->DeleteTree(ref.root, path) ? ERROR_SUCCESS : ERROR_CANTWRITE;
    // Without a subkey: everything below the key goes, the key itself stays.
    const bool ok = ref.store->Transaction([&] {
        for (const auto& child : ref.store->SubKeys(ref.root, path)) {
            if (!ref.store->DeleteTree(ref.root, Join(path, child.c_str()))) return false;
        }
        for (const auto& value : ref.store->Values(ref.root, path)) {
            if (!ref.store->DeleteValue(ref.root, path, value.name)) return false;
        }
        return true;
    });
    return ok ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* /*reserved*/, char* className,
                     DWORD* classSize, void* /*lastWriteTime*/) {
    KeyRef ref;
    if (const LSTATUS status = Lookup(key, KEY_ENUMERATE_SUB_KEYS, ref); status != ERROR_SUCCESS) return status;
    if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
    // The list is read afresh for each index. Deleting a subkey during a walk moves the later ones
    // down by one, so a caller that deletes as it goes should ask for index 0 again or walk
    // backwards.
    const auto children = ref.store->SubKeys(ref.root, ref.path);
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    const LSTATUS status = ReturnName(children[index], name, nameSize);
    if (status == ERROR_SUCCESS) NoClass(className, classSize);
    return status;
}

LSTATUS RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                     DWORD* dataSize) {
    KeyRef ref;
    if (const LSTATUS status = Lookup(key, KEY_QUERY_VALUE, ref); status != ERROR_SUCCESS) return status;
    if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    const auto values = ref.store->Values(ref.root, ref.path);
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const auto& value = values[index];
    // Checked ahead of ReturnData so that a short name buffer leaves type, data and dataSize
    // untouched. When the data buffer is the short one, the name is not written, but *type and
    // *dataSize are.
    if (*nameSize <= value.name.size()) return ERROR_MORE_DATA;
    const LSTATUS status = ReturnData(value, type, data, dataSize);
    if (status != ERROR_SUCCESS) return status;
    return ReturnName(value.name, name, nameSize);
}

LSTATUS RegQueryInfoKey(HKEY key, char* className, DWORD* classSize, DWORD* /*reserved*/, DWORD* subKeys,
                        DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                        DWORD* maxValueLen, DWORD* securityDescriptor, void* /*lastWriteTime*/) {
    KeyRef ref;
    // KEY_QUERY_VALUE is enough here even for the subkey figures.
    if (const LSTATUS status = Lookup(key, KEY_QUERY_VALUE, ref); status != ERROR_SUCCESS) return status;
    const auto children = ref.store->SubKeys(ref.root, ref.path);
    const auto stored = ref.store->Values(ref.root, ref.path);
    NoClass(className, classSize);
    if (subKeys) *subKeys = static_cast<DWORD>(children.size());
    if (maxSubKeyLen) {
        std::size_t longest = 0;
        for (const auto& child : children) longest = std::max(longest, child.size());
        *maxSubKeyLen = static_cast<DWORD>(longest);
    }
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = static_cast<DWORD>(stored.size());
    if (maxValueNameLen) {
        std::size_t longest = 0;
        for (const auto& value : stored) longest = std::max(longest, value.name.size());
        *maxValueNameLen = static_cast<DWORD>(longest);
    }
    if (maxValueLen) {
        DWORD longest = 0;
        // Counts the terminating zero, unlike the name lengths: a single value "Address" holding
        // "COM3" gives a maxValueNameLen of 7 and a maxValueLen of 5. A key without values gives 0
        // for both.
        for (const auto& value : stored) longest = std::max(longest, DataSize(value));
        *maxValueLen = longest;
    }
    if (securityDescriptor) *securityDescriptor = 0;
    return ERROR_SUCCESS;
}
