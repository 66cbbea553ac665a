#include "env/CommonConfig.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "env/KzCommon.h"
#include "platform/sync.h"

namespace {

// The reference count and the object change only under this lock; readers load the object
// without it.
platform::CriticalSection& CommonConfigLock() {
    static platform::CriticalSection lock;
    return lock;
}
std::int32_t g_referenceCount = 0;
std::atomic<IKzCommonConfig*> g_object{nullptr};

// Export addresses, kept once found.
std::atomic<void*> g_createExport{nullptr};
std::atomic<void*> g_destroyExport{nullptr};

IKzCommonConfig* CreateObject() {
    auto create = reinterpret_cast<PFN_KzCreateCommonConfig>(
        GetFuncCached(g_createExport, kCreateCommonConfigExport));
    return create != nullptr ? create() : nullptr;
}

bool TryRead(IKzCommonConfig* object, const std::wstring& key, void* buffer, std::uint32_t size,
             std::uint32_t* outSize) {
    return object->GetValue(key.c_str(), buffer, size, outSize) != 0;
}

}  // namespace

void AcquireCommonConfig() {
    platform::CriticalSectionLock lock(CommonConfigLock());
    if (++g_referenceCount == 1)
        g_object.store(CreateObject());
}

platform::HRESULT AcquireCommonConfigChecked() {
    platform::CriticalSectionLock lock(CommonConfigLock());
    if (++g_referenceCount != 1)
        return S_OK;
    IKzCommonConfig* object = CreateObject();
    if (object == nullptr) {
        --g_referenceCount;
        return E_OUTOFMEMORY;
    }
    g_object.store(object);
    return S_OK;
}

void ReleaseCommonConfig() {
    IKzCommonConfig* object = nullptr;
    {
        platform::CriticalSectionLock lock(CommonConfigLock());
        if (--g_referenceCount == 0)
            object = g_object.exchange(nullptr);
    }
    if (object == nullptr)
        return;
    auto destroy = reinterpret_cast<PFN_KzDestroyCommonConfig>(
        GetFuncCached(g_destroyExport, kDestroyCommonConfigExport));
    if (destroy != nullptr)
        destroy(object);
}

IKzCommonConfig* CommonConfigObject() {
    return g_object.load();
}

std::int32_t CommonConfigReferenceCount() {
    platform::CriticalSectionLock lock(CommonConfigLock());
    return g_referenceCount;
}

bool ReadConfigValue(const wchar_t* key, void* buffer, std::uint32_t size, std::uint32_t* outSize) {
    IKzCommonConfig* object = g_object.load();
    if (object == nullptr || key == nullptr)
        return false;
    const std::wstring plain = key;
    const std::wstring server = plain + kServerSuffix;
    std::uint32_t modified = 0;
    if (!TryRead(object, plain + kModifySuffix, &modified, sizeof modified, nullptr))
        return TryRead(object, plain, buffer, size, outSize);
    const std::wstring& first = modified == 0 ? server : plain;
    const std::wstring& second = modified == 0 ? plain : server;
    return TryRead(object, first, buffer, size, outSize) ||
           TryRead(object, second, buffer, size, outSize);
}

std::string GetConfigString(const wchar_t* key) {
    std::uint32_t size = 0;
    if (!ReadConfigValue(key, nullptr, 0, &size) || size == 0)
        return {};
    // A size query cannot ask the caller to measure: there is nothing to measure yet. The
    // buffer of size + 2 bytes must be one that a 32-bit process can have: there size + 2 would
    // wrap to a buffer of a byte or none, which the library would then overrun.
    if (size == kMeasureAsText || size > std::numeric_limits<std::uint32_t>::max() - 2)
        return {};
    std::string buffer(static_cast<std::size_t>(size) + 2, '\0');
    std::uint32_t copied = 0;
    if (!ReadConfigValue(key, buffer.data(), size, &copied))
        return {};
    // The buffer ends in two NUL bytes; whether the library reported the bytes copied or asked us
    // to measure (kMeasureAsText), the text ends at its first NUL byte.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

std::string GetUserAuth() {
    return GetConfigString(kUserAuthKey);
}

std::string GetUserUid() {
    return GetConfigString(kUserUidKey);
}
