// Network adapters on Windows come from IP Helper: GetAdaptersAddresses for every adapter with
// its addresses, GetAdaptersInfo for the adapter-info list, each in the system's order. An
// adapter's name is the system's adapter name (its GUID text), the same in both lists.
#include "platform/network_adapters.h"

// Winsock before <windows.h>, and IP Helper after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
#include "platform/win32/errors.h"

namespace platform {
namespace {

// The list may grow between the call that sizes it and the one that fills it.
constexpr int kAttempts = 4;

// Storage for IP Helper's linked lists, aligned for their records.
using ListStorage = std::vector<std::uint64_t>;

template <typename Fill>
bool FillList(ListStorage& storage, ULONG initialBytes, const char* call, Fill fill) {
    ULONG bytes = initialBytes;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        storage.assign(bytes / sizeof(std::uint64_t) + 1, 0);
        ULONG capacity = static_cast<ULONG>(storage.size() * sizeof(std::uint64_t));
        bytes = capacity;
        const ULONG status = fill(storage.data(), &bytes);
        if (status == ERROR_SUCCESS)
            return true;
        if (status == ERROR_NO_DATA) {
            storage.clear();
            return true;
        }
        if (status != ERROR_BUFFER_OVERFLOW) {
            SetLastError(status, call, {});
            return false;
        }
    }
    SetLastError(ERROR_BUFFER_OVERFLOW, call, {});
    return false;
}

std::wstring AddressText(const SOCKADDR* address) {
    wchar_t text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (address->sa_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    else if (address->sa_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (bytes == nullptr || ::InetNtopW(address->sa_family, const_cast<void*>(bytes), text,
                                        INET6_ADDRSTRLEN) == nullptr)
        return {};
    return text;
}

std::optional<ListStorage> AdapterAddresses() {
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    constexpr ULONG kFirstGuess = 16 * 1024;
    ListStorage storage;
    if (!FillList(storage, kFirstGuess, "GetAdaptersAddresses", [](void* list, ULONG* bytes) {
            return ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                          static_cast<IP_ADAPTER_ADDRESSES*>(list), bytes);
        })) {
        return std::nullopt;
    }
    return storage;
}

const IP_ADAPTER_ADDRESSES* FirstAddresses(const ListStorage& storage) {
    return storage.empty() ? nullptr
                           : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data());
}

}  // namespace

std::optional<std::vector<NetworkAdapter>> ListNetworkAdapters() {
    const std::optional<ListStorage> storage = AdapterAddresses();
    if (!storage)
        return std::nullopt;
    std::vector<NetworkAdapter> adapters;
    for (const IP_ADAPTER_ADDRESSES* entry = FirstAddresses(*storage); entry != nullptr;
         entry = entry->Next) {
        NetworkAdapter& adapter = adapters.emplace_back();
        adapter.name = Utf8ToWide(entry->AdapterName);
        adapter.hardwareAddress.assign(entry->PhysicalAddress,
                                       entry->PhysicalAddress + entry->PhysicalAddressLength);
        adapter.isUp = entry->OperStatus == IfOperStatusUp;
        adapter.isLoopback = entry->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = entry->FirstUnicastAddress;
             unicast != nullptr; unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            const std::wstring text = address == nullptr ? std::wstring() : AddressText(address);
            if (text.empty())
                continue;
            (address->sa_family == AF_INET ? adapter.ipv4Addresses : adapter.ipv6Addresses)
                .push_back(text);
        }
    }
    return adapters;
}

std::optional<std::vector<NetworkAdapter>> ListAdapterInfo() {
    ListStorage storage;
    if (!FillList(storage, sizeof(IP_ADAPTER_INFO) * 4, "GetAdaptersInfo",
                  [](void* list, ULONG* bytes) {
                      return ::GetAdaptersInfo(static_cast<IP_ADAPTER_INFO*>(list), bytes);
                  })) {
        return std::nullopt;
    }
    // The adapter-info list has no operational state; the addresses' list gives it by name.
    const std::optional<ListStorage> addresses = AdapterAddresses();
    const auto isUp = [&](const char* name) {
        for (const IP_ADAPTER_ADDRESSES* entry = addresses ? FirstAddresses(*addresses) : nullptr;
             entry != nullptr; entry = entry->Next) {
            if (std::string_view(entry->AdapterName) == name)
                return entry->OperStatus == IfOperStatusUp;
        }
        return false;
    };
    std::vector<NetworkAdapter> adapters;
    for (const IP_ADAPTER_INFO* entry =
             storage.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_INFO*>(storage.data());
         entry != nullptr; entry = entry->Next) {
        const std::size_t length =
            std::min<std::size_t>(entry->AddressLength, kMaxAdapterAddressLength);
        if (length == 0 || entry->Type == MIB_IF_TYPE_LOOPBACK)
            continue;
        NetworkAdapter& adapter = adapters.emplace_back();
        adapter.name = Utf8ToWide(entry->AdapterName);
        adapter.hardwareAddress.assign(entry->Address, entry->Address + length);
        adapter.isUp = isUp(entry->AdapterName);
        for (const IP_ADDR_STRING* ip = &entry->IpAddressList; ip != nullptr; ip = ip->Next) {
            // An adapter without an address lists 0.0.0.0.
            const std::string_view text(ip->IpAddress.String);
            if (!text.empty() && text != "0.0.0.0")
                adapter.ipv4Addresses.push_back(Utf8ToWide(text));
        }
    }
    return adapters;
}

}  // namespace platform
