#include "plugin/KzSPAImp.h"

#include <json/json.h>

#include <array>
#include <mutex>
#include <utility>

#include "companycfg/JsonHolder.h"
#include "env/CommonConfig.h"
#include "env/ConfigCenter.h"
#include "env/DeviceIdentity.h"
#include "env/InstallLocation.h"
#include "env/KzHttps.h"
#include "env/QivSingleton.h"
#include "modlog/VtLog.h"
#include "platform/clock.h"
#include "plugin/CallBoundary.h"
#include "plugin/ExchangePacking.h"
#include "plugin/ExchangeResponse.h"
#include "plugin/NotifySettings.h"
#include "plugin/ReportReference.h"
#include "plugin/SpaKeyEvtNotify.h"
#include "store/SpaEntries.h"
#include "store/VtVhdMgr.h"

namespace {

// Shared by every controller of the process; released when the module is unloaded.
CReportReference g_spaReport;

// Login handling of every controller of the process, one at a time: they share the store.
std::mutex g_loginLock;

// The management server's key-exchange request.
constexpr const char* kExchangeKeyPath = "/api/public/spa/exchangekey";

// The policy keys and their secure-store entries, in the order of SpaPolicy's members.
struct PolicyFlag {
    // Used twice: as the member's name in the policy JSON and as the entry's name in the secure
    // store.
    const char* key;
    bool SpaPolicy::*member;
};
// ParseConfig and SaveConfigToLocal both walk this table, so a row added here makes its key
// required in each policy and also stores it.
constexpr std::array<PolicyFlag, 5> kPolicyFlags = {{
    {kSpaEnableEntry, &SpaPolicy::spa_fwknop_enable},
    {kTcpKnockEntry, &SpaPolicy::tcp_knock_enable},
    {kUdpKnockEntry, &SpaPolicy::udp_knock_enable},
    {kIcmpKnockEntry, &SpaPolicy::icmp_knock_enable},
    {kKnockLogUploadEntry, &SpaPolicy::knock_log_upload},
}};

// Compared as a whole string: "1" turns a flag on, while "0", "true" or "01" leave it off.
constexpr const char* kPolicyOn = "1";

// The key-exchange request's members in the order they are read; the styled writer puts them in
// the order of their names.
struct ExchangeRequest {
    std::string host_name;
    std::string mac;
    std::string ticket;
    std::string pubkey;
    std::string pubkey_md5;
    std::string device_id;
    std::string uid;
};

// With withTicket false the ticket's value is left out, for the log.
std::string WriteExchangeRequest(const ExchangeRequest& request, bool withTicket) {
    Json::Value object(Json::objectValue);
    object["device_id"] = request.device_id;
    object["host_name"] = request.host_name;
    object["mac"] = request.mac;
    object["pubkey"] = request.pubkey;
    object["pubkey_md5"] = request.pubkey_md5;
    object["ticket"] = withTicket ? request.ticket : std::string();
    object["uid"] = request.uid;
    return WriteStyledJson(object);
}

// The logged-in user's ticket. Asking for the configuration centre first keeps it, and with it
// a common-configuration reference, in existence from the first read on.
std::string ReadUserAuth() {
    KzQivUtils::CSingleton<CConfigCenter>::Instance();
    return GetUserAuth();
}

}  // namespace

CKzSPAImp::CKzSPAImp() : CKzSPAImp(ReadUserAuth) {}

CKzSPAImp::CKzSPAImp(UserAuthReader readUserAuth) : readUserAuth_(std::move(readUserAuth)) {}

// Ends the registration while the members that a login message would use still exist.
CKzSPAImp::~CKzSPAImp() {
    ReleaseIpc();
}

bool CKzSPAImp::SPAInit(IKzReport* report) {
    const bool result = RunAtBoundary("CKzSPAImp::SPAInit", false, [&] { return SetUp(report); });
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
    // A repeated call keeps the pipe it has. Register depends on that: while a registration is in
    // force, it answers false for a different pipe and true for the same one.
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
    // The user may have logged in before the handler was registered, so a ticket that is already
    // there is handled like a login message, on the calling thread. Its outcome does not change
    // the result of the setup.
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
    auto setSystemLogger = platform::GetModuleExportAs<PFN_SetSystemLogger>(sdk, "SetSystemLogger");
    auto setProfessionLogger =
        platform::GetModuleExportAs<PFN_SetProfessionLogger>(sdk, "SetProfessionLogger");
    // Both exports are checked before either is called, so an SDK that lacks one of them keeps
    // both of its loggers as they were.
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
    // Stored first because SPATakeOverLog takes no argument and passes nLogMode on to both
    // loggers.
    nLogMode = mode;
    return SPATakeOverLog();
}

