/*
 * Loads the three sections of the configuration file and decides which one is in force. Load only
 * reads; CheckActiveConfig must follow it to set activeIndex, which ActiveConfig then turns into a
 * section.
 */
#include "logex/KzLogConfig.h"

#include "logex/Crc32.h"
#include "logex/EngineTrace.h"
#include "logex/LogLevels.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace KZLOGEX {

CKzLogConfig::CKzLogConfig()
    : defaultConfig(this), cloudConfig(this, kConfigCloud), localConfig(this, kConfigLocal) {}

std::wstring ReadDiscardCrc(const std::wstring& path) {
    return platform::ReadProfileString(path, L"Default", L"DiscardCrc", L"", kDiscardCrcChars);
}

bool CKzLogConfig::Load() {
    // Returns before touching a field, so earlier values remain.
    if (path.empty())
        return false;
    fileTimeout = platform::ReadProfileInt(path, L"Default", L"FileTimeout", 0);
    discardCrc = ReadDiscardCrc(path);
    defaultConfig.Load();
    cloudConfig.Load();
    localConfig.Load();
    return true;
}

// Local wins over Cloud, and Default applies when neither is active. With Local active the
// function returns early, so Cloud's state is not updated.
void CKzLogConfig::CheckActiveConfig() {
    localConfig.UpdateState();
    if (localConfig.state == kStateActive) {
        activeIndex = localConfig.kind;
        KZLOGEX_TRACE(kLevelTrace, L"CKzLogConfig::CheckActiveConfig return Local config");
        return;
    }
    cloudConfig.UpdateState();
    if (cloudConfig.state == kStateActive) {
        activeIndex = kConfigCloud;
        KZLOGEX_TRACE(kLevelTrace, L"CKzLogConfig::CheckActiveConfig return Cloud config");
        return;
    }
    activeIndex = kConfigDefault;
    KZLOGEX_TRACE(kLevelTrace, L"CKzLogConfig::CheckActiveConfig return Default config");
}

CKzLogTaskConfig* CKzLogConfig::ActiveConfig() {
    for (CKzLogTaskConfig* config :
         {static_cast<CKzLogTaskConfig*>(&defaultConfig), &cloudConfig, &localConfig}) {
        // Compares the section's own kind, so the order of the list does not matter.
        if (config->kind == activeIndex)
            return config;
    }
    return nullptr;
}

std::uint32_t CKzLogConfig::DiscardStamp() const {
    if (discardCrc.empty())
        return 0;
    // The stamp covers the text, not the keys: "1,2" and "1;2" name the same keys but give
    // different stamps, which makes CKzLogCtrl::IsDiscarded read the list again.
    const std::string bytes = platform::WideToUtf16Le(discardCrc);
    return Crc32(0, bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
}

}  // namespace KZLOGEX
