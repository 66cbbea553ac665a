// The disk object of VtVHD.dll. Its drive is the machine root's drives/<letter>/ folder, made
// private to its owner: created owner-only when missing, narrowed when it exists as a folder
// of this user, refused when a link or anything of another owner is there.
#include <cstdint>
#include <string>
#include <type_traits>

#include "PeerJournal.h"
#include "VhdSettings.h"
#include "interfaces/VirtualDisk.h"
#include "platform/abi.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace vtvhd {
namespace {

void Journal(const std::string& line) {
    kzpeer::AppendJournalLine(kJournalFileName, line);
}

std::string Failure(const char* what, const std::wstring& path) {
    return std::string(what) + " " + platform::WideToUtf8(path) + " (error " +
           std::to_string(platform::GetLastError()) + ")";
}

// Empty when the drive's root is ready, else why not.
std::string PrepareDriveRoot(const std::wstring& root) {
    const std::wstring drives = platform::DirName(root.substr(0, root.size() - 1));
    if (!platform::MakeDirectories(drives))
        return Failure("cannot create", drives);
    if (!platform::EnsurePrivateDirectory(root))
        return Failure("refused or cannot make private:", root);
    return {};
}

class VirtualDiskPeer final : public IVirtualDisk {
  public:
    std::int32_t StartVhd(std::uint8_t* drive) override {
        std::string problem;
        if (ConfiguredFailure(&problem) == FailurePoint::kStart) {
            Journal("StartVhd failed: " + std::string(kFailVariable) + "=start");
            return 0;
        }
        if (!problem.empty())
            Journal("setting refused: " + problem);
        if (drive == nullptr) {
            Journal("StartVhd failed: no drive buffer");
            return 0;
        }
        std::optional<char> letter = DriveLetter(&problem);
        if (!letter) {
            Journal("StartVhd failed: " + problem);
            return 0;
        }
        const std::wstring root = platform::DriveRoot(static_cast<wchar_t>(*letter));
        problem = PrepareDriveRoot(root);
        if (!problem.empty()) {
            Journal("StartVhd failed: " + problem);
            return 0;
        }
        *drive = static_cast<std::uint8_t>(*letter);
        Journal(std::string("StartVhd drive=") + *letter + " root=" + platform::WideToUtf8(root));
        return 1;
    }
};

}  // namespace
}  // namespace vtvhd

extern "C" KZ_EXPORT IVirtualDisk* GetInstance() {
    static vtvhd::VirtualDiskPeer disk;
    std::string problem;
    if (vtvhd::ConfiguredFailure(&problem) == vtvhd::FailurePoint::kInstance) {
        vtvhd::Journal("GetInstance refused: " + std::string(vtvhd::kFailVariable) + "=instance");
        return nullptr;
    }
    vtvhd::Journal("GetInstance");
    return &disk;
}

static_assert(std::is_same_v<decltype(&GetInstance), PFN_VirtualDiskGetInstance>);
