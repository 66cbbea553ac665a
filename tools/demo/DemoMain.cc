// kzdemo [options] [ROOT]: runs the plug-in end to end on this machine and checks what it did.
//
// It lays out a machine root of its own (ROOT, else $KZ_ROOT, else ./kzdemo-root), installs the
// client's libraries into the install folder that the registry names, starts the log monitor
// kzlogmon, the management server on loopback (HTTPS, certificates made for the run), the gateway
// beside it, the tunnel process and the client service's endpoint, loads KzSPA.dll through the
// plug-in host and starts it, delivers policy 151, logs a user in and lets the service send its
// login message twice (a key exchange, then the stored pair), watches the SDK's knocks reach the
// gateway, switches SPA off with a second policy, and stops everything. Each step is checked
// against what it must produce in the peers' journals and answers; a closing table shows what was
// expected and what was seen, and the exit code is 0 only when every step was seen.
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ClientService.h"
#include "CommandLine.h"
#include "DemoGateway.h"
#include "DemoLogs.h"
#include "DemoPrograms.h"
#include "DemoRoot.h"
#include "DemoSteps.h"
#include "KeyMaterial.h"
#include "KnockSettings.h"
#include "ServiceEndpoint.h"
#include "host/PluginHost.h"
#include "interfaces/SpaSdk.h"
#include "modlog/VtLog.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "store/SpaEntries.h"
#include "store/VtVhdMgr.h"

namespace fs = std::filesystem;

// The store logs to this program's module log, made on first use so that it lands in the
// demo's machine root.
MyLog& ModuleLog() {
    static MyLog log;
    return log;
}

