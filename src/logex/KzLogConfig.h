// The engine's configuration file KzLogEx.ini with its sections "Default", "Cloud" and "Local",
// and the choice of the configuration in force.
#pragma once

#include <cstdint>
#include <string>

#include "logex/KzLogDefaultConfig.h"
#include "logex/KzLogTaskConfig.h"

namespace KZLOGEX {

inline constexpr const wchar_t* kConfigFileName = L"KzLogEx.ini";
inline constexpr std::size_t kDiscardCrcChars = 4096;  // with the terminator

class CKzLogConfig {
  public:
    static constexpr std::uint32_t kFileTimeoutUnloaded = 168;

    CKzLogConfig();
    CKzLogConfig(const CKzLogConfig&) = delete;
    CKzLogConfig& operator=(const CKzLogConfig&) = delete;

    // False when no path is set; a missing file loads every default.
    bool Load();
    void CheckActiveConfig();
    // The configuration whose kind is the active index; null for an index out of range.
    CKzLogTaskConfig* ActiveConfig();
    // CRC-32 of the DiscardCrc text's UTF-16LE bytes, 0 for an empty text.
    std::uint32_t DiscardStamp() const;

    std::wstring path;  // MakeLoggerPath(logger directory, kConfigFileName); empty: nothing loads
    std::uint32_t fileTimeout = kFileTimeoutUnloaded;
    std::wstring discardCrc;
    std::uint32_t activeIndex = kConfigDefault;
    CKzLogDefaultConfig defaultConfig;
    CKzLogTaskConfig cloudConfig;
    CKzLogTaskConfig localConfig;
};

// Reads the DiscardCrc text of the "Default" section of a configuration file.
std::wstring ReadDiscardCrc(const std::wstring& path);

}  // namespace KZLOGEX
