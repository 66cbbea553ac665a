// The entries that the SPA controller keeps in the secure store, by name. The tunnel process
// reads the same entries after the key-changed event.
#pragma once

#include <array>

inline constexpr const char* kLocalPrivateKeyEntry = "local_private_key";
inline constexpr const char* kServerPublicKeyEntry = "sever_public_key";
inline constexpr const char* kSpaEnableEntry = "spa_fwknop_enable";
inline constexpr const char* kTcpKnockEntry = "tcp_knock_enable";
inline constexpr const char* kUdpKnockEntry = "udp_knock_enable";
inline constexpr const char* kIcmpKnockEntry = "icmp_knock_enable";
inline constexpr const char* kKnockLogUploadEntry = "knock_log_upload";

// The two keys: their values are secrets.
inline constexpr std::array<const char*, 2> kSpaKeyEntries = {kLocalPrivateKeyEntry,
                                                              kServerPublicKeyEntry};
// The five policy flags, each "1" or "0".
inline constexpr std::array<const char*, 5> kSpaFlagEntries = {
    kSpaEnableEntry, kTcpKnockEntry, kUdpKnockEntry, kIcmpKnockEntry, kKnockLogUploadEntry};
