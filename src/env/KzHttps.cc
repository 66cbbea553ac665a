/*
 * Sends the key exchange's POST through objects created by a library loaded at run time.
 * PostExchangeRequest gets an options object and a client, each by its own load, fills the options
 * and posts. The holders release both objects on return, while the loads behind them stay.
 */
#include "env/KzHttps.h"

#include "env/InstallLocation.h"
#include "env/ServerName.h"
#include "platform/com_ref.h"
#include "platform/module.h"

platform::HRESULT CreateFromModule(const std::wstring& path, const platform::GUID& iid,
                                   void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    platform::ModuleHandle module = platform::LoadModule(path);
    if (module == nullptr)
        return E_FAIL;
    platform::HRESULT result = E_FAIL;
    auto getInterface =
        platform::GetModuleExportAs<PFN_KzHttpsGetInterface>(module, kHttpsGetInterfaceExport);
    if (getInterface != nullptr) {
        result = getInterface(&iid, object);
        // The load is kept here, because the object's methods run code inside the module.
        if (result == S_OK)
            return result;
        // Only S_OK hands over an object; any other success is reported as a failure, so that
        // no caller takes the released object for a created one.
        if (platform::Succeeded(result))
            result = E_FAIL;
    }
    // Release runs code of the module, so it has to come before UnloadModule.
    if (*object != nullptr) {
        static_cast<platform::IUnknown*>(*object)->Release();
        *object = nullptr;
    }
    platform::UnloadModule(module);
    return result;
}

namespace {

template <typename Interface>
void CreateHttpsObject(const platform::GUID& iid, platform::ComRef<Interface>& holder) {
    void* object = nullptr;
    if (CreateFromModule(GetModulePath(kHttpsModule), iid, &object) == S_OK)
        holder.Attach(static_cast<Interface*>(object));
}

void SetExchangeOptions(IKzHttpsOptions* options) {
    options->SetRetryCount(kExchangeRetryCount);
    // The limit holds for one attempt: 5 retries after the first make 6 attempts, so an
    // unreachable server can take about 6 x 15000 = 90000 ms.
    options->SetTimeout(kExchangeTimeoutMs);
    platform::SysStringHolder name(platform::SysStringFromUtf8(kExchangeContentTypeName));
    platform::SysStringHolder value(platform::SysStringFromUtf8(kExchangeContentType));
    options->AddHeader(name.Get(), value.Get());
    options->SetCaFile(nullptr, 0);
}

}  // namespace

bool PostExchangeRequest(const std::string& path, const std::string& body, std::string& response) {
    platform::ComRef<IKzHttpsOptions> options;
    platform::ComRef<IKzHttpsClient> client;
    CreateHttpsObject(IID_IKzHttpsOptions, options);
    CreateHttpsObject(IID_IKzHttpsClient, client);
    // Without an options object the request still goes out, with null options and so without these
    // settings; only a missing client ends the call.
    if (options)
        SetExchangeOptions(options.Get());
    if (!client)
        return false;
    platform::SysStringHolder server(platform::SysStringFromUtf8(kInternalServerName));
    platform::SysStringHolder requestPath(platform::SysStringFromUtf8(path));
    platform::SysStringHolder requestBody(platform::SysStringFromUtf8(body));
    platform::SysStringHolder answer;
    const platform::HRESULT result = client->Post(
        server.Get(), requestPath.Get(), requestBody.Get(), answer.Receive(), options.Get());
    // Taken before the result is checked, so a failed post that returned text also replaces
    // response.
    if (platform::SysStringLength(answer.Get()) != 0)
        response = platform::SysStringToUtf8(answer.Get());
    return platform::Succeeded(result);
}
