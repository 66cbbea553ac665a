// A module that links the common-library loader, for the tests that place it below the folder
// that holds KzCommon.dll.
#include "env/KzCommon.h"

extern "C" __attribute__((visibility("default"))) void* KzProbeGetFunc(const char* name) {
    return GetFunc(name);
}
