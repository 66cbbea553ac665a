// The clients that the management server accepted in a key exchange, kept in an SQLite database
// in its state folder (clients.db, readable and writable by its owner only): one row per device
// with the newest public key. The server writes it; the gateway reads it to check knocks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace kzpeer {

struct ClientRecord {
    std::string deviceId;
    std::string uid;
    std::string publicKey;        // PEM text
    std::string publicKeyMd5;     // 32 lowercase hex digits
    std::int64_t recordedAt = 0;  // seconds since 1970 UTC
};

class ClientRegistry {
  public:
    // Opens the database, making it owner-only when missing; null when a link or anything but a
    // regular file is at path, or SQLite fails.
    static std::unique_ptr<ClientRegistry> OpenForWriting(const std::wstring& path);
    // Opens an existing database read-only; null when there is none yet or it cannot be opened.
    static std::unique_ptr<ClientRegistry> OpenForReading(const std::wstring& path);
    ~ClientRegistry();
    ClientRegistry(const ClientRegistry&) = delete;
    ClientRegistry& operator=(const ClientRegistry&) = delete;

    // Records the device's pair in one transaction, replacing the one it had. *replaced tells
    // whether there was one.
    bool Record(const ClientRecord& record, bool* replaced);
    // Every device's newest pair; empty optional when the database cannot be read.
    std::optional<std::vector<ClientRecord>> All();
    // Changes whenever another connection changed the database.
    std::optional<std::int64_t> DataVersion();

  private:
    explicit ClientRegistry(sqlite3* db) : db_(db) {}

    std::mutex mutex_;
    sqlite3* db_;
};

}  // namespace kzpeer
