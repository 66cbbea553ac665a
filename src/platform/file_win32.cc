// Files on Windows. New files and folders take the access that their folder hands down (the
// machine's form of "the owner and the group"); private ones get a protected DACL that grants
// this process's account alone. Sharing modes are the system's own. File::Lock holds one byte far
// beyond any file's data, so that, as on POSIX, it excludes other locks and never another
// handle's reads and writes (Windows locks byte ranges against I/O too).
#include "platform/file.h"

#include "platform/win32/windows.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/file_common.h"
#include "platform/machine.h"
#include "platform/win32/errors.h"
#include "platform/win32/handle.h"

namespace platform {
namespace {

// The byte that File::Lock holds: no file grows that far, so nothing reads or writes it.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFEu;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;
// The byte that serializes the appends of processes under wine (see AppendLock).
constexpr DWORD kAppendLockOffsetLow = 0xFFFFFFFDu;
// A lock that another handle holds is tried again after a pause that doubles up to the longest.
constexpr auto kFirstLockPause = std::chrono::microseconds(50);
constexpr auto kLongestLockPause = std::chrono::milliseconds(2);
// The most bytes that one ReadFile or WriteFile moves (its count is a DWORD).
constexpr std::size_t kMaxTransfer = MAXDWORD;
// 100-ns units between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;

constexpr unsigned kShareAll = kShareRead | kShareWrite | kShareDelete;

HANDLE Raw(const Handle& handle) {
    return win32::Get(handle);
}

// GetLastError of the failed call as the layer's last error. A creation refused because the file
// exists reports ERROR_FILE_EXISTS, which callers know as the one "already exists" code.
void RecordError(const char* call, std::wstring_view path) {
    if (::GetLastError() == ERROR_FILE_EXISTS)
        SetLastError(kErrorAlreadyExists, call, path);
    else
        win32::RecordLastError(call, path);
}

// Closes a handle, keeping the last error of what failed before.
void CloseKeepingError(HANDLE handle) {
    KeepingLastError([&] { ::CloseHandle(handle); });
}

std::int64_t FileTimeValue(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

std::uint64_t Join(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

DWORD ShareMode(unsigned share) {
    return ((share & kShareRead) ? FILE_SHARE_READ : 0) |
           ((share & kShareWrite) ? FILE_SHARE_WRITE : 0) |
           ((share & kShareDelete) ? FILE_SHARE_DELETE : 0);
}

// With kFileAppend the handle may add at the end and never write in place (FILE_APPEND_DATA
// without FILE_WRITE_DATA): the system then puts every write at the end, also when other handles
// or processes write, and also for a module that is given the handle.
DWORD DesiredAccess(FileAccess access, unsigned flags) {
    const DWORD write =
        (flags & kFileAppend) ? (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) : GENERIC_WRITE;
    switch (access) {
        case FileAccess::kRead:
            return GENERIC_READ;
        case FileAccess::kWrite:
            return write;
        case FileAccess::kReadWrite:
            break;
    }
    return GENERIC_READ | write;
}

DWORD CreationDisposition(FileDisposition disposition) {
    switch (disposition) {
        case FileDisposition::kCreateNew:
            return CREATE_NEW;
        case FileDisposition::kCreateAlways:
            return CREATE_ALWAYS;
        case FileDisposition::kOpenExisting:
            return OPEN_EXISTING;
        case FileDisposition::kOpenAlways:
            return OPEN_ALWAYS;
        case FileDisposition::kTruncateExisting:
            break;
    }
    return TRUNCATE_EXISTING;
}

// A path that must name a regular file is opened as the link itself when it is one (and so
// refused), and, should it name a pipe, without letting the pipe's server act as this account.
constexpr DWORD kRegularOnlyOpenFlags =
    FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;

// This process's account: its token's user, and the owner that the token gives new objects
// (for an elevated administrator the Administrators group). Kept in place, without allocating.
class Account {
  public:
    // False with the last error set when the token cannot be read.
    bool Query() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            RecordError("OpenProcessToken", {});
            return false;
        }
        DWORD size = 0;
        const bool ok = ::GetTokenInformation(token, TokenUser, user_, sizeof user_, &size) &&
                        ::GetTokenInformation(token, TokenOwner, owner_, sizeof owner_, &size);
        if (!ok)
            RecordError("GetTokenInformation", {});
        CloseKeepingError(token);
        return ok;
    }
    PSID User() const { return reinterpret_cast<const TOKEN_USER*>(user_)->User.Sid; }
    PSID DefaultOwner() const { return reinterpret_cast<const TOKEN_OWNER*>(owner_)->Owner; }
    // Whether a file's owner is this account: its user, or the owner its new files get.
    bool Owns(PSID owner) const {
        return owner != nullptr && (::EqualSid(owner, User()) || ::EqualSid(owner, DefaultOwner()));
    }

  private:
    alignas(void*) BYTE user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(void*) BYTE owner_[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
};

// A security descriptor owned by the account's user whose protected DACL grants that user alone
// all access; for a folder, handed down to what is created in it. Built in place, without
// allocating; it points into itself, so it stays where it was made.
class PrivateSecurity {
  public:
    PrivateSecurity() = default;
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    // False with the last error set when the descriptor cannot be built.
    bool Build(const Account& account, bool folder) {
        const DWORD inheritance = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
        auto* acl = reinterpret_cast<PACL>(acl_);
        if (!::InitializeAcl(acl, sizeof acl_, ACL_REVISION) ||
            !::AddAccessAllowedAceEx(acl, ACL_REVISION, inheritance, FILE_ALL_ACCESS,
                                     account.User()) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorOwner(&descriptor_, account.User(), FALSE) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            RecordError("InitializeSecurityDescriptor", {});
            return false;
        }
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
        return true;
    }
    SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
    PACL Dacl() { return reinterpret_cast<PACL>(acl_); }

  private:
    SECURITY_DESCRIPTOR descriptor_{};
    alignas(DWORD) BYTE acl_[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    SECURITY_ATTRIBUTES attributes_{};
};

// The owner of an open file or folder (opened with READ_CONTROL) is this account's; false with
// the last error set otherwise (kErrorAccessDenied when it is another's).
bool IsOwnAccountsFile(HANDLE handle, const Account& account, std::wstring_view path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                          &owner, nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        SetLastError(error, "GetSecurityInfo", path);
        return false;
    }
    const bool own = account.Owns(owner);
    ::LocalFree(descriptor);
    if (!own)
        SetLastError(kErrorAccessDenied, "open", path);
    return own;
}

// The open handle is a file on a disk, neither a folder nor a link (a reparse point); false with
// the last error set otherwise (kErrorAccessDenied, or the code of the query). Allocates nothing.
bool IsRegularFile(HANDLE handle, std::wstring_view path) {
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        SetLastError(kErrorAccessDenied, "open", path);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) {
        RecordError("GetFileInformationByHandle", path);
        return false;
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(kErrorAccessDenied, "open", path);
        return false;
    }
    return true;
}

// Opens a path in the system's form; allocates nothing. INVALID_HANDLE_VALUE with the last error
// set on failure.
HANDLE OpenNative(const wchar_t* native, std::wstring_view path, FileAccess access, unsigned share,
                  FileDisposition disposition, unsigned flags) {
    Account account;
    PrivateSecurity security;
    SECURITY_ATTRIBUTES* attributes = nullptr;
    if ((flags & (kFilePrivate | kFileOwnAccountOnly)) && !account.Query())
        return INVALID_HANDLE_VALUE;
    if (flags & kFilePrivate) {
        if (!security.Build(account, false))
            return INVALID_HANDLE_VALUE;
        attributes = security.Attributes();
    }
    DWORD desired = DesiredAccess(access, flags);
    if (flags & kFileOwnAccountOnly)
        desired |= READ_CONTROL;
    DWORD open_flags = FILE_ATTRIBUTE_NORMAL;
    if (flags & kFileWriteThrough)
        open_flags |= FILE_FLAG_WRITE_THROUGH;
    if (flags & kFileRegularOnly)
        open_flags |= kRegularOnlyOpenFlags;
    HANDLE handle = ::CreateFileW(native, desired, ShareMode(share), attributes,
                                  CreationDisposition(disposition), open_flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        RecordError("CreateFileW", path);
        return INVALID_HANDLE_VALUE;
    }
    if (((flags & kFileRegularOnly) && !IsRegularFile(handle, path)) ||
        ((flags & kFileOwnAccountOnly) && !IsOwnAccountsFile(handle, account, path))) {
        CloseKeepingError(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

bool RandomHex(std::size_t bytes, std::wstring* text) {
    unsigned char random[files::kUniqueNameBytes];
    if (bytes > sizeof random) {
        SetLastError(kErrorInvalidParameter, "BCryptGenRandom", {});
        return false;
    }
    const NTSTATUS status = ::BCryptGenRandom(nullptr, random, static_cast<ULONG>(bytes),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        SetLastError(static_cast<ErrorCode>(status), "BCryptGenRandom", {});
        return false;
    }
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    text->clear();
    for (std::size_t i = 0; i < bytes; ++i) {
        *text += kDigits[random[i] >> 4];
        *text += kDigits[random[i] & 0xF];
    }
    return true;
}

// Opens a folder itself (never what a link there names); INVALID_HANDLE_VALUE with the last
// error set on failure.
HANDLE OpenFolder(const std::wstring& path, DWORD access) {
    HANDLE handle = ::CreateFileW(
        path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        RecordError("CreateFileW", path);
    return handle;
}

bool IsSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

// Walks a folder's entries other than "." and ".."; false with the last error set when the
// folder cannot be listed.
template <typename Visit>
bool ForEachEntry(const std::wstring& folder, Visit visit) {
    const std::wstring pattern = JoinPath(folder, L"*");
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        RecordError("FindFirstFileExW", folder);
        return false;
    }
    do {
        const std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..")
            visit(entry);
    } while (::FindNextFileW(find, &entry));
    const bool complete = ::GetLastError() == ERROR_NO_MORE_FILES;
    if (!complete)
        RecordError("FindNextFileW", folder);
    KeepingLastError([&] { ::FindClose(find); });
    return complete;
}

// The attributes the entry shows for itself: those of a link, not of what it names.
bool PathAttributes(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA* data) {
    if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, data))
        return true;
    RecordError("GetFileAttributesExW", path);
    return false;
}

// Takes (shared or exclusive) the byte of File::Lock without waiting; false with the system's
// last error (ERROR_LOCK_VIOLATION while another handle holds it).
bool LockByte(HANDLE handle, DWORD mode) {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    return ::LockFileEx(handle, mode | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// Wine 8 appends by finding the file's end and then writing there, so the appends of two processes
// at once overwrite each other (Windows appends in the file system). Under wine the writes of a
// handle that may only add at the end are therefore made one at a time, under a lock on a byte
// beyond any data; elsewhere this holds nothing.
class AppendLock {
  public:
    explicit AppendLock(HANDLE handle) {
        if (IsAppendOnlyUnderWine(handle) &&
            ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at_)) {
            handle_ = handle;
        }
    }
    ~AppendLock() {
        if (handle_ != nullptr)
            KeepingLastError([&] { ::UnlockFileEx(handle_, 0, 1, 0, &at_); });
    }
    AppendLock(const AppendLock&) = delete;
    AppendLock& operator=(const AppendLock&) = delete;

  private:
    using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

    // The system's query of a handle's granted access, found only where wine runs.
    static QueryObject WineQueryObject() {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr)
            return nullptr;
        return reinterpret_cast<QueryObject>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryObject")));
    }
    static bool IsAppendOnlyUnderWine(HANDLE handle) {
        static const QueryObject query = WineQueryObject();
        PUBLIC_OBJECT_BASIC_INFORMATION info{};
        return query != nullptr &&
               query(handle, ObjectBasicInformation, &info, sizeof info, nullptr) >= 0 &&
               (info.GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == FILE_APPEND_DATA;
    }

    HANDLE handle_ = nullptr;
    OVERLAPPED at_{.Internal = 0,
                   .InternalHigh = 0,
                   .Offset = kAppendLockOffsetLow,
                   .OffsetHigh = kLockOffsetHigh,
                   .hEvent = nullptr};
};

// Cuts or extends an open file to size bytes. A handle that may only add at the end
// (kFileAppend) does it through a second handle of the same file that may write in place.
bool SetEndOfFileAt(HANDLE handle, std::uint64_t size, std::wstring_view path) {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end))
        return true;
    if (::GetLastError() == ERROR_ACCESS_DENIED) {
        HANDLE writer = ::ReOpenFile(handle, GENERIC_WRITE, ShareMode(kShareAll), 0);
        if (writer != INVALID_HANDLE_VALUE) {
            const bool set =
                ::SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end);
            if (!set)
                RecordError("SetFileInformationByHandle", path);
            KeepingLastError([&] { ::CloseHandle(writer); });
            return set;
        }
    }
    RecordError("SetFileInformationByHandle", path);
    return false;
}

std::optional<FileInfo> InfoOf(HANDLE handle, std::wstring_view path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) {
        RecordError("GetFileInformationByHandle", path);
        return std::nullopt;
    }
    return FileInfo{info.dwVolumeSerialNumber, Join(info.nFileIndexHigh, info.nFileIndexLow),
                    Join(info.nFileSizeHigh, info.nFileSizeLow)};
}

}  // namespace

