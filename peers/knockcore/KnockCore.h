// The SPA SDK's state, one per process: the two log outputs, the knock strategy, the client's
// key pair, the last generated pair and the address watcher. The exports forward here, and every
// call leaves a line in the journal.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "AddressWatcher.h"
#include "KeyMaterial.h"
#include "KnockStrategy.h"
#include "Knocker.h"
#include "LogChannel.h"
#include "interfaces/SpaSdk.h"

namespace knockcore {

class KnockCore {
  public:
    static KnockCore& Instance();

    void SetSystemLogger(SpaLogCallback callback, std::int32_t mode);
    void SetProfessionLogger(SpaLogCallback callback, std::int32_t mode);
    // Fills the area's record with a fresh pair and returns it; the strings stay valid until the
    // next pair is generated or FreeMemory releases them. Null without an area or on failure.
    SpaKeyPair* GenerateKeyPair(SpaKeyPairArea* area);
    // Releases the current pair when given its record or one of its strings; ignores anything
    // else, so that a wrong pointer never frees memory the SDK does not own.
    void FreeMemory(void* memory);
    // 0 when both keys are non-empty text, -1 otherwise.
    int SetClientKeyPair(const char* server_public_key, const char* client_private_key);
    // 0 started, 1 already running.
    int WatchLocalAddresses();
    // 0 stopped, 1 not running, -1 when called from the watcher's own thread.
    int StopWatcher();
    // 0 when taken, -1 when the text is refused (the previous strategy stays).
    int SetKnockStrategy(const char* strategy_json);

  private:
    KnockCore() = default;
    // One look at the local addresses and one knock round, on the watcher's thread.
    void Check();
    void ReleaseGeneratedPair();

    LogChannel systemLog_;
    LogChannel businessLog_;
    std::mutex mutex_;
    std::optional<KnockStrategy> strategy_;
    std::string serverPublicKey_;
    std::string clientPrivateKey_;
    // What knocks are made of; empty while the pair is not a pair of X25519 keys.
    std::optional<KnockCredentials> credentials_;
    KeyPairText generated_;
    const SpaKeyPair* handedOut_ = nullptr;
    // Used by the watcher's thread only.
    Knocker knocker_{systemLog_, businessLog_};
    // Last, so that it is destroyed first: its thread ends before the state it reads goes.
    AddressWatcher watcher_{[this] { Check(); }};
};

}  // namespace knockcore
