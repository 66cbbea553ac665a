#include "ConfigStore.h"

#include <sqlite3.h>

#include <limits>

#include "SqliteStatement.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_privacy.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace kzcommon {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS config ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " value BLOB NOT NULL,"
    " size_report INTEGER NOT NULL DEFAULT 0)";

using Statement = kzpeer::SqliteStatement;
using kzpeer::SqliteExecute;

bool UseWriteAheadLog(sqlite3* db) {
    Statement pragma(db, "PRAGMA journal_mode=WAL");
    if (!pragma.Ok() || pragma.Step() != SQLITE_ROW)
        return false;
    auto mode = reinterpret_cast<const char*>(sqlite3_column_text(pragma.get(), 0));
    return mode != nullptr && sqlite3_stricmp(mode, "wal") == 0;
}

// A new database is set up by whichever processes open it first, at the same time. Switching it
// to the write-ahead log can report SQLITE_BUSY without waiting in the busy handler, so the
// set-up is tried again until the busy timeout has passed.
template <typename SetUpStep>
bool RetryWhileBusy(sqlite3* db, SetUpStep step) {
    const std::uint32_t start = platform::TickCount();
    while (!step()) {
        int code = sqlite3_errcode(db) & 0xFF;
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
            platform::TickCount() - start >= ConfigStoreSettings::kBusyTimeoutMs)
            return false;
        platform::SleepMs(ConfigStoreSettings::kSetUpRetryPauseMs);
    }
    return true;
}

// The files beside the database that SQLite keeps the write-ahead log, its index and a rollback
// journal in; all of them hold the database's contents.
constexpr const wchar_t* kCompanionSuffixes[] = {L"-wal", L"-shm", L"-journal"};

// A file of the database that an earlier version left open to the group loses those rights. A
// file that is missing is fine; a link or anything but a file is refused.
bool NarrowToOwner(const std::wstring& path) {
    std::optional<platform::FilePrivacy> file = platform::DescribeFilePrivacy(path);
    if (!file)
        return platform::GetLastError() == platform::kErrorFileNotFound;
    return (file->regular && !file->othersMayUse) || platform::NarrowFileToOwner(path);
}

bool FitsInt(std::string_view text) {
    return text.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

std::wstring ConfigStore::DatabasePath() {
    return platform::JoinPath(platform::CommonAppDataDir(),
                              platform::NativePath(ConfigStoreSettings::kRelativePath));
}

std::unique_ptr<ConfigStore> ConfigStore::Open() {
    // The database holds the login ticket: its folder and every file of it are its owner's only.
    const std::wstring path = DatabasePath();
    const std::wstring folder = platform::DirName(path);
    if (!platform::MakeDirectories(platform::DirName(folder)) ||
        !platform::EnsurePrivateDirectory(folder) || !NarrowToOwner(path)) {
        return nullptr;
    }
    for (const wchar_t* suffix : kCompanionSuffixes) {
        if (!NarrowToOwner(path + suffix))
            return nullptr;
    }
    // The write-ahead log and its index are made here too, so that SQLite finds them private:
    // where it makes them itself, they take the database's own access on POSIX, but on Windows
    // what the folder hands down (under wine, access for everyone).
    if (!kzpeer::MakeOwnerOnlyDatabaseFile(path) ||
        !kzpeer::MakeOwnerOnlyDatabaseFile(path + L"-wal") ||
        !kzpeer::MakeOwnerOnlyDatabaseFile(path + L"-shm"))
        return nullptr;
    sqlite3* db = nullptr;
    int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(platform::WideToUtf8(path).c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<ConfigStore> store(new ConfigStore(db));
    if (sqlite3_busy_timeout(db, ConfigStoreSettings::kBusyTimeoutMs) != SQLITE_OK ||
        !RetryWhileBusy(db, [db] { return UseWriteAheadLog(db) && SqliteExecute(db, kSchema); }))
        return nullptr;
    return store;
}

ConfigStore::~ConfigStore() {
    sqlite3_close(db_);
}

bool ConfigStore::Put(std::string_view name, std::string_view bytes, SizeReport report) {
    if (!FitsInt(name) || !FitsInt(bytes))
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    Statement insert(db_,
                     "INSERT INTO config (name, value, size_report) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (name) DO UPDATE SET value = excluded.value, "
                     "size_report = excluded.size_report");
    return insert.Ok() && insert.BindText(1, name) && insert.BindBlob(2, bytes) &&
           insert.BindInt(3, static_cast<int>(report)) && insert.Step() == SQLITE_DONE;
}

std::optional<StoredValue> ConfigStore::Get(std::string_view name) {
    if (!FitsInt(name))
        return std::nullopt;
    std::lock_guard<std::mutex> guard(lock_);
    Statement select(db_, "SELECT value, size_report FROM config WHERE name = ?1");
    if (!select.Ok() || !select.BindText(1, name) || select.Step() != SQLITE_ROW)
        return std::nullopt;
    StoredValue value;
    auto data = static_cast<const char*>(sqlite3_column_blob(select.get(), 0));
    int size = sqlite3_column_bytes(select.get(), 0);
    if (data != nullptr && size > 0)
        value.bytes.assign(data, static_cast<std::size_t>(size));
    int report = sqlite3_column_int(select.get(), 1);
    if (report < static_cast<int>(SizeReport::kExact) ||
        report > static_cast<int>(SizeReport::kQueryNearlyAll))
        return std::nullopt;
    value.report = static_cast<SizeReport>(report);
    return value;
}

bool ConfigStore::Remove(std::string_view name) {
    if (!FitsInt(name))
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    Statement remove(db_, "DELETE FROM config WHERE name = ?1");
    return remove.Ok() && remove.BindText(1, name) && remove.Step() == SQLITE_DONE &&
           sqlite3_changes(db_) > 0;
}

}  // namespace kzcommon
