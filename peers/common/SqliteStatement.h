// Small helpers over SQLite for the peers that keep a database: a prepared statement that is
// finalised on every path, one-off statements, and the database file made owner-only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace kzpeer {

class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            statement_ = nullptr;
    }
    ~SqliteStatement() { sqlite3_finalize(statement_); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool Ok() const { return statement_ != nullptr; }
    bool BindText(int index, std::string_view text) {
        return sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool BindBlob(int index, std::string_view bytes) {
        // A zero-length blob, not NULL, for an empty value.
        return sqlite3_bind_blob(statement_, index, bytes.empty() ? "" : bytes.data(),
                                 static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool BindInt(int index, int value) {
        return sqlite3_bind_int(statement_, index, value) == SQLITE_OK;
    }
    bool BindInt64(int index, std::int64_t value) {
        return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
    }
    int Step() { return sqlite3_step(statement_); }
    // A text column of the current row; empty for NULL.
    std::string Text(int column) const {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return text ? std::string(
                          text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                    : std::string();
    }
    std::int64_t Int64(int column) const { return sqlite3_column_int64(statement_, column); }
    sqlite3_stmt* get() const { return statement_; }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

inline bool SqliteExecute(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Opens or creates the database file before SQLite does, so that it is its owner's only from
// the start (SQLite gives the files beside it the mode of the database file); false for a link
// or anything but a regular file at path.
inline bool MakeOwnerOnlyDatabaseFile(const std::wstring& path) {
    return platform::File::Open(path, platform::FileAccess::kReadWrite,
                                platform::kShareRead | platform::kShareWrite,
                                platform::FileDisposition::kOpenAlways,
                                platform::kFilePrivate | platform::kFileRegularOnly)
        .IsOpen();
}

}  // namespace kzpeer
