// The frames between the service and the pipes, byte for byte, and the endpoint's place.
#include <gtest/gtest.h>

#include "IpcWire.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

using kzipc::Frame;
using kzipc::FrameType;
using Bytes = std::array<std::uint8_t, kzipc::kFrameSize>;

TEST(IpcWire, FramesAreEightLittleEndianWords) {
    // Eight words of four bytes, lowest byte first: magic, type, then six argument words. The
    // argument 109097 is 0x1AA29, so it appears as 29 AA 01 00. Words left out of the initializer
    // must be encoded as zeros, not omitted.
    const Bytes request = {0x4B, 0x5A, 0x49, 0x50, 0x03, 0,    0,    0,    0x07, 0, 0,
                           0,    0x29, 0xAA, 0x01, 0,    0x78, 0x56, 0x34, 0x12, 0, 0,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(kzipc::EncodeFrame({FrameType::kRequest, {7, 109097, 0x12345678}}), request);
    auto decoded = kzipc::DecodeFrame(request);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, FrameType::kRequest);
    EXPECT_EQ(decoded->words, (std::array<std::uint32_t, 6>{7, 109097, 0x12345678, 0, 0, 0}));

    const Bytes hello = {0x4B, 0x5A, 0x49, 0x50, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x39, 0x30, 0, 0,
                         0x01, 0,    0,    0,    0,    0, 0, 0, 0x50, 0, 0, 0, 0x02, 0,    0, 0};
    EXPECT_EQ(kzipc::EncodeFrame({FrameType::kHello, {1, 12345, 1, 0, 80, 2}}), hello);
}

TEST(IpcWire, MalformedFramesAreRefused) {
    Bytes bytes = kzipc::EncodeFrame({FrameType::kReply, {1, 0, 2}});
    Bytes wrong_magic = bytes;
    // Spoils only the last magic byte, so a decoder that compares fewer than four bytes would fail
    // here.
    wrong_magic[3] = 0;
    EXPECT_FALSE(kzipc::DecodeFrame(wrong_magic));
    // 0 lies just below kHello, which is 1; 5 and 0xFF lie above kRequest, which is 3.
    for (std::uint8_t type : {0, 5, 0xFF}) {
        Bytes wrong_type = bytes;
        wrong_type[4] = type;
        EXPECT_FALSE(kzipc::DecodeFrame(wrong_type)) << int(type);
    }
}

TEST(IpcWire, EndpointSocketsLiveInTheRunFolder) {
    kztest::TempMachineRoot root;
    EXPECT_EQ(kzipc::EndpointSocketPath(L"kzqivent"),
              platform::JoinPath(platform::RunDir(), L"ipc/kzqivent.sock"));
    EXPECT_TRUE(kzipc::EndpointSocketPath(L"Service_2-b"));
    // The name becomes a file name, so separators and dots are refused: otherwise an endpoint
    // could point outside the ipc folder.
    for (const wchar_t* bad : {L"", L".", L"..", L"a/b", L"a\\b", L"a.sock", L"\u00e9"}) {
        EXPECT_FALSE(kzipc::EndpointSocketPath(bad)) << platform::WideToUtf8(bad);
    }
    // The boundary on both sides: 64 characters are accepted, 65 are not.
    EXPECT_FALSE(kzipc::EndpointSocketPath(std::wstring(65, L'a')));
    EXPECT_TRUE(kzipc::EndpointSocketPath(std::wstring(64, L'a')));
}

}  // namespace