PreparedPath::PreparedPath(const std::wstring& path) : path_(path) {
    native_.assign(path.begin(), path.end());
    native_.push_back(L'\0');
}

File File::Open(const std::wstring& path, FileAccess access, unsigned share,
                FileDisposition disposition, unsigned flags) {
    HANDLE handle = OpenNative(path.c_str(), path, access, share, disposition, flags);
    return handle == INVALID_HANDLE_VALUE ? File() : File(win32::Adopt(handle), path);
}

File File::Open(const PreparedPath& path, FileAccess access, unsigned share,
                FileDisposition disposition, unsigned flags) {
    HANDLE handle = OpenNative(path.native_.data(), path.path_, access, share, disposition, flags);
    return handle == INVALID_HANDLE_VALUE ? File() : File(win32::Adopt(handle), std::wstring());
}

// Shared for deletion, so that ReplaceWholeFile can rename the draft while it holds it.
File File::CreateUnique(const std::wstring& folder, std::wstring_view prefix, unsigned flags,
                        std::wstring* path) {
    Account account;
    PrivateSecurity security;
    SECURITY_ATTRIBUTES* attributes = nullptr;
    if (!(flags & (kFileGroupShared | kFileGroupReadable))) {
        if (!account.Query() || !security.Build(account, false))
            return File();
        attributes = security.Attributes();
    }
    DWORD open_flags = FILE_ATTRIBUTE_NORMAL | kRegularOnlyOpenFlags;
    if (flags & kFileWriteThrough)
        open_flags |= FILE_FLAG_WRITE_THROUGH;
    for (int attempt = 0; attempt < files::kUniqueNameAttempts; ++attempt) {
        std::wstring suffix;
        if (!RandomHex(files::kUniqueNameBytes, &suffix))
            return File();
        std::wstring candidate = JoinPath(folder, std::wstring(prefix) + suffix);
        HANDLE handle =
            ::CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, ShareMode(kShareAll),
                          attributes, CREATE_NEW, open_flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            if (path != nullptr)
                *path = candidate;
            return File(win32::Adopt(handle), std::move(candidate));
        }
        const DWORD error = ::GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
            attempt + 1 == files::kUniqueNameAttempts) {
            RecordError("CreateFileW", candidate);
            break;
        }
    }
    return File();
}

