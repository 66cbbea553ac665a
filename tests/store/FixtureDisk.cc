// A virtual disk for the store's tests, built as "VtVHD.dll": StartVhd succeeds and reports
// the drive byte '.', which names no drive.
#include <type_traits>

#include "interfaces/VirtualDisk.h"
#include "platform/abi.h"

namespace {

class FixtureDisk final : public IVirtualDisk {
  public:
    std::int32_t StartVhd(std::uint8_t* drive) override {
        *drive = '.';
        return 1;
    }
};

}  // namespace

extern "C" KZ_EXPORT IVirtualDisk* GetInstance() {
    static FixtureDisk disk;
    return &disk;
}

static_assert(std::is_same_v<decltype(&GetInstance), PFN_VirtualDiskGetInstance>);
