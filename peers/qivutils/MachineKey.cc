#include "MachineKey.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <string_view>

#include "QivUtilsSettings.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_privacy.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace qivutils {
namespace {

constexpr std::string_view kKeyMagic = "QVK1";
constexpr std::size_t kKeyFileSize = 4 + 16 + 32;
// Creating the key may lose a race against another first user; its key is read then.
constexpr int kCreateAttempts = 3;

// Takes the last platform error at the time of the call, so call it before another platform call
// can replace that error.
std::string Describe(const char* what, const std::wstring& path) {
    return std::string(what) + " " + platform::WideToUtf8(path) + " (error " +
           std::to_string(platform::GetLastError()) + ")";
}

std::wstring KeyFolder() {
    std::wstring folder = platform::CommonAppDataDir();
    for (const wchar_t* level : kKeyFolders)
        folder = platform::JoinPath(folder, level);
    return folder;
}

// The folder must be a real folder of this user that nobody else may enter.
bool PrepareFolder(const std::wstring& folder, std::string* problem) {
    // Only the parents are made here; the last level goes through EnsurePrivateDirectory, which
    // also judges a folder that already exists.
    if (!platform::MakeDirectories(platform::DirName(folder))) {
        *problem = Describe("cannot create", platform::DirName(folder));
        return false;
    }
    if (!platform::EnsurePrivateDirectory(folder)) {
        *problem = Describe("refused or cannot make private: key folder", folder);
        return false;
    }
    return true;
}

// Splits the file by fixed offsets: magic at 0 to 3, cipher key at 4 to 19, MAC key at 20 to 51.
// The key is left untouched when the size or the magic is wrong.
bool ParseKey(const std::string& bytes, ToolKey* key) {
    if (bytes.size() != kKeyFileSize || !std::string_view(bytes).starts_with(kKeyMagic))
        return false;
    std::memcpy(key->cipher.data(), bytes.data() + kKeyMagic.size(), key->cipher.size());
    std::memcpy(key->mac.data(), bytes.data() + kKeyMagic.size() + key->cipher.size(),
                key->mac.size());
    return true;
}

// kMissing is the only result that allows a new key to be created; kRefused must stop the caller,
// or an unusable file would be treated as absent.
enum class ReadResult { kRead, kMissing, kRefused };

ReadResult ReadKey(const std::wstring& path, ToolKey* key, std::string* problem) {
    platform::File file =
        platform::File::Open(path, platform::FileAccess::kRead, platform::kShareRead,
                             platform::FileDisposition::kOpenExisting, platform::kFileRegularOnly);
    if (!file.IsOpen()) {
        if (platform::GetLastError() == platform::kErrorFileNotFound)
            return ReadResult::kMissing;
        *problem = Describe("refused key file", path);
        return ReadResult::kRefused;
    }
    std::optional<platform::FilePrivacy> privacy = platform::DescribeFilePrivacy(path);
    if (!privacy || !privacy->ownAccount || privacy->othersMayUse) {
        *problem = Describe("refused key file: not private to this user", path);
        return ReadResult::kRefused;
    }
    std::string bytes(kKeyFileSize + 1, '\0');
    std::optional<std::size_t> n = file.Read(bytes.data(), bytes.size());
    bytes.resize(n.value_or(0));
    const bool parsed = ParseKey(bytes, key);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!parsed) {
        *problem = Describe("refused key file: not a key of this tool", path);
        return ReadResult::kRefused;
    }
    return ReadResult::kRead;
}

// Writes a whole new key beside its final name and moves it there only when no key is there,
// so a reader never sees a partial key and two creators never overwrite each other.
bool CreateKey(const std::wstring& folder, const std::wstring& path, ToolKey* key, bool* lostRace,
               std::string* problem) {
    std::string bytes(kKeyMagic);
    // The growth fills bytes 4 to 51 with zeros, which the random bytes then replace.
    bytes.resize(kKeyFileSize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + kKeyMagic.size()),
                   static_cast<int>(kKeyFileSize - kKeyMagic.size())) != 1) {
        *problem = "no random source for a new key";
        return false;
    }
    std::wstring pending;
    platform::File file =
        platform::File::CreateUnique(folder, kPendingKeyPrefix, platform::kFileNormal, &pending);
    // Flushed before the move, so that the final name is not given to contents still waiting to be
    // written.
    bool written = file.IsOpen() && file.Write(bytes.data(), bytes.size()) && file.Flush();
    file.Close();
    // Must come before the wipe below, which destroys the only other copy in memory.
    if (written)
        ParseKey(bytes, key);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!written) {
        *problem = Describe("cannot write a new key in", folder);
        if (!pending.empty())
            platform::RemoveFile(pending);
        return false;
    }
    // If another creator got there first, this key is dropped and lostRace tells the caller to
    // read the winner's key, which overwrites the one already parsed. Any other error leaves
    // lostRace false and ends the attempts.
    if (!platform::MoveFileNoReplace(pending, path)) {
        *lostRace = platform::GetLastError() == platform::kErrorAlreadyExists;
        *problem = Describe("cannot place the new key at", path);
        platform::RemoveFile(pending);
        return false;
    }
    // The move changed the folder, not the file, so the folder has its own flush.
    platform::FlushDirectory(folder);
    return true;
}

}  // namespace

std::optional<ToolKey> LoadOrCreateMachineKey(std::string* problem) {
    const std::wstring folder = KeyFolder();
    if (!PrepareFolder(folder, problem))
        return std::nullopt;
    const std::wstring path = platform::JoinPath(folder, kKeyFileName);
    ToolKey key;
    // In a typical race the first pass finds no key and loses the move, and the second pass reads
    // the winner's key. After three lost races the result is empty and problem still describes the
    // last failed move.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        switch (ReadKey(path, &key, problem)) {
            case ReadResult::kRead:
                return key;
            case ReadResult::kRefused:
                return std::nullopt;
            case ReadResult::kMissing:
                break;
        }
        bool lostRace = false;
        if (CreateKey(folder, path, &key, &lostRace, problem))
            return key;
        if (!lostRace)
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qivutils
