// The SPA controller: binds the plug-in to the SPA SDK, the host's report component and the
// login message of the client's service; applies the SPA policy and sees to the knock keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "env/KzIpc.h"
#include "interfaces/PluginInterfaces.h"
#include "interfaces/SpaSdk.h"
#include "platform/module.h"
#include "plugin/KzIpcRequestHandle.h"

// The SPA policy's five flags, in the order of their policy keys.
struct SpaPolicy {
    bool spa_fwknop_enable = false;
    bool tcp_knock_enable = false;
    bool udp_knock_enable = false;
    bool icmp_knock_enable = false;
    bool knock_log_upload = false;
};

class CKzSPAImp {
  public:
    // The login message of the client's service.
    static constexpr std::uint32_t kLoginMessageId = 109097;
    // The report id under which the SDK's business-log lines go to the host.
    static constexpr std::int32_t kBusinessLogReportId = 7722;
    // The SDK's log mode while the policy asks for knock-log upload, and otherwise.
    static constexpr std::int32_t kLogModeUpload = 2;
    static constexpr std::int32_t kLogModeOff = 0;

    // Reads the logged-in user's ticket, the common configuration's "UserAuth"; empty when no
    // user is logged in.
    using UserAuthReader = std::function<std::string()>;

    CKzSPAImp();
    explicit CKzSPAImp(UserAuthReader readUserAuth);
    // Withdraws the login handler first (waiting for a login being handled), so that no handler
    // runs on members already destroyed.
    ~CKzSPAImp();
    CKzSPAImp(const CKzSPAImp&) = delete;
    CKzSPAImp& operator=(const CKzSPAImp&) = delete;

    // Loads the SDK, keeps report as the process-wide report component, opens the pipe to the
    // service and subscribes to the login message; handles a login at once when a user is
    // logged in already. Takes over one reference to report (which may be null) and releases it
    // before returning. A failed step is not undone.
    bool SPAInit(IKzReport* report);

    // Hands the two log callbacks to the SDK with the current log mode.
    bool SPATakeOverLog();
    // Sets the log mode (kLogModeUpload or kLogModeOff) and hands the callbacks to the SDK
    // with it; the policy path calls this when the mode changes.
    bool SwitchLogMode(std::int32_t mode);

    // Applies one SPA policy document (a JSON object of five "1"/other strings): parses it,
    // hands watcher and knock strategy to the SDK, stores the flags, switches the SDK's log mode
    // when it changes, and tells the tunnel process. Runs on the host's policy thread; a failed
    // step ends it and earlier steps stay.
    bool OnRefreshConfig(const std::string& policyText);
    // Fills policy from the document; on a missing or non-string key the flags already read
    // keep their values.
    bool ParseConfig(const std::string& policyText, SpaPolicy& policy);
    // Starts or stops the SDK's address watcher and sends it the knock strategy.
    bool ControlSpaType(const SpaPolicy& policy);
    // Writes the five flags to the secure store, "1" or "0", stopping at the first failure.
    bool SaveConfigToLocal(const SpaPolicy& policy);

    // Tells the tunnel process that the keys or settings in the secure store changed: waits,
    // then signals its key-changed event, trying again after a wait while the event is not
    // there (the tunnel process may not have created it yet). True once signalled. The wait
    // and the number of attempts are settings (plugin/NotifySettings.h). Called at the end of
    // the policy and login paths, possibly by two threads at once.
    bool UpdateQuillnetKey();

    // Handler of the login message; runs on the IPC channel's delivery thread, and on the
    // host's thread at start-up. Hands the stored key pair to the SDK, or runs a key exchange
    // when the store holds no complete pair. Logins of every controller of the process are
    // handled one at a time, so that two exchanges never mix their keys in the store. Returns 0.
    std::uint32_t OnLoginMsgHandle(std::uint32_t argument);
    // Reads both keys from the secure store; an entry that reads back empty counts as present.
    bool isLocalKeyExist(std::string& privateKey, std::string& serverKey);
    // A fresh pair from the SDK, the server's key for it, both stored and handed to the SDK,
    // then the tunnel process told.
    bool SPAExchangeKey();
    // A fresh key pair from the SDK; the strings belong to the SDK.
    bool GetLocalKey(SpaKeyPair& pair);
    // Sends the device's identity and public key to the management server and takes its public
    // key from the answer.
    bool GetSeverKey(std::string& serverKey, const std::string& publicKey,
                     const std::string& publicKeyMd5);
    // Writes the private key, then the server key. When the server key cannot be written, the
    // private key entry is put back as it was before (removed when there was none), so that the
    // store never pairs a private key with a server key of another exchange.
    bool SaveKeyToLocal(const SpaKeyPair& pair, const std::string& serverKey);
    // Hands the server's public key and the device's private key to the SDK.
    bool UpdateSpaSdkKey(const std::string& serverKey, const std::string& privateKey);

    // Withdraws the login handler from the pipe and releases the pipe (the plug-in's Stop).
    void ReleaseIpc();

    // The SDK's log callbacks; they may run on the SDK's threads at any time.
    static void SystemLog(std::int32_t ignored, const char* text);
    static void BussinessLog(std::int32_t ignored, const char* text);

  private:
    // OnLoginMsgHandle's steps.
    void HandleLogin();
    // SPAInit's steps up to the release of the caller's report reference.
    bool SetUp(IKzReport* report);
    // The loaded SDK; null, with an ERROR line of that function, before a start-up loaded it.
    platform::ModuleHandle LoadedSdk(const char* function) const;
    // Puts the private key entry back as it was before an exchange wrote it.
    void RestorePrivateKey(bool existed, const std::string& previous);

    // Written by every start-up, read by the policy and login paths.
    std::atomic<platform::ModuleHandle> hSpaSdk{nullptr};
    IPC::CKzIpcPipe rtpPipe;
    CKzIpcRequestHandle<CKzSPAImp> loginHandler{&CKzSPAImp::OnLoginMsgHandle};
    // Read and written on the policy path only.
    bool bWatching = false;
    // Log mode last handed to the SDK's logger setters: kLogModeOff or kLogModeUpload.
    std::int32_t nLogMode = kLogModeOff;
    UserAuthReader readUserAuth_;
};
