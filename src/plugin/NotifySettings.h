// Settings of the key-changed notification: how long UpdateQuillnetKey waits before each
// attempt and how many attempts it makes. Read from the environment on every call; a value
// that is not a decimal number in range is refused with one line to the debugger output, and
// the default is used.
#pragma once

#include <cstdint>

inline constexpr const char* kNotifyWaitVariable = "KZ_NOTIFY_WAIT_MS";
inline constexpr std::uint32_t kDefaultNotifyWaitMs = 5000;
inline constexpr const char* kNotifyAttemptsVariable = "KZ_NOTIFY_ATTEMPTS";
inline constexpr std::uint32_t kDefaultNotifyAttempts = 3;
// Each attempt waits first, so more attempts only hold the caller longer.
inline constexpr std::uint32_t kMaxNotifyAttempts = 100;

// Milliseconds, 0 included.
std::uint32_t NotifyWaitMs();
// From 1 to kMaxNotifyAttempts.
std::uint32_t NotifyAttempts();
