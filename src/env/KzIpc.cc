/*
 * Opens a pipe through a library found at run time and forwards handler registration to a pipe.
 * CreateRtpPipe loads the library, asks its export for the manager and has that open the pipe.
 * CKzIpcPipe passes calls on to the pipe given to it through Attach.
 */
#include "env/KzIpc.h"

#include "platform/machine.h"

platform::ModuleHandle LoadIpcModule() {
    if (platform::ModuleHandle loaded = platform::LoadAlreadyLoaded(kIpcModuleName)) {
        return loaded;
    }
    std::wstring folder = platform::DirName(platform::HostExecutablePath());
    // With no folder to join, the bare name leaves the search to the loader.
    std::wstring path =
        folder.empty() ? std::wstring(kIpcModuleName) : platform::JoinPath(folder, kIpcModuleName);
    return platform::LoadModule(path);
}

bool CreateRtpPipe(IKzIpcPipe** pipe) {
    platform::ModuleHandle module = LoadIpcModule();
    if (module == nullptr) {
        return false;
    }
    auto getManager = platform::GetModuleExportAs<PFN_GetKzIpcManager>(module, kIpcManagerExport);
    if (getManager == nullptr) {
        platform::UnloadModule(module);
        return false;
    }
    IKzIpcManager* manager = getManager();
    if (manager == nullptr) {
        platform::UnloadModule(module);
        return false;
    }
    // This reference keeps the manager alive across OpenPipe; the Release below gives it back
    // whether or not the pipe opened.
    manager->AddRef();
    bool opened = manager->OpenPipe(kIpcEndpointName, &kRtpPipeParams, pipe) == 0;
    manager->Release();
    return opened;
}

namespace IPC {

platform::HRESULT CKzIpcPipe::RegisterRequestHandler(std::uint32_t messageId,
                                                     IKzIpcRequestHandle* handler) {
    return pipe_ ? pipe_->RegisterRequestHandler(messageId, handler) : kNoPipe;
}

platform::HRESULT CKzIpcPipe::UnregisterRequestHandler(IKzIpcRequestHandle* handler) {
    return pipe_ ? pipe_->UnregisterRequestHandler(handler) : kNoPipe;
}

}  // namespace IPC