bool CKzSPAImp::OnRefreshConfig(const std::string& policyText) {
    constexpr const char* kFunction = "CKzSPAImp::OnRefreshConfig";
    MYLOG(kMyLogTrace, kFunction, "OnRefreshConfig Start,get:%s", policyText.c_str());
    SpaPolicy policy;
    if (!ParseConfig(policyText, policy)) {
        MYLOG(kMyLogError, kFunction, "ParseConfig failed.");
        return false;
    }
    // Comes before the save, so a policy that could not be handed to the SDK does not reach the
    // store.
    if (!ControlSpaType(policy)) {
        MYLOG(kMyLogError, kFunction, "ControlSpaType failed.");
        return false;
    }
    if (!SaveConfigToLocal(policy)) {
        MYLOG(kMyLogError, kFunction, "SaveConfigToLocal failed.");
        return false;
    }
    const std::int32_t mode = policy.knock_log_upload ? kLogModeUpload : kLogModeOff;
    // The loggers are installed again only when the mode changes; a policy that repeats the
    // current mode goes straight on to the notification.
    if (mode != nLogMode && !SwitchLogMode(mode)) {
        MYLOG(kMyLogError, kFunction, "SPATakeOverLog failed.");
        return false;
    }
    if (!UpdateQuillnetKey()) {
        MYLOG(kMyLogError, kFunction, "UpdateQuillnetKey failed.");
        return false;
    }
    MYLOG(kMyLogTrace, kFunction, "OnRefreshConfig succ");
    return true;
}

bool CKzSPAImp::ParseConfig(const std::string& policyText, SpaPolicy& policy) {
    constexpr const char* kFunction = "CKzSPAImp::ParseConfig";
    CJsonHolder holder;
    if (!ParseJsonText(policyText.data(), policyText.size(), holder)) {
        MYLOGW(kMyLogTrace, kFunction, L"[%s] parse json failed.", L"CKzSPAImp::ParseConfig");
        return false;
    }
    for (const PolicyFlag& flag : kPolicyFlags) {
        std::string value;
        // One missing key refuses the whole policy. The flags read up to then are dropped, since
        // they sit in a local of OnRefreshConfig that is used only after success.
        if (!GetJsonString(flag.key, holder, value)) {
            MYLOGW(kMyLogTrace, kFunction, L"request ticket json: Get key = \"%S\" failed.",
                   flag.key);
            return false;
        }
        policy.*flag.member = value == kPolicyOn;
    }
    return true;
}

bool CKzSPAImp::ControlSpaType(const SpaPolicy& policy) {
    constexpr const char* kFunction = "CKzSPAImp::ControlSpaType";
    MYLOG(kMyLogTrace, kFunction, "ControlSpaType Starts");
    platform::ModuleHandle sdk = LoadedSdk(kFunction);
    if (sdk == nullptr)
        return false;
    Json::Value strategy(Json::objectValue);
    if (policy.spa_fwknop_enable) {
        MYLOG(kMyLogTrace, kFunction, "spa start");
        auto watch =
            platform::GetModuleExportAs<PFN_WatchLocalIPAndMacAddr>(sdk, "WatchLocalIPAndMacAddr");
        // bWatching pairs each start with one stop: a second policy that enables SPA does not
        // start the watch again. An SDK without this export is passed over, and the strategy below
        // is still set.
        if (watch != nullptr && !bWatching) {
            watch();
            bWatching = true;
        }
        // The flags travel as the numbers 1 and 0, not as JSON booleans. With TCP and ICMP on and
        // UDP off, the SDK gets issendtcp 1, issendudp 0 and issendicmp 1.
        strategy["issendtcp"] = policy.tcp_knock_enable ? 1 : 0;
        strategy["issendudp"] = policy.udp_knock_enable ? 1 : 0;
        strategy["issendicmp"] = policy.icmp_knock_enable ? 1 : 0;
    } else {
        MYLOG(kMyLogTrace, kFunction, "spa stop");
        auto stop = platform::GetModuleExportAs<PFN_StopWatcher>(sdk, "StopWatcher");
        if (stop != nullptr && bWatching) {
            stop();
            bWatching = false;
        }
        if (nLogMode != kLogModeOff) {
            SwitchLogMode(kLogModeOff);
        }
        // With SPA off the three knock flags of the policy are overridden: a tcp_knock_enable of
        // true is still sent as 0, while SaveConfigToLocal stores it as "1".
        strategy["issendtcp"] = 0;
        strategy["issendudp"] = 0;
        strategy["issendicmp"] = 0;
    }
    auto setStrategy = platform::GetModuleExportAs<PFN_SetKnockStrategy>(sdk, "SetKnockStrategy");
    if (setStrategy == nullptr) {
        MYLOG(kMyLogError, kFunction, "pFnSetKnockStrategy fail");
        return false;
    }
    // The text is a temporary that lives until this call returns, so the pointer is valid for the
    // SDK only during the call.
    setStrategy(WriteStyledJson(strategy).c_str());
    return true;
}

