// The SPA controller: binds the plug-in to the SPA SDK, the host's report component and the
// login message of the client's service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "env/KzIpc.h"
#include "interfaces/PluginInterfaces.h"
#include "platform/module.h"
#include "plugin/KzIpcRequestHandle.h"

class CKzSPAImp {
  public:
    // The login message of the client's service.
    static constexpr std::uint32_t kLoginMessageId = 109097;
    // The report id under which the SDK's business-log lines go to the host.
    static constexpr std::int32_t kBusinessLogReportId = 7722;

    // Reads the logged-in user's ticket, the common configuration's "UserAuth"; empty when no
    // user is logged in.
    using UserAuthReader = std::function<std::string()>;

    CKzSPAImp();
    explicit CKzSPAImp(UserAuthReader readUserAuth);
    CKzSPAImp(const CKzSPAImp&) = delete;
    CKzSPAImp& operator=(const CKzSPAImp&) = delete;

    // Loads the SDK, keeps report as the process-wide report component, opens the pipe to the
    // service and subscribes to the login message. Takes over one reference to report (which
    // may be null) and releases it before returning. A failed step is not undone.
    bool SPAInit(IKzReport* report);

    // Hands the two log callbacks to the SDK with the current log mode.
    bool SPATakeOverLog();
    // Sets the log mode (2 while the policy asks for knock-log upload, 0 otherwise) and hands
    // the callbacks to the SDK with it; the policy path calls this when the mode changes.
    bool SwitchLogMode(std::int32_t mode);

    // Tells the tunnel process that the keys or settings in the secure store changed: waits,
    // then signals its key-changed event, trying again after a wait while the event is not
    // there (the tunnel process may not have created it yet). True once signalled. The wait
    // and the number of attempts are settings (plugin/NotifySettings.h). Called at the end of
    // the policy and login paths, possibly by two threads at once.
    bool UpdateQuillnetKey();

    // Handler of the login message; runs on the IPC channel's delivery thread.
    std::uint32_t OnLoginMsgHandle(std::uint32_t argument);

    // Withdraws the login handler from the pipe and releases the pipe (the plug-in's Stop).
    void ReleaseIpc();

    // The SDK's log callbacks; they may run on the SDK's threads at any time.
    static void SystemLog(std::int32_t ignored, const char* text);
    static void BussinessLog(std::int32_t ignored, const char* text);

  private:
    // SPAInit's steps up to the release of the caller's report reference.
    bool SetUp(IKzReport* report);

    // Written by every start-up, read by the policy and login paths.
    std::atomic<platform::ModuleHandle> hSpaSdk{nullptr};
    IPC::CKzIpcPipe rtpPipe;
    CKzIpcRequestHandle<CKzSPAImp> loginHandler{&CKzSPAImp::OnLoginMsgHandle};
    // Log mode last handed to the SDK's logger setters: 0 or 2.
    std::int32_t nLogMode = 0;
    UserAuthReader readUserAuth_;
};
