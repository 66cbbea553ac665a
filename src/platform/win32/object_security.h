// The Win32 form of the security that a create call gives a named object (object_security.h).
#pragma once

#include <string>

#include "platform/object_security.h"
#include "platform/windows_names.h"

namespace platform::win32 {

// The security descriptor of a record in the system's string form (SDDL): the DACL, null
// ("NO_ACCESS_CONTROL") or its allowed entries, then the mandatory label.
std::wstring SecurityDescriptorText(const SecurityDescriptorRecord& record);

// The attributes to pass to a create call: null for the default security (a null intent, an
// intent that the default serves, or a descriptor that the system could not build).
class SecurityAttributes {
  public:
    explicit SecurityAttributes(const ObjectSecurity* security);
    ~SecurityAttributes();
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;

    SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

  private:
    SECURITY_ATTRIBUTES attributes_{};
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace platform::win32
