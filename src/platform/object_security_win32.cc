// Security descriptors of named objects on Win32, built from their string form.
#include "platform/win32/object_security.h"

#include <sddl.h>

#include <cwchar>

namespace platform::win32 {

std::wstring SecurityDescriptorText(const SecurityDescriptorRecord& record) {
    std::wstring text = L"D:";
    if (!record.dacl) {
        text += L"NO_ACCESS_CONTROL";
    } else {
        for (const AccessAllowedEntry& entry : *record.dacl) {
            wchar_t mask[16];
            std::swprintf(mask, sizeof mask / sizeof mask[0], L"0x%08x",
                          static_cast<unsigned>(entry.mask));
            text += L"(A;;" + std::wstring(mask) + L";;;" + entry.sid + L")";
        }
    }
    if (record.labelSacl)
        text += *record.labelSacl;
    return text;
}

SecurityAttributes::SecurityAttributes(const ObjectSecurity* security) {
    if (security == nullptr)
        return;
    const std::optional<SecurityDescriptorRecord> record = DescribeSecurity(*security);
    if (!record)
        return;
    // The create call takes the default security when the system cannot build the descriptor;
    // the caller's last error is left as it was.
    const DWORD kept = ::GetLastError();
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            SecurityDescriptorText(*record).c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
        descriptor_ = nullptr;
    }
    ::SetLastError(kept);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

SecurityAttributes::~SecurityAttributes() {
    if (descriptor_ != nullptr)
        ::LocalFree(descriptor_);
}

}  // namespace platform::win32
