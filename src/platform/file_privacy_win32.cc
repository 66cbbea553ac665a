// File privacy in the file's security descriptor: its owner, and the accounts that its DACL
// grants access. This process's account is its token's user and the owner that the token gives
// new files (the Administrators group for an elevated administrator).
#include "platform/file_privacy.h"

#include <windows.h>
// After <windows.h>, whose types it uses.
#include <aclapi.h>

#include <memory>

#include "platform/error.h"
#include "platform/win32/errors.h"
#include "platform/win32/owned_handle.h"

namespace platform {
namespace {

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// The token's user and default owner; false with the last error set when they cannot be read.
class ThisAccount {
  public:
    bool Query() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            win32::RecordLastError("OpenProcessToken");
            return false;
        }
        const win32::OwnedHandle owned(token);
        DWORD size = 0;
        if (!::GetTokenInformation(token, TokenUser, user_, sizeof user_, &size) ||
            !::GetTokenInformation(token, TokenOwner, owner_, sizeof owner_, &size)) {
            win32::RecordLastError("GetTokenInformation");
            return false;
        }
        return true;
    }
    PSID User() const { return reinterpret_cast<const TOKEN_USER*>(user_)->User.Sid; }
    bool Is(PSID sid) const {
        return sid != nullptr &&
               (::EqualSid(sid, User()) ||
                ::EqualSid(sid, reinterpret_cast<const TOKEN_OWNER*>(owner_)->Owner));
    }

  private:
    alignas(void*) BYTE user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    alignas(void*) BYTE owner_[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE] = {};
};

// The file itself, never what a link at the path names; null with the last error set.
win32::OwnedHandle OpenItself(const std::wstring& path, DWORD access) {
    HANDLE file = ::CreateFileW(
        path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        win32::RecordLastError("CreateFileW", path);
        return nullptr;
    }
    return win32::OwnedHandle(file);
}

std::optional<bool> IsRegular(HANDLE file, const std::wstring& path) {
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!::GetFileInformationByHandle(file, &information)) {
        win32::RecordLastError("GetFileInformationByHandle", path);
        return std::nullopt;
    }
    return ::GetFileType(file) == FILE_TYPE_DISK &&
           (information.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Whether an entry of the DACL lets an account other than this one in. The system's own account
// (LocalSystem) is the operating system, as root is on POSIX, not another account. Entries that
// only hand access down and denials grant nothing; an entry of any other kind counts as another
// account's.
bool GrantsOthers(const ACE_HEADER* ace, const ThisAccount& account) {
    if ((ace->AceFlags & INHERIT_ONLY_ACE) != 0)
        return false;
    switch (ace->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            return allowed->Mask != 0 && !account.Is(sid) &&
                   !::IsWellKnownSid(sid, WinLocalSystemSid);
        }
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::optional<FilePrivacy> DescribeFilePrivacy(const std::wstring& path) {
    ThisAccount account;
    if (!account.Query())
        return std::nullopt;
    const win32::OwnedHandle file = OpenItself(path, READ_CONTROL);
    if (!file)
        return std::nullopt;
    const std::optional<bool> regular = IsRegular(file.get(), path);
    if (!regular)
        return std::nullopt;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        SetLastError(static_cast<ErrorCode>(error), "GetSecurityInfo", path);
        return std::nullopt;
    }
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    bool others = dacl == nullptr;
    for (DWORD i = 0; !others && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        others = !::GetAce(dacl, i, &ace) || GrantsOthers(static_cast<ACE_HEADER*>(ace), account);
    }
    return FilePrivacy{*regular, account.Is(owner), others};
}

bool NarrowFileToOwner(const std::wstring& path) {
    const win32::OwnedHandle file = OpenItself(path, READ_CONTROL | WRITE_DAC);
    if (!file)
        return false;
    const std::optional<bool> regular = IsRegular(file.get(), path);
    if (!regular)
        return false;
    if (!*regular) {
        SetLastError(kErrorAccessDenied, "GetFileInformationByHandle", path);
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                          &owner, nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        SetLastError(static_cast<ErrorCode>(error), "GetSecurityInfo", path);
        return false;
    }
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    // One entry: the owner's full access, and nothing handed down from the folder.
    alignas(DWORD) BYTE acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    auto* list = reinterpret_cast<PACL>(acl);
    if (!::InitializeAcl(list, sizeof acl, ACL_REVISION) ||
        !::AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, owner)) {
        win32::RecordLastError("AddAccessAllowedAce", path);
        return false;
    }
    // Set on the handle itself: the file's DACL as given, protected from what the folder hands
    // down. (Wine's SetSecurityInfo merges the folder's entries into a file's DACL even so.)
    SECURITY_DESCRIPTOR narrowed;
    if (!::InitializeSecurityDescriptor(&narrowed, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&narrowed, TRUE, list, FALSE) ||
        !::SetSecurityDescriptorControl(&narrowed, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
        !::SetKernelObjectSecurity(file.get(), DACL_SECURITY_INFORMATION, &narrowed)) {
        win32::RecordLastError("SetKernelObjectSecurity", path);
        return false;
    }
    return true;
}

}  // namespace platform