File File::Duplicate(std::intptr_t nativeHandle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(nativeHandle),
                           ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        RecordError("DuplicateHandle", {});
        return File();
    }
    return File(win32::Adopt(copy), std::wstring());
}

std::intptr_t File::NativeHandle() const {
    return reinterpret_cast<std::intptr_t>(Raw(handle_));
}

std::optional<std::size_t> File::Write(const void* data, std::size_t size) {
    const AppendLock one_at_a_time(Raw(handle_));
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const auto chunk = static_cast<DWORD>(std::min(size - done, kMaxTransfer));
        DWORD written = 0;
        if (!::WriteFile(Raw(handle_), p + done, chunk, &written, nullptr)) {
            RecordError("WriteFile", path_);
            return std::nullopt;
        }
        done += written;
    }
    return done;
}

// A count beyond what one call moves reads what one call gives, as a short read may.
std::optional<std::size_t> File::Read(void* data, std::size_t size) {
    DWORD read = 0;
    if (!::ReadFile(Raw(handle_), data, static_cast<DWORD>(std::min(size, kMaxTransfer)), &read,
                    nullptr)) {
        RecordError("ReadFile", path_);
        return std::nullopt;
    }
    return read;
}

std::optional<std::uint64_t> File::Size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(Raw(handle_), &size)) {
        RecordError("GetFileSizeEx", path_);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<std::uint64_t> File::Seek(std::int64_t offset, SeekFrom from) {
    const DWORD method = from == SeekFrom::kBegin     ? FILE_BEGIN
                         : from == SeekFrom::kCurrent ? FILE_CURRENT
                                                      : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!::SetFilePointerEx(Raw(handle_), distance, &position, method)) {
        RecordError("SetFilePointerEx", path_);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(position.QuadPart);
}

bool File::SetEnd() {
    const std::optional<std::uint64_t> position = Seek(0, SeekFrom::kCurrent);
    return position && SetEndOfFileAt(Raw(handle_), *position, path_);
}

bool File::SetSize(std::uint64_t size) {
    return SetEndOfFileAt(Raw(handle_), size, path_);
}

std::optional<FileInfo> File::Info() const {
    return InfoOf(Raw(handle_), path_);
}

// The lock belongs to the handle: two Files of one process exclude each other, and it goes when
// the File is closed, at the latest when its process ends.
bool File::Lock(std::uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::chrono::microseconds pause = kFirstLockPause;
    while (!LockByte(Raw(handle_), LOCKFILE_EXCLUSIVE_LOCK)) {
        if (::GetLastError() != ERROR_LOCK_VIOLATION) {
            RecordError("LockFileEx", path_);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            SetLastError(kErrorTimeout, "LockFileEx", path_);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(2 * pause, kLongestLockPause);
    }
    return true;
}

void File::Unlock() {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(Raw(handle_), 0, 1, 0, &at);
}

bool File::Flush() {
    if (!::FlushFileBuffers(Raw(handle_))) {
        RecordError("FlushFileBuffers", path_);
        return false;
    }
    return true;
}

bool FileExists(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool MakeDirectory(const std::wstring& path) {
    if (!::CreateDirectoryW(path.c_str(), nullptr)) {
        RecordError("CreateDirectoryW", path);
        return false;
    }
    return true;
}

// A drive ("C:") or a share ("\\server\share") at the start is there already.
bool MakeDirectories(const std::wstring& path) {
    std::size_t first = 1;
    if (path.size() >= 2 && path[1] == L':')
        first = 3;
    else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
        first = path.find_first_of(L"/\\", path.find_first_of(L"/\\", 2) + 1);
    for (std::size_t pos = first; pos <= path.size(); ++pos) {
        if (pos == path.size() || IsSeparator(path[pos])) {
            const std::wstring part = path.substr(0, pos);
            if (!DirectoryExists(part) && !MakeDirectory(part) &&
                GetLastError() != kErrorAlreadyExists) {
                return false;
            }
        }
    }
    return DirectoryExists(path);
}

bool MoveFileReplace(const std::wstring& from, const std::wstring& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        RecordError("MoveFileExW", from);
        return false;
    }
    return true;
}

// Windows refuses to rename over a file that is open, so the old file leaves the name first: it
// is renamed aside through *replaced's own handle and marked to go when that handle is closed.
bool MoveFileReplaceDeferred(const std::wstring& from, const std::wstring& to, File* replaced) {
    replaced->Close();
    HANDLE old =
        ::CreateFileW(to.c_str(), GENERIC_READ | DELETE, ShareMode(kShareAll), nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | kRegularOnlyOpenFlags, nullptr);
    if (old != INVALID_HANDLE_VALUE && !IsRegularFile(old, to)) {
        ::CloseHandle(old);
        old = INVALID_HANDLE_VALUE;
    }
    if (old != INVALID_HANDLE_VALUE) {
        std::wstring aside;
        if (RandomHex(files::kUniqueNameBytes, &aside)) {
            aside = to + L"." + aside;
            std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + aside.size() * sizeof(wchar_t));
            auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
            rename->ReplaceIfExists = FALSE;
            rename->RootDirectory = nullptr;
            rename->FileNameLength = static_cast<DWORD>(aside.size() * sizeof(wchar_t));
            std::copy(aside.begin(), aside.end(), rename->FileName);
            FILE_DISPOSITION_INFO gone{TRUE};
            if (::SetFileInformationByHandle(old, FileRenameInfo, rename,
                                             static_cast<DWORD>(buffer.size())) &&
                ::SetFileInformationByHandle(old, FileDispositionInfo, &gone, sizeof gone)) {
                *replaced = File::Duplicate(reinterpret_cast<std::intptr_t>(old));
            }
        }
        ::CloseHandle(old);
    }
    return MoveFileReplace(from, to);
}

bool MoveFileNoReplace(const std::wstring& from, const std::wstring& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        RecordError("MoveFileExW", to);
        return false;
    }
    return true;
}

