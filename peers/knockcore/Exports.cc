// The exports of "knockcore.dll" (C linkage). Which of them a build exports is decided by its
// version script, so that the variants that lack one come from this same source.
#include "KnockCore.h"
#include "interfaces/SpaSdk.h"

#define KNOCKCORE_EXPORT extern "C" __attribute__((visibility("default")))

using knockcore::KnockCore;

KNOCKCORE_EXPORT void SetSystemLogger(SpaLogCallback callback, std::int32_t mode) {
    KnockCore::Instance().SetSystemLogger(callback, mode);
}

KNOCKCORE_EXPORT void SetProfessionLogger(SpaLogCallback callback, std::int32_t mode) {
    KnockCore::Instance().SetProfessionLogger(callback, mode);
}

KNOCKCORE_EXPORT SpaKeyPair* GetGenerateKeyPair(SpaKeyPairArea* area) {
    return KnockCore::Instance().GenerateKeyPair(area);
}

KNOCKCORE_EXPORT void FreeMemory(void* memory) {
    KnockCore::Instance().FreeMemory(memory);
}

KNOCKCORE_EXPORT int SetClientKeyPair(const char* server_public_key,
                                      const char* client_private_key) {
    return KnockCore::Instance().SetClientKeyPair(server_public_key, client_private_key);
}

KNOCKCORE_EXPORT int WatchLocalIPAndMacAddr() {
    return KnockCore::Instance().WatchLocalAddresses();
}

KNOCKCORE_EXPORT int StopWatcher() {
    return KnockCore::Instance().StopWatcher();
}

KNOCKCORE_EXPORT int SetKnockStrategy(const char* strategy_json) {
    return KnockCore::Instance().SetKnockStrategy(strategy_json);
}
