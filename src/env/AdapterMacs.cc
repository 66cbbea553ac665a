/*
 * Turns the platform's adapter list into text in stages: EnumAdapterMacs filters and formats,
 * JoinAdapterMacs puts the addresses into one string, and CollectMacList chooses between the
 * physical and the virtual result. Virtual adapters are recognised by their formatted text, not
 * their raw bytes, so the constants below must keep to the form FormatMac writes: upper-case
 * digits joined by dashes.
 */
#include "env/AdapterMacs.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

// Prefixes and whole addresses of the virtual machines' adapters.
constexpr std::string_view kVirtualPrefix = "00-50-56-";
constexpr std::string_view kVirtualAddresses[] = {"00-05-9A-3C-7A-00", "0A-00-27-00-00-00"};

constexpr char kMacSeparator = '-';
constexpr char kListSeparator = ';';

bool Keeps(int filter, const platform::NetworkAdapter& adapter) {
    switch (filter) {
        case kPhysicalAdapters:
            return !IsVirtualAdapterMac(&adapter);
        case kVirtualAdapters:
            return IsVirtualAdapterMac(&adapter);
        default:
            return true;
    }
}

}  // namespace

std::string FormatMac(const platform::NetworkAdapter& adapter) {
    std::string text;
    for (std::uint8_t byte : adapter.hardwareAddress) {
        char pair[3];
        // Two digits and the terminator fill pair exactly; a byte is at most FF, so nothing is cut
        // off.
        std::snprintf(pair, sizeof pair, "%02X", byte);
        if (!text.empty())
            text += kMacSeparator;
        text += pair;
    }
    return text;
}

bool IsVirtualAdapterMac(const platform::NetworkAdapter* adapter) {
    if (adapter == nullptr)
        return false;
    const std::string mac = FormatMac(*adapter);
    if (mac.starts_with(kVirtualPrefix))
        return true;
    for (std::string_view address : kVirtualAddresses) {
        if (mac == address)
            return true;
    }
    return false;
}

bool EnumAdapterMacs(int filter, std::vector<std::string>& macs) {
    std::optional<std::vector<platform::NetworkAdapter>> adapters = platform::ListAdapterInfo();
    if (!adapters)
        return false;
    // Filled aside and moved over at the end, so that an exception halfway leaves the caller's
    // vector as it was.
    std::vector<std::string> kept;
    for (const platform::NetworkAdapter& adapter : *adapters) {
        if (Keeps(filter, adapter))
            kept.push_back(FormatMac(adapter));
    }
    macs = std::move(kept);
    return true;
}

std::string JoinAdapterMacs(int filter) {
    std::vector<std::string> macs;
    std::string text;
    if (!EnumAdapterMacs(filter, macs))
        return text;
    for (const std::string& mac : macs) {
        text += mac;
        text += kListSeparator;
    }
    return text;
}

bool CollectMacList(std::string& list) {
    list.clear();
    std::string text = JoinAdapterMacs(kPhysicalAdapters);
    // A failed listing and a listing without physical adapters both arrive here as empty text, so
    // either one leads to a second listing with the other filter.
    if (text.empty())
        text = JoinAdapterMacs(kVirtualAdapters);
    if (text.empty())
        return false;
    if (text.size() > 1 && text.back() == kListSeparator)
        text.pop_back();
    list = std::move(text);
    return true;
}
