// The settings store in one SQLite database (a file or memory).
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "host/Log.h"
#include "host/Registry.h"
#include "host/RegistryKeys.h"
#include "host/StringF.h"
#include "host/Text.h"

namespace ri1100 {

namespace {

// Schema marker kept in the meta table; a database without it is not ours.
constexpr const char* kSchemaName = "ri1100-settings";
constexpr const char* kSchemaVersion = "1";
constexpr int kBusyTimeoutMs = 10000;

// Root keys are rows with parent 0; the rows of a root are created on first write below it.
constexpr const char* kSchemaSql =
    "CREATE TABLE meta(name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
    "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL, text TEXT, number INTEGER,"
    " UNIQUE(key, fold));";

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Statements a connection keeps prepared for its lifetime, one per SQL text (the texts are the literals
// below, so their addresses name them).
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    ~StatementCache() {
        for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
    }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool busy = false;  // stepped by a Statement right now
    };
    // The kept statement of sql, prepared on first use; nullptr when it cannot be prepared.
    Entry* Find(const char* sql) {
        auto found = entries_.find(sql);
        if (found != entries_.end()) return &found->second;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        return &entries_.emplace(sql, Entry{stmt, false}).first->second;
    }
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_;
    std::unordered_map<const char*, Entry> entries_;
};

// A statement for one use: a kept one of the cache (reset and unbound again at the end, so that no read
// stays open), or one prepared for this use alone when the kept one is already being stepped or there is
// no cache.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { Prepare(db, sql); }
    Statement(StatementCache& cache, const char* sql) {
        StatementCache::Entry* entry = cache.Find(sql);
        if (entry == nullptr || entry->busy) {
            Prepare(cache.db(), sql);
            return;
        }
        entry->busy = true;
        entry_ = entry;
        stmt_ = entry->stmt;
    }
    ~Statement() {
        if (entry_ == nullptr) {
            sqlite3_finalize(stmt_);
            return;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        entry_->busy = false;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    Statement& Bind(int index, std::int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Statement& Bind(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() {
        if (!ok()) return rc_ == SQLITE_OK ? SQLITE_ERROR : rc_;
        return sqlite3_step(stmt_);
    }
    bool Run() { return Step() == SQLITE_DONE; }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string Text(int column) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        const int bytes = sqlite3_column_bytes(stmt_, column);
        return text ? std::string(text, static_cast<std::size_t>(bytes)) : std::string();
    }

private:
    void Prepare(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }

    sqlite3_stmt* stmt_ = nullptr;
    StatementCache::Entry* entry_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Tells whether another connection (this process or another one) committed to the database file since
// the last look.
//
// In WAL mode every commit rewrites the header at the start of the WAL index, the "-shm" memory that all
// connections share; SQLite's own readers compare that header to decide whether their page cache still
// holds. Reading it costs a few loads, where PRAGMA data_version (which opens a read transaction and takes
// the index's read lock) costs two system calls.
//
// The header is read through the connection's own mapping of the index, which SQLite hands out through
// the file's xShmMap method. The index file is never opened here: the locks on it are POSIX record locks,
// which belong to the process, and closing any descriptor of the file drops every one of them, the
// connections' claim on the index and a writer's write lock included. Another process would then take the
// index for unused, truncate and rebuild it under this process's mappings, or write alongside this
// process's writer. The mapping stays valid for as long as the connection has its WAL open, which is its
// whole life: the store never leaves WAL mode, and no other connection can while this one holds its shared
// lock on the database. When there is no WAL index to map (another journal mode, a VFS without shared
// memory), PRAGMA data_version answers instead.
class ChangeWatch {
public:
    // Two copies of the 48-byte index header.
    static constexpr std::size_t kHeaderWords = 24;
    using Header = std::array<std::uint32_t, kHeaderWords>;
    // The size of the index's regions as SQLite maps them; xShmMap must be asked in that size.
    static constexpr int kIndexRegionBytes = 32768;

    ChangeWatch() = default;
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Finds the first region of db's WAL index; false when there is none (the pragma answers then).
    bool MapIndex(sqlite3* db) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr)
            return false;
        const sqlite3_io_methods* methods = file->pMethods;
        if (methods == nullptr || methods->iVersion < 2 || methods->xShmMap == nullptr) return false;
        volatile void* region = nullptr;
        // Without extending: a region that is not there yet comes back as null.
        if (methods->xShmMap(file, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK || region == nullptr) return false;
        index_ = static_cast<const volatile std::uint32_t*>(region);
        return true;
    }
    bool Mapped() const { return index_ != nullptr; }

    // The index header as it stands; another connection's commit changes it.
    Header Look() const {
        Header header{};
        for (std::size_t i = 0; i < kHeaderWords; ++i) header[i] = index_[i];
        std::atomic_thread_fence(std::memory_order_acquire);
        return header;
    }

private:
    // Owned by the connection, which unmaps it when it closes (after the store's watch is gone).
    const volatile std::uint32_t* index_ = nullptr;
};

// What reads found, valid until the database changes: key paths to key ids (nullopt: no such key) and
// values by key id and folded name (nullopt: no such value).
class ReadCache {
public:
    // Beyond this many entries the cache starts again, so that a walk over many keys cannot grow it without
    // bound.
    static constexpr std::size_t kMaxEntries = 4096;

    const std::optional<std::int64_t>* FindKey(const std::string& foldedPath) const {
        auto found = keys_.find(foldedPath);
        return found == keys_.end() ? nullptr : &found->second;
    }
    void PutKey(std::string foldedPath, std::optional<std::int64_t> id) {
        if (++entries_ > kMaxEntries) Clear();
        keys_.insert_or_assign(std::move(foldedPath), id);
    }
    const std::optional<RegistryValue>* FindValue(std::int64_t key, const std::string& foldedName) const {
        auto ofKey = values_.find(key);
        if (ofKey == values_.end()) return nullptr;
        auto found = ofKey->second.find(foldedName);
        return found == ofKey->second.end() ? nullptr : &found->second;
    }
    void PutValue(std::int64_t key, std::string foldedName, std::optional<RegistryValue> value) {
        if (++entries_ > kMaxEntries) Clear();
        values_[key].insert_or_assign(std::move(foldedName), std::move(value));
    }
    void Clear() {
        keys_.clear();
        values_.clear();
        entries_ = 0;
    }

private:
    std::unordered_map<std::string, std::optional<std::int64_t>> keys_;
    std::unordered_map<std::int64_t, std::unordered_map<std::string, std::optional<RegistryValue>>> values_;
    std::size_t entries_ = 0;
};

// The cache's name of a key: the root's number, then the path's components folded and joined by single
// backslashes (empty components dropped, as SplitKeyPath drops them).
std::string FoldedKeyPath(HKEY root, const std::string& path) {
    std::string folded;
    folded.reserve(path.size() + 1);
    folded.push_back(static_cast<char>(reinterpret_cast<std::uintptr_t>(root) & 0xFF));
    bool separate = false;
    for (const char c : path) {
        if (c == '\\') {
            separate = folded.size() > 1;
            continue;
        }
        if (separate) folded.push_back('\\');
        separate = false;
        folded.push_back(FoldLower(c));
    }
    return folded;
}

// SQL texts, kept prepared by every store.
constexpr const char* kSelectRoot = "SELECT id FROM keys WHERE parent = 0 AND fold = ?1";
constexpr const char* kInsertKey = "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)";
constexpr const char* kSelectChild = "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2";
constexpr const char* kSelectChildren = "SELECT name FROM keys WHERE parent = ?1 ORDER BY id";
constexpr const char* kHasChild = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
constexpr const char* kDeleteKey = "DELETE FROM keys WHERE id = ?1";
constexpr const char* kSelectValue = "SELECT name, type, text, number FROM vals WHERE key = ?1 AND fold = ?2";
constexpr const char* kSelectValues = "SELECT name, type, text, number FROM vals WHERE key = ?1 ORDER BY id";
constexpr const char* kUpdateValue = "UPDATE vals SET type = ?3, text = ?4, number = ?5 WHERE key = ?1 AND fold = ?2";
constexpr const char* kInsertValue =
    "INSERT INTO vals(key, name, fold, type, text, number) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kDeleteValue = "DELETE FROM vals WHERE key = ?1 AND fold = ?2";
constexpr const char* kDeleteValuesOf = "DELETE FROM vals WHERE key = ?1";
constexpr const char* kDeleteValuesBelow =
    "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN below b ON k.parent = b.id) "
    "DELETE FROM vals WHERE key IN (SELECT id FROM below)";
constexpr const char* kDeleteKeysBelow =
    "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN below b ON k.parent = b.id) "
    "DELETE FROM keys WHERE id IN (SELECT id FROM below) AND id <> ?2";
constexpr const char* kDataVersion = "PRAGMA data_version";
constexpr const char* kBeginRead = "BEGIN";
constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

enum class OpenResult { Ok, Damaged, Failed };

// Owns a connection; a store declares it first, so that it closes after everything that uses it.
struct Connection {
    explicit Connection(sqlite3* db) : db(db) {}
    ~Connection() { sqlite3_close_v2(db); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    sqlite3* db;
};

class SqliteStore final : public SettingsStore {
public:
    SqliteStore(sqlite3* db, std::string description, bool memory, ChangeCheck check)
        : connection_(db), db_(db), description_(std::move(description)), statements_(db), memory_(memory) {
        if (memory_) return;
        // The WAL index exists once a read has run in WAL mode (the schema checks did).
        bool wal = false;
        {
            Statement mode(db_, "PRAGMA journal_mode");
            wal = mode.Step() == SQLITE_ROW && ToLowerAscii(mode.Text(0)) == "wal";
        }
        if (check == ChangeCheck::WalIndex && wal) watch_.MapIndex(db_);
        Look();
    }

    // Opens path (or ":memory:") and checks or creates the schema. reason receives the SQLite message.
    static OpenResult Open(const std::string& path, bool memory, ChangeCheck check, std::shared_ptr<SqliteStore>& store,
                           std::string& reason);

    std::string Description() const override { return description_; }

    bool KeyExists(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        Refresh();
        std::optional<ReadScope> scope;
        return CachedResolve(root, path, scope).has_value();
    }

    std::int64_t KeyId(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        Refresh();
        std::optional<ReadScope> scope;
        const auto id = CachedResolve(root, path, scope);
        if (!id) return 0;
        return SplitKeyPath(path).empty() ? -1 : *id;
    }

    bool CreateKey(HKEY root, const std::string& path, bool* created) override {
        std::lock_guard lock(mutex_);
        bool made = false;
        const bool ok = Write([&] { return CreatePath(root, path, &made).has_value(); });
        if (created) *created = ok && made;
        return ok;
    }

    std::vector<std::string> SubKeys(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        Refresh();
        std::vector<std::string> names;
        std::optional<ReadScope> scope(std::in_place, *this);
        const auto id = CachedResolve(root, path, scope);
        if (!id || *id == 0) return names;
        Statement select(statements_, kSelectChildren);
        select.Bind(1, *id);
        while (select.Step() == SQLITE_ROW) names.push_back(select.Text(0));
        return names;
    }

    bool DeleteKey(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        return Write([&] {
            const auto id = Resolve(root, path);
            if (!id || SplitKeyPath(path).empty()) return false;
            if (HasSubKeys(*id)) return false;
            return DeleteValuesOf(*id) && Statement(statements_, kDeleteKey).Bind(1, *id).Run();
        });
    }

    bool DeleteTree(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        return Write([&] {
            const auto id = Resolve(root, path);
            if (!id) return false;
            if (*id == 0) return true;  // an untouched root holds nothing
            const bool isRoot = SplitKeyPath(path).empty();
            if (!Statement(statements_, kDeleteValuesBelow).Bind(1, *id).Run()) return false;
            return Statement(statements_, kDeleteKeysBelow).Bind(1, *id).Bind(2, isRoot ? *id : 0).Run();
        });
    }

    std::optional<RegistryValue> GetValue(HKEY root, const std::string& path, const std::string& name) override {
        std::lock_guard lock(mutex_);
        Refresh();
        std::optional<ReadScope> scope;
        const auto id = CachedResolve(root, path, scope);
        if (!id || *id == 0) return std::nullopt;
        std::string fold = ToLowerAscii(name);
        if (const auto* cached = cache_.FindValue(*id, fold)) return *cached;
        if (!scope) scope.emplace(*this);
        std::optional<RegistryValue> value;
        {
            Statement select(statements_, kSelectValue);
            select.Bind(1, *id).Bind(2, fold);
            if (select.Step() == SQLITE_ROW) value = RowValue(select);
        }
        cache_.PutValue(*id, std::move(fold), value);
        return value;
    }

    bool SetString(HKEY root, const std::string& path, const std::string& name, const std::string& value) override {
        std::lock_guard lock(mutex_);
        return Write([&] { return Store(root, path, name, REG_SZ, value, 0); });
    }

    bool SetDword(HKEY root, const std::string& path, const std::string& name, DWORD value) override {
        std::lock_guard lock(mutex_);
        return Write([&] { return Store(root, path, name, REG_DWORD, std::string(), value); });
    }

    bool DeleteValue(HKEY root, const std::string& path, const std::string& name) override {
        std::lock_guard lock(mutex_);
        return Write([&] {
            const auto id = Resolve(root, path);
            if (!id || *id == 0) return false;
            Statement remove(statements_, kDeleteValue);
            if (!remove.Bind(1, *id).Bind(2, ToLowerAscii(name)).Run()) return false;
            return sqlite3_changes(db_) > 0;
        });
    }

    std::vector<RegistryValue> Values(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        Refresh();
        std::vector<RegistryValue> values;
        std::optional<ReadScope> scope(std::in_place, *this);
        const auto id = CachedResolve(root, path, scope);
        if (!id || *id == 0) return values;
        Statement select(statements_, kSelectValues);
        select.Bind(1, *id);
        while (select.Step() == SQLITE_ROW) values.push_back(RowValue(select));
        return values;
    }

    bool Transaction(const std::function<bool()>& fn) override {
        std::lock_guard lock(mutex_);
        return Write(fn);
    }

private:
    static RegistryValue RowValue(const Statement& row) {
        RegistryValue value;
        value.name = row.Text(0);
        value.type = static_cast<DWORD>(row.Int(1));
        if (value.type == REG_SZ) value.text = row.Text(2);
        value.number = static_cast<DWORD>(row.Int(3));
        return value;
    }

    bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool RunKept(const char* sql) { return Statement(statements_, sql).Run(); }

    // Where another connection may write, what the last look found; the cache holds only what was read
    // after that look, so while the database shows the same, the cache is current.
    void Look() {
        if (memory_) return;
        if (watch_.Mapped()) {
            seenHeader_ = watch_.Look();
            return;
        }
        Statement version(statements_, kDataVersion);
        seenVersion_ = version.Step() == SQLITE_ROW ? version.Int(0) : -1;
    }

    // Forgets what the cache holds when another connection has committed since the last look. Inside a
    // write transaction nobody else can commit.
    void Refresh() {
        if (memory_ || depth_ > 0) return;
        if (watch_.Mapped()) {
            if (watch_.Look() == seenHeader_) return;
        } else {
            Statement version(statements_, kDataVersion);
            const std::int64_t now = version.Step() == SQLITE_ROW ? version.Int(0) : -1;
            if (now == seenVersion_ && now >= 0) return;
        }
        cache_.Clear();
        Look();
    }

    // This connection's own writes: whatever the cache holds may be outdated, committed or rolled back.
    void Forget() {
        cache_.Clear();
        if (depth_ == 0) Look();
    }

    // Runs fn as one transaction (a savepoint when one is already open).
    bool Write(const std::function<bool()>& fn) {
        const std::string savepoint = "sp" + std::to_string(depth_);
        const bool outer = depth_ == 0;
        Forget();
        if (!(outer ? RunKept(kBeginWrite) : Exec(("SAVEPOINT " + savepoint).c_str()))) return false;
        ++depth_;
        bool ok = false;
        try {
            ok = fn();
        } catch (...) {
            --depth_;
            Undo(outer, savepoint);
            Forget();
            throw;
        }
        --depth_;
        if (ok && (outer ? RunKept(kCommit) : Exec(("RELEASE " + savepoint).c_str()))) {
            Forget();
            return true;
        }
        Undo(outer, savepoint);
        Forget();
        return false;
    }

    void Undo(bool outer, const std::string& savepoint) {
        if (outer) {
            // A failed COMMIT may already have ended the transaction; then there is nothing to undo.
            if (!sqlite3_get_autocommit(db_)) RunKept(kRollback);
            return;
        }
        Exec(("ROLLBACK TO " + savepoint).c_str());
        Exec(("RELEASE " + savepoint).c_str());
    }

    // Row id of a predefined root, or nullopt for anything else. 0: the root has no row yet.
    std::optional<std::int64_t> RootId(HKEY root, bool create) {
        const std::string name = RootKeyName(root);
        if (name.empty()) return std::nullopt;
        Statement select(statements_, kSelectRoot);
        select.Bind(1, ToLowerAscii(name));
        if (select.Step() == SQLITE_ROW) return select.Int(0);
        if (!create) return 0;
        Statement insert(statements_, kInsertKey);
        if (!insert.Bind(1, std::int64_t{0}).Bind(2, name).Bind(3, ToLowerAscii(name)).Run()) return std::nullopt;
        return sqlite3_last_insert_rowid(db_);
    }

    std::optional<std::int64_t> Child(std::int64_t parent, const std::string& name) {
        Statement select(statements_, kSelectChild);
        select.Bind(1, parent).Bind(2, ToLowerAscii(name));
        if (select.Step() == SQLITE_ROW) return select.Int(0);
        return std::nullopt;
    }

    // Id of an existing key; 0 for a root without a row.
    std::optional<std::int64_t> Resolve(HKEY root, const std::string& path) {
        auto id = RootId(root, false);
        if (!id) return std::nullopt;
        const auto parts = SplitKeyPath(path);
        if (parts.empty()) return id;
        if (*id == 0) return std::nullopt;
        for (const auto& part : parts) {
            id = Child(*id, part);
            if (!id) return std::nullopt;
        }
        return id;
    }

    // The reads of one operation that the cache could not answer, in one read transaction (outside a
    // write), so that they see one state of the database and take its locks once.
    class ReadScope {
    public:
        explicit ReadScope(SqliteStore& store)
            : store_(store),
              open_(store.depth_ == 0 && sqlite3_get_autocommit(store.db_) != 0 && store.RunKept(kBeginRead)) {}
        ~ReadScope() {
            // A read transaction left open would keep this connection on an old state of the file.
            if (open_ && !store_.RunKept(kCommit)) store_.RunKept(kRollback);
        }
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;

    private:
        SqliteStore& store_;
        bool open_;
    };

    // Resolve through the cache; a miss opens scope when the caller has not.
    std::optional<std::int64_t> CachedResolve(HKEY root, const std::string& path, std::optional<ReadScope>& scope) {
        if (!IsPredefinedRoot(root)) return std::nullopt;
        std::string folded = FoldedKeyPath(root, path);
        if (const auto* cached = cache_.FindKey(folded)) return *cached;
        if (!scope) scope.emplace(*this);
        const auto id = Resolve(root, path);
        cache_.PutKey(std::move(folded), id);
        return id;
    }

    std::optional<std::int64_t> CreatePath(HKEY root, const std::string& path, bool* created) {
        auto id = RootId(root, true);
        if (!id) return std::nullopt;
        for (const auto& part : SplitKeyPath(path)) {
            if (auto child = Child(*id, part)) {
                id = child;
                continue;
            }
            Statement insert(statements_, kInsertKey);
            if (!insert.Bind(1, *id).Bind(2, part).Bind(3, ToLowerAscii(part)).Run()) return std::nullopt;
            id = sqlite3_last_insert_rowid(db_);
            if (created) *created = true;
        }
        return id;
    }

    bool HasSubKeys(std::int64_t id) { return Statement(statements_, kHasChild).Bind(1, id).Step() == SQLITE_ROW; }

    bool DeleteValuesOf(std::int64_t id) { return Statement(statements_, kDeleteValuesOf).Bind(1, id).Run(); }

    // An existing value keeps its place in the enumeration order and its spelling.
    bool Store(HKEY root, const std::string& path, const std::string& name, DWORD type, const std::string& text,
               DWORD number) {
        const auto id = CreatePath(root, path, nullptr);
        if (!id) return false;
        Statement update(statements_, kUpdateValue);
        update.Bind(1, *id).Bind(2, ToLowerAscii(name)).Bind(3, type).Bind(4, text).Bind(5, number);
        if (!update.Run()) return false;
        if (sqlite3_changes(db_) > 0) return true;
        Statement insert(statements_, kInsertValue);
        insert.Bind(1, *id).Bind(2, name).Bind(3, ToLowerAscii(name)).Bind(4, type).Bind(5, text).Bind(6, number);
        return insert.Run();
    }

    Connection connection_;
    sqlite3* db_;
    std::string description_;
    StatementCache statements_;
    bool memory_;
    ChangeWatch watch_;
    ChangeWatch::Header seenHeader_{};
    std::int64_t seenVersion_ = -1;
    ReadCache cache_;
    std::recursive_mutex mutex_;
    int depth_ = 0;
};

enum class SchemaState { Ours, Empty, Foreign, Error };

// Looks at the tables without writing anything.
SchemaState InspectSchema(sqlite3* db, std::string& reason) {
    Statement count(db, "SELECT count(*) FROM sqlite_master");
    if (count.Step() != SQLITE_ROW) {
        reason = sqlite3_errmsg(db);
        return SchemaState::Error;
    }
    if (count.Int(0) == 0) return SchemaState::Empty;
    Statement marker(db, "SELECT value FROM meta WHERE name = ?1");
    marker.Bind(1, std::string(kSchemaName));
    if (marker.Step() != SQLITE_ROW || marker.Text(0) != kSchemaVersion) {
        reason = "not a settings database of this version";
        return SchemaState::Foreign;
    }
    // Every column the store uses must be there.
    Statement probe(db,
                    "SELECT k.id, k.parent, k.name, k.fold, v.id, v.key, v.name, v.fold, v.type, v.text,"
                    " v.number FROM keys k, vals v LIMIT 0");
    if (!probe.ok()) {
        reason = std::string("schema: ") + sqlite3_errmsg(db);
        return SchemaState::Foreign;
    }
    return SchemaState::Ours;
}

// Creates the tables in an empty database (another process may just have done it).
bool CreateSchema(sqlite3* db, std::string& reason) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        reason = sqlite3_errmsg(db);
        return false;
    }
    auto fail = [&](const std::string& why) {
        reason = why;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    const SchemaState state = InspectSchema(db, reason);
    if (state == SchemaState::Empty) {
        if (sqlite3_exec(db, kSchemaSql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
        Statement mark(db, "INSERT INTO meta(name, value) VALUES(?1, ?2)");
        if (!mark.Bind(1, std::string(kSchemaName)).Bind(2, std::string(kSchemaVersion)).Run())
            return fail(sqlite3_errmsg(db));
    } else if (state != SchemaState::Ours) {
        return fail(reason);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
    return true;
}

bool IsDamageCode(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_FORMAT;
}

OpenResult SqliteStore::Open(const std::string& path, bool memory, ChangeCheck check,
                             std::shared_ptr<SqliteStore>& store, std::string& reason) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        reason = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return OpenResult::Failed;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    auto failWith = [&](int code) {
        reason = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return IsDamageCode(code) ? OpenResult::Damaged : OpenResult::Failed;
    };
    // Nothing is written to the file until it has passed the checks.
    if (!memory) {
        std::string verdict;
        {
            Statement check(db, "PRAGMA integrity_check");
            rc = check.Step();
            if (rc == SQLITE_ROW) verdict = check.Text(0);
        }
        if (rc != SQLITE_ROW) return failWith(rc);
        if (verdict != "ok") {
            reason = "integrity check: " + verdict;
            sqlite3_close_v2(db);
            return OpenResult::Damaged;
        }
    }
    const SchemaState state = InspectSchema(db, reason);
    if (state == SchemaState::Error) return failWith(sqlite3_extended_errcode(db));
    if (state == SchemaState::Foreign) {
        sqlite3_close_v2(db);
        return OpenResult::Damaged;
    }
    if (!memory) {
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // In WAL mode NORMAL keeps every commit atomic; a power cut may lose the last commits, never
        // the database.
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return failWith(rc);
    }
    if (state == SchemaState::Empty && !CreateSchema(db, reason)) {
        // Only a schema that turned out foreign under the write lock counts as damage.
        const bool foreign = reason.rfind("not a settings", 0) == 0 || reason.rfind("schema:", 0) == 0;
        sqlite3_close_v2(db);
        return foreign ? OpenResult::Damaged : OpenResult::Failed;
    }
    store = std::make_shared<SqliteStore>(db, memory ? "in-memory" : path, memory, check);
    return OpenResult::Ok;
}

// Moves a damaged database (and its journal files) out of the way; returns the new name or "".
std::string MoveAside(const std::string& path) {
    const std::string base = path + ".damaged-" + FileTimestamp();
    std::string target = base;
    for (int n = 2; FileExists(target) && n < 1000; ++n) target = base + "-" + std::to_string(n);
    if (std::rename(path.c_str(), target.c_str()) != 0) return std::string();
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = path + suffix;
        if (FileExists(side)) std::rename(side.c_str(), (target + suffix).c_str());
    }
    return target;
}

}  // namespace

std::shared_ptr<SettingsStore> SettingsStore::InMemory() {
    std::shared_ptr<SqliteStore> store;
    std::string reason;
    if (SqliteStore::Open(std::string(), true, ChangeCheck::WalIndex, store, reason) != OpenResult::Ok)
        throw std::runtime_error("cannot create an in-memory settings store: " + reason);
    return store;
}

std::shared_ptr<SettingsStore> SettingsStore::OpenDefault(const std::string& dataDirectory) {
    return OpenFile(dataDirectory + "/settings.db");
}

std::shared_ptr<SettingsStore> SettingsStore::OpenFile(const std::string& path) {
    return OpenSettingsFile(path, ChangeCheck::WalIndex);
}

std::shared_ptr<SettingsStore> OpenSettingsFile(const std::string& path, ChangeCheck check) {
    std::shared_ptr<SqliteStore> store;
    std::string reason;
    OpenResult result = SqliteStore::Open(path, false, check, store, reason);
    if (result == OpenResult::Damaged) {
        const std::string aside = MoveAside(path);
        if (aside.empty()) {
            LogWarning("settings file " + path + " is damaged (" + reason + ") and cannot be moved aside (" +
                       std::strerror(errno) + "); using in-memory settings");
            return SettingsStore::InMemory();
        }
        LogWarning("settings file " + path + " is damaged (" + reason + "); moved it to " + aside +
                   " and started new settings");
        result = SqliteStore::Open(path, false, check, store, reason);
    }
    if (result != OpenResult::Ok) {
        LogWarning("cannot open settings file " + path + " (" + reason + "); using in-memory settings");
        return SettingsStore::InMemory();
    }
    return store;
}

}  // namespace ri1100
