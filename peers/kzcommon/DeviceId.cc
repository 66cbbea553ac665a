/*
 * Hashes the machine identifier and machine root with SHA-256 and writes the first 20 digest bytes
 * as hexadecimal. A failed digest gives an empty string, which KzGetMidA reports as -1.
 */
#include "DeviceId.h"

#include <openssl/evp.h>

#include "platform/machine.h"
#include "platform/machine_id.h"
#include "platform/text.h"

namespace kzcommon {
namespace {

constexpr std::size_t kIdentifierBytes = 20;

}  // namespace

std::string DeviceIdentifier() {
    std::string source =
        platform::ReadMachineId().value_or(platform::WideToUtf8(platform::ComputerName()));
    source += '\n';
    source += platform::WideToUtf8(platform::MachineRoot());

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(source.data(), source.size(), digest, &digestSize, EVP_sha256(), nullptr) != 1 ||
        digestSize < kIdentifierBytes)
        return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string identifier;
    // The high half of each byte comes first, so 0x3F becomes "3F".
    for (std::size_t i = 0; i < kIdentifierBytes; ++i) {
        identifier += kHex[digest[i] >> 4];
        identifier += kHex[digest[i] & 0x0F];
    }
    return identifier;
}

}  // namespace kzcommon
