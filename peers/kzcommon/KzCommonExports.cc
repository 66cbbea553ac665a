// The exports of KzCommon.dll.
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "CommonConfigObject.h"
#include "ConfigStore.h"
#include "DeviceId.h"
#include "interfaces/KzCommonInterfaces.h"
#include "platform/abi.h"

// A new object over its own database connection; null when the database cannot be opened.
extern "C" KZ_EXPORT IKzCommonConfig* KzCreateCommonConfig() {
    auto store = kzcommon::ConfigStore::Open();
    if (!store)
        return nullptr;
    return new kzcommon::CommonConfigObject(std::move(store));
}

extern "C" KZ_EXPORT void KzDestroyCommonConfig(IKzCommonConfig* object) {
    delete static_cast<kzcommon::CommonConfigObject*>(object);
}

// 0 with the identifier (cut to size - 1 characters) in buffer; -1 without a buffer or when no
// identifier can be formed.
extern "C" KZ_EXPORT std::int32_t KzGetMidA(char* buffer, std::uint32_t size) {
    if (buffer == nullptr || size == 0)
        return -1;
    std::string identifier = kzcommon::DeviceIdentifier();
    std::size_t length = std::min<std::size_t>(identifier.size(), size - 1);
    std::memcpy(buffer, identifier.data(), length);
    buffer[length] = '\0';
    return identifier.empty() ? -1 : 0;
}

static_assert(std::is_same_v<decltype(&KzCreateCommonConfig), PFN_KzCreateCommonConfig>);
static_assert(std::is_same_v<decltype(&KzDestroyCommonConfig), PFN_KzDestroyCommonConfig>);
static_assert(std::is_same_v<decltype(&KzGetMidA), PFN_KzGetMidA>);
