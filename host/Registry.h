// The settings store ("registry"): hierarchical keys holding string and 32-bit integer values, with
// names compared case-insensitively as the Windows registry compares them. On POSIX systems it is one
// SQLite file in the data directory (WAL, one transaction per write) and tests use an in-memory store; on
// Windows it is the Windows registry itself, and tests use a scratch key of their own.
//
// Two APIs sit on it: the Win32-style handle API (RegOpenKeyEx ... RegCloseKey, same names, argument
// order and return codes as Windows; on Windows they are the system's own) and the inlet utilities
// library's path helpers (ReadRegistryPath / WriteRegistryPath).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/Platform.h"

#if defined(_WIN32)
// Handles, types, rights and return codes are the system's (<windows.h>, through host/Platform.h).
constexpr REGSAM DELETE_ACCESS = DELETE;
#else
struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// Predefined root keys.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u)))

// Return codes (Windows values).
constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
constexpr LSTATUS ERROR_KEY_DELETED = 1018;
constexpr LSTATUS ERROR_CANTWRITE = 1013;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;

// Access rights (Windows values). A handle opened without a right gets ERROR_ACCESS_DENIED for the
// operations that need it.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM DELETE_ACCESS = 0x00010000;  // Windows' DELETE
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
#endif

namespace ri1100 {

// One stored value.
struct RegistryValue {
    std::string name;
    DWORD type = REG_NONE;  // REG_SZ or REG_DWORD
    std::string text;       // REG_SZ
    DWORD number = 0;       // REG_DWORD
};

// The store itself. Key paths are backslash-separated and relative to a root ("Inlets\\InletKernel");
// the root is one of the predefined HKEYs. All lookups are case-insensitive (ASCII case folding); a key
// or value keeps the spelling it was created with. A store answers repeated reads of keys and values from
// what it read before, for as long as nobody has written: its own writes, another store object's on the
// same file and another process's are all seen by the next read.
class SettingsStore {
public:
#if !defined(_WIN32)
    // Opens or creates the SQLite file. A file that is not a readable settings database is moved aside
    // to "<path>.damaged-<timestamp>" with a warning through the operator sink, and a fresh store starts.
    static std::shared_ptr<SettingsStore> OpenFile(const std::string& path);
#endif
    // The settings of a normal run: the data directory's settings.db on POSIX systems, the Windows
    // registry on Windows (where a write that the process may not make is refused with a warning that
    // says so).
    static std::shared_ptr<SettingsStore> OpenDefault(const std::string& dataDirectory);
    // A store of its own that starts empty and is gone with the object (tests, --no-settings runs): memory
    // on POSIX systems; on Windows a scratch key of the current user's registry, which the system's
    // registry calls of this process see in place of HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER while the
    // store is the process-wide one.
    static std::shared_ptr<SettingsStore> InMemory();

    virtual ~SettingsStore() = default;
    virtual std::string Description() const = 0;  // file path or "in-memory"

    // Keys.
    virtual bool KeyExists(HKEY root, const std::string& path) = 0;
    virtual bool CreateKey(HKEY root, const std::string& path, bool* created = nullptr) = 0;
    virtual std::vector<std::string> SubKeys(HKEY root, const std::string& path) = 0;  // creation order
    virtual bool DeleteKey(HKEY root, const std::string& path) = 0;                    // fails if it has subkeys
    virtual bool DeleteTree(HKEY root, const std::string& path) = 0;                   // key and everything below

    // Values. Setting a value creates its key path.
    virtual std::optional<RegistryValue> GetValue(HKEY root, const std::string& path, const std::string& name) = 0;
    virtual bool SetString(HKEY root, const std::string& path, const std::string& name, const std::string& value) = 0;
    virtual bool SetDword(HKEY root, const std::string& path, const std::string& name, DWORD value) = 0;
    virtual bool DeleteValue(HKEY root, const std::string& path, const std::string& name) = 0;
    virtual std::vector<RegistryValue> Values(HKEY root, const std::string& path) = 0;  // creation order

    // Runs fn as one transaction: every write inside commits together or not at all. fn returning false
    // (or throwing) rolls everything back; transactions nest.
    virtual bool Transaction(const std::function<bool()>& fn) = 0;

    // Identity of one incarnation of a key: 0 when the key does not exist, otherwise a number that a key
    // deleted and created again under the same path does not reuse (the root itself gives a fixed
    // nonzero value). Handles use it to notice that their key was deleted.
    virtual std::int64_t KeyId(HKEY root, const std::string& path) { return KeyExists(root, path) ? 1 : 0; }