namespace {

constexpr const char* kProgram = "kzdemo";
constexpr std::uint32_t kReplyTimeoutMs = 30000;
// How long a step's evidence may take to show; only a hang runs into it.
constexpr auto kEvidenceTimeout = std::chrono::seconds(30);
// The plug-in waits this long before it signals the tunnel process, unless KZ_NOTIFY_WAIT_MS
// says otherwise (the product waits 5 seconds).
constexpr const char* kDemoNotifyWaitMs = "200";
// The SDK looks at the addresses and knocks every this many ms, unless
// KZ_KNOCKCORE_WATCH_INTERVAL_MS says otherwise (the product does so every 5 seconds).
constexpr const char* kDemoWatchIntervalMs = "300";
using knockcore::kWatchIntervalVariable;
constexpr const char* kTicket = "demo-ticket-7c41e9";
constexpr const char* kUid = "demo-user";
// kzlogmon collects the shared log from TRACE on (the company configuration's lines) into files
// of 1 MiB.
const std::vector<std::wstring> kLogMonArguments = {L"--log-level", L"5", L"--file-size", L"1024"};
constexpr std::int32_t kSpaPolicy = 151;
// Knocking on over TCP and UDP, the SDK's log lines collected.
constexpr const char* kPolicyDocument =
    R"({"Configs":[{"Name":"spa","Value":"","ValueType":"","Modify":1,"Details":)"
    R"({"spa_fwknop_enable":"1","tcp_knock_enable":"1","udp_knock_enable":"1",)"
    R"("icmp_knock_enable":"0","knock_log_upload":"1"}}]})";
// The same with SPA switched off: the SDK stops watching and knocking.
constexpr const char* kSpaOffDocument =
    R"({"Configs":[{"Name":"spa","Value":"","ValueType":"","Modify":1,"Details":)"
    R"({"spa_fwknop_enable":"0","tcp_knock_enable":"1","udp_knock_enable":"1",)"
    R"("icmp_knock_enable":"0","knock_log_upload":"1"}}]})";
constexpr const char* kWatcherStopped = "StopWatcher stopped";
// What the policy makes the plug-in store and hand to the SDK.
constexpr const char* kStoredFlags =
    R"(spa_fwknop_enable="1" tcp_knock_enable="1" udp_knock_enable="1" icmp_knock_enable="0" )"
    R"(knock_log_upload="1")";
constexpr const char* kFirstFlag = "spa_fwknop_enable=";
constexpr const char* kStrategy = "SetKnockStrategy issendicmp=0 issendtcp=1 issendudp=1";
constexpr const char* kStoredPair = "local_private_key sha256=";
constexpr const char* kStoredServerKey = "sever_public_key sha256=";
constexpr const char* kPairToSdk = "SetClientKeyPair ";
constexpr const char* kExchangeAccepted = "exchangekey ret=0";
constexpr const char* kExchangeSeen = "exchangekey ";
constexpr const char* kTunnelSignal = "signal ";
const std::string kListening = "listening on ";

const kzcli::Program kCommandLine{
    kProgram,
    "[options] [ROOT]",
    "Runs the plug-in end to end in the machine root ROOT (else $KZ_ROOT, else ./kzdemo-root)\n"
    "with the real peers: the log monitor, the management server, the gateway, the tunnel\n"
    "process, the client service and the plug-in host; checks every step and prints a table\n"
    "of what was expected and what was seen. The root must be missing, empty, or one that\n"
    "kzdemo made (it holds the marker file .kzdemo-root): kzdemo empties such a root and\n"
    "refuses any other folder. The logs and journals stay in the root.\n"
    "Exit code: 0 when every step was seen, 1 when one was not or the run could not start,\n"
    "2 on a usage error.\n",
    {{"verbose", 'v', "", "print the module logs, the peers' journals and the shared log"}},
    0,
    1,
};

std::wstring Wide(const fs::path& path) {
    return platform::Utf8ToWide(path.string());
}

std::string Hex(platform::HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

fs::path ChooseRoot(const kzcli::ParsedLine& line) {
    if (!line.Operands().empty())
        return fs::absolute(line.Operands().front());
    if (const char* env = std::getenv(platform::kMachineRootVariable); env && *env)
        return fs::absolute(env);
    return fs::current_path() / "kzdemo-root";
}

std::optional<fs::path> Install(const fs::path& root) {
    fs::path installDir = root / "drives/C/Program Files/Vantrel/PellionMgr";
    const std::pair<const char*, const char*> modules[] = {
        {KZ_KNOCKCORE_DIR "/knockcore.dll", "knockcore.dll"},
        {KZ_KZIPC_DIR "/KzIpc.dll", "KzIpc.dll"},
        {KZ_COMMON_LIBRARY_PEER, "KzCommon.dll"},
        {KZ_HTTPSMGR_DIR "/KzHttpsMgr.dll", "KzHttpsMgr.dll"},
        {KZ_QIVUTILS_PEER, "plugins/VtQivutils.dll"},
        {KZ_VTVHD_PEER, "plugins/DataProtection/VtVHD.dll"},
        {KZ_SPA_MODULE, "plugins/KzSPA.dll"},
    };
    std::error_code error;
    for (const auto& [built, relative] : modules) {
        fs::create_directories((installDir / relative).parent_path(), error);
        if (!fs::copy_file(built, installDir / relative, error)) {
            kzcli::StartupFailure(kProgram, built, "cannot install: " + error.message());
            return std::nullopt;
        }
    }
    if (!platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine,
                                       L"SOFTWARE\\Vantrel\\PellionMgr", L"InstallDir",
                                       Wide(installDir))) {
        kzcli::StartupFailure(kProgram, "registry InstallDir",
                              platform::WideToUtf8(platform::DescribeLastError()));
        return std::nullopt;
    }
    fs::create_directories(root / "System32", error);
    if (!fs::copy_file(KZ_DBGHELP_PEER, root / "System32/dbghelp.dll", error)) {
        kzcli::StartupFailure(kProgram, KZ_DBGHELP_PEER, "cannot install: " + error.message());
        return std::nullopt;
    }
    return installDir;
}

// The HTTPS library's servers file: "internalsvr" is the management server just started.
void WriteServersFile(const fs::path& installDir, const std::string& url, const fs::path& caFile) {
    Json::Value servers(Json::objectValue);
    servers["internalsvr"]["url"] = url;
    servers["internalsvr"]["ca_file"] = caFile.string();
    std::ofstream(installDir / "KzHttpsServers.json") << Json::StyledWriter().write(servers);
}

std::string Describe(const std::vector<kzservice::Delivery>& deliveries) {
    std::string text;
    for (const kzservice::Delivery& d : deliveries) {
        if (!text.empty())
            text += "; ";
        text += "pipe of process " + std::to_string(d.pipeProcessId) +
                (d.status == kzservice::DeliveryStatus::kHandled ? " handled it, result "
                                                                 : " did not handle it, result ") +
                std::to_string(d.result);
    }
    return text.empty() ? "no pipe answered" : text;
}

bool HandledOnce(const std::vector<kzservice::Delivery>& deliveries) {
    return deliveries.size() == 1 &&
           deliveries.front().status == kzservice::DeliveryStatus::kHandled &&
           deliveries.front().result == 0;
}

// The scenario: each step waits for its evidence and records what it saw. False when the run
// cannot go on.
class Demo {
  public:
    Demo(const fs::path& root, kzdemo::StepTable& steps)
        : root_(root),
          steps_(steps),
          journals_(root / "temp/peers"),
          tunnelJournal_(journals_ / "tunnel.log"),
          sdkJournal_(journals_ / "knockcore.log"),
          serverJournal_(journals_ / "kz_mgmt_server.log"),
          httpsJournal_(journals_ / "KzHttpsMgr.log"),
          gateway_(root, steps, kEvidenceTimeout) {}

