// kzdemo [machine root]: runs the plug-in end to end on this machine and shows what it did.
//
// It lays out a machine root (the argument, else $KZ_ROOT, else ./kzdemo-root, emptied first),
// installs the client's libraries into the install folder that the registry names, starts the
// log monitor kzlogmon, the management server on loopback (HTTPS, certificates made for the run),
// the tunnel process and the client service's endpoint, loads KzSPA.dll through the plug-in host
// and starts it, delivers policy 151, logs a user in and lets the service send its login message
// twice (a key exchange, then the stored pair), stops everything, and prints the plug-in's module
// log, the peers' journals and the shared log that kzlogmon collected, checking that no ticket
// and no private key appears in them.
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ClientService.h"
#include "ServiceEndpoint.h"
#include "host/PluginHost.h"
#include "interfaces/SpaSdk.h"
#include "platform/child_process.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kReplyTimeoutMs = 30000;
constexpr auto kStartTimeout = std::chrono::seconds(30);
// The plug-in waits this long before it signals the tunnel process, unless KZ_NOTIFY_WAIT_MS
// says otherwise (the product waits 5 seconds).
constexpr const char* kDemoNotifyWaitMs = "200";
constexpr const char* kTicket = "demo-ticket-7c41e9";
constexpr const char* kUid = "demo-user";
// kzlogmon collects the shared log from TRACE on (the company configuration's lines) into files
// of 1 MiB.
const std::vector<std::wstring> kLogMonArguments = {L"--log-level", L"5", L"--file-size", L"1024"};
const std::string kCollectingInto = "kzlogmon: collecting into ";
// The collection is complete once its file has not grown for this long (the monitor drains the
// ring within about a second of the last line), or after the limit.
constexpr auto kCollectionQuiet = std::chrono::milliseconds(2500);
constexpr auto kCollectionWaitLimit = std::chrono::seconds(20);
constexpr std::int32_t kSpaPolicy = 151;
// Knocking on over TCP and UDP, the SDK's log lines collected.
constexpr const char* kPolicyDocument =
    R"({"Configs":[{"Name":"spa","Value":"","ValueType":"","Modify":1,"Details":)"
    R"({"spa_fwknop_enable":"1","tcp_knock_enable":"1","udp_knock_enable":"1",)"
    R"("icmp_knock_enable":"0","knock_log_upload":"1"}}]})";

void Step(const std::string& text) {
    std::printf("\n== %s\n", text.c_str());
    std::fflush(stdout);
}

