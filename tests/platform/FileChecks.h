// What the file tests look at beside the layer: symbolic links made as the system makes them,
// and who may open a file (its mode on POSIX, its DACL on Windows).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/file.h"
#include "platform/text.h"

namespace kztest {

#if defined(_WIN32)

inline bool IsWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

#endif

// Makes a symbolic link at link to target (a folder when directory) and tells whether the
// system shows a link there now. Wine 8's CreateSymbolicLinkW makes nothing and reports success,
// and wine shows a Unix link to a file as the file itself, so under wine this is false.
inline bool MakeSymbolicLink(const std::wstring& target, const std::wstring& link, bool directory) {
#if defined(_WIN32)
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
        return false;
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    (void)directory;
    return ::symlink(platform::WideToUtf8(target).c_str(), platform::WideToUtf8(link).c_str()) == 0;
#endif
}

#define KZ_MAKE_LINK_OR_SKIP(target, link, directory)                                        \
    if (!::kztest::MakeSymbolicLink(target, link, directory))                                \
    GTEST_SKIP() << "this system makes no symbolic link here (wine 8's CreateSymbolicLinkW " \
                    "makes none), so the rest cannot be seen"

#if defined(_WIN32)

// Who may open a file or folder: its owner and the entries of its DACL, in the system's string
// form (SDDL), e.g. "O:S-1-5-21-...-1000" and "D:P(A;;FA;;;S-1-5-21-...-1000)".
struct Access {
    std::wstring owner;
    bool isProtected = false;
    std::vector<std::wstring> allowed;  // the SIDs that allowed entries name, in order
    std::wstring text;                  // the whole descriptor, for messages
};

inline std::wstring SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
        return {};
    std::wstring result = text;
    ::LocalFree(text);
    return result;
}

inline std::wstring UserSid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(void*) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool ok = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    ::CloseHandle(token);
    return ok ? SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : std::wstring();
}

inline Access AccessOf(const std::wstring& path) {
    Access access;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, &owner, nullptr, &dacl, nullptr,
                                &descriptor) != ERROR_SUCCESS) {
        ADD_FAILURE() << "GetNamedSecurityInfoW " << platform::WideToUtf8(path);
        return access;
    }
    access.owner = SidText(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    access.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
            ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            access.allowed.push_back(
                SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
        }
    }
    wchar_t* text = nullptr;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what,
                                                               &text, nullptr)) {
        access.text = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return access;
}

// The file or folder is this account's, and its DACL grants this account alone, protected from
// what its folder hands down. Wine keeps no descriptor of its own: it shows one made from the
// Unix mode, always with an entry for SYSTEM and never protected, so there an owner-only mode is
// what is seen.
inline void ExpectOwnerOnly(const std::wstring& path) {
    const Access access = AccessOf(path);
    const std::wstring user = UserSid();
    EXPECT_EQ(access.owner, user);
    const std::vector<std::wstring> expected =
        IsWine() ? std::vector<std::wstring>{L"S-1-5-18", user} : std::vector<std::wstring>{user};
    EXPECT_EQ(access.allowed, expected) << platform::WideToUtf8(access.text);
    if (!IsWine()) {
        EXPECT_TRUE(access.isProtected) << platform::WideToUtf8(access.text);
    }
}

#else

inline mode_t ModeOf(const std::wstring& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(platform::WideToUtf8(path).c_str(), &st), 0);
    return st.st_mode & 07777;
}

inline void ExpectOwnerOnly(const std::wstring& path) {
    EXPECT_EQ(ModeOf(path), 0600u);
}

#endif

}  // namespace kztest
