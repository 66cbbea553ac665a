// kzdemo [machine root]: runs the plug-in end to end on this machine and shows what it did.
//
// It lays out a machine root (the argument, else $KZ_ROOT, else ./kzdemo-root, emptied first),
// installs the client's libraries into the install folder that the registry names, starts the
// log monitor kzlogmon and the client service's endpoint, logs a user in to the client, loads
// KzSPA.dll through the plug-in host, starts it, lets the service send its login message, hands
// it a policy document, stops the plug-in, and prints the plug-in's module log, the SPA SDK's
// journal of calls, and what kzlogmon collected of the client's shared log.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ClientService.h"
#include "ServiceEndpoint.h"
#include "host/PluginHost.h"
#include "platform/child_program.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kReplyTimeoutMs = 30000;
// kzlogmon collects TRACE lines (the company configuration's) into files of 1 MiB.
const std::vector<std::wstring> kLogMonArguments = {L"--log-level", L"5", L"--file-size", L"1024"};
constexpr std::uint32_t kLogMonReadyTimeoutMs = 30000;
// The collection file is complete once it has not grown for this long (the monitor drains the
// ring within about a second of the last line), or after the limit.
constexpr std::uint32_t kCollectionQuietMs = 2500;
constexpr std::uint32_t kCollectionWaitLimitMs = 20000;
constexpr std::uint32_t kPollMs = 50;
const std::string kCollectingInto = "kzlogmon: collecting into ";
// The management server's policy 151 without configuration sets: the company configuration
// takes it apart and logs what it did.
constexpr char kPolicyDocument[] = R"({"Configs":[]})";
constexpr std::int32_t kSpaPolicy = 151;

void Step(const std::string& text) {
    std::printf("\n== %s\n", text.c_str());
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
    fs::create_directories(installDir);
    fs::copy_file(KZ_KNOCKCORE_DIR "/knockcore.dll", installDir / "knockcore.dll");
    fs::copy_file(KZ_KZIPC_DIR "/KzIpc.dll", installDir / "KzIpc.dll");
    fs::copy_file(KZ_COMMON_LIBRARY_PEER, installDir / "KzCommon.dll");
    fs::create_directories(installDir / "plugins");
    fs::copy_file(KZ_SPA_MODULE, installDir / "plugins/KzSPA.dll");
    platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine,
                                  L"SOFTWARE\\Vantrel\\PellionMgr", L"InstallDir",
                                  platform::Utf8ToWide(installDir.string()));
    std::printf("install folder %s (registry InstallDir)\n", installDir.c_str());
    fs::create_directories(root / "System32");
    fs::copy_file(KZ_DBGHELP_PEER, root / "System32/dbghelp.dll");
    return installDir;
}