std::wstring Wide(const fs::path& path) {
    return platform::Utf8ToWide(path.string());
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits until a line of the file starts with the prefix; the line, or empty after the timeout.
std::string WaitForLine(const fs::path& file, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : Lines(file)) {
            if (line.starts_with(prefix))
                return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

fs::path PrepareRoot(int argc, char** argv) {
    fs::path root;
    if (argc > 1) {
        root = argv[1];
    } else if (const char* env = std::getenv(platform::kMachineRootVariable); env && *env) {
        root = env;
    } else {
        root = fs::current_path() / "kzdemo-root";
    }
    root = fs::absolute(root);
    fs::remove_all(root);
    fs::create_directories(root);
    setenv(platform::kMachineRootVariable, root.c_str(), 1);
    return root;
}

fs::path Install(const fs::path& root) {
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
    for (const auto& [built, relative] : modules) {
        fs::create_directories((installDir / relative).parent_path());
        fs::copy_file(built, installDir / relative);
    }
    platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine,
                                  L"SOFTWARE\\Vantrel\\PellionMgr", L"InstallDir",
                                  Wide(installDir));
    std::printf("install folder %s (registry InstallDir)\n", installDir.c_str());
    fs::create_directories(root / "System32");
    fs::copy_file(KZ_DBGHELP_PEER, root / "System32/dbghelp.dll");
    return installDir;
}

// The HTTPS library's servers file: "internalsvr" is the management server just started.
void WriteServersFile(const fs::path& installDir, const std::string& url, const fs::path& caFile) {
    Json::Value servers(Json::objectValue);
    servers["internalsvr"]["url"] = url;
    servers["internalsvr"]["ca_file"] = caFile.string();
    std::ofstream(installDir / "KzHttpsServers.json") << Json::StyledWriter().write(servers);
}

struct Background {
    std::unique_ptr<platform::ChildProcess> process;
    fs::path output;
    fs::path errors;
};

Background StartBackground(const fs::path& root, const std::string& name, const char* program,
                           const std::vector<std::wstring>& arguments) {
    Background started{nullptr, root / (name + ".out"), root / (name + ".err")};
    started.process = platform::ChildProcess::Start(platform::Utf8ToWide(program), arguments,
                                                    Wide(started.output), Wide(started.errors));
    return started;
}

void StopBackground(const std::string& name, Background& background) {
    if (background.process == nullptr)
        return;
    background.process->RequestStop();
    std::printf("%s stopped, exit code %d\n", name.c_str(), background.process->Wait());
}

// Stops kzlogmon once its collection file has stopped growing; the file, or empty.
fs::path StopLogMonitor(Background& logMonitor) {
    const auto start = std::chrono::steady_clock::now();
    auto lastChange = start;
    std::uintmax_t lastSize = 0;
    fs::path collection;
    while (logMonitor.process && std::chrono::steady_clock::now() - lastChange < kCollectionQuiet &&
           std::chrono::steady_clock::now() - start < kCollectionWaitLimit) {
        for (const std::string& line : Lines(logMonitor.output)) {
            if (line.starts_with(kCollectingInto))
                collection = line.substr(kCollectingInto.size());
        }
        std::error_code ignored;
        const std::uintmax_t size = collection.empty() ? 0 : fs::file_size(collection, ignored);
        if (size != lastSize && size != static_cast<std::uintmax_t>(-1)) {
            lastSize = size;
            lastChange = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    StopBackground("kzlogmon", logMonitor);
    return collection;
}

void PrintDeliveries(const std::vector<kzservice::Delivery>& deliveries) {
    for (const kzservice::Delivery& d : deliveries) {
        std::printf("pipe of process %u: %s, result %u\n", d.pipeProcessId,
                    d.status == kzservice::DeliveryStatus::kHandled ? "handled" : "not handled",
                    d.result);
    }
}

// A text the run wrote: what it is, and whether to print it or only check it.
struct Shown {
    std::string title;
    std::string text;
    bool print = true;
};

// A shared log file: UTF-8 after a byte-order mark.
Shown SharedLogFile(const fs::path& file) {
    std::string bytes = ReadText(file);
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.erase(0, 3);
    return {"shared log collected by kzlogmon: " + file.string(), bytes};
}

Shown ModuleLogFile(const fs::path& file) {
    std::string bytes = ReadText(file);
    if (bytes.size() >= 2)
        bytes = platform::WideToUtf8(platform::Utf16LeToWide(bytes.substr(2)));
    return {"module log: " + file.string(), bytes};
}

// Everything the run wrote for people to read: the module logs, the peers' journals, kzlogmon's
// report and the shared log it collected, printed, and the other background programs' output,
// only checked (it repeats their journals).
std::vector<Shown> CollectOutputs(const fs::path& root, const std::vector<fs::path>& extra,
                                  const fs::path& logMonitorOutput, const fs::path& collection) {
    std::vector<Shown> shown;
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(root / "ProgramData/Vantrel/Kmrs/LOG"))
        logs.push_back(entry.path());
    std::vector<fs::path> journals;
    for (const auto& entry : fs::directory_iterator(root / "temp/peers"))
        journals.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    std::sort(journals.begin(), journals.end());
    for (const fs::path& log : logs)
        shown.push_back(ModuleLogFile(log));
    for (const fs::path& journal : journals)
        shown.push_back({"journal: " + journal.string(), ReadText(journal)});
    shown.push_back({"kzlogmon: " + logMonitorOutput.string(), ReadText(logMonitorOutput)});
    if (!collection.empty())
        shown.push_back(SharedLogFile(collection));
    for (const fs::path& file : extra)
        shown.push_back({"output: " + file.string(), ReadText(file), false});
    return shown;
}

// Prints every text; false when the ticket or a private key shows in one of them.
bool PrintAndCheck(const std::vector<Shown>& shown) {
    bool clean = true;
    for (const Shown& item : shown) {
        if (!item.print)
            continue;
        Step(item.title);
        std::fwrite(item.text.data(), 1, item.text.size(), stdout);
    }
    Step("secrets");
    for (const Shown& item : shown) {
        for (const char* secret : {kTicket, "PRIVATE KEY"}) {
            if (item.text.find(secret) != std::string::npos) {
                std::printf("FOUND \"%s\" in %s\n", secret, item.title.c_str());
                clean = false;
            }
        }
    }
    if (clean) {
        std::printf("neither the ticket nor a private key appears in the %zu texts of this run\n",
                    shown.size());
    }
    return clean;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = PrepareRoot(argc, argv);
    std::printf("machine root %s\n", root.c_str());
    if (std::getenv("KZ_NOTIFY_WAIT_MS") == nullptr)
        setenv("KZ_NOTIFY_WAIT_MS", kDemoNotifyWaitMs, 1);
    std::printf(
        "the plug-in waits %s ms before it signals the tunnel process (KZ_NOTIFY_WAIT_MS)\n",
        std::getenv("KZ_NOTIFY_WAIT_MS"));
    const fs::path installDir = Install(root);

    Step("the log monitor kzlogmon joins the client's shared log");
    Background logMonitor = StartBackground(root, "kzlogmon", KZ_LOGMON_PROGRAM, kLogMonArguments);
    const std::string monitoring =
        logMonitor.process ? WaitForLine(logMonitor.output, "kzlogmon: monitoring") : std::string();
    if (monitoring.empty()) {
        std::fprintf(stderr, "kzlogmon did not start: %s\n", ReadText(logMonitor.errors).c_str());
        return 1;
    }
    std::printf("%s", ReadText(logMonitor.output).c_str());

    Step("the management server listens on loopback (HTTPS, certificates made for this run)");
    const fs::path serverState = root / "mgmt-server";
    Background server = StartBackground(root, "kz_mgmt_server", KZ_MGMT_SERVER,
                                        {L"--state-dir", Wide(serverState), L"--port", L"0"});
    const std::string listening = "listening on ";
    const std::string serverLine =
        server.process ? WaitForLine(server.output, listening) : std::string();
    if (serverLine.empty()) {
        std::fprintf(stderr, "the management server did not start: %s\n",
                     ReadText(server.errors).c_str());
        return 1;
    }
    const std::string url = serverLine.substr(listening.size());
    WriteServersFile(installDir, url, serverState / "ca.pem");
    std::printf("%s; KzHttpsServers.json names it \"internalsvr\"\n", serverLine.c_str());

    Step("the tunnel process waits for the key-changed event");
    Background tunnel = StartBackground(root, "kz_tunnel", KZ_TUNNEL_PROGRAM, {});
    const std::string tunnelLine =
        tunnel.process ? WaitForLine(tunnel.output, listening) : std::string();
    if (tunnelLine.empty()) {
        std::fprintf(stderr, "the tunnel process did not start\n");
        return 1;
    }
    std::printf("%s\n", tunnelLine.c_str());

    Step("the client service listens on the endpoint \"kzqivent\"");
    auto service = kzservice::ServiceEndpoint::Start();
    if (!service) {
        std::fprintf(stderr, "the service endpoint could not listen\n");
        return 1;
    }
    if (!kzcommon::LogOut()) {
        std::fprintf(stderr, "the common configuration could not be written\n");
        return 1;
    }

    // The client's host process has its IPC library loaded before it loads plug-ins.
    platform::ModuleHandle ipc = platform::LoadModule(Wide(installDir / "KzIpc.dll"));

    Step("plug-in host loads plugins/KzSPA.dll and starts it (nobody logged in yet)");
    kzhost::PluginHost host;
    platform::HRESULT hr = host.LoadPlugin(Wide(installDir / "plugins/KzSPA.dll"));
    std::printf("KzGetInterface -> 0x%08X\n", static_cast<unsigned>(hr));
    if (hr != 0)
        return 1;
    hr = host.StartPlugin();
    std::printf("Start -> %d; the service sees %zu pipe(s)\n", static_cast<int>(hr),
                service->WaitForPipes(1, kReplyTimeoutMs) ? service->ConnectedPipes() : 0);

    Step("the host delivers policy 151: knocking on (TCP, UDP), SDK log lines collected");
    const std::string document = kPolicyDocument;
    std::printf("%s\n", document.c_str());
    hr =
        host.DeliverPolicy(kSpaPolicy, document.data(), static_cast<std::int32_t>(document.size()));
    std::printf("OnCallback -> %d\n", static_cast<int>(hr));

    Step("a user logs in to the client; the service sends the login message 109097");
    if (!kzcommon::LogIn(kTicket, kUid)) {
        std::fprintf(stderr, "the common configuration could not be written\n");
        return 1;
    }
    PrintDeliveries(service->SendLogin(0, kReplyTimeoutMs));

    Step("the service sends the login message again: the stored key pair is used");
    PrintDeliveries(service->SendLogin(0, kReplyTimeoutMs));

    Step("plug-in host stops the plug-in");
    std::printf("Stop -> %d\n", static_cast<int>(host.StopPlugin()));
    host.ReleasePlugin();
    // The SDK keeps watching after Stop until its process ends; the demo ends it first.
    platform::ModuleHandle sdk = platform::LoadModule(Wide(installDir / "knockcore.dll"));
    auto stopWatcher =
        reinterpret_cast<PFN_StopWatcher>(platform::GetModuleExport(sdk, "StopWatcher"));
    if (stopWatcher != nullptr)
        stopWatcher();
    platform::UnloadModule(sdk);
    platform::UnloadModule(ipc);
    service.reset();

    Step("the tunnel process and the management server stop");
    StopBackground("kz_tunnel", tunnel);
    StopBackground("kz_mgmt_server", server);

    Step("kzlogmon stops once the shared log is drained");
    const fs::path collection = StopLogMonitor(logMonitor);

    const bool clean = PrintAndCheck(CollectOutputs(
        root, {tunnel.output, tunnel.errors, server.output, server.errors, logMonitor.errors},
        logMonitor.output, collection));
    return clean ? 0 : 1;
}
