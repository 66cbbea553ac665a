// Access through nftables, for a gateway that runs as root in a network namespace of its own:
// a table "inet kz_gateway" whose input chain drops TCP to the protected port unless the source
// is in the set "allowed", whose elements time out, as firewall-based gateways do. The nft
// program is run for every change; its errors come back as text.
#pragma once

#include <cstdint>
#include <string>

namespace kzgateway {

class NftAccess {
  public:
    // scratchFolder takes nft's output and errors.
    NftAccess(std::string program, std::wstring scratchFolder)
        : program_(std::move(program)), scratch_(std::move(scratchFolder)) {}

    // Makes the table anew for the port; false with *error set.
    bool SetUp(std::uint16_t protectedPort, std::string* error);
    // Lets address (dotted IPv4) reach the port for seconds; any other text is refused before
    // nft runs.
    bool Open(const std::string& address, std::uint32_t seconds, std::string* error);
    // Removes the table.
    void TearDown();

  private:
    bool Run(const std::string& command, std::string* error);

    const std::string program_;
    const std::wstring scratch_;
};

}  // namespace kzgateway
