/*
 * Turns the intent to let everyone write to an object into a security descriptor record. Without
 * that intent there is no record, so lowIntegrity alone has no effect.
 */
#include "platform/object_security.h"

#include "platform/os_version.h"

namespace platform {
namespace {

constexpr std::uint32_t kDescriptorRevision = 1;

// Whether the system has application packages: 6.2 and every later version, 10.0 included.
bool HasApplicationPackages() {
    // Asked once per process; a failed query counts as no, as does version 6.1.
    static const bool answer = [] {
        std::optional<OsVersion> version = QueryOsVersion();
        return version && (version->major > 6 || (version->major == 6 && version->minor >= 2));
    }();
    return answer;
}

}  // namespace

std::optional<SecurityDescriptorRecord> DescribeSecurity(const ObjectSecurity& intent) {
    if (!intent.everyoneMayWrite)
        return std::nullopt;
    SecurityDescriptorRecord descriptor;
    descriptor.revision = kDescriptorRevision;
    if (HasApplicationPackages()) {
        descriptor.dacl = std::vector<AccessAllowedEntry>{
            {kEveryoneSid, kGenericAll}, {kAllApplicationPackagesSid, kGenericAll}};
    }
    // Set in both cases: without application packages the list counts as present though no entries
    // were put in here.
    descriptor.daclPresent = true;
    if (intent.lowIntegrity)
        descriptor.labelSacl = kLowIntegrityLabel;
    return descriptor;
}

}  // namespace platform
