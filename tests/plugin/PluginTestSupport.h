// What the plug-in's tests share: a machine root of their own with an install folder that the
// registry points to, the plug-in host, and the plug-in's module log read back from its file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ServiceEndpoint.h"
#include "host/PluginHost.h"
#include "platform/module.h"
#include "support/TempMachineRoot.h"

namespace kztest {

struct LogLine {
    std::string level;
    std::string function;
    std::string message;
};

// The records of a module log file (empty when there is none yet).
std::vector<LogLine> ReadModuleLog(const std::filesystem::path& file);
// Whether a line of that level, function and message is among them.
bool HasLine(const std::vector<LogLine>& lines, const std::string& level,
             const std::string& function, const std::string& message);
// The lines written by that function.
std::vector<LogLine> LinesOf(const std::vector<LogLine>& lines, const std::string& function);
// The lines whose message starts with the prefix.
std::vector<LogLine> LinesStartingWith(const std::vector<LogLine>& lines,
                                       const std::string& prefix);

// The built peers.
inline constexpr const char* kBuiltSdk = KZ_KNOCKCORE_DIR "/knockcore.dll";
inline constexpr const char* kBuiltIpcLibrary = KZ_KZIPC_DIR "/KzIpc.dll";
// A build of the SDK that lacks one export.
std::string SdkLacking(const std::string& exportName);

class InstallFolderTest : public ::testing::Test {
  protected:
    InstallFolderTest();

    // Places a module in the install folder under a relative path, as a link to the built file.
    void Install(const std::string& relativePath, const std::string& builtFile);
    void InstallSdk(const std::string& builtFile = kBuiltSdk) {
        Install("knockcore.dll", builtFile);
    }
    // The SDK and the peers that a start-up, a policy and a login load beside it: the common
    // library and the store's crypto tool and virtual disk. Only in the targets that
    // kz_use_controller_peers builds (ControllerPeers.cc).
    void InstallControllerPeers(const std::string& sdk = kBuiltSdk);
    // Loads the IPC library into this process, as the client's host has done before it loads
    // its plug-ins; the plug-in then finds it already loaded.
    platform::ModuleHandle PreloadIpcLibrary(const std::string& builtFile = kBuiltIpcLibrary);
    // The client service's endpoint; fails the test when it cannot listen.
    std::unique_ptr<kzservice::ServiceEndpoint> StartService();
    // The SDK's journal of calls, one line per call.
    std::vector<std::string> SdkJournal() const;
    // Calls one of the SDK's exports that takes no argument, as the policy path does.
    int CallSdk(const char* exportName);
    const std::filesystem::path& installDir() const { return installDir_; }
    const TempMachineRoot& root() const { return root_; }

  private:
    TempMachineRoot root_;
    std::filesystem::path installDir_;
};

// A host driving the built KzSPA.dll.
class PluginTest : public InstallFolderTest {
  protected:
    // Loads the plug-in and fails the test when no plug-in object comes back.
    void LoadPlugin();
    // The module log of the plug-in in this process: <exe>-kzspa.dll.log.
    std::vector<LogLine> PluginLog() const;

    kzhost::PluginHost host_;
};

}  // namespace kztest
