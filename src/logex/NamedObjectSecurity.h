// The security given to every named object the engine creates: open to every user of the
// machine, low integrity included, so that processes of any account of the client can share
// the log. The Win32 descriptor is kept as a record of what was built (a DACL that is null or
// grants GENERIC_ALL to Everyone and to all application packages, and a low-integrity label);
// on POSIX its meaning is the object's file mode: a successful build gives 0660 (the owner and
// the machine root's group, which stands for every local account of the client; never others),
// while null attributes leave the object to its creator (0600).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_object.h"

namespace KZLOGEX {

class CNamedObjectSecurity {
  public:
    static constexpr std::uint32_t kGenericAll = 0x10000000u;
    static constexpr const wchar_t* kEveryoneSid = L"S-1-1-0";
    static constexpr const wchar_t* kAllApplicationPackagesSid = L"S-1-15-2-1";
    static constexpr const wchar_t* kLowIntegrityLabel = L"S:(ML;;NW;;;LW)";

    struct AccessAllowedEntry {
        std::wstring sid;
        std::uint32_t mask;
    };
    struct Descriptor {
        std::uint32_t revision = 0;
        bool daclPresent = false;
        std::optional<std::vector<AccessAllowedEntry>> dacl;  // empty optional: null DACL
        std::optional<std::wstring> labelSacl;
    };

    CNamedObjectSecurity() = default;
    CNamedObjectSecurity(const CNamedObjectSecurity&) = delete;
    CNamedObjectSecurity& operator=(const CNamedObjectSecurity&) = delete;

    bool Build();

    // What the create call takes: the built attributes, or null (default security) when the
    // build failed or was not made.
    const platform::ObjectSecurity* Attributes() const;

    const Descriptor& descriptor() const { return descriptor_; }

  private:
    void Release();

    bool buildFailed_ = true;
    platform::ObjectSecurity attributes_{platform::kObjectModeShared};
    Descriptor descriptor_;
};

}  // namespace KZLOGEX
