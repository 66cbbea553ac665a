// NftAccess with a stand-in for nft that records the arguments of each run: the address of a
// knock reaches nft only as a dotted IPv4 address.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "NftAccess.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

// Members initialise in declaration order, and the order matters: root_ gives the folder, program_
// and calls_ are paths in it, and access_ takes program_.
class NftAccessTest : public testing::Test {
  protected:
    NftAccessTest() {
        // Each run appends one line, its arguments joined by spaces. The temporary stream closes
        // at the end of this statement, so the script is complete on disk before it is made
        // executable and run.
        std::ofstream(program_) << "#!/bin/sh\necho \"$@\" >> '" << calls_.string() << "'\n";
        fs::permissions(program_, fs::perms::owner_all);
    }

    std::string Calls() const {
        std::ifstream in(calls_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    kztest::TempMachineRoot root_;
    fs::path program_ = root_ / "fake-nft";
    fs::path calls_ = root_ / "calls.txt";
    kzgateway::NftAccess access_{program_.string(), (root_ / "scratch").wstring()};
};

TEST_F(NftAccessTest, AnAddressIsAddedWithItsTimeout) {
    std::string error;
    ASSERT_TRUE(access_.Open("10.1.2.3", 30, &error)) << error;
    EXPECT_EQ(Calls(), "add element inet kz_gateway allowed { 10.1.2.3 timeout 30s }\n");
}

TEST_F(NftAccessTest, TextThatIsNotADottedAddressNeverReachesNft) {
    const char* const addresses[] = {
        "10.0.0.1 } ; flush ruleset ; add element inet kz_gateway allowed { 10.0.0.2",
        "10.0.0.1\n",
        "",
        "10.0.0",
        "10.0.0.1.5",
        "256.0.0.1",
        "010.0.0.1",
        "::1",
        "@allowed",
    };
    for (const char* address : addresses) {
        std::string error;
        EXPECT_FALSE(access_.Open(address, 30, &error)) << address;
        EXPECT_EQ(error, "not an IPv4 address") << address;
    }
    // Runs append to one file, so this single check after the loop covers all the addresses.
    EXPECT_EQ(Calls(), "");
}

}  // namespace
