// A virtual disk for the store's tests, built as "VtVHD.dll": StartVhd succeeds and reports
// the drive byte '.', which names no drive.
#include "interfaces/VirtualDisk.h"

namespace {

class FixtureDisk final : public IVirtualDisk {
  public:
    std::int32_t StartVhd(std::uint8_t* drive) override {
        *drive = '.';
        return 1;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IVirtualDisk* GetInstance() {
    static FixtureDisk disk;
    return &disk;
}
