/*
 * Ties two resources to the object's lifetime: the common-configuration reference and the store
 * library. Failure to get either does not stop construction, so the destructor checks for each
 * before undoing it, the library first.
 */
#include "env/ConfigCenter.h"

#include <string>

#include "env/CommonConfig.h"
#include "env/InstallLocation.h"
#include "platform/file.h"

CConfigCenter::CConfigCenter() {
    holdsReference_ = platform::Succeeded(AcquireCommonConfigChecked());
    LoadStore();
}

CConfigCenter::~CConfigCenter() {
    if (storeModule_ != nullptr)
        platform::UnloadModule(storeModule_);
    if (holdsReference_)
        ReleaseCommonConfig();
}

bool CConfigCenter::LoadStore() {
    const std::wstring path = GetModulePath(kBasePstoreModule);
    platform::CriticalSectionLock lock(storeLock_);
    if (!platform::FileExists(path))
        return false;
    storeModule_ = platform::LoadModule(path);
    auto inst = platform::GetModuleExportAs<PFN_QivPstoreInst>(storeModule_, kQivPstoreInstExport);
    if (inst == nullptr) {
        platform::UnloadModule(storeModule_);
        storeModule_ = nullptr;
        return false;
    }
    // When inst fails the library stays loaded and storeModule_ stays set, which leaves the
    // unloading to the destructor.
    return inst(&storeInstance_) == 0 && storeInstance_ != nullptr;
}