bool FlushDirectory(const std::wstring& path) {
    HANDLE folder = OpenFolder(path, GENERIC_READ | GENERIC_WRITE);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(folder);
    if (!flushed)
        RecordError("FlushFileBuffers", path);
    KeepingLastError([&] { ::CloseHandle(folder); });
    return flushed;
}

bool CreatePrivateDirectory(const std::wstring& path) {
    Account account;
    PrivateSecurity security;
    if (!account.Query() || !security.Build(account, true))
        return false;
    if (!::CreateDirectoryW(path.c_str(), security.Attributes())) {
        RecordError("CreateDirectoryW", path);
        return false;
    }
    return true;
}

bool EnsurePrivateDirectory(const std::wstring& path) {
    // Without a trailing separator or "." step the last step is the entry itself.
    const std::wstring folder = files::WithoutTrailingSteps(path);
    if (CreatePrivateDirectory(folder))
        return true;
    if (GetLastError() != kErrorAlreadyExists)
        return false;
    // Checked and narrowed through one handle, so that nothing swapped in after the check is
    // narrowed in its place. Wine shows a Unix link to a folder as a reparse point only at its
    // path, and opens the folder it names, so the path is asked too.
    HANDLE opened = OpenFolder(folder, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    Account account;
    PrivateSecurity security;
    BY_HANDLE_FILE_INFORMATION info;
    bool narrowed = false;
    if (!::GetFileInformationByHandle(opened, &info)) {
        RecordError("GetFileInformationByHandle", path);
    } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
               ((info.dwFileAttributes | ::GetFileAttributesW(folder.c_str())) &
                FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(kErrorAccessDenied, "open", path);
    } else if (account.Query() && IsOwnAccountsFile(opened, account, path) &&
               security.Build(account, true)) {
        // Set on the handle itself, protected from what the parent hands down: wine's
        // SetSecurityInfo keeps a folder's inherited entries even in a protected DACL.
        SECURITY_DESCRIPTOR descriptor;
        narrowed =
            ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            ::SetSecurityDescriptorDacl(&descriptor, TRUE, security.Dacl(), FALSE) &&
            ::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) &&
            ::SetKernelObjectSecurity(opened, DACL_SECURITY_INFORMATION, &descriptor);
        if (!narrowed)
            RecordError("SetKernelObjectSecurity", path);
    }
    KeepingLastError([&] { ::CloseHandle(opened); });
    return narrowed;
}

