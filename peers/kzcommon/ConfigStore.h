// The common configuration's database: one SQLite file below the common application data folder,
// shared by every process of the client. Each entry is a byte value under a UTF-8 name. It holds
// the login ticket, so its folder and its files are readable by their owner only: the client's
// processes share it as one account, and a process of another account cannot open it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace kzcommon {

// How GetValue reports the size of an entry.
enum class SizeReport : int {
    kExact = 0,           // the size query and the copy report byte counts
    kMeasureCopy = 1,     // the copy reports 0xFFFFFFFF: the caller measures the text to its NUL
    kMeasureAlways = 2,   // the size query reports 0xFFFFFFFF too (a library that cannot tell)
    kQueryNearlyAll = 3,  // the size query reports 0xFFFFFFFE (a library that misreports)
};

struct StoredValue {
    std::string bytes;
    SizeReport report = SizeReport::kExact;
};

// Settings of the store.
struct ConfigStoreSettings {
    // Below the common application data folder, written with '\'.
    static constexpr const wchar_t* kRelativePath = L"Vantrel\\Common\\commoncfg.db";
    // How long a call waits for another process's write lock before it fails.
    static constexpr int kBusyTimeoutMs = 5000;
    // The pause between two tries to set up a database that another process is setting up.
    static constexpr std::uint32_t kSetUpRetryPauseMs = 5;
};

// One connection; safe for concurrent calls from several threads (they take turns) and from
// several processes (write-ahead log, busy timeout).
class ConfigStore {
  public:
    // Opens the database, creating it and its folder when missing; null on failure, also when a
    // link is at the folder or at a file of the database, or the folder belongs to another
    // account. Files left open to the group by an earlier version are narrowed to the owner.
    static std::unique_ptr<ConfigStore> Open();
    static std::wstring DatabasePath();

    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Stores or replaces an entry.
    bool Put(std::string_view name, std::string_view bytes, SizeReport report = SizeReport::kExact);
    // Empty optional when the entry is missing or cannot be read.
    std::optional<StoredValue> Get(std::string_view name);
    // True when an entry was removed.
    bool Remove(std::string_view name);

  private:
    explicit ConfigStore(sqlite3* db) : db_(db) {}

    std::mutex lock_;
    sqlite3* db_;
};

}  // namespace kzcommon
