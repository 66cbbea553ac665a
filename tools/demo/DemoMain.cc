// kzdemo [machine root]: runs the plug-in end to end on this machine and shows what it did.
//
// It lays out a machine root (the argument, else $KZ_ROOT, else ./kzdemo-root, emptied first),
// installs the client's libraries into the install folder that the registry names, starts the
// client service's endpoint, logs a user in to the client, loads KzSPA.dll through the plug-in
// host, starts it, lets the service send its login message, stops the plug-in, and prints the
// plug-in's module log and the SPA SDK's journal of calls.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ClientService.h"
#include "ServiceEndpoint.h"
#include "host/PluginHost.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kReplyTimeoutMs = 30000;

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
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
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

    Step("plug-in host stops the plug-in");
    std::printf("Stop -> %d\n", static_cast<int>(host.StopPlugin()));
    host.ReleasePlugin();
    platform::UnloadModule(ipc);

    PrintFile("module log", ModuleLogPath(root), true);
    PrintFile("SPA SDK journal", root / "temp/peers/knockcore.log", false);
    return 0;
}
