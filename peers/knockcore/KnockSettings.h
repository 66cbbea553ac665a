// Settings of the SPA SDK.
#pragma once

#include <cstdint>

namespace knockcore {

// How often the address watcher looks at the local addresses. The environment variable below,
// a decimal number of milliseconds, overrides the default.
inline constexpr std::uint32_t kDefaultWatchIntervalMs = 5000;
inline constexpr const char* kWatchIntervalVariable = "KZ_KNOCKCORE_WATCH_INTERVAL_MS";

// The journal of calls, below the machine's temporary folder (peers/).
inline constexpr const wchar_t* kJournalFileName = L"knockcore.log";

std::uint32_t WatchIntervalMs();

}  // namespace knockcore
