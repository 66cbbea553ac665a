#include "plugin/KzSPAImp.h"

#include <utility>

#include "env/CommonConfig.h"
#include "env/ConfigCenter.h"
#include "env/InstallLocation.h"
#include "env/QivSingleton.h"
#include "interfaces/SpaSdk.h"
#include "modlog/VtLog.h"
#include "platform/clock.h"
#include "plugin/NotifySettings.h"
#include "plugin/ReportReference.h"
#include "plugin/SpaKeyEvtNotify.h"

namespace {

// Shared by every controller of the process; released when the module is unloaded.
CReportReference g_spaReport;

// The logged-in user's ticket. Asking for the configuration centre first keeps it, and with it
// a common-configuration reference, in existence from the first read on.
std::string ReadUserAuth() {
    KzQivUtils::CSingleton<CConfigCenter>::Instance();
    return GetUserAuth();
}

}  // namespace

CKzSPAImp::CKzSPAImp() : CKzSPAImp(ReadUserAuth) {}

CKzSPAImp::CKzSPAImp(UserAuthReader readUserAuth) : readUserAuth_(std::move(readUserAuth)) {}

bool CKzSPAImp::SPAInit(IKzReport* report) {
    bool result = SetUp(report);
    if (report != nullptr) {
        report->Release();
    }
    return result;
}

bool CKzSPAImp::SetUp(IKzReport* report) {
    constexpr const char* kFunction = "CKzSPAImp::SPAInit";
    MYLOG(kMyLogTrace, kFunction, "SPAInit");
    platform::ModuleHandle sdk = platform::LoadModule(GetModulePath(kSpaSdkModule));
    if (sdk == nullptr) {
        MYLOG(kMyLogError, kFunction, "load dll failed.");
        return false;
    }
    hSpaSdk.store(sdk);
    if (report == nullptr) {
        MYLOG(kMyLogError, kFunction, "pSpaReport is empty.");
        return false;
    }
    g_spaReport.Replace(report);
    if (rtpPipe.IsEmpty()) {
        IKzIpcPipe* pipe = nullptr;
        if (!CreateRtpPipe(&pipe)) {
            MYLOG(kMyLogError, kFunction, "create rtp pipe fail");
            return false;
        }
        rtpPipe.Attach(pipe);
    }
    if (!loginHandler.Register(this, rtpPipe.Get(), kLoginMessageId)) {
        MYLOG(kMyLogError, kFunction, "Register ipc fail");
        return false;
    }
    if (!readUserAuth_().empty()) {
        OnLoginMsgHandle(0);
    }
    return true;
}

bool CKzSPAImp::SPATakeOverLog() {
    constexpr const char* kFunction = "CKzSPAImp::SPATakeOverLog";
    MYLOG(kMyLogTrace, kFunction, "SPATakeOverLog");
    platform::ModuleHandle sdk = hSpaSdk.load();
    if (sdk == nullptr) {
        MYLOG(kMyLogError, kFunction, "load dll failed.");
        return false;
    }
    auto setSystemLogger =
        reinterpret_cast<PFN_SetSystemLogger>(platform::GetModuleExport(sdk, "SetSystemLogger"));
    auto setProfessionLogger = reinterpret_cast<PFN_SetProfessionLogger>(
        platform::GetModuleExport(sdk, "SetProfessionLogger"));
    if (setSystemLogger == nullptr) {
        MYLOG(kMyLogError, kFunction, "get pFnSetSystemLogger fail");
        return false;
    }
    if (setProfessionLogger == nullptr) {
        MYLOG(kMyLogError, kFunction, "get pFnSetProfessionLogger fail");
        return false;
    }
    setSystemLogger(&CKzSPAImp::SystemLog, nLogMode);
    setProfessionLogger(&CKzSPAImp::BussinessLog, nLogMode);
    return true;
}

bool CKzSPAImp::SwitchLogMode(std::int32_t mode) {
    nLogMode = mode;
    return SPATakeOverLog();
}

bool CKzSPAImp::UpdateQuillnetKey() {
    constexpr const char* kFunction = "CKzSPAImp::UpdateQuillnetKey";
    MYLOG(kMyLogTrace, kFunction, "SyncKeyToQuillnet Start");
    const std::uint32_t attempts = NotifyAttempts();
    const std::uint32_t waitMs = NotifyWaitMs();
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        platform::SleepMs(waitMs);
        if (KzQivUtils::CSingleton<CSpaKeyEvtNotify>::Instance()->NotifyPolRlvSetEvt()) {
            return true;
        }
        MYLOG(kMyLogError, kFunction, "SyncKeyToQuillnet attempt %u of %u failed", attempt,
              attempts);
    }
    MYLOG(kMyLogError, kFunction, "UpdateQuillnetKey try three times");
    return false;
}

// Seam (key handling at login): pushing the stored keys to the SDK, or running a key exchange,
// replaces this body. Until then a login message is only recorded.
std::uint32_t CKzSPAImp::OnLoginMsgHandle(std::uint32_t argument) {
    MYLOG(kMyLogTrace, "CKzSPAImp::OnLoginMsgHandle", "login message %u: key handling not built",
          argument);
    return 0;
}

void CKzSPAImp::ReleaseIpc() {
    loginHandler.Unregister();
    rtpPipe.Release();
}

void CKzSPAImp::SystemLog(std::int32_t, const char* text) {
    MYLOG(kMyLogTrace, "SystemLog", "[SPA SDK SystemLog] %s", text != nullptr ? text : "");
}

void CKzSPAImp::BussinessLog(std::int32_t, const char* text) {
    const char* line = text != nullptr ? text : "";
    MYLOG(kMyLogTrace, "BussinessLog", "[SPA SDK BussinessLog] %s", line);
    g_spaReport.Report(kBusinessLogReportId, line);
}