    bool StartPeers();
    void RunPlugin();
    void Stop();
    void CheckTexts(bool verbose);

  private:
    // Waits for the journal to hold at least count lines with the text.
    bool WaitForJournal(const fs::path& journal, const std::string& text, std::size_t count) {
        return kzdemo::WaitUntil([&] { return kzdemo::CountLinesWith(journal, text) >= count; },
                                 kEvidenceTimeout);
    }
    std::string Count(const fs::path& journal, const std::string& text) {
        return std::to_string(kzdemo::CountLinesWith(journal, text)) + " x \"" + text + "\"";
    }
    void CheckTunnelSignal(std::size_t number, const std::string& after);
    void Login(bool first);
    void CheckKnocks();
    void SwitchSpaOff();

    fs::path root_;
    kzdemo::StepTable& steps_;
    fs::path journals_;
    fs::path tunnelJournal_;
    fs::path sdkJournal_;
    fs::path serverJournal_;
    fs::path httpsJournal_;
    fs::path installDir_;
    kzdemo::Background logMonitor_;
    kzdemo::Background server_;
    kzdemo::Gateway gateway_;
    kzdemo::Background tunnel_;
    std::unique_ptr<kzservice::ServiceEndpoint> service_;
    platform::ModuleHandle ipc_{};
    kzhost::PluginHost host_;
    bool pluginLoaded_ = false;
    fs::path collection_;
};

bool Demo::StartPeers() {
    const std::optional<fs::path> installDir = Install(root_);
    if (!installDir)
        return false;
    installDir_ = *installDir;
    std::printf("install folder %s (registry InstallDir)\n", installDir_.c_str());

    logMonitor_ = kzdemo::StartBackground(root_, "kzlogmon", KZ_LOGMON_PROGRAM, kLogMonArguments);
    const std::string monitoring =
        kzdemo::WaitForOutput(logMonitor_, "kzlogmon: monitoring", kEvidenceTimeout);
    steps_.Record("log monitor", "kzlogmon holds the monitor right of the client's shared log",
                  !monitoring.empty(),
                  monitoring.empty() ? kzdemo::WhyNotStarted(logMonitor_) : monitoring);
    if (monitoring.empty())
        return false;

    const fs::path serverState = root_ / "mgmt-server";
    server_ = kzdemo::StartBackground(root_, "kz_mgmt_server", KZ_MGMT_SERVER,
                                      {L"--state-dir", Wide(serverState), L"--port", L"0"});
    const std::string serverLine = kzdemo::WaitForOutput(server_, kListening, kEvidenceTimeout);
    steps_.Record("management server", "listening on loopback over HTTPS", !serverLine.empty(),
                  serverLine.empty() ? kzdemo::WhyNotStarted(server_) : serverLine);
    if (serverLine.empty())
        return false;
    WriteServersFile(installDir_, serverLine.substr(kListening.size()), serverState / "ca.pem");
    if (!gateway_.Start(serverState, installDir_))
        return false;
    gateway_.KnockBeforeExchange();

    tunnel_ = kzdemo::StartBackground(root_, "kz_tunnel", KZ_TUNNEL_PROGRAM, {});
    const std::string tunnelLine = kzdemo::WaitForOutput(tunnel_, kListening, kEvidenceTimeout);
    steps_.Record("tunnel process", "waiting on the key-changed event", !tunnelLine.empty(),
                  tunnelLine.empty() ? kzdemo::WhyNotStarted(tunnel_) : tunnelLine);
    if (tunnelLine.empty())
        return false;

    service_ = kzservice::ServiceEndpoint::Start();
    const bool loggedOut = service_ != nullptr && kzcommon::LogOut();
    steps_.Record("client service", "listening on \"kzqivent\", nobody logged in", loggedOut,
                  service_ == nullptr ? "could not listen"
                  : loggedOut         ? "listening on \"kzqivent\", logged out"
                                      : "the common configuration could not be written");
    return loggedOut;
}

void Demo::CheckTunnelSignal(std::size_t number, const std::string& after) {
    const std::string prefix = kTunnelSignal + std::to_string(number) + ": ";
    const bool seen = WaitForJournal(tunnelJournal_, prefix, 1);
    steps_.Record("tunnel signalled (" + after + ")",
                  "signal " + std::to_string(number) + " in " + tunnelJournal_.filename().string(),
                  seen,
                  seen ? "signal " + std::to_string(number) + " read the store"
                       : Count(tunnelJournal_, kTunnelSignal));
}

void Demo::RunPlugin() {
    // The client's host process has its IPC library loaded before it loads plug-ins.
    ipc_ = platform::LoadModule(Wide(installDir_ / "KzIpc.dll"));
    const platform::HRESULT loaded = host_.LoadPlugin(Wide(installDir_ / "plugins/KzSPA.dll"));
    pluginLoaded_ = loaded == 0;
    const platform::HRESULT started = pluginLoaded_ ? host_.StartPlugin() : loaded;
    const std::size_t pipes = pluginLoaded_ && service_->WaitForPipes(1, kReplyTimeoutMs)
                                  ? service_->ConnectedPipes()
                                  : 0;
    steps_.Record("plug-in started", "KzGetInterface 0x00000000, Start 0, 1 pipe at the service",
                  pluginLoaded_ && started == 0 && pipes == 1,
                  "KzGetInterface " + Hex(loaded) + ", Start " + std::to_string(started) + ", " +
                      std::to_string(pipes) + " pipe(s)");
    if (!pluginLoaded_)
        return;

    const std::string document = kPolicyDocument;
    const platform::HRESULT delivered = host_.DeliverPolicy(
        kSpaPolicy, document.data(), static_cast<std::int32_t>(document.size()));
    const bool strategy = WaitForJournal(sdkJournal_, kStrategy, 1);
    steps_.Record("policy 151, strategy at the SDK", std::string("OnCallback 0; ") + kStrategy,
                  delivered == 0 && strategy,
                  "OnCallback " + std::to_string(delivered) + "; " +
                      (strategy ? kStrategy : "no strategy in " + sdkJournal_.string()));
    CheckTunnelSignal(1, "policy");
    const std::string flags = kzdemo::LastLineWith(tunnelJournal_, kTunnelSignal);
    const std::size_t firstFlag = flags.find(kFirstFlag);
    steps_.Record("five flags stored", "the policy's flags, as the tunnel reads them",
                  flags.find(kStoredFlags) != std::string::npos,
                  firstFlag == std::string::npos ? "not in the tunnel's reads: " + flags
                                                 : flags.substr(firstFlag));

    Login(true);
    Login(false);
    CheckKnocks();
    SwitchSpaOff();
}

void Demo::CheckKnocks() {
    std::string privateKey;
    if (!SecureStore().ReadData(kLocalPrivateKeyEntry, privateKey)) {
        steps_.Record("knocks accepted (udp, tcp)", "the client's pair in the store", false,
                      "the store gave no private key");
        return;
    }
    gateway_.CheckClientKnocks(privateKey, kUid);
    knockcore::WipeText(privateKey);
}

void Demo::SwitchSpaOff() {
    const std::string document = kSpaOffDocument;
    const platform::HRESULT delivered = host_.DeliverPolicy(
        kSpaPolicy, document.data(), static_cast<std::int32_t>(document.size()));
    const bool stopped = WaitForJournal(sdkJournal_, kWatcherStopped, 1);
    std::string quiet;
    const bool noKnocks =
        stopped &&
        gateway_.KnocksStopped(std::chrono::milliseconds(knockcore::WatchIntervalMs()), quiet);
    steps_.Record("SPA off, knocks stop",
                  std::string("OnCallback 0; ") + kWatcherStopped +
                      "; no accepted knock for longer than the SDK's interval",
                  delivered == 0 && stopped && noKnocks,
                  "OnCallback " + std::to_string(delivered) + "; " +
                      (stopped ? std::string(kWatcherStopped) + "; " + quiet
                               : "the watcher still runs: " + Count(sdkJournal_, kWatcherStopped)));
}

void Demo::Login(bool first) {
    if (first && !kzcommon::LogIn(kTicket, kUid)) {
        steps_.Record("login", "the ticket in the common configuration", false,
                      "the common configuration could not be written");
        return;
    }
    const std::vector<kzservice::Delivery> deliveries = service_->SendLogin(0, kReplyTimeoutMs);
    const bool handled = HandledOnce(deliveries);
    if (first) {
        const bool accepted = handled && WaitForJournal(serverJournal_, kExchangeAccepted, 1);
        steps_.Record("exchange accepted by the server",
                      "login handled, result 0; the server's \"exchangekey ret=0\"", accepted,
                      Describe(deliveries) + "; " + Count(serverJournal_, kExchangeSeen));
        const bool toSdk = WaitForJournal(sdkJournal_, kPairToSdk, 1);
        CheckTunnelSignal(2, "new pair");
        const std::string stored = kzdemo::LastLineWith(tunnelJournal_, kTunnelSignal);
        const bool pairStored = stored.find(kStoredPair) != std::string::npos &&
                                stored.find(kStoredServerKey) != std::string::npos;
        steps_.Record("pair stored, handed to the SDK",
                      "both keys in the store; SetClientKeyPair at the SDK", pairStored && toSdk,
                      std::string(pairStored ? "both keys stored" : "the keys are not stored") +
                          "; " + Count(sdkJournal_, kPairToSdk));
        return;
    }
    // The stored pair goes to the SDK again, and nothing asks the server.
    const bool toSdk = WaitForJournal(sdkJournal_, kPairToSdk, 2);
    const bool noRequest = kzdemo::CountLinesWith(serverJournal_, kExchangeSeen) == 1 &&
                           kzdemo::CountLinesWith(httpsJournal_, "Post server=") == 1;
    steps_.Record("second login without a request",
                  "handled, result 0; still 1 exchange; SetClientKeyPair again",
                  handled && toSdk && noRequest,
                  Describe(deliveries) + "; " + Count(serverJournal_, kExchangeSeen) + "; " +
                      Count(sdkJournal_, kPairToSdk));
}

void Demo::Stop() {
    platform::HRESULT stopped = -1;
    if (pluginLoaded_) {
        stopped = host_.StopPlugin();
        host_.ReleasePlugin();
        // The SDK keeps watching after Stop until its process ends; the demo ends it first.
        platform::ModuleHandle sdk = platform::LoadModule(Wide(installDir_ / "knockcore.dll"));
        if (auto stopWatcher = platform::GetModuleExportAs<PFN_StopWatcher>(sdk, "StopWatcher"))
            stopWatcher();
        platform::UnloadModule(sdk);
    }
    if (ipc_)
        platform::UnloadModule(ipc_);
    service_.reset();
    const int tunnelExit = kzdemo::StopBackground(tunnel_);
    const int gatewayExit = gateway_.Stop();
    const int serverExit = kzdemo::StopBackground(server_);
    int logMonitorExit = -1;
    collection_ = kzdemo::StopLogMonitor(logMonitor_, logMonitorExit);
    steps_.Record("shut-down", "Stop 0; kz_tunnel, kz_gateway, kz_mgmt_server, kzlogmon exit 0",
                  stopped == 0 && tunnelExit == 0 && gatewayExit == 0 && serverExit == 0 &&
                      logMonitorExit == 0,
                  "Stop " + std::to_string(stopped) + "; exit codes " + std::to_string(tunnelExit) +
                      ", " + std::to_string(gatewayExit) + ", " + std::to_string(serverExit) +
                      ", " + std::to_string(logMonitorExit));
}

void Demo::CheckTexts(bool verbose) {
    const std::vector<kzdemo::Text> texts = kzdemo::CollectTexts(
        root_,
        {tunnel_.output, tunnel_.errors, gateway_.background().output, gateway_.background().errors,
         server_.output, server_.errors, logMonitor_.errors},
        logMonitor_.output, collection_);
    const std::size_t pluginLines = kzdemo::CountLinesWith(collection_, "[KzSPA.dll->");
    steps_.Record("shared log collected", "the plug-in's lines in kzlogmon's collection file",
                  pluginLines > 0,
                  collection_.empty() ? "no collection file"
                                      : std::to_string(pluginLines) + " line(s) of KzSPA.dll in " +
                                            collection_.string());
    const std::vector<std::string> secrets = kzdemo::FindSecrets(texts, {kTicket, "PRIVATE KEY"});
    std::string where;
    for (const std::string& found : secrets)
        where += (where.empty() ? "" : "; ") + found;
    steps_.Record(
        "no secret in the texts", "neither the ticket nor a private key", secrets.empty(),
        secrets.empty() ? "none in the " + std::to_string(texts.size()) + " texts" : where);
    if (verbose)
        kzdemo::PrintTexts(texts);
    kzdemo::PrintExpectedErrors(texts);
    kzdemo::PrintWhereTheFilesAre(root_, collection_);
}

}  // namespace

