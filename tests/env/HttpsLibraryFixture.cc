// Stand-ins for KzHttpsMgr.dll whose KzGetInterface hands out an object and still fails, built
// once per mode:
//   KZ_HTTPS_FAILING      returns E_UNEXPECTED
//   KZ_HTTPS_FALSE        returns S_FALSE, a success code that is not S_OK
// The object's last Release writes <machine root>/temp/https-fixture-released, which outlives
// the module's unloading.
#include <type_traits>

#include "interfaces/KzHttpsMgr.h"
#include "platform/abi.h"
#include "platform/com_ref.h"
#include "platform/file.h"
#include "platform/machine.h"

#define FIXTURE_EXPORT extern "C" KZ_EXPORT

namespace {

class RecordingObject final : public platform::RefCounted<RecordingObject, platform::IUnknown> {
  public:
    RecordingObject() : RefCounted(1) {}

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }

  private:
    friend RefCounted;
    ~RecordingObject() {
        platform::MakeDirectories(platform::TempDir());
        platform::WriteWholeFile(platform::JoinPath(platform::TempDir(), L"https-fixture-released"),
                                 "released");
    }
};

}  // namespace

FIXTURE_EXPORT platform::HRESULT KZ_STDCALL KzGetInterface(const platform::GUID*, void** object) {
    *object = new RecordingObject();
#if defined(KZ_HTTPS_FALSE)
    return S_FALSE;
#else
    return static_cast<platform::HRESULT>(0x8000FFFFu);
#endif
}

static_assert(std::is_same_v<decltype(&KzGetInterface), PFN_KzHttpsGetInterface>);
