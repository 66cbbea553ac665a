// Fixed values and results of the HTTPS library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com.h"

namespace kzhttps {

// The servers file beside the library: logical name -> base URL and CA file.
inline constexpr const wchar_t* kServersFileName = L"KzHttpsServers.json";
// The journal below <machine root>/temp/peers/.
inline constexpr const wchar_t* kJournalFile = L"KzHttpsMgr.log";

// Options a request has before any is set.
inline constexpr std::int32_t kDefaultRetryCount = 0;
inline constexpr std::int32_t kDefaultTimeoutMs = 30000;
inline constexpr std::int32_t kMaxRetryCount = 10;
// The pause before a request is tried again.
inline constexpr std::uint32_t kRetryPauseMs = 200;
// The largest answer accepted.
inline constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

// Post's failures, as Win32 would report them (HRESULT_FROM_WIN32 of the error, or the
// certificate and HTTP-status results).
inline constexpr platform::HRESULT kServersFileMissing =
    static_cast<platform::HRESULT>(0x80070002u);
inline constexpr platform::HRESULT kServersFileInvalid =
    static_cast<platform::HRESULT>(0x8007000Du);
inline constexpr platform::HRESULT kServerNotFound = static_cast<platform::HRESULT>(0x80070490u);
inline constexpr platform::HRESULT kConnectionRefused = static_cast<platform::HRESULT>(0x800704C9u);
inline constexpr platform::HRESULT kTimedOut = static_cast<platform::HRESULT>(0x800705B4u);
inline constexpr platform::HRESULT kResponseTooLarge = static_cast<platform::HRESULT>(0x8007007Au);
inline constexpr platform::HRESULT kCertificateUntrusted =
    static_cast<platform::HRESULT>(0x800B0109u);
inline constexpr platform::HRESULT kCertificateNameMismatch =
    static_cast<platform::HRESULT>(0x800B010Fu);
// An answer with a status outside 200-299: kHttpStatusBase | status.
inline constexpr std::uint32_t kHttpStatusBase = 0x80190000u;

}  // namespace kzhttps
