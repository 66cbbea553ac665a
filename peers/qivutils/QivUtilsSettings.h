// Fixed places of the crypto tool peer.
#pragma once

namespace qivutils {

// The key folder below the common application data, level by level, and the key file in it.
inline constexpr const wchar_t* kKeyFolders[] = {L"Vantrel", L"Kmrs", L"VtQivutils"};
inline constexpr const wchar_t* kKeyFileName = L"machine.key";
// A new key is written under this prefix before it takes its name.
inline constexpr const wchar_t* kPendingKeyPrefix = L".pending.machine.key.";

// The journal, below the machine's temporary folder (peers/).
inline constexpr const wchar_t* kJournalFileName = L"qivutils.log";

}  // namespace qivutils
