/*
 * Writes and reads the plain, server and modify entries of a key, each under its own name in the
 * shared store. Login and logout take one path: for the ticket and then the uid, the server's
 * entry goes, the plain value is stored and the modify flag is set to 1.
 */
#include "ClientService.h"

#include "interfaces/KzCommonInterfaces.h"
#include "platform/text.h"

namespace kzcommon {
namespace {

std::string FlagBytes(std::uint32_t flag) {
    std::string bytes(4, '\0');
    // Shifting fixes the byte order whatever the machine's own: 1 gives 01 00 00 00, and 0x0102
    // gives 02 01 00 00.
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((flag >> (8 * i)) & 0xFF);
    return bytes;
}

// Sets the plain entry, marks it as changed here and removes the server's entry.
bool SetLocally(ConfigStore& store, std::string_view key, std::string_view value) {
    // The result is not used, because Remove also returns false when there was no server entry,
    // which is normal here.
    store.Remove(EntryName(key, Entry::kServer));
    return store.Put(EntryName(key, Entry::kPlain), value) &&
           store.Put(EntryName(key, Entry::kModify), FlagBytes(1));
}

const std::string& UserAuthKey() {
    static const std::string key = platform::WideToUtf8(kUserAuthKey);
    return key;
}
const std::string& UserUidKey() {
    static const std::string key = platform::WideToUtf8(kUserUidKey);
    return key;
}

}  // namespace

std::string EntryName(std::string_view key, Entry entry) {
    std::string name(key);
    if (entry == Entry::kServer)
        name += platform::WideToUtf8(kServerSuffix);
    else if (entry == Entry::kModify)
        name += platform::WideToUtf8(kModifySuffix);
    return name;
}

bool WriteEntry(std::string_view key, Entry entry, std::string_view bytes, SizeReport report) {
    auto store = ConfigStore::Open();
    return store && store->Put(EntryName(key, entry), bytes, report);
}

std::optional<std::string> ReadEntry(std::string_view key, Entry entry) {
    auto store = ConfigStore::Open();
    if (!store)
        return std::nullopt;
    auto value = store->Get(EntryName(key, entry));
    // Only a failed lookup ends here; an entry with no bytes is returned as an empty string.
    if (!value)
        return std::nullopt;
    return value->bytes;
}

bool RemoveEntry(std::string_view key, Entry entry) {
    auto store = ConfigStore::Open();
    return store && store->Remove(EntryName(key, entry));
}

bool WriteModifyFlag(std::string_view key, std::uint32_t flag) {
    return WriteEntry(key, Entry::kModify, FlagBytes(flag));
}

bool LogIn(std::string_view ticket, std::string_view uid) {
    auto store = ConfigStore::Open();
    return store && SetLocally(*store, UserAuthKey(), ticket) &&
           SetLocally(*store, UserUidKey(), uid);
}

bool LogOut() {
    // Empty values are stored rather than the entries removed, so both keys still exist and carry
    // the modify flag.
    return LogIn({}, {});
}

}  // namespace kzcommon
