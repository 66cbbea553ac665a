/*
 * Runs one table of hardware addresses through both the formatting and the virtual-adapter check.
 * Each row is wrapped in an adapter whose other fields keep their defaults, so the address alone
 * decides the outcome. A null adapter is checked apart from the table, since no row can express
 * it.
 */
#include "env/AdapterMacs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

platform::NetworkAdapter WithAddress(std::vector<std::uint8_t> address) {
    platform::NetworkAdapter adapter;
    adapter.hardwareAddress = std::move(address);
    return adapter;
}

TEST(AdapterMacs, FormatsAndRecognisesVirtualAddresses) {
    struct Case {
        std::vector<std::uint8_t> address;
        const char* formatted;
        bool isVirtual;
    };
    // Near neighbours pin down the kind of match: 00-05-9A-3C-7A-00 counts as virtual and the same
    // address ending in 01 does not, while 00-50-56 counts as a prefix. The three prefix bytes
    // alone are not enough.
    const Case cases[] = {
        {{0x00, 0x05, 0x9a, 0x3c, 0x7a, 0x00}, "00-05-9A-3C-7A-00", true},
        {{0x00, 0x05, 0x9a, 0x3c, 0x7a, 0x01}, "00-05-9A-3C-7A-01", false},
        {{0x0a, 0x00, 0x27, 0x00, 0x00, 0x00}, "0A-00-27-00-00-00", true},
        {{0x0a, 0x00, 0x27, 0x00, 0x00, 0x01}, "0A-00-27-00-00-01", false},
        {{0x00, 0x50, 0x56, 0xc0, 0x00, 0x08}, "00-50-56-C0-00-08", true},
        {{0x00, 0x50, 0x57, 0x00, 0x00, 0x00}, "00-50-57-00-00-00", false},
        {{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54}, "FE-DC-BA-98-76-54", false},
        // 8 bytes: the prefix still matches, the whole addresses never do.
        {{0x00, 0x50, 0x56, 0x01, 0x02, 0x03, 0x04, 0x05}, "00-50-56-01-02-03-04-05", true},
        {{0x00, 0x05, 0x9a, 0x3c, 0x7a, 0x00, 0x00, 0x00}, "00-05-9A-3C-7A-00-00-00", false},
        {{0x0a, 0x00, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00}, "0A-00-27-00-00-00-00-00", false},
        {{0x00, 0x50, 0x56}, "00-50-56", false},
        {{}, "", false},
    };
    for (const Case& c : cases) {
        platform::NetworkAdapter adapter = WithAddress(c.address);
        EXPECT_EQ(FormatMac(adapter), c.formatted);
        EXPECT_EQ(IsVirtualAdapterMac(&adapter), c.isVirtual) << c.formatted;
    }
    EXPECT_FALSE(IsVirtualAdapterMac(nullptr));
}

}  // namespace
