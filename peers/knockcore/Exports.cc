// The exports of "knockcore.dll" (C linkage). Which of them a build exports is decided by its
// version script, so that the variants that lack one come from this same source.
#include <type_traits>

#include "KnockCore.h"
#include "interfaces/SpaSdk.h"
#include "platform/abi.h"

using knockcore::KnockCore;

// This and the other exports forward to the same KnockCore instance, so all callers in the process
// work on shared state. C linkage keeps the names undecorated for lookup by name.
extern "C" KZ_EXPORT void SetSystemLogger(SpaLogCallback callback, std::int32_t mode) {
    KnockCore::Instance().SetSystemLogger(callback, mode);
}

extern "C" KZ_EXPORT void SetProfessionLogger(SpaLogCallback callback, std::int32_t mode) {
    KnockCore::Instance().SetProfessionLogger(callback, mode);
}

// The area pointer is passed on unchecked, and the caller receives a raw pointer.
extern "C" KZ_EXPORT SpaKeyPair* GetGenerateKeyPair(SpaKeyPairArea* area) {
    return KnockCore::Instance().GenerateKeyPair(area);
}

// Memory has to be freed by the module that allocated it, since a caller's own free may belong to
// another C runtime.
extern "C" KZ_EXPORT void FreeMemory(void* memory) {
    KnockCore::Instance().FreeMemory(memory);
}

// Both keys have the same type, so swapped arguments would compile: the server's public key comes
// first, the client's private key second.
extern "C" KZ_EXPORT int SetClientKeyPair(const char* server_public_key,
                                          const char* client_private_key) {
    return KnockCore::Instance().SetClientKeyPair(server_public_key, client_private_key);
}

extern "C" KZ_EXPORT int WatchLocalIPAndMacAddr() {
    return KnockCore::Instance().WatchLocalAddresses();
}

// The int result is handed back unchanged.
extern "C" KZ_EXPORT int StopWatcher() {
    return KnockCore::Instance().StopWatcher();
}

extern "C" KZ_EXPORT int SetKnockStrategy(const char* strategy_json) {
    return KnockCore::Instance().SetKnockStrategy(strategy_json);
}

// These checks tie each signature to its declared function type; a new export needs its own line.
static_assert(std::is_same_v<decltype(&SetSystemLogger), PFN_SetSystemLogger>);
static_assert(std::is_same_v<decltype(&SetProfessionLogger), PFN_SetProfessionLogger>);
static_assert(std::is_same_v<decltype(&GetGenerateKeyPair), PFN_GetGenerateKeyPair>);
static_assert(std::is_same_v<decltype(&FreeMemory), PFN_FreeMemory>);
static_assert(std::is_same_v<decltype(&SetClientKeyPair), PFN_SetClientKeyPair>);
static_assert(std::is_same_v<decltype(&WatchLocalIPAndMacAddr), PFN_WatchLocalIPAndMacAddr>);
static_assert(std::is_same_v<decltype(&StopWatcher), PFN_StopWatcher>);
static_assert(std::is_same_v<decltype(&SetKnockStrategy), PFN_SetKnockStrategy>);
