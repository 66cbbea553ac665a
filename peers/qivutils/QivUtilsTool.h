// The crypto tool object of VtQivutils.dll. Its key is loaded, or created, on first use and
// kept; a key that cannot be had is looked for again on the next call.
#pragma once

#include <mutex>
#include <optional>

#include "ToolKey.h"
#include "interfaces/CryptoTool.h"

namespace qivutils {

class QivUtilsTool final : public ICryptoTool {
  public:
    ~QivUtilsTool();

    std::int32_t Unused0() override { return 0; }
    std::int32_t Unused1() override { return 0; }
    std::int32_t Encrypt(const std::uint8_t* input, std::uint32_t inputLength, std::uint8_t* output,
                         std::uint32_t* outputLength) override;
    std::int32_t Decrypt(const std::uint8_t* input, std::uint32_t inputLength, std::uint8_t* output,
                         std::uint32_t* outputLength) override;

  private:
    // False, with a journal line, when there is no usable key.
    bool Key(ToolKey* key);
    // What both calls begin with: false, with no output length, for bad arguments or no key.
    bool Begin(const std::uint8_t* input, std::uint32_t inputLength, std::uint32_t* outputLength,
               ToolKey* key);

    std::mutex mutex_;
    std::optional<ToolKey> key_;
};

}  // namespace qivutils
