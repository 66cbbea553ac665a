/*
 * Opens a pipe in a fixed order: the endpoint name becomes a path, the folder and socket file are
 * judged, the connection is made, its listener is judged, and only then is the hello sent. The
 * IpcPipe is created last because its constructor starts a thread that reads the same socket and
 * would otherwise compete for the welcome.
 */
#include "IpcManager.h"

#include <type_traits>

#include "IpcPipe.h"
#include "IpcSettings.h"
#include "IpcWire.h"
#include "ServiceTrust.h"
#include "platform/debug_output.h"
#include "platform/posix/file_owner.h"
#include "platform/process.h"

namespace kzipc {
namespace {

void ReportRefusal(const std::wstring& path, TrustVerdict verdict) {
    platform::OutputDebugText(L"KzIpc: refused endpoint " + path + L": " +
                              TrustVerdictText(verdict));
}

bool Handshake(platform::LocalSocket& connection, const KzIpcPipeParams* params) {
    Frame hello{FrameType::kHello, {kProtocolVersion, platform::CurrentProcessId()}};
    if (params != nullptr) {
        // Words 0 and 1 hold the version and process id, so the parameters fill words 2 to 5.
        for (int i = 0; i < 4; ++i)
            hello.words[2 + i] = params->words[i];
    }
    if (!SendFrame(connection, hello))
        return false;
    // Silence, a malformed frame, another frame type and another version all fail alike.
    std::optional<Frame> welcome = ReceiveFrame(connection, kHandshakeTimeoutMs);
    return welcome && welcome->type == FrameType::kWelcome && welcome->words[0] == kProtocolVersion;
}

}  // namespace

IpcManager& IpcManager::Instance() {
    static IpcManager manager;
    return manager;
}

// The manager has no interface identifier of its own.
platform::HRESULT KZ_STDCALL IpcManager::QueryInterface(const platform::GUID& iid, void** object) {
    return platform::QueryInterfaceOf(static_cast<IKzIpcManager*>(this), platform::IID_IUnknown,
                                      iid, object);
}

platform::HRESULT KZ_STDCALL IpcManager::OpenPipe(const wchar_t* endpoint,
                                                  const KzIpcPipeParams* params,
                                                  IKzIpcPipe** pipe) {
    if (pipe == nullptr || endpoint == nullptr)
        return E_POINTER;
    *pipe = nullptr;
    std::optional<std::wstring> path = EndpointSocketPath(endpoint);
    if (!path)
        return E_INVALIDARG;

    // Kept beyond the file check, because the listener is later compared with the owner read here.
    std::optional<platform::FileOwnership> socket_file = platform::GetFileOwnership(*path);
    TrustVerdict verdict = JudgeEndpointFiles(platform::GetFileOwnership(EndpointDirectory()),
                                              socket_file, platform::CurrentUserId());
    // An absent folder or socket file means that no service is there, so it is not reported as a
    // refusal.
    if (verdict == TrustVerdict::kFolderMissing || verdict == TrustVerdict::kSocketMissing) {
        return E_FAIL;
    }
    if (verdict != TrustVerdict::kTrusted) {
        ReportRefusal(*path, verdict);
        return kEndpointNotTrusted;
    }

    platform::LocalSocket connection = platform::LocalSocket::Connect(*path);
    if (!connection.IsOpen())
        return E_FAIL;
    // The file check cannot tell who is listening, so the connected process is judged too.
    // socket_file has a value here, as a missing one has already returned kSocketMissing.
    verdict = JudgeListener(connection.Peer(), socket_file->ownerUserId);
    if (verdict != TrustVerdict::kTrusted) {
        ReportRefusal(*path, verdict);
        return kEndpointNotTrusted;
    }
    if (!Handshake(connection, params))
        return E_FAIL;
    *pipe = new IpcPipe(std::move(connection));
    return S_OK;
}

}  // namespace kzipc

extern "C" KZ_EXPORT IKzIpcManager* GetKzIpcManager() {
    return kzipc::kNullManager ? nullptr : &kzipc::IpcManager::Instance();
}

// The build stops if the export's signature departs from the pointer type in the interface header.
static_assert(std::is_same_v<decltype(&GetKzIpcManager), PFN_GetKzIpcManager>);
