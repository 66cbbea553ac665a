// A module that links the common-library loader, for the tests that place it below the folder
// that holds KzCommon.dll.
#include "env/KzCommon.h"
#include "platform/abi.h"

extern "C" KZ_EXPORT void* KzProbeGetFunc(const char* name) {
    return GetFunc(name);
}