    // Called when the store becomes the process-wide one (true) and when it stops being it (false).
    virtual void MadeCurrent(bool /*current*/) {}
};

// The process-wide store. The host program installs it (the data directory's settings.db); until then
// the default factory makes one on first use (the shared library's load sets it to open the data
// directory's settings.db), else an in-memory store is used. SetSettingsStore returns the previous store.
SettingsStore& Settings();
std::shared_ptr<SettingsStore> SettingsPointer();  // the same store, shared
std::shared_ptr<SettingsStore> SetSettingsStore(std::shared_ptr<SettingsStore> store);
void SetDefaultSettingsFactory(std::function<std::shared_ptr<SettingsStore>()> factory);

// Name of a predefined root ("HKEY_LOCAL_MACHINE"), or an empty string.
std::string RootKeyName(HKEY root);

}  // namespace ri1100

#if !defined(_WIN32)
// Win32-style handle API over the process-wide store (a handle keeps the store it was opened on).
// Access rights are checked as Windows checks them: query, enumerate values and RegQueryInfoKey need
// KEY_QUERY_VALUE; set and delete value KEY_SET_VALUE; RegCreateKeyEx KEY_CREATE_SUB_KEY on the parent;
// RegEnumKeyEx KEY_ENUMERATE_SUB_KEYS; RegDeleteTree DELETE, KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE;
// RegOpenKeyEx and RegDeleteKey need nothing of the parent handle. Predefined roots have every right.
// A handle whose key was deleted answers ERROR_KEY_DELETED; a handle that is not open answers
// ERROR_INVALID_HANDLE. Only REG_SZ and REG_DWORD (exactly four bytes) can be stored.
RI1100_EXPORT LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result);
RI1100_EXPORT LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* className, DWORD options,
                                     REGSAM access, void* security, HKEY* result, DWORD* disposition);
RI1100_EXPORT LSTATUS RegCloseKey(HKEY key);
// type may be null; data may be null to ask for the size (bytes; REG_SZ sizes count the terminating zero).
RI1100_EXPORT LSTATUS RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                                      DWORD* size);
RI1100_EXPORT LSTATUS RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                                    DWORD size);
RI1100_EXPORT LSTATUS RegDeleteValue(HKEY key, const char* valueName);
// Deletes a subkey that has no subkeys of its own.
RI1100_EXPORT LSTATUS RegDeleteKey(HKEY key, const char* subKey);
// Deletes a subkey and its whole tree (subKey null or empty: everything below key).
RI1100_EXPORT LSTATUS RegDeleteTree(HKEY key, const char* subKey);
// name: buffer of *nameSize chars; on success *nameSize is the length without the zero.
RI1100_EXPORT LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* className,
                                   DWORD* classSize, void* lastWriteTime);
RI1100_EXPORT LSTATUS RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                                   BYTE* data, DWORD* dataSize);
// Any pointer may be null. Lengths are in characters without the terminating zero; maxValueLen in bytes.
RI1100_EXPORT LSTATUS RegQueryInfoKey(HKEY key, char* className, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                                      DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                                      DWORD* maxValueLen, DWORD* securityDescriptor, void* lastWriteTime);
#endif

// Inlet utilities library path helpers. A path is "Key\\Sub\\ValueName" below root: everything before the
// last backslash names the key, the rest the value. Reads return nonzero only when the value exists with
// the asked type, leaving the argument unchanged otherwise; writes return nonzero when stored.
RI1100_EXPORT int ReadRegistryPath(const std::string& path, int& value, HKEY root = HKEY_LOCAL_MACHINE);
RI1100_EXPORT int ReadRegistryPath(const std::string& path, std::string& value, HKEY root = HKEY_LOCAL_MACHINE);
RI1100_EXPORT int WriteRegistryPath(const std::string& path, int value, HKEY root = HKEY_LOCAL_MACHINE);
RI1100_EXPORT int WriteRegistryPath(const std::string& path, const std::string& value, HKEY root = HKEY_LOCAL_MACHINE);
RI1100_EXPORT int WriteRegistryPath(const std::string& path, const char* value, HKEY root = HKEY_LOCAL_MACHINE);

// Instrument entries: "Inlets\\InletKernel\\Instruments\\<name>\\Address" (and "...\\<name><index>\\Address"
// for multiplexed entries) and "...\\<module>\\Make". The string stays unchanged when nothing is configured.
RI1100_EXPORT int RegGetInstrumentAddress(const std::string& name, std::string& address);
RI1100_EXPORT int RegGetMuxInstrumentAddress(const std::string& name, std::string& address, int index);
RI1100_EXPORT int RegGetInstrumentMake(const std::string& module, std::string& make);
RI1100_EXPORT int RegSetInstrumentMake(const std::string& module, const std::string& make);
