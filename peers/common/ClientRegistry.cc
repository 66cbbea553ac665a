#include "ClientRegistry.h"

#include <sqlite3.h>

#include "SqliteStatement.h"
#include "platform/file.h"
#include "platform/text.h"

namespace kzpeer {
namespace {

constexpr int kBusyTimeoutMs = 2000;
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS clients (device_id TEXT PRIMARY KEY, uid TEXT NOT NULL, "
    "public_key TEXT NOT NULL, public_key_md5 TEXT NOT NULL, recorded_at INTEGER NOT NULL)";

using Statement = SqliteStatement;

sqlite3* OpenDatabase(const std::wstring& path, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(platform::WideToUtf8(path).c_str(), &db,
                        flags | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace

std::unique_ptr<ClientRegistry> ClientRegistry::OpenForWriting(const std::wstring& path) {
    if (!kzpeer::MakeOwnerOnlyDatabaseFile(path))
        return nullptr;
    sqlite3* db = OpenDatabase(path, SQLITE_OPEN_READWRITE);
    if (db == nullptr)
        return nullptr;
    std::unique_ptr<ClientRegistry> registry(new ClientRegistry(db));
    if (!SqliteExecute(db, kSchema))
        return nullptr;
    return registry;
}

std::unique_ptr<ClientRegistry> ClientRegistry::OpenForReading(const std::wstring& path) {
    std::optional<platform::FileInfo> info = platform::PathInfo(path);
    if (!info)
        return nullptr;
    sqlite3* db = OpenDatabase(path, SQLITE_OPEN_READONLY);
    return db ? std::unique_ptr<ClientRegistry>(new ClientRegistry(db)) : nullptr;
}

ClientRegistry::~ClientRegistry() {
    sqlite3_close(db_);
}

bool ClientRegistry::Record(const ClientRecord& record, bool* replaced) {
    std::lock_guard lock(mutex_);
    if (!SqliteExecute(db_, "BEGIN IMMEDIATE"))
        return false;
    Statement existing(db_, "SELECT 1 FROM clients WHERE device_id = ?1");
    Statement upsert(db_,
                     "INSERT INTO clients (device_id, uid, public_key, public_key_md5, "
                     "recorded_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (device_id) DO UPDATE "
                     "SET uid = excluded.uid, public_key = excluded.public_key, "
                     "public_key_md5 = excluded.public_key_md5, "
                     "recorded_at = excluded.recorded_at");
    bool ok = existing.Ok() && upsert.Ok() && existing.BindText(1, record.deviceId);
    const int found = ok ? existing.Step() : SQLITE_ERROR;
    ok = ok && (found == SQLITE_ROW || found == SQLITE_DONE) &&
         upsert.BindText(1, record.deviceId) && upsert.BindText(2, record.uid) &&
         upsert.BindText(3, record.publicKey) && upsert.BindText(4, record.publicKeyMd5) &&
         upsert.BindInt64(5, record.recordedAt) && upsert.Step() == SQLITE_DONE;
    if (!ok || !SqliteExecute(db_, "COMMIT")) {
        SqliteExecute(db_, "ROLLBACK");
        return false;
    }
    *replaced = found == SQLITE_ROW;
    return true;
}

std::optional<std::vector<ClientRecord>> ClientRegistry::All() {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT device_id, uid, public_key, public_key_md5, recorded_at FROM clients");
    if (!select.Ok())
        return std::nullopt;
    std::vector<ClientRecord> records;
    int step;
    while ((step = select.Step()) == SQLITE_ROW) {
        records.push_back(
            {select.Text(0), select.Text(1), select.Text(2), select.Text(3), select.Int64(4)});
    }
    if (step != SQLITE_DONE)
        return std::nullopt;
    return records;
}

std::optional<std::int64_t> ClientRegistry::DataVersion() {
    std::lock_guard lock(mutex_);
    Statement pragma(db_, "PRAGMA data_version");
    if (!pragma.Ok() || pragma.Step() != SQLITE_ROW)
        return std::nullopt;
    return pragma.Int64(0);
}

}  // namespace kzpeer
