/*
 * Gathers three independent facts about the device, each reported as an empty string when it
 * cannot be had. The identifier comes from a library export whose address is cached, the name from
 * the platform, and the MAC list from the common configuration with the adapters as fallback.
 */
#include "env/DeviceIdentity.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "env/AdapterMacs.h"
#include "env/CommonConfig.h"
#include "env/KzCommon.h"
#include "interfaces/KzCommonInterfaces.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace {

// The first buffer offered for the computer name, in wide characters.
constexpr std::uint32_t kComputerNameChars = 64;

std::atomic<void*> g_getMidExport{nullptr};

}  // namespace

std::string KzGetMidA() {
    auto getMid = reinterpret_cast<PFN_KzGetMidA>(GetFuncCached(g_getMidExport, kGetMidAExport));
    if (getMid == nullptr)
        return {};
    // The zero fill makes a call that writes nothing read as an empty string; no result of getMid
    // is looked at.
    char buffer[kMidBufferSize] = {};
    getMid(buffer, kMidBufferSize);
    // A library that fills the whole buffer still yields at most the identifier's 40 characters.
    return std::string(buffer, strnlen(buffer, kMidBufferSize - 1));
}

std::string GetComputerNameUtf8() {
    std::vector<wchar_t> buffer(kComputerNameChars, L'\0');
    std::uint32_t size = kComputerNameChars;
    if (!platform::ReadComputerName(buffer.data(), &size)) {
        // On overflow, size has been changed to the length needed and sets the second buffer; on
        // success it is the length of the name. Only one retry is made, so a name that outgrows
        // the second buffer gives an empty result.
        if (platform::GetLastError() != platform::kErrorBufferOverflow)
            return {};
        try {
            buffer.assign(size, L'\0');
        } catch (const std::bad_alloc&) {
            return {};
        }
        if (!platform::ReadComputerName(buffer.data(), &size))
            return {};
    }
    return platform::WideToUtf8(std::wstring_view(buffer.data(), size));
}

std::string GetMacAddressList() {
    std::string list = GetConfigString(kMacAddressListKey);
    if (!list.empty())
        return list;
    if (!CollectMacList(list))
        return {};
    IKzCommonConfig* object = CommonConfigObject();
    // The byte count leaves out the terminating NUL; GetConfigString supplies its own when it
    // reads the value back.
    if (!list.empty() && object != nullptr)
        object->SetValue(kMacAddressListKey, list.data(), static_cast<std::uint32_t>(list.size()));
    return list;
}