bool CKzSPAImp::SaveConfigToLocal(const SpaPolicy& policy) {
    constexpr const char* kFunction = "CKzSPAImp::SaveConfigToLocal";
    MYLOG(kMyLogTrace, kFunction, "SaveConfigToLocal Start");
    // Entries are written one by one in table order and the first failure ends the loop, so when
    // the third write fails the first two already hold the new values.
    for (const PolicyFlag& flag : kPolicyFlags) {
        if (!SecureStore().WriteData(flag.key, policy.*flag.member ? "1" : "0")) {
            MYLOG(kMyLogError, kFunction, "Write %s fail!", flag.key);
            return false;
        }
    }
    return true;
}

bool CKzSPAImp::UpdateQuillnetKey() {
    constexpr const char* kFunction = "CKzSPAImp::UpdateQuillnetKey";
    MYLOG(kMyLogTrace, kFunction, "SyncKeyToQuillnet Start");
    const std::uint32_t attempts = NotifyAttempts();
    const std::uint32_t waitMs = NotifyWaitMs();
    for (std::uint32_t done = 0; done < attempts; ++done) {
        const std::uint32_t attempt = done + 1;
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

std::uint32_t CKzSPAImp::OnLoginMsgHandle(std::uint32_t) {
    constexpr const char* kFunction = "CKzSPAImp::OnLoginMsgHandle";
    RunAtBoundary(kFunction, [&] { HandleLogin(); });
    return 0;
}

void CKzSPAImp::HandleLogin() {
    constexpr const char* kFunction = "CKzSPAImp::OnLoginMsgHandle";
    std::lock_guard hold(g_loginLock);
    std::string privateKey;
    std::string serverKey;
    if (isLocalKeyExist(privateKey, serverKey)) {
        MYLOG(kMyLogTrace, kFunction, "LocalKeyExist!");
        if (!UpdateSpaSdkKey(serverKey, privateKey)) {
            MYLOG(kMyLogError, kFunction, "SyncKeyToSpaSdk error");
        } else if (!UpdateQuillnetKey()) {
            MYLOG(kMyLogError, kFunction, "SyncKeyToQuillnet error");
        }
    } else if (!SPAExchangeKey()) {
        MYLOG(kMyLogError, kFunction, "SPAExchangeKey fail!");
    }
}

// Both keys are needed. A store with only the private key counts as having none and leads to a new
// exchange; privateKey may then be filled although the answer is false, so callers use the strings
// only after true.
bool CKzSPAImp::isLocalKeyExist(std::string& privateKey, std::string& serverKey) {
    constexpr const char* kFunction = "CKzSPAImp::isLocalKeyExist";
    if (!SecureStore().ReadData(kLocalPrivateKeyEntry, privateKey)) {
        MYLOG(kMyLogError, kFunction, "Read LocalPrivateKey fail!");
        return false;
    }
    if (!SecureStore().ReadData(kServerPublicKeyEntry, serverKey)) {
        MYLOG(kMyLogError, kFunction, "Read SeverPublicKey fail!");
        return false;
    }
    return true;
}

bool CKzSPAImp::SPAExchangeKey() {
    constexpr const char* kFunction = "CKzSPAImp::SPAExchangeKey";
    MYLOG(kMyLogTrace, kFunction, "SPAExchangeKey Start");
    SpaKeyPair generated{};
    if (!GetLocalKey(generated)) {
        MYLOG(kMyLogError, kFunction, "funcPtrGetGenerateKeyPair error");
        return false;
    }
    // The SDK keeps the pair's strings valid until the exchange has used them.
    std::string serverKey;
    // The pair's char pointers become std::string parameters here, which must not be built from
    // null. GetLocalKey has already refused a pair with a null string.
    if (!GetSeverKey(serverKey, generated.publicKey, generated.publicKeyMd5)) {
        MYLOG(kMyLogError, kFunction, "get sever key error");
        return false;
    }
    // Stored before the SDK and the notification get their turn: if one of those fails, the next
    // login finds both keys and repeats just these steps, without asking the server again.
    if (!SaveKeyToLocal(generated, serverKey)) {
        MYLOG(kMyLogError, kFunction, "SaveKeyToLocal error");
        return false;
    }
    if (!UpdateSpaSdkKey(serverKey, generated.privateKey)) {
        MYLOG(kMyLogError, kFunction, "UpdateSpaSdkKey error");
        return false;
    }
    if (!UpdateQuillnetKey()) {
        MYLOG(kMyLogError, kFunction, "SyncKeyToQuillnet error");
        return false;
    }
    MYLOG(kMyLogTrace, kFunction, "SPAExchangeKey Succ");
    return true;
}

bool CKzSPAImp::GetLocalKey(SpaKeyPair& pair) {
    constexpr const char* kFunction = "CKzSPAImp::GetLocalKey";
    MYLOG(kMyLogTrace, kFunction, "GetLocalKey Start");
    platform::ModuleHandle sdk = LoadedSdk(kFunction);
    if (sdk == nullptr)
        return false;
    auto generate = platform::GetModuleExportAs<PFN_GetGenerateKeyPair>(sdk, "GetGenerateKeyPair");
    if (generate == nullptr) {
        MYLOG(kMyLogError, kFunction, "pFnGetGenerateKeyPair is null");
        return false;
    }
    if (platform::GetModuleExportAs<PFN_FreeMemory>(sdk, "FreeMemory") == nullptr) {
        MYLOG(kMyLogError, kFunction, "pFnFreeMemory is null");
        return false;
    }
    SpaKeyPairArea area{};
    const SpaKeyPair* record = generate(&area);
    // A pair that is not there or lacks a string cannot be exchanged.
    if (record == nullptr || record->publicKey == nullptr || record->privateKey == nullptr ||
        record->publicKeyMd5 == nullptr) {
        return false;
    }
    // The record may lie in area, which ends with this method, so it is copied out. The copy holds
    // pointers only; the strings themselves remain the SDK's.
    pair = *record;
    MYLOG(kMyLogDebug, kFunction, "cPub= %s", pair.publicKey);
    return true;
}

// Collects the device's and the user's data, posts the packed request and leaves the plain answer
// to ReadExchangeResponse. serverKey is not touched on any failure.
bool CKzSPAImp::GetSeverKey(std::string& serverKey, const std::string& publicKey,
                            const std::string& publicKeyMd5) {
    constexpr const char* kFunction = "CKzSPAImp::GetSeverKey";
    MYLOG(kMyLogTrace, kFunction, "GetSeverKey Start");
    ExchangeRequest request;
    request.host_name = GetComputerNameUtf8();
    KzQivUtils::CSingleton<CConfigCenter>::Instance();
    request.mac = GetMacAddressList();
    request.ticket = readUserAuth_();
    request.pubkey = publicKey;
    request.pubkey_md5 = publicKeyMd5;
    KzQivUtils::CSingleton<CConfigCenter>::Instance();
    request.device_id = KzGetMidA();
    request.uid = GetUserUid();
    // The request is written twice: this text goes to the log with an empty ticket, the one posted
    // below carries the real one. A new secret member would need the same treatment in
    // WriteExchangeRequest.
    MYLOG(kMyLogDebug, kFunction, "Send msg to sever:%s",
          WriteExchangeRequest(request, false).c_str());

    std::string response;
    if (!PostExchangeRequest(kExchangeKeyPath,
                             PackExchangeRequest(WriteExchangeRequest(request, true)), response)) {
        MYLOG(kMyLogError, kFunction, "request fail!");
        return false;
    }
    if (response.empty()) {
        MYLOG(kMyLogError, kFunction, "response info is empty.");
        return false;
    }
    MYLOG(kMyLogDebug, kFunction, "get resp data:%s", response.c_str());
    return ReadExchangeResponse(response, serverKey);
}

bool CKzSPAImp::SaveKeyToLocal(const SpaKeyPair& pair, const std::string& serverKey) {
    constexpr const char* kFunction = "CKzSPAImp::SaveKeyToLocal";
    MYLOG(kMyLogTrace, kFunction, "SaveKeyToLocal Start");
    std::string previous;
    // Read before it is overwritten, so that it can be put back when the second write fails.
    // Otherwise the new private key would stand beside the old server key, and isLocalKeyExist
    // would accept the two as a pair.
    const bool existed = SecureStore().ReadData(kLocalPrivateKeyEntry, previous);
    if (!SecureStore().WriteData(kLocalPrivateKeyEntry, pair.privateKey)) {
        MYLOG(kMyLogError, kFunction, "Write LocalPrivateKey fail!");
        return false;
    }
    if (!SecureStore().WriteData(kServerPublicKeyEntry, serverKey)) {
        MYLOG(kMyLogError, kFunction, "Write SeverPublicKey fail!");
        RestorePrivateKey(existed, previous);
        return false;
    }
    return true;
}

// Undoes the first write of SaveKeyToLocal. A previous key is written back; when there was none,
// the new one is removed, so the next login does not take an unfinished exchange for a finished
// one.
void CKzSPAImp::RestorePrivateKey(bool existed, const std::string& previous) {
    constexpr const char* kFunction = "CKzSPAImp::RestorePrivateKey";
    // An empty value cannot be written back; like no key, it is no usable key.
    const bool restored = existed && !previous.empty()
                              ? SecureStore().WriteData(kLocalPrivateKeyEntry, previous)
                              : SecureStore().RemoveData(kLocalPrivateKeyEntry);
    if (restored) {
        MYLOG(kMyLogTrace, kFunction, "LocalPrivateKey put back as before the exchange");
    } else {
        MYLOG(kMyLogError, kFunction, "Restore LocalPrivateKey fail!");
    }
}

bool CKzSPAImp::UpdateSpaSdkKey(const std::string& serverKey, const std::string& privateKey) {
    constexpr const char* kFunction = "CKzSPAImp::UpdateSpaSdkKey";
    MYLOG(kMyLogTrace, kFunction, "UpdateSpaSdkKey Start");
    platform::ModuleHandle sdk = LoadedSdk(kFunction);
    if (sdk == nullptr)
        return false;
    auto setKeyPair = platform::GetModuleExportAs<PFN_SetClientKeyPair>(sdk, "SetClientKeyPair");
    if (setKeyPair == nullptr) {
        MYLOG(kMyLogError, kFunction, "pFnSetKeyPair is NULL.");
        return false;
    }
    // The server's key goes first, the private key second; both are plain strings, so the compiler
    // would not notice a swap. True means that the export was found and called, not that the SDK
    // accepted the keys.
    setKeyPair(serverKey.c_str(), privateKey.c_str());
    return true;
}

// The caller passes its own name so that the log line points to the method that needed the SDK.
platform::ModuleHandle CKzSPAImp::LoadedSdk(const char* function) const {
    platform::ModuleHandle sdk = hSpaSdk.load();
    if (sdk == nullptr)
        MYLOG(kMyLogError, function, "SPA SDK is NULL.");
    return sdk;
}

void CKzSPAImp::ReleaseIpc() {
    // Unregistering comes first, so that this object's reference to the pipe is given up only
    // after the pipe was told to drop the handler.
    loginHandler.Unregister();
    rtpPipe.Release();
}

void CKzSPAImp::SystemLog(std::int32_t, const char* text) {
    // The SDK's text is an argument of %s and not the format itself, so percent signs in it are
    // printed as they are. A null text is logged as an empty one.
    MYLOG(kMyLogTrace, "SystemLog", "[SPA SDK SystemLog] %s", text != nullptr ? text : "");
}

void CKzSPAImp::BussinessLog(std::int32_t, const char* text) {
    RunAtBoundary("BussinessLog", [&] {
        const char* line = text != nullptr ? text : "";
        MYLOG(kMyLogTrace, "BussinessLog", "[SPA SDK BussinessLog] %s", line);
        g_spaReport.Report(kBusinessLogReportId, line);
    });
}
