#include "logex/NamedObjectSecurity.h"

#include "platform/os_version.h"

namespace KZLOGEX {
namespace {

constexpr std::uint32_t kDescriptorRevision = 1;

// Whether the system has application packages: 6.2 and every later version, 10.0 included.
bool HasApplicationPackages() {
    static const bool answer = [] {
        std::optional<platform::OsVersion> version = platform::QueryOsVersion();
        return version && (version->major > 6 || (version->major == 6 && version->minor >= 2));
    }();
    return answer;
}

}  // namespace

void CNamedObjectSecurity::Release() {
    descriptor_ = Descriptor{};
}

bool CNamedObjectSecurity::Build() {
    Release();
    buildFailed_ = true;
    descriptor_.revision = kDescriptorRevision;
    if (HasApplicationPackages()) {
        descriptor_.dacl = std::vector<AccessAllowedEntry>{
            {kEveryoneSid, kGenericAll}, {kAllApplicationPackagesSid, kGenericAll}};
    }
    descriptor_.daclPresent = true;
    descriptor_.labelSacl = kLowIntegrityLabel;
    buildFailed_ = false;
    return true;
}

const platform::ObjectSecurity* CNamedObjectSecurity::Attributes() const {
    return buildFailed_ ? nullptr : &attributes_;
}

}  // namespace KZLOGEX
