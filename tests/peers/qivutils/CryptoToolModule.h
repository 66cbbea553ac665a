// The built crypto tool peer loaded into the test process, called by its two-call protocol.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "interfaces/CryptoTool.h"
#include "platform/module.h"
#include "platform/text.h"

namespace kztest {

inline constexpr const char* kBuiltCryptoTool = KZ_QIVUTILS_PEER;

class CryptoToolModule {
  public:
    CryptoToolModule() : module_(platform::LoadModule(platform::Utf8ToWide(kBuiltCryptoTool))) {
        auto getInstance = reinterpret_cast<PFN_CryptoToolGetInstance>(
            platform::GetModuleExport(module_, kCryptoToolInstanceExport));
        EXPECT_NE(getInstance, nullptr);
        tool_ = getInstance != nullptr ? getInstance() : nullptr;
    }
    ~CryptoToolModule() { platform::UnloadModule(module_); }
    CryptoToolModule(const CryptoToolModule&) = delete;
    CryptoToolModule& operator=(const CryptoToolModule&) = delete;

    ICryptoTool* tool() const { return tool_; }
    // The output, or empty when the tool reports none.
    std::optional<std::string> Encrypt(const std::string& input) {
        return Run(&ICryptoTool::Encrypt, input);
    }
    std::optional<std::string> Decrypt(const std::string& input) {
        return Run(&ICryptoTool::Decrypt, input);
    }

  private:
    using Slot = std::int32_t (ICryptoTool::*)(const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                               std::uint32_t*);
    std::optional<std::string> Run(Slot slot, const std::string& input) {
        if (tool_ == nullptr)
            return std::nullopt;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
        const auto length = static_cast<std::uint32_t>(input.size());
        std::uint32_t needed = 0;
        (tool_->*slot)(bytes, length, nullptr, &needed);
        if (needed == 0)
            return std::nullopt;
        std::string output(needed, '\0');
        std::uint32_t size = needed;
        if ((tool_->*slot)(bytes, length, reinterpret_cast<std::uint8_t*>(output.data()), &size) !=
            1) {
            return std::nullopt;
        }
        EXPECT_EQ(size, needed) << "both calls agree on the length";
        output.resize(size);
        return output;
    }

    platform::ModuleHandle module_;
    ICryptoTool* tool_ = nullptr;
};

}  // namespace kztest
