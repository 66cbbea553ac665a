// Stand-ins for KzHttpsMgr.dll whose KzGetInterface hands out an object and still fails, built
// once per mode:
//   KZ_HTTPS_FAILING      returns E_UNEXPECTED
//   KZ_HTTPS_FALSE        returns S_FALSE, a success code that is not S_OK
// The object's last Release writes <machine root>/temp/https-fixture-released, which outlives
// the module's unloading.
#include <atomic>

#include "interfaces/KzHttpsMgr.h"
#include "platform/file.h"
#include "platform/machine.h"

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class RecordingObject final : public platform::IUnknown {
  public:
    platform::HRESULT QueryInterface(const platform::GUID&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override {
        const std::uint32_t left = --references_;
        if (left == 0) {
            platform::MakeDirectories(platform::TempDir());
            platform::WriteWholeFile(
                platform::JoinPath(platform::TempDir(), L"https-fixture-released"), "released");
            delete this;
        }
        return left;
    }

  private:
    std::atomic<std::uint32_t> references_{1};
};

}  // namespace

FIXTURE_EXPORT platform::HRESULT KzGetInterface(const platform::GUID*, void** object) {
    *object = new RecordingObject();
#if defined(KZ_HTTPS_FALSE)
    return S_FALSE;
#else
    return static_cast<platform::HRESULT>(0x8000FFFFu);
#endif
}
