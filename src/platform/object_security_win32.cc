// Security descriptors of named objects on Win32.
#include "platform/win32/object_security.h"

#include <sddl.h>

#include <memory>

namespace platform::win32 {
namespace {

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalSid = std::unique_ptr<void, LocalFreer>;

}  // namespace

SecurityAttributes::SecurityAttributes(const ObjectSecurity* security) {
    if (security == nullptr)
        return;
    const std::optional<SecurityDescriptorRecord> record = DescribeSecurity(*security);
    if (!record)
        return;
    // The create call takes the default security when the system cannot build the descriptor;
    // the caller's last error is left as it was.
    const DWORD kept = ::GetLastError();
    built_ = Build(*record);
    ::SetLastError(kept);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

SecurityAttributes::~SecurityAttributes() {
    if (label_ != nullptr)
        ::LocalFree(label_);
}

bool SecurityAttributes::Build(const SecurityDescriptorRecord& record) {
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION))
        return false;
    PACL dacl = nullptr;
    if (record.dacl) {
        std::vector<LocalSid> sids;
        DWORD size = sizeof(ACL);
        for (const AccessAllowedEntry& entry : *record.dacl) {
            PSID sid = nullptr;
            if (!::ConvertStringSidToSidW(entry.sid.c_str(), &sid))
                return false;
            sids.emplace_back(sid);
            size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
        }
        dacl_.assign(size, 0);
        dacl = reinterpret_cast<PACL>(dacl_.data());
        if (!::InitializeAcl(dacl, size, ACL_REVISION))
            return false;
        for (std::size_t i = 0; i < sids.size(); ++i) {
            if (!::AddAccessAllowedAce(dacl, ACL_REVISION, (*record.dacl)[i].mask, sids[i].get()))
                return false;
        }
    }
    if (!::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl, FALSE))
        return false;
    if (!record.labelSacl)
        return true;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            record.labelSacl->c_str(), SDDL_REVISION_1, &label_, nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL sacl = nullptr;
    if (!::GetSecurityDescriptorSacl(label_, &present, &sacl, &defaulted))
        return false;
    return !present || ::SetSecurityDescriptorSacl(&descriptor_, TRUE, sacl, FALSE);
}

}  // namespace platform::win32
