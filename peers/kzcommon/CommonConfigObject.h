// The common-configuration object that KzCreateCommonConfig hands out: IKzCommonConfig over the
// shared database.
#pragma once

#include <memory>

#include "ConfigStore.h"
#include "interfaces/KzCommonInterfaces.h"

namespace kzcommon {

// Adapts one open store to the configuration interface and owns it, so the database connection
// closes when the object is destroyed.
class CommonConfigObject final : public IKzCommonConfig {
  public:
    // store must not be null: the methods use it without a check, so a failed open has to be
    // handled before construction.
    explicit CommonConfigObject(std::unique_ptr<ConfigStore> store) : store_(std::move(store)) {}
    ~CommonConfigObject() = default;

    std::int32_t SetValue(const wchar_t* key, const void* data, std::uint32_t size) override;
    std::int32_t DeleteValue(const wchar_t* key) override;
    std::int32_t HasValue(const wchar_t* key) override;
    std::int32_t GetValue(const wchar_t* key, void* buffer, std::uint32_t size,
                          std::uint32_t* outSize) override;

  private:
    std::unique_ptr<ConfigStore> store_;
};

}  // namespace kzcommon
