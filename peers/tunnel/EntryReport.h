// What the tunnel process reports of the SPA entries it read from the secure store: one text
// with every entry in a fixed order. Keys appear only as their SHA-256 digest; the policy
// flags appear as values, quoted, with anything but printable ASCII escaped.
//   local_private_key sha256=<64 hex> sever_public_key missing spa_fwknop_enable="1" ...
#pragma once

#include <functional>
#include <string>

namespace kztunnel {

// Reads one entry: true with its value, false when it is missing.
using EntryReader = std::function<bool(const std::string& name, std::string& value)>;

std::string DescribeEntries(const EntryReader& read);

// The SHA-256 of the bytes as 64 lowercase hex digits.
std::string Sha256Hex(const std::string& bytes);

}  // namespace kztunnel
