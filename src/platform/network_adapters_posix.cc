/*
 * Builds the adapter list from getifaddrs, which reports an entry per address rather than per
 * interface, by merging the entries that share a name into one record. The adapter-info list is
 * that same list filtered and cut to length, so both keep the order in which the names first turn
 * up. Nothing is kept between calls; each call takes a new snapshot.
 */
#include "platform/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "platform/error.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Finds the record by name or appends one, whose flags come from the first entry seen with that
// name. The reference holds only until the next append to the vector, so callers use it at once.
NetworkAdapter& AdapterNamed(std::vector<NetworkAdapter>& adapters, const ifaddrs& entry) {
    std::wstring name = Utf8ToWide(entry.ifa_name);
    auto found = std::find_if(adapters.begin(), adapters.end(),
                              [&](const NetworkAdapter& a) { return a.name == name; });
    if (found != adapters.end())
        return *found;
    NetworkAdapter& adapter = adapters.emplace_back();
    adapter.name = std::move(name);
    adapter.isUp = (entry.ifa_flags & IFF_UP) != 0;
    adapter.isLoopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
    return adapter;
}

std::wstring AddressText(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, address, text, sizeof(text)) == nullptr)
        return {};
    return Utf8ToWide(text);
}

}  // namespace

std::optional<std::vector<NetworkAdapter>> ListNetworkAdapters() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        posix::RecordErrno("getifaddrs");
        return std::nullopt;
    }
    // Frees the system's list on every way out; the records hold copies of its names and bytes.
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    std::vector<NetworkAdapter> adapters;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // An interface may be listed with a null ifa_addr, which must be ruled out before
        // sa_family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr)
            continue;
        switch (entry->ifa_addr->sa_family) {
            case AF_PACKET: {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                NetworkAdapter& adapter = AdapterNamed(adapters, *entry);
                adapter.hardwareAddress.assign(link->sll_addr, link->sll_addr + link->sll_halen);
                break;
            }
            case AF_INET: {
                const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                std::wstring text = AddressText(AF_INET, &in->sin_addr);
                // Tested before the lookup, so an address that yields no text adds no adapter
                // either.
                if (!text.empty())
                    AdapterNamed(adapters, *entry).ipv4Addresses.push_back(text);
                break;
            }
            case AF_INET6: {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                std::wstring text = AddressText(AF_INET6, &in6->sin6_addr);
                if (!text.empty())
                    AdapterNamed(adapters, *entry).ipv6Addresses.push_back(text);
                break;
            }
            default:
                break;
        }
    }
    return adapters;
}

std::optional<std::vector<NetworkAdapter>> ListAdapterInfo() {
    std::optional<std::vector<NetworkAdapter>> adapters = ListNetworkAdapters();
    if (!adapters)
        return std::nullopt;
    // Loopback needs its own test, since Linux gives it a hardware address of six zero bytes,
    // which is not empty.
    std::erase_if(*adapters, [](const NetworkAdapter& adapter) {
        return adapter.isLoopback || adapter.hardwareAddress.empty();
    });
    for (NetworkAdapter& adapter : *adapters) {
        // A 20-byte address keeps its first 8 bytes. A 6-byte one must skip the resize, which
        // would pad it with zeros to 8.
        if (adapter.hardwareAddress.size() > kMaxAdapterAddressLength)
            adapter.hardwareAddress.resize(kMaxAdapterAddressLength);
    }
    return adapters;
}

}  // namespace platform