bool RemoveFile(const std::wstring& path) {
    if (!::DeleteFileW(path.c_str())) {
        RecordError("DeleteFileW", path);
        return false;
    }
    return true;
}

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!PathAttributes(path, &data))
        return std::nullopt;
    return Join(data.nFileSizeHigh, data.nFileSizeLow);
}

std::optional<FileInfo> PathInfo(const std::wstring& path) {
    HANDLE handle = OpenFolder(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const std::optional<FileInfo> info = InfoOf(handle, path);
    KeepingLastError([&] { ::CloseHandle(handle); });
    return info;
}

std::optional<std::int64_t> FileWriteTime(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!PathAttributes(path, &data))
        return std::nullopt;
    return (FileTimeValue(data.ftLastWriteTime) - kUnixEpochAsFileTime) / kFileTimeUnitsPerSecond;
}

std::optional<std::vector<std::wstring>> ListDirectory(const std::wstring& path) {
    std::vector<std::wstring> names;
    if (!ForEachEntry(path,
                      [&](const WIN32_FIND_DATAW& entry) { names.push_back(entry.cFileName); }))
        return std::nullopt;
    return names;
}

std::optional<std::uint32_t> QueryFileAttributes(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        RecordError("GetFileAttributesW", path);
        return std::nullopt;
    }
    return attributes;
}

