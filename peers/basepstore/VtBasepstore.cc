// VtBasepstore.dll: the export QivPstoreInst hands out the process's one store instance.
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "interfaces/QivPstore.h"
#include "platform/abi.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kFailed = -1;
// Below the common application data folder, written with '\'.
constexpr const wchar_t* kStoreFolder = L"Vantrel\\Basepstore";
constexpr std::size_t kMaxNameLength = 64;
// Before a value's name in the name of its new file, until that replaces the value.
constexpr std::wstring_view kDraftPrefix = L".";

bool IsValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.')
        return false;
    for (char c : name) {
        bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

std::wstring StoreFolder() {
    return platform::JoinPath(platform::CommonAppDataDir(), platform::NativePath(kStoreFolder));
}

class FilePstore final : public IQivPstore {
  public:
    std::int32_t Put(const char* name, const void* data, std::uint32_t size) override {
        if (name == nullptr || !IsValidName(name) || (data == nullptr && size != 0))
            return kFailed;
        std::lock_guard<std::mutex> guard(lock_);
        const std::wstring folder = StoreFolder();
        if (!platform::MakeDirectories(folder))
            return kFailed;
        const std::wstring path = platform::JoinPath(folder, platform::Utf8ToWide(name));
        // Written beside the value and moved over it, so that a reader never sees half of it;
        // the draft's leading dot keeps it apart from every valid name.
        const std::string_view bytes(static_cast<const char*>(data), data == nullptr ? 0 : size);
        return platform::ReplaceWholeFile(path, bytes, platform::kFileGroupShared, kDraftPrefix)
                   ? kOk
                   : kFailed;
    }

    std::int32_t Get(const char* name, void* buffer, std::uint32_t size,
                     std::uint32_t* outSize) override {
        if (name == nullptr || !IsValidName(name))
            return kFailed;
        std::lock_guard<std::mutex> guard(lock_);
        // The folder is shared with the group: a pipe planted there would hold the reader, a
        // link would hand out whatever it names.
        auto bytes =
            platform::ReadWholeFile(platform::JoinPath(StoreFolder(), platform::Utf8ToWide(name)),
                                    platform::kFileRegularOnly);
        if (!bytes || bytes->size() > 0xFFFFFFFEu)
            return kFailed;
        auto length = static_cast<std::uint32_t>(bytes->size());
        if (outSize != nullptr)
            *outSize = length;
        if (buffer == nullptr)
            return size == 0 ? kOk : kFailed;
        if (length > size)
            return kFailed;
        std::memcpy(buffer, bytes->data(), length);
        return kOk;
    }

  private:
    std::mutex lock_;
};

}  // namespace

// The instance lives as long as the module; callers never release it.
extern "C" KZ_EXPORT std::int32_t QivPstoreInst(void** instance) {
    static FilePstore store;
    if (instance == nullptr)
        return kFailed;
    *instance = static_cast<IQivPstore*>(&store);
    return kOk;
}

static_assert(std::is_same_v<decltype(&QivPstoreInst), PFN_QivPstoreInst>);
