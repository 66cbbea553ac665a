// The "Default" section: level thresholds, output options and LogWhenError, which makes every
// trigger statement save the log.
#pragma once

#include "logex/KzLogTaskConfig.h"

namespace KZLOGEX {

class CKzLogDefaultConfig : public CKzLogTaskConfig {
  public:
    // LogCrc and LogParam both this value: every trigger statement is accepted.
    static constexpr std::uint32_t kAnyTrigger = 0xFFFFFFFFu;

    explicit CKzLogDefaultConfig(CKzLogConfig* owner) : CKzLogTaskConfig(owner, kConfigDefault) {}

    bool Load() override;
    bool Save() override;
};

}  // namespace KZLOGEX
