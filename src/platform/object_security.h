// The security that a create call gives a named object, stated as intent. Each side of the layer
// turns the intent into its own form: Win32 builds the security descriptor described below; POSIX
// gives the object's files their modes. A null ObjectSecurity is the system's default security:
// the object is left to its creator's account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ObjectSecurity {
    // Every account of the machine may open, read and write the object.
    bool everyoneMayWrite = false;
    // Processes of low integrity may write it as well.
    bool lowIntegrity = false;
};

// The choice for objects that every process of the client shares, whatever its account and
// integrity level.
inline constexpr ObjectSecurity kSharedObjectSecurity{true, true};

// The Win32 security descriptor that stands for an intent, as a record of what is built: a DACL
// that is null or grants GENERIC_ALL to Everyone and to all application packages (on systems
// that have them, 6.2 and later), and for low integrity a mandatory label (low, no write-up).
struct AccessAllowedEntry {
    std::wstring sid;
    std::uint32_t mask;
};
struct SecurityDescriptorRecord {
    std::uint32_t revision = 0;
    bool daclPresent = false;
    std::optional<std::vector<AccessAllowedEntry>> dacl;  // empty optional: null DACL
    std::optional<std::wstring> labelSacl;
};

inline constexpr std::uint32_t kGenericAll = 0x10000000u;
inline constexpr const wchar_t* kEveryoneSid = L"S-1-1-0";
inline constexpr const wchar_t* kAllApplicationPackagesSid = L"S-1-15-2-1";
inline constexpr const wchar_t* kLowIntegrityLabel = L"S:(ML;;NW;;;LW)";

// The descriptor for an intent that lets everyone write. Empty optional for any other intent,
// which the default security serves, and when the system cannot build one (the create call then
// takes the default security). Whether the system has application packages is asked once per
// process.
std::optional<SecurityDescriptorRecord> DescribeSecurity(const ObjectSecurity& intent);

}  // namespace platform
