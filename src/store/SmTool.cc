#include "store/SmTool.h"

#include <limits>
#include <vector>

#include "env/InstallLocation.h"
#include "env/QivSingleton.h"
#include "modlog/VtLog.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

// The library lies in this folder of the install folder.
constexpr const wchar_t* kPluginsFolder = L"plugins\\";

}  // namespace

bool CSmTool::Init() {
    constexpr const char* kFunction = "CSmTool::Init";
    if (initialised_ == 1) {
        return true;
    }
    // Without a recorded install folder the path is relative; no folder is made for it then.
    const std::wstring folder = GetModulePath(kPluginsFolder);
    if (!GetInstallDir().empty() && !platform::DirectoryExists(folder)) {
        platform::MakeDirectory(folder);
    }
    const std::wstring path = GetModulePath(kQivUtilsModule);
    module_ = platform::LoadModule(path);
    if (module_ == nullptr) {
        // Read before the log line is made: making the module's log may set the last error.
        const int error = static_cast<int>(platform::GetLastError());
        MYLOGW(kMyLogError, kFunction, L"LoaLibrary  %s error,errorCode : %d", path.c_str(), error);
    } else {
        MYLOGW(kMyLogTrace, kFunction, L"LoaLibrary %s suc.", path.c_str());
        auto getInstance = platform::GetModuleExportAs<PFN_CryptoToolGetInstance>(
            module_, kCryptoToolInstanceExport);
        if (getInstance == nullptr) {
            MYLOGW(kMyLogError, kFunction, L"INIT  failed");
        } else if ((tool_ = getInstance()) != nullptr) {
            initialised_ = 1;
            MYLOGW(kMyLogDebug, kFunction, L"INIT  suc.");
        }
    }
    if (initialised_ != 1 && module_ != nullptr) {
        platform::UnloadModule(module_);
        module_ = nullptr;
    }
    return initialised_ == 1;
}

bool CSmTool::Encrypt(const std::string& input, std::string& output) {
    return Run(&ICryptoTool::Encrypt, "CSmTool::Encrypt", input, output);
}

bool CSmTool::Decrypt(const std::string& input, std::string& output) {
    return Run(&ICryptoTool::Decrypt, "CSmTool::Decrypt", input, output);
}

bool CSmTool::Run(ToolSlot slot, const char* function, const std::string& input,
                  std::string& output) {
    if (tool_ == nullptr || input.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    const auto length = static_cast<std::uint32_t>(input.size());
    std::uint32_t outputLength = 0;
    (tool_->*slot)(bytes, length, nullptr, &outputLength);
    if (outputLength == 0) {
        return false;
    }
    if (outputLength > kMaxOutputBytes) {
        MYLOGW(kMyLogError, function, L"output length %u too long", outputLength);
        return false;
    }
    // One byte more than asked for, all zero, so that the result always ends in a zero byte.
    std::vector<std::uint8_t> buffer(std::size_t{outputLength} + 1, 0);
    (tool_->*slot)(bytes, length, buffer.data(), &outputLength);
    output.assign(reinterpret_cast<const char*>(buffer.data()));
    return true;
}

CSmTool& SmTool() {
    return *KzQivUtils::CSingleton<CSmTool>::Instance();
}