std::optional<std::vector<DirectoryEntry>> ListDirectoryEntries(const std::wstring& path) {
    std::vector<DirectoryEntry> entries;
    if (!ForEachEntry(path, [&](const WIN32_FIND_DATAW& entry) {
            entries.push_back(
                {entry.cFileName, entry.dwFileAttributes, FileTimeValue(entry.ftLastWriteTime)});
        })) {
        return std::nullopt;
    }
    return entries;
}

namespace files {

void RemoveUnheldDrafts(const std::wstring& folder, std::wstring_view prefix,
                        const std::wstring& keep) {
    const std::wstring kept = BaseName(keep);
    std::vector<std::wstring> stale;
    ForEachEntry(folder, [&](const WIN32_FIND_DATAW& entry) {
        if (entry.cFileName != kept && IsUniqueName<wchar_t>(entry.cFileName, prefix))
            stale.push_back(JoinPath(folder, entry.cFileName));
    });
    Account account;
    if (!account.Query())
        return;
    for (const std::wstring& name : stale) {
        HANDLE draft = ::CreateFileW(name.c_str(), GENERIC_READ | READ_CONTROL | DELETE,
                                     ShareMode(kShareAll), nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | kRegularOnlyOpenFlags, nullptr);
        if (draft == INVALID_HANDLE_VALUE)
            continue;
        // Removed through the handle that was checked, so that nothing swapped in goes instead.
        FILE_DISPOSITION_INFO gone{TRUE};
        if (IsRegularFile(draft, name) && IsOwnAccountsFile(draft, account, name) &&
            LockByte(draft, 0)) {
            ::SetFileInformationByHandle(draft, FileDispositionInfo, &gone, sizeof gone);
        }
        ::CloseHandle(draft);
    }
}

}  // namespace files
}  // namespace platform
