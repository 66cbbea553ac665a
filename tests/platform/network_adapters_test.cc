#include "platform/network_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/text.h"

#if !defined(_WIN32)
#include <net/if.h>
#endif

namespace {

TEST(NetworkAdapters, ListsEveryInterfaceOnceWithItsAddresses) {
    auto adapters = platform::ListNetworkAdapters();
    ASSERT_TRUE(adapters);
    std::set<std::wstring> names;
    for (const auto& adapter : *adapters) {
        EXPECT_TRUE(names.insert(adapter.name).second) << "listed twice";
    }
#if !defined(_WIN32)
    // The same interfaces as the kernel's index.
    std::set<std::wstring> expected;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
            expected.insert(platform::Utf8ToWide(i->if_name));
        }
        ::if_freenameindex(list);
    }
    for (const auto& name : expected)
        EXPECT_TRUE(names.count(name)) << platform::WideToUtf8(name);
#endif

    // Linux names its loopback interface "lo" and gives it an all-zero hardware address of six
    // bytes; Windows has a loopback adapter of its own without one.
    auto loopback = std::find_if(adapters->begin(), adapters->end(),
                                 [](const auto& a) { return a.isLoopback; });
    ASSERT_NE(loopback, adapters->end());
    EXPECT_TRUE(loopback->isUp);
#if defined(_WIN32)
    EXPECT_TRUE(loopback->hardwareAddress.empty());
#else
    EXPECT_EQ(loopback->name, L"lo");
    EXPECT_EQ(loopback->hardwareAddress.size(), 6u);
#endif
    EXPECT_NE(
        std::find(loopback->ipv4Addresses.begin(), loopback->ipv4Addresses.end(), L"127.0.0.1"),
        loopback->ipv4Addresses.end());
}

// The adapter-info list is the adapters that have a hardware address, the loopback adapter left
// out, in the same order, each address the adapter's own cut to the list's longest.
TEST(NetworkAdapters, TheAdapterInfoListHoldsTheAdaptersWithHardwareAddresses) {
    const auto all = platform::ListNetworkAdapters();
    const auto info = platform::ListAdapterInfo();
    ASSERT_TRUE(all);
    ASSERT_TRUE(info);
    auto next = all->begin();
    for (const platform::NetworkAdapter& adapter : *info) {
        SCOPED_TRACE(platform::WideToUtf8(adapter.name));
        EXPECT_FALSE(adapter.isLoopback);
        EXPECT_FALSE(adapter.hardwareAddress.empty());
        EXPECT_LE(adapter.hardwareAddress.size(), platform::kMaxAdapterAddressLength);
        next =
            std::find_if(next, all->end(), [&](const auto& a) { return a.name == adapter.name; });
        ASSERT_NE(next, all->end()) << "not in the list of every adapter, or out of its order";
        std::vector<std::uint8_t> own = next->hardwareAddress;
        if (own.size() > platform::kMaxAdapterAddressLength)
            own.resize(platform::kMaxAdapterAddressLength);
        EXPECT_EQ(adapter.hardwareAddress, own);
        EXPECT_EQ(adapter.isUp, next->isUp);
    }
#if !defined(_WIN32)  // GetAdaptersInfo leaves out adapters without IPv4, such as tunnels.
    for (const platform::NetworkAdapter& adapter : *all) {
        const bool listed = std::any_of(info->begin(), info->end(),
                                        [&](const auto& a) { return a.name == adapter.name; });
        EXPECT_EQ(listed, !adapter.isLoopback && !adapter.hardwareAddress.empty())
            << platform::WideToUtf8(adapter.name);
    }
#endif
}

}  // namespace
