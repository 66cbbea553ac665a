// A minimal loadable module for the module-loading tests.
#include "platform/abi.h"

extern "C" KZ_EXPORT int KzProbeValue() {
    return 42;
}

extern "C" KZ_EXPORT const void* KzProbeAddress() {
    return reinterpret_cast<const void*>(&KzProbeValue);
}
