// The exports of the SPA SDK "knockcore.dll" (C calling convention, narrow NUL-terminated text).
#pragma once

#include <cstdint>

extern "C" {

// The first argument is a value the plug-in ignores.
using SpaLogCallback = void (*)(std::int32_t, const char* text);

struct SpaKeyPair {
    const char* publicKey;
    const char* privateKey;
    const char* publicKeyMd5;
};

// The result area handed to GetGenerateKeyPair: room for the record and one more word
// (16 bytes on a 32-bit build).
struct SpaKeyPairArea {
    SpaKeyPair pair;
    void* reserved;
};

using PFN_SetSystemLogger = void (*)(SpaLogCallback callback, std::int32_t mode);
using PFN_SetProfessionLogger = void (*)(SpaLogCallback callback, std::int32_t mode);
using PFN_GetGenerateKeyPair = SpaKeyPair* (*)(SpaKeyPairArea* area);
using PFN_FreeMemory = void (*)(void* memory);
using PFN_SetClientKeyPair = int (*)(const char* serverPublicKey, const char* clientPrivateKey);
using PFN_WatchLocalIPAndMacAddr = int (*)();
using PFN_StopWatcher = int (*)();
using PFN_SetKnockStrategy = int (*)(const char* strategyJson);
}
