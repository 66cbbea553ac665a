#include "logex/NamedObjectSecurity.h"

#include <optional>
#include <utility>

namespace KZLOGEX {

void CNamedObjectSecurity::Release() {
    descriptor_ = Descriptor{};
}

bool CNamedObjectSecurity::Build() {
    Release();
    buildFailed_ = true;
    std::optional<Descriptor> built = platform::DescribeSecurity(platform::kSharedObjectSecurity);
    if (!built)
        return false;
    descriptor_ = std::move(*built);
    // A descriptor without its label still lets everyone write, only not from low integrity.
    attributes_ = {true, descriptor_.labelSacl.has_value()};
    buildFailed_ = false;
    return true;
}

const platform::ObjectSecurity* CNamedObjectSecurity::Attributes() const {
    return buildFailed_ ? nullptr : &attributes_;
}

}  // namespace KZLOGEX
