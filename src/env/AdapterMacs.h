// The device's MAC addresses as the key exchange reports them: the adapters' hardware addresses,
// physical ones first and virtual ones only when there is no physical one.
#pragma once

#include <string>
#include <vector>

#include "platform/network_adapters.h"

// Which adapters EnumAdapterMacs keeps; any other value counts as kAllAdapters.
enum AdapterFilter : int {
    kAllAdapters = 0,
    kPhysicalAdapters = 1,  // adapters whose address is not virtual
    kVirtualAdapters = 2,
};

// The adapter's address bytes as upper-case hexadecimal pairs joined by "-"
// ("00-05-9A-3C-7A-00"); empty for an adapter without one.
std::string FormatMac(const platform::NetworkAdapter& adapter);

// Whether the formatted address begins with "00-50-56-" or is "00-05-9A-3C-7A-00" or
// "0A-00-27-00-00-00" as a whole. False for a null adapter.
bool IsVirtualAdapterMac(const platform::NetworkAdapter* adapter);

// Replaces macs with the formatted addresses of the adapters that the filter keeps, in the
// system's order. False, leaving macs alone, when the adapter list cannot be had.
bool EnumAdapterMacs(int filter, std::vector<std::string>& macs);

// Every kept address followed by ";"; empty when the list cannot be had or has no address.
std::string JoinAdapterMacs(int filter);

// The physical adapters' addresses, or the virtual ones when there is no physical one, separated
// by ';' without one at the end. False with an empty list when there is no address at all.
bool CollectMacList(std::string& list);
