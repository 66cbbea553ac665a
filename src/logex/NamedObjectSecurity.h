// The security given to every named object the engine creates: open to every user of the
// machine, low integrity included, so that processes of any account of the client can share
// the log. The descriptor the system builds for it is kept as a record of what was built.
#pragma once

#include <cstdint>

#include "platform/object_security.h"

namespace KZLOGEX {

class CNamedObjectSecurity {
  public:
    static constexpr std::uint32_t kGenericAll = platform::kGenericAll;
    using AccessAllowedEntry = platform::AccessAllowedEntry;
    using Descriptor = platform::SecurityDescriptorRecord;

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
    platform::ObjectSecurity attributes_;
    Descriptor descriptor_;
};

}  // namespace KZLOGEX
