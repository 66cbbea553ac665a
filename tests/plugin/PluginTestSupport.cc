#include "PluginTestSupport.h"

#include <algorithm>
#include <fstream>

#include "../modlog/LogFileReader.h"
#include "env/InstallLocation.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace kztest {

namespace fs = std::filesystem;

std::vector<LogLine> ReadModuleLog(const fs::path& file) {
    std::vector<LogLine> lines;
    if (!fs::exists(file)) {
        return lines;
    }
    for (const ParsedRecord& record : ReadRecords(file)) {
        std::wstring wide = platform::Utf16ToWide(record.message);
        lines.push_back({record.level, record.function, platform::WideToUtf8(wide)});
    }
    return lines;
}

bool HasLine(const std::vector<LogLine>& lines, const std::string& level,
             const std::string& function, const std::string& message) {
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.level == level && line.function == function && line.message == message;
    });
}

std::vector<LogLine> LinesOf(const std::vector<LogLine>& lines, const std::string& function) {
    std::vector<LogLine> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const LogLine& line) { return line.function == function; });
    return found;
}

std::vector<LogLine> LinesStartingWith(const std::vector<LogLine>& lines,
                                       const std::string& prefix) {
    std::vector<LogLine> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const LogLine& line) { return line.message.starts_with(prefix); });
    return found;
}

std::string SdkLacking(const std::string& exportName) {
    return std::string(KZ_KNOCKCORE_VARIANTS_DIR) + "/no_" + exportName + "/knockcore.dll";
}

InstallFolderTest::InstallFolderTest() : installDir_(root_ / "install") {
    fs::create_directories(installDir_);
    EXPECT_TRUE(platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine, kInstallDirKey,
                                              kInstallDirValue,
                                              platform::Utf8ToWide(installDir_.string())));
}

void InstallFolderTest::Install(const std::string& relativePath, const std::string& builtFile) {
    fs::path target = installDir_ / relativePath;
    fs::create_directories(target.parent_path());
    fs::create_symlink(builtFile, target);
}

platform::ModuleHandle InstallFolderTest::PreloadIpcLibrary(const std::string& builtFile) {
    platform::ModuleHandle module = platform::LoadModule(platform::Utf8ToWide(builtFile));
    EXPECT_NE(module, nullptr) << builtFile;
    return module;
}

std::unique_ptr<kzservice::ServiceEndpoint> InstallFolderTest::StartService() {
    std::unique_ptr<kzservice::ServiceEndpoint> service = kzservice::ServiceEndpoint::Start();
    EXPECT_NE(service, nullptr);
    return service;
}

std::vector<std::string> InstallFolderTest::SdkJournal() const {
    std::vector<std::string> lines;
    std::ifstream in(root() / "temp/peers/knockcore.log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

int InstallFolderTest::CallSdk(const char* exportName) {
    platform::ModuleHandle sdk =
        platform::LoadModule(platform::Utf8ToWide((installDir_ / "knockcore.dll").string()));
    auto call = reinterpret_cast<int (*)()>(platform::GetModuleExport(sdk, exportName));
    EXPECT_NE(call, nullptr) << exportName;
    int result = call != nullptr ? call() : -1;
    platform::UnloadModule(sdk);
    return result;
}

void PluginTest::LoadPlugin() {
    ASSERT_EQ(host_.LoadPlugin(platform::Utf8ToWide(KZ_SPA_MODULE)), S_OK);
    ASSERT_NE(host_.Plugin(), nullptr);
}

std::vector<LogLine> PluginTest::PluginLog() const {
    std::string name = SelfExecutable().filename().string() + "-kzspa.dll.log";
    return ReadModuleLog(root() / "ProgramData/Vantrel/Kmrs/LOG" / name);
}

}  // namespace kztest
