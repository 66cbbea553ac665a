#include "support/TempMachineRoot.h"

#include <cstdlib>

#include "platform/registry.h"
#include "support/Process.h"

namespace kztest {

TempMachineRoot::TempMachineRoot() : path_(MakeTemporaryFolder("kzroot")) {
    if (const char* old = std::getenv("KZ_ROOT")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    SetEnv("KZ_ROOT", path_.string());
}

TempMachineRoot::~TempMachineRoot() {
    // On Windows the root's registry lives in the system's registry, not in the root's folder.
    platform::RemoveMachineRootRegistry();
    if (hadPrevious_) {
        SetEnv("KZ_ROOT", previous_);
    } else {
        UnsetEnv("KZ_ROOT");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kztest
