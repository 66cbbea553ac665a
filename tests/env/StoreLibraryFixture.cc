// Broken stand-ins for VtBasepstore.dll: one without the export, one whose export fails.
#include <cstdint>

#define KZ_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(KZ_STORE_NO_EXPORT)
KZ_EXPORT std::int32_t QivPstoreInstance(void** instance) {
    *instance = nullptr;
    return 0;
}
#elif defined(KZ_STORE_FAILING)
KZ_EXPORT std::int32_t QivPstoreInst(void** instance) {
    *instance = nullptr;
    return -1;
}
#endif
