// The settings store in one SQLite database (a file or memory).
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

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

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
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
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

enum class OpenResult { Ok, Damaged, Failed };

class SqliteStore final : public SettingsStore {
public:
    SqliteStore(sqlite3* db, std::string description) : db_(db), description_(std::move(description)) {}
    ~SqliteStore() override { sqlite3_close_v2(db_); }

    // Opens path (or ":memory:") and checks or creates the schema. reason receives the SQLite message.
    static OpenResult Open(const std::string& path, bool memory, std::shared_ptr<SqliteStore>& store,
                           std::string& reason);

    std::string Description() const override { return description_; }

    bool KeyExists(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        return Resolve(root, path).has_value();
    }

    std::int64_t KeyId(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        const auto id = Resolve(root, path);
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
        std::vector<std::string> names;
        const auto id = Resolve(root, path);
        if (!id || *id == 0) return names;
        Statement select(db_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY id");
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
            return DeleteValuesOf(*id) && Statement(db_, "DELETE FROM keys WHERE id = ?1").Bind(1, *id).Run();
        });
    }

    bool DeleteTree(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        return Write([&] {
            const auto id = Resolve(root, path);
            if (!id) return false;
            if (*id == 0) return true;  // an untouched root holds nothing
            const bool isRoot = SplitKeyPath(path).empty();
            static constexpr const char* kBelow =
                "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN below b ON k.parent = "
                "b.id) ";
            const std::string values = std::string(kBelow) + "DELETE FROM vals WHERE key IN (SELECT id FROM below)";
            const std::string keys =
                std::string(kBelow) + "DELETE FROM keys WHERE id IN (SELECT id FROM below) AND id <> ?2";
            if (!Statement(db_, values.c_str()).Bind(1, *id).Run()) return false;
            return Statement(db_, keys.c_str()).Bind(1, *id).Bind(2, isRoot ? *id : 0).Run();
        });
    }

    std::optional<RegistryValue> GetValue(HKEY root, const std::string& path, const std::string& name) override {
        std::lock_guard lock(mutex_);
        const auto id = Resolve(root, path);
        if (!id || *id == 0) return std::nullopt;
        Statement select(db_, "SELECT name, type, text, number FROM vals WHERE key = ?1 AND fold = ?2");
        select.Bind(1, *id).Bind(2, ToLowerAscii(name));
        if (select.Step() != SQLITE_ROW) return std::nullopt;
        return RowValue(select);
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
            Statement remove(db_, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
            if (!remove.Bind(1, *id).Bind(2, ToLowerAscii(name)).Run()) return false;
            return sqlite3_changes(db_) > 0;
        });
    }

    std::vector<RegistryValue> Values(HKEY root, const std::string& path) override {
        std::lock_guard lock(mutex_);
        std::vector<RegistryValue> values;
        const auto id = Resolve(root, path);
        if (!id || *id == 0) return values;
        Statement select(db_, "SELECT name, type, text, number FROM vals WHERE key = ?1 ORDER BY id");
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

    // Runs fn as one transaction (a savepoint when one is already open).
    bool Write(const std::function<bool()>& fn) {
        const std::string savepoint = "sp" + std::to_string(depth_);
        const bool outer = depth_ == 0;
        if (!Exec(outer ? "BEGIN IMMEDIATE" : ("SAVEPOINT " + savepoint).c_str())) return false;
        ++depth_;
        bool ok = false;
        try {
            ok = fn();
        } catch (...) {
            --depth_;
            Undo(outer, savepoint);
            throw;
        }
        --depth_;
        if (ok && Exec(outer ? "COMMIT" : ("RELEASE " + savepoint).c_str())) return true;
        Undo(outer, savepoint);
        return false;
    }

    void Undo(bool outer, const std::string& savepoint) {
        if (outer) {
            Exec("ROLLBACK");
            return;
        }
        Exec(("ROLLBACK TO " + savepoint).c_str());
        Exec(("RELEASE " + savepoint).c_str());
    }

    // Row id of a predefined root, or nullopt for anything else. 0: the root has no row yet.
    std::optional<std::int64_t> RootId(HKEY root, bool create) {
        const std::string name = RootKeyName(root);
        if (name.empty()) return std::nullopt;
        Statement select(db_, "SELECT id FROM keys WHERE parent = 0 AND fold = ?1");
        select.Bind(1, ToLowerAscii(name));
        if (select.Step() == SQLITE_ROW) return select.Int(0);
        if (!create) return 0;
        Statement insert(db_, "INSERT INTO keys(parent, name, fold) VALUES(0, ?1, ?2)");
        if (!insert.Bind(1, name).Bind(2, ToLowerAscii(name)).Run()) return std::nullopt;
        return sqlite3_last_insert_rowid(db_);
    }

    std::optional<std::int64_t> Child(std::int64_t parent, const std::string& name) {
        Statement select(db_, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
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

    std::optional<std::int64_t> CreatePath(HKEY root, const std::string& path, bool* created) {
        auto id = RootId(root, true);
        if (!id) return std::nullopt;
        for (const auto& part : SplitKeyPath(path)) {
            if (auto child = Child(*id, part)) {
                id = child;
                continue;
            }
            Statement insert(db_, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
            if (!insert.Bind(1, *id).Bind(2, part).Bind(3, ToLowerAscii(part)).Run()) return std::nullopt;
            id = sqlite3_last_insert_rowid(db_);
            if (created) *created = true;
        }
        return id;
    }

    bool HasSubKeys(std::int64_t id) {
        Statement select(db_, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        return select.Bind(1, id).Step() == SQLITE_ROW;
    }

    bool DeleteValuesOf(std::int64_t id) { return Statement(db_, "DELETE FROM vals WHERE key = ?1").Bind(1, id).Run(); }

    // An existing value keeps its place in the enumeration order and its spelling.
    bool Store(HKEY root, const std::string& path, const std::string& name, DWORD type, const std::string& text,
               DWORD number) {
        const auto id = CreatePath(root, path, nullptr);
        if (!id) return false;
        Statement update(db_, "UPDATE vals SET type = ?3, text = ?4, number = ?5 WHERE key = ?1 AND fold = ?2");
        update.Bind(1, *id).Bind(2, ToLowerAscii(name)).Bind(3, type).Bind(4, text).Bind(5, number);
        if (!update.Run()) return false;
        if (sqlite3_changes(db_) > 0) return true;
        Statement insert(db_, "INSERT INTO vals(key, name, fold, type, text, number) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        insert.Bind(1, *id).Bind(2, name).Bind(3, ToLowerAscii(name)).Bind(4, type).Bind(5, text).Bind(6, number);
        return insert.Run();
    }

    sqlite3* db_;
    std::string description_;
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

OpenResult SqliteStore::Open(const std::string& path, bool memory, std::shared_ptr<SqliteStore>& store,
                             std::string& reason) {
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
    store = std::make_shared<SqliteStore>(db, memory ? "in-memory" : path);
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
    if (SqliteStore::Open(std::string(), true, store, reason) != OpenResult::Ok)
        throw std::runtime_error("cannot create an in-memory settings store: " + reason);
    return store;
}

std::shared_ptr<SettingsStore> SettingsStore::OpenFile(const std::string& path) {
    std::shared_ptr<SqliteStore> store;
    std::string reason;
    OpenResult result = SqliteStore::Open(path, false, store, reason);
    if (result == OpenResult::Damaged) {
        const std::string aside = MoveAside(path);
        if (aside.empty()) {
            LogWarning("settings file " + path + " is damaged (" + reason + ") and cannot be moved aside (" +
                       std::strerror(errno) + "); using in-memory settings");
            return InMemory();
        }
        LogWarning("settings file " + path + " is damaged (" + reason + "); moved it to " + aside +
                   " and started new settings");
        result = SqliteStore::Open(path, false, store, reason);
    }
    if (result != OpenResult::Ok) {
        LogWarning("cannot open settings file " + path + " (" + reason + "); using in-memory settings");
        return InMemory();
    }
    return store;
}

}  // namespace ri1100