void PrintFile(const std::string& title, const fs::path& file, bool utf16) {
    Step(title + ": " + file.string());
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (utf16 && bytes.size() >= 2) {
        bytes = platform::WideToUtf8(platform::Utf16LeToWide(bytes.substr(2)));
    } else if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.erase(0, 3);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

std::uint64_t MillisecondsNow() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The text of kzlogmon's output that follows prefix on one of its lines; empty when none does.
std::string LogMonOutputAfter(const fs::path& output, const std::string& prefix) {
    const std::string text =
        platform::ReadWholeFile(platform::Utf8ToWide(output.string())).value_or("");
    const std::size_t at = text.find("\n" + prefix);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + 1 + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

platform::ChildProgram StartLogMonitor(const fs::path& output) {
    Step("log monitor kzlogmon joins the client's shared log");
    platform::ChildProgram monitor =
        platform::ChildProgram::Start(platform::Utf8ToWide(KZ_LOGMON_PROGRAM), kLogMonArguments,
                                      platform::Utf8ToWide(output.string()));
    const std::uint64_t start = MillisecondsNow();
    while (monitor.IsStarted() && LogMonOutputAfter(output, "kzlogmon: monitoring").empty() &&
           MillisecondsNow() - start < kLogMonReadyTimeoutMs) {
        platform::SleepMs(kPollMs);
    }
    std::printf("%s", platform::ReadWholeFile(platform::Utf8ToWide(output.string()))
                          .value_or("kzlogmon did not start\n")
                          .c_str());
    return monitor;
}

// Waits until the collection file stops growing, then stops kzlogmon and returns the file.
fs::path StopLogMonitor(platform::ChildProgram& monitor, const fs::path& output) {
    const std::uint64_t start = MillisecondsNow();
    std::uint64_t last_change = start;
    std::uint64_t last_size = 0;
    while (MillisecondsNow() - last_change < kCollectionQuietMs &&
           MillisecondsNow() - start < kCollectionWaitLimitMs) {
        const std::string file = LogMonOutputAfter(output, kCollectingInto);
        const std::uint64_t size =
            file.empty() ? 0 : platform::FileSize(platform::Utf8ToWide(file)).value_or(0);
        if (size != last_size) {
            last_size = size;
            last_change = MillisecondsNow();
        }
        platform::SleepMs(kPollMs);
    }
    monitor.RequestStop();
    monitor.Wait();
    return LogMonOutputAfter(output, kCollectingInto);
}

fs::path ModuleLogPath(const fs::path& root) {
    std::string exe = platform::WideToUtf8(platform::BaseName(platform::HostExecutablePath()));
    return root / "ProgramData/Vantrel/Kmrs/LOG" / (exe + "-kzspa.dll.log");
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = PrepareRoot(argc, argv);
    std::printf("machine root %s\n", root.c_str());
    const fs::path installDir = Install(root);
    const fs::path logMonOutput = root / "kzlogmon.txt";
    platform::ChildProgram logMonitor = StartLogMonitor(logMonOutput);

    Step("client service listens on the endpoint \"kzqivent\"");
    auto service = kzservice::ServiceEndpoint::Start();
    if (!service) {
        std::fprintf(stderr, "the service endpoint could not listen\n");
        return 1;
    }

    Step("a user logs in to the client (common configuration \"UserAuth\", \"UserUid\")");
    if (!kzcommon::LogIn("demo-ticket", "demo-user")) {
        std::fprintf(stderr, "the common configuration could not be written\n");
        return 1;
    }

    // The client's host process has its IPC library loaded before it loads plug-ins.
    platform::ModuleHandle ipc =
        platform::LoadModule(platform::Utf8ToWide((installDir / "KzIpc.dll").string()));

    Step("plug-in host loads plugins/KzSPA.dll and starts it");
    kzhost::PluginHost host;
    platform::HRESULT hr =
        host.LoadPlugin(platform::Utf8ToWide((installDir / "plugins/KzSPA.dll").string()));
    std::printf("KzGetInterface -> 0x%08X\n", static_cast<unsigned>(hr));
    if (hr != 0)
        return 1;
    hr = host.StartPlugin();
    std::printf("Start -> %d; the service sees %zu pipe(s)\n", static_cast<int>(hr),
                service->WaitForPipes(1, kReplyTimeoutMs) ? service->ConnectedPipes() : 0);

    Step("the service sends the login message 109097");
    for (const kzservice::Delivery& d : service->SendLogin(0, kReplyTimeoutMs)) {
        std::printf("pipe of process %u: %s, result %u\n", d.pipeProcessId,
                    d.status == kzservice::DeliveryStatus::kHandled ? "handled" : "not handled",
                    d.result);
    }

    Step("the host hands the plug-in policy 151");
    std::printf("%s -> OnCallback %d\n", kPolicyDocument,
                static_cast<int>(
                    host.DeliverPolicy(kSpaPolicy, kPolicyDocument, sizeof kPolicyDocument - 1)));

    Step("plug-in host stops the plug-in");
    std::printf("Stop -> %d\n", static_cast<int>(host.StopPlugin()));
    host.ReleasePlugin();
    platform::UnloadModule(ipc);

    PrintFile("module log", ModuleLogPath(root), true);
    PrintFile("SPA SDK journal", root / "temp/peers/knockcore.log", false);

    Step("kzlogmon stops once the shared log is drained");
    const fs::path collection = StopLogMonitor(logMonitor, logMonOutput);
    PrintFile("kzlogmon's output", logMonOutput, false);
    if (!collection.empty())
        PrintFile("shared log collected by kzlogmon", collection, false);
    return 0;
}
