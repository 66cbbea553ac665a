// Broken stand-ins for VtBasepstore.dll: one without the export, one whose export fails.
#include <cstdint>

#include "platform/abi.h"

#if defined(KZ_STORE_NO_EXPORT)
extern "C" KZ_EXPORT std::int32_t QivPstoreInstance(void** instance) {
    *instance = nullptr;
    return 0;
}
#elif defined(KZ_STORE_FAILING)
extern "C" KZ_EXPORT std::int32_t QivPstoreInst(void** instance) {
    *instance = nullptr;
    return -1;
}
#endif
