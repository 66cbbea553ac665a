// The Win32 form of the security that a create call gives a named object (object_security.h).
#pragma once

#include <vector>

#include "platform/object_security.h"
#include "platform/windows_names.h"

namespace platform::win32 {

// The attributes to pass to a create call: null for the default security (a null intent, an
// intent that the default serves, or a descriptor that the system could not build).
//
// The descriptor is built by hand: its DACL null or of the record's allowed entries, and the
// mandatory label taken from the record's SACL text. (Wine reads "D:NO_ACCESS_CONTROL" as an
// empty DACL, which would shut everyone out, where Windows reads a null one.)
class SecurityAttributes {
  public:
    explicit SecurityAttributes(const ObjectSecurity* security);
    ~SecurityAttributes();
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;

    SECURITY_ATTRIBUTES* get() { return built_ ? &attributes_ : nullptr; }

  private:
    bool Build(const SecurityDescriptorRecord& record);

    SECURITY_ATTRIBUTES attributes_{};
    SECURITY_DESCRIPTOR descriptor_{};
    std::vector<unsigned char> dacl_;
    // The descriptor that the label's text was read into; its SACL is the label.
    PSECURITY_DESCRIPTOR label_ = nullptr;
    bool built_ = false;
};

}  // namespace platform::win32
