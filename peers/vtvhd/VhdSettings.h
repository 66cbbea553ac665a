// Settings of the virtual-disk peer, read from the environment on every call.
#pragma once

#include <optional>
#include <string>

namespace vtvhd {

// The drive letter that StartVhd reports: one letter A-Z (a-z is taken as upper case).
inline constexpr const char* kDriveVariable = "KZ_VTVHD_DRIVE";
inline constexpr char kDefaultDrive = 'Z';
// Makes the peer fail for tests: "instance" (GetInstance returns null) or "start" (StartVhd
// reports failure).
inline constexpr const char* kFailVariable = "KZ_VTVHD_FAIL";

// The journal, below the machine's temporary folder (peers/).
inline constexpr const wchar_t* kJournalFileName = L"vtvhd.log";

enum class FailurePoint { kNone, kInstance, kStart };

// The drive letter, or empty with problem set when the setting is not one letter.
std::optional<char> DriveLetter(std::string* problem);
// An unknown value of the failure setting fails nothing and sets problem.
FailurePoint ConfiguredFailure(std::string* problem);

}  // namespace vtvhd
