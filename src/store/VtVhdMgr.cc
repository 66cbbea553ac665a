#include "store/VtVhdMgr.h"

#include <string_view>
#include <vector>

#include "env/InstallLocation.h"
#include "env/QivSingleton.h"
#include "modlog/VtLog.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "store/SmTool.h"

namespace {

// The backup folder below the common application data, level by level: the levels it shares
// with the client's other data, then its own, which is this account's alone.
constexpr const wchar_t* kSharedBackupLevels[] = {L"Vantrel", L"Kmrs"};
constexpr const wchar_t* kOwnBackupLevel = L"VtVHD";
// A new entry file is written under this prefix and the entry's name before it replaces the
// old one.
constexpr std::wstring_view kPendingPrefix = L".pending.";

// Read before the log line is made: making the module's log may itself set the last error.
int LastError() {
    return static_cast<int>(platform::GetLastError());
}

// An entry's file lies directly in its folder: the name is one plain file name.
bool IsEntryName(const std::string& name) {
    // The length 3 is given because the set ends in a zero byte, which a plain C string would
    // lose. Names such as "a/b" or ".." are refused, so an entry cannot land outside its folder.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

bool IsDriveLetter(std::uint8_t drive) {
    return (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
}

}  // namespace

CSecureStoreMgr::CSecureStoreMgr() {
    std::wstring folder = platform::CommonAppDataDir();
    // Always there on a real installation; a fresh machine root may still lack it.
    platform::MakeDirectories(folder);
    for (const wchar_t* level : kSharedBackupLevels) {
        folder = platform::JoinPath(folder, level);
        platform::MakeDirectory(folder);
    }
    folder = platform::JoinPath(folder, kOwnBackupLevel);
    // Another account's folder, or a link planted in its place, is never used.
    backupReady_ = platform::EnsurePrivateDirectory(folder) ? 1 : 0;
    backupFolder_ = folder + platform::kPathSeparator;
    VHDInit();
    SmTool().Init();
}

CSecureStoreMgr::~CSecureStoreMgr() {
    if (hVhdModule_ != nullptr) {
        platform::UnloadModule(hVhdModule_);
    }
}

// Loads the disk library, gets its instance, starts the disk and derives the root folder from the
// drive it reports. A failure after loading leaves the library in place, and the destructor
// unloads it.
bool CSecureStoreMgr::VHDInit() {
    constexpr const char* kFunction = "CSecureStoreMgr::VHDInit";
    hVhdModule_ = platform::LoadModule(GetModulePath(kVhdModule));
    if (hVhdModule_ == nullptr) {
        const int error = LastError();
        MYLOGW(kMyLogTrace, kFunction, L"Load VtVHD failed - %d", error);
        return false;
    }
    pfnGetInstance_ = platform::GetModuleExportAs<PFN_VirtualDiskGetInstance>(
        hVhdModule_, kVirtualDiskInstanceExport);
    if (pfnGetInstance_ == nullptr) {
        MYLOGW(kMyLogTrace, kFunction, L"GetProcAddress failed.");
        return false;
    }
    vhd_ = pfnGetInstance_();
    if (vhd_ == nullptr) {
        MYLOGW(kMyLogTrace, kFunction, L"Get pfn failed!");
        return false;
    }
    std::uint8_t drive = 0;
    // Zero means failure here. On success drive holds a character code, not an index: 69 stands
    // for E.
    if (vhd_->StartVhd(&drive) == 0) {
        MYLOGW(kMyLogTrace, kFunction, L"Start VHD failed!");
        return false;
    }
    MYLOG(kMyLogTrace, kFunction, "VHD drive -- %d\n", drive);
    // Anything but a letter would put the entries somewhere other than a drive's root.
    if (!IsDriveLetter(drive)) {
        MYLOGW(kMyLogTrace, kFunction, L"Start VHD failed!");
        return false;
    }
    vhdRoot_ += platform::DriveRoot(static_cast<wchar_t>(drive));
    MYLOGW(kMyLogTrace, kFunction, L"VHD path -- %s", vhdRoot_.c_str());
    // Set last, because the data methods take 1 to mean that vhdRoot_ is complete.
    vhdReady_ = 1;
    return true;
}

bool CSecureStoreMgr::WriteData(const std::string& name, const std::string& value) {
    constexpr const char* kFunction = "CSecureStoreMgr::WriteData";
    platform::CriticalSectionLock hold(lock_);
    if (!IsEntryName(name) || value.empty()) {
        MYLOGW(kMyLogTrace, kFunction, L"Invalid key value.");
        return false;
    }
    std::string encrypted;
    if (!SmTool().Encrypt(value, encrypted)) {
        MYLOGW(kMyLogTrace, kFunction, L"SmTool encrypt failed!");
        return false;
    }
    MYLOG(kMyLogTrace, kFunction, "Write raw data -- %s", encrypted.c_str());
    const std::wstring fileName = platform::Utf8ToWide(name);
    if (vhdReady_ == 1 && WriteToFile(vhdRoot_ + fileName, encrypted)) {
        return true;
    }
    MYLOGW(kMyLogTrace, kFunction, L"Write backup path file .");
    if (!backupReady_ || !WriteToFile(backupFolder_ + fileName, encrypted)) {
        MYLOGW(kMyLogTrace, kFunction, L"Write to backup path file failed!");
        return false;
    }
    return true;
}

bool CSecureStoreMgr::ReadData(const std::string& name, std::string& value) {
    constexpr const char* kFunction = "CSecureStoreMgr::ReadData";
    platform::CriticalSectionLock hold(lock_);
    if (!IsEntryName(name)) {
        MYLOGW(kMyLogTrace, kFunction, L"Invalid key value.");
        return false;
    }
    const std::wstring fileName = platform::Utf8ToWide(name);
    std::string stored;
    if (vhdReady_ != 1 || !ReadFromFile(stored, vhdRoot_ + fileName)) {
        MYLOGW(kMyLogTrace, kFunction, L"Read backup path file .");
        if (!backupReady_ || !ReadFromFile(stored, backupFolder_ + fileName)) {
            MYLOGW(kMyLogTrace, kFunction, L"Read to backup path file failed!");
            return false;
        }
    }
    // The tool takes the stored text with its terminating zero byte.
    std::string plain;
    if (SmTool().Decrypt(stored + '\0', plain)) {
        MYLOG(kMyLogTrace, kFunction, "Read raw data -- %s", stored.c_str());
        value = std::move(plain);
    } else {
        // Entries that were stored unencrypted are still read.
        MYLOGW(kMyLogTrace, kFunction, L"SmTool decrypt failed!");
        value = std::move(stored);
    }
    return true;
}

bool CSecureStoreMgr::RemoveData(const std::string& name) {
    constexpr const char* kFunction = "CSecureStoreMgr::RemoveData";
    platform::CriticalSectionLock hold(lock_);
    if (!IsEntryName(name)) {
        MYLOGW(kMyLogTrace, kFunction, L"Invalid key value.");
        return false;
    }
    const std::wstring fileName = platform::Utf8ToWide(name);
    std::vector<std::wstring> paths;
    if (vhdReady_ == 1)
        paths.push_back(vhdRoot_ + fileName);
    if (backupReady_)
        paths.push_back(backupFolder_ + fileName);
    bool removed = true;
    for (const std::wstring& path : paths) {
        if (!platform::RemoveFile(path) &&
            platform::GetLastError() != platform::kErrorFileNotFound) {
            const int error = LastError();
            MYLOGW(kMyLogTrace, kFunction, L"Remove file failed -- %d", error);
            removed = false;
        }
    }
    return removed;
}

bool CSecureStoreMgr::WriteToFile(const std::wstring& path, const std::string& bytes) {
    constexpr const char* kFunction = "CSecureStoreMgr::WriteToFile";
    // The old contents end at the rename, all at once, where they were emptied before a rewrite.
    platform::ReplaceStep failed = platform::ReplaceStep::kCreate;
    if (platform::ReplaceWholeFile(path, bytes,
                                   platform::kFileWriteThrough | platform::kFileRemoveStaleDrafts,
                                   kPendingPrefix, &failed)) {
        return true;
    }
    const int error = LastError();
    switch (failed) {
        case platform::ReplaceStep::kCreate:
            MYLOGW(kMyLogTrace, kFunction, L"Create file failed -- %d", error);
            break;
        case platform::ReplaceStep::kWrite:
            MYLOGW(kMyLogTrace, kFunction, L"WriteFile failed --%d", error);
            break;
        case platform::ReplaceStep::kMove:
            MYLOGW(kMyLogTrace, kFunction, L"SetEndOfFile failed --%d", error);
            break;
    }
    return false;
}

bool CSecureStoreMgr::ReadFromFile(std::string& bytes, const std::wstring& path) {
    constexpr const char* kFunction = "CSecureStoreMgr::ReadFromFile";
    platform::File file = platform::File::Open(
        path, platform::FileAccess::kReadWrite, platform::kShareNone,
        platform::FileDisposition::kOpenExisting,
        platform::kFileWriteThrough | platform::kFileRegularOnly | platform::kFileOwnAccountOnly);
    if (!file.IsOpen()) {
        const int error = LastError();
        MYLOGW(kMyLogTrace, kFunction, L"Create file failed -- %d", error);
        return false;
    }
    const std::optional<std::uint64_t> size = file.Size();
    if (!size || *size == 0 || *size > kMaxEntryFileSize) {
        // An empty or oversized file is no system error.
        const int error = size ? 0 : LastError();
        MYLOGW(kMyLogTrace, kFunction, L"GetFileSize  fail %d", error);
        return false;
    }
    std::string contents(static_cast<std::size_t>(*size), '\0');
    std::size_t done = 0;
    while (done < contents.size()) {
        const std::optional<std::size_t> n =
            file.Read(contents.data() + done, contents.size() - done);
        if (!n || *n == 0) {
            // A file that ends early is no system error.
            const int error = n ? 0 : LastError();
            MYLOGW(kMyLogTrace, kFunction, L"ReadFile  fail result is 0x%0x", error);
            return false;
        }
        done += *n;
    }
    bytes = std::move(contents);
    return true;
}

// The first call constructs the store, so starting the disk and loading both libraries happen on
// that caller's thread.
CSecureStoreMgr& SecureStore() {
    return *KzQivUtils::CSingleton<CSecureStoreMgr>::Instance();
}