int main(int argc, char** argv) {
    const kzcli::ParseResult parsed = kzcli::Parse(kCommandLine, argc, argv);
    if (parsed.exitCode)
        return *parsed.exitCode;
    const fs::path root = ChooseRoot(parsed.line);
    if (const std::optional<std::string> refused = kzdemo::PrepareRoot(root))
        return kzcli::StartupFailure(kProgram, root.string(), *refused);
    setenv(platform::kMachineRootVariable, root.c_str(), 1);
    if (!kzcli::CheckMachineRoot(kProgram))
        return kzcli::kExitFailed;
    if (std::getenv("KZ_NOTIFY_WAIT_MS") == nullptr)
        setenv("KZ_NOTIFY_WAIT_MS", kDemoNotifyWaitMs, 1);
    if (std::getenv(kWatchIntervalVariable) == nullptr)
        setenv(kWatchIntervalVariable, kDemoWatchIntervalMs, 1);
    std::printf("machine root %s\n", root.c_str());
    std::printf(
        "the plug-in waits %s ms before it signals the tunnel process (KZ_NOTIFY_WAIT_MS)\n",
        std::getenv("KZ_NOTIFY_WAIT_MS"));
    std::printf("the SDK looks at the addresses and knocks every %u ms (%s)\n",
                static_cast<unsigned>(knockcore::WatchIntervalMs()), kWatchIntervalVariable);

    kzdemo::StepTable steps;
    Demo demo(root, steps);
    if (demo.StartPeers())
        demo.RunPlugin();
    demo.Stop();
    demo.CheckTexts(parsed.line.Has("verbose"));
    steps.PrintTable();
    return steps.AllSeen() ? kzcli::kExitOk : kzcli::kExitFailed;
}
