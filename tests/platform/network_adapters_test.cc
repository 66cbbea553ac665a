/*
 * Checks the adapter list against the kernel's own interface index, so that it neither repeats a
 * name nor misses an interface. It then looks closely at loopback, whose name, flags and address
 * are known in advance.
 */
#include "platform/network_adapters.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <set>

#include "platform/text.h"

namespace {

TEST(NetworkAdapters, ListsEveryInterfaceOnceWithItsAddresses) {
    auto adapters = platform::ListNetworkAdapters();
    ASSERT_TRUE(adapters);
    std::set<std::wstring> names;
    for (const auto& adapter : *adapters) {
        EXPECT_TRUE(names.insert(adapter.name).second) << "listed twice";
    }
    // The same interfaces as the kernel's index.
    std::set<std::wstring> expected;
    if (struct if_nameindex* list = ::if_nameindex()) {
        // The array ends with an entry whose index is 0 and whose name is null, so the index is
        // tested before the name is converted.
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
            expected.insert(platform::Utf8ToWide(i->if_name));
        }
        ::if_freenameindex(list);
    }
    // The check goes one way: a name that the index lacks does not fail the test.
    for (const auto& name : expected)
        EXPECT_TRUE(names.count(name)) << platform::WideToUtf8(name);

    auto loopback = std::find_if(adapters->begin(), adapters->end(),
                                 [](const auto& a) { return a.name == L"lo"; });
    ASSERT_NE(loopback, adapters->end());
    EXPECT_TRUE(loopback->isLoopback);
    EXPECT_TRUE(loopback->isUp);
    EXPECT_EQ(loopback->hardwareAddress.size(), 6u);
    EXPECT_NE(
        std::find(loopback->ipv4Addresses.begin(), loopback->ipv4Addresses.end(), L"127.0.0.1"),
        loopback->ipv4Addresses.end());
}

}  // namespace
